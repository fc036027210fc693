/*
 * Reads the comma-separated items of a Range value one at a time, clips each against the size and
 * gathers the survivors as start and length pairs. A malformed item ends the parse at once, while
 * one that misses the data is only remembered until the list has been read. The outcome then
 * depends on what survived, what was dropped and the sum of the lengths.
 */
#include "web/codec/ranges.hpp"

#include <limits>
#include <optional>

namespace web {

namespace {

constexpr std::uint64_t kMaxNumber = std::uint64_t(std::numeric_limits<std::int64_t>::max());

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A non-empty run of decimal digits no larger than 2^63-1.
std::optional<std::uint64_t> number(std::string_view s) {
    // An empty run fails here, which is what makes a lone "-" invalid.
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tested before multiplying, so that n * 10 + d can neither pass the limit nor wrap: with
        // n at 922337203685477580, d = 7 just fits and d = 8 is refused.
        if (n > (kMaxNumber - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

} // namespace

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return std::unexpected(RangeError::Invalid);
    value.remove_prefix(kUnit.size());

    std::vector<ByteRange> ranges;
    bool dropped = false; // some range started at or past the end
    for (;;) {
        auto comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        if (!item.empty()) {
            auto dash = item.find('-');
            if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
            std::string_view first = trim(item.substr(0, dash));
            std::string_view last = trim(item.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // The last n bytes.
                auto n = number(last);
                if (!n) return std::unexpected(RangeError::Invalid);
                // Of 1000 bytes, "-300" gives start 700 and length 300; "-5000" is cut to start 0
                // and length 1000.
                r.length = std::min(*n, size);
                r.start = size - r.length;
            } else {
                auto f = number(first);
                if (!f) return std::unexpected(RangeError::Invalid);
                r.start = *f;
                if (!last.empty()) {
                    auto l = number(last);
                    if (!l || *l < *f) return std::unexpected(RangeError::Invalid);
                    // Both ends are inclusive, hence the + 1: "990-2000" of 1000 bytes gives 999 -
                    // 990 + 1 = 10. A start below size also means size is at least 1, so size - 1
                    // cannot wrap.
                    if (r.start < size) r.length = std::min(*l, size - 1) - r.start + 1;
                } else if (r.start < size) {
                    r.length = size - r.start;
                }
            }
            if (r.start >= size) {
                // Also "-0", and any range of an empty representation.
                dropped = true;
            } else {
                ranges.push_back(r);
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }

    if (ranges.empty() && dropped) {
        // An empty representation is sent whole rather than refused.
        if (size == 0) return ranges;
        return std::unexpected(RangeError::NoOverlap);
    }
    // More bytes than the whole: a broken or hostile client; send it whole.
    std::uint64_t total = 0;
    for (const auto& r : ranges) {
        total += r.length; // each length is at most size, which is below 2^63
        // Overlapping bytes count twice: "0-59,50-99" of 100 bytes adds up to 110.
        if (total > size) return std::vector<ByteRange>{};
    }
    return ranges;
}

std::string_view rangeErrorText(RangeError e) {
    return e == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
    // The last position is inclusive, so length must not be 0: with start 0 the subtraction would
    // wrap.
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

} // namespace web
