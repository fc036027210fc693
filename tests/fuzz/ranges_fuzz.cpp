// The "Range" header against a representation's size.
//
// What must hold:
//   - on any value, every range handed out lies within the representation
//     and is not empty, their lengths add up to no more than its size, and
//     "no overlap" is only ever said of a non-empty one;
//   - on values written from ranges the fuzzer chooses (suffixes, open and
//     closed ranges, empty items, blanks around items, numbers up to and past
//     2^63-1, and broken items), the outcome is the one the rules give: the
//     ranges in the order asked, cut at the end, those past the end dropped,
//     "invalid" for any broken item, "no overlap" when all were dropped, and
//     the whole representation when the lengths add up to more than it.
#include "fuzzing.hpp"
#include "web/codec/ranges.hpp"

#include <limits>

using fuzzing::show;

namespace {

constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());

std::string describe(const std::expected<std::vector<web::ByteRange>, web::RangeError>& r, std::uint64_t size) {
    if (!r) return r.error() == web::RangeError::Invalid ? "invalid" : "no overlap";
    std::string s = "[";
    for (const auto& x : *r) s += web::contentRange(x, size) + " ";
    return s + "]";
}

void checkWithin(std::string_view value, std::uint64_t size) {
    auto r = web::parseRange(value, size);
    auto ctx = [&] { return std::string("value: " + std::string(value) + "\nsize: " + std::to_string(size) + "\nresult: " +
                            describe(r, size)); };
    if (!r) {
        if (r.error() == web::RangeError::NoOverlap) FUZZ_CHECK(size > 0, ctx());
        return;
    }
    std::uint64_t total = 0;
    for (const auto& x : *r) {
        FUZZ_CHECK(x.length > 0 && x.start < size && x.length <= size - x.start, "a range lies within the file\n" + ctx());
        total += x.length;
        const std::string cr = web::contentRange(x, size);
        FUZZ_CHECK(cr == "bytes " + std::to_string(x.start) + "-" + std::to_string(x.start + x.length - 1) + "/" +
                             std::to_string(size),
                   ctx());
    }
    FUZZ_CHECK(total <= size, "the ranges add up to no more than the file\n" + ctx());
}

std::string blanks(fuzzing::Input& in) {
    static const char kBlank[] = {' ', '\t', '\r', '\n'};
    std::string s;
    for (std::uint64_t n = in.upTo(3); n > 0; --n) s.push_back(kBlank[in.byte() % 4]);
    return s;
}

// A number near the size, small, at the limit or past it.
std::uint64_t pick(fuzzing::Input& in, std::uint64_t size) {
    switch (in.byte() % 6) {
    case 0: return in.upTo(16);
    case 1: return size + in.upTo(4) - std::min<std::uint64_t>(size, 2);
    case 2: return in.upTo(size * 2 + 2);
    case 3: return kMax - in.upTo(2);
    case 4: return in.upTo(~std::uint64_t(0));
    default: return in.upTo(size);
    }
}

std::string digits(std::uint64_t n, bool pastMax) {
    // Past 2^63-1 is written as more digits than the limit allows.
    return pastMax ? std::to_string(n) + "0" : std::to_string(n);
}

void checkModel(fuzzing::Input& in) {
    const std::uint64_t size = in.byte() % 4 == 0 ? in.upTo(3) : in.upTo(kMax);
    std::string value = in.byte() % 16 == 0 ? "bites=" : "bytes=";
    bool invalid = value != "bytes=";
    std::vector<web::ByteRange> want;
    bool dropped = false;
    const std::uint64_t items = in.upTo(5);
    for (std::uint64_t i = 0; i < items; ++i) {
        if (i > 0) value += ",";
        value += blanks(in);
        const std::uint8_t kind = in.byte() % 8;
        if (kind == 0) {
            // An empty item.
        } else if (kind == 1) {
            // -n: the last n bytes.
            std::uint64_t n = pick(in, size);
            bool past = n > kMax / 10 && in.byte() % 2;
            value += "-" + digits(n, past);
            if (past || n > kMax) {
                invalid = true;
            } else if (std::min(n, size) == 0) {
                dropped = true;
            } else {
                want.push_back({size - std::min(n, size), std::min(n, size)});
            }
        } else if (kind == 2) {
            // first-
            std::uint64_t f = pick(in, size);
            value += digits(f, false) + "-";
            if (f > kMax)
                invalid = true;
            else if (f >= size)
                dropped = true;
            else
                want.push_back({f, size - f});
        } else if (kind <= 5) {
            // first-last
            std::uint64_t f = pick(in, size);
            std::uint64_t l = in.byte() % 3 == 0 ? pick(in, size) : f + in.upTo(size);
            value += digits(f, false) + "-" + digits(l, false);
            if (f > kMax || l > kMax || l < f)
                invalid = true;
            else if (f >= size)
                dropped = true;
            else
                want.push_back({f, std::min(l, size - 1) - f + 1});
        } else {
            // Broken: no dash, a letter, a sign, a second dash.
            static const char* const kBroken[] = {"5", "a-3", "+1-2", "1-2-3", "-", "1 2-3", "0x1-2", "-+4"};
            value += kBroken[in.byte() % std::size(kBroken)];
            invalid = true;
        }
        value += blanks(in);
    }

    auto got = web::parseRange(value, size);
    auto ctx = [&] { return std::string("value: " + value + "\nsize: " + std::to_string(size) + "\ngot: " + describe(got, size)); };
    if (invalid) {
        FUZZ_CHECK(!got && got.error() == web::RangeError::Invalid, "a broken item makes the header invalid\n" + ctx());
        return;
    }
    if (want.empty() && dropped) {
        if (size == 0)
            FUZZ_CHECK(got && got->empty(), "an empty file is sent whole\n" + ctx());
        else
            FUZZ_CHECK(!got && got.error() == web::RangeError::NoOverlap, "nothing overlaps\n" + ctx());
        return;
    }
    std::uint64_t total = 0;
    for (const auto& r : want) total = total > size ? total : total + r.length;
    if (total > size) want.clear();
    FUZZ_CHECK(got && *got == want, "the ranges the rules give\n" + ctx() + "\nwant: " +
                                        describe(std::expected<std::vector<web::ByteRange>, web::RangeError>(want), size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    if (in.byte() % 2 == 0) {
        const std::uint64_t fileSize = in.byte() % 2 ? in.upTo(64) : in.upTo(kMax);
        checkWithin(in.rest(), fileSize);
    } else {
        checkModel(in);
    }
    return 0;
}
