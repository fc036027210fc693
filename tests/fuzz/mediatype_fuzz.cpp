// Content-Type and Content-Disposition values with their parameters.
//
// What must hold:
//   - on any value, a parse that succeeds gives a lower-case type (with one
//     "/" for Content-Type) and parameter names in lower case, each once;
//   - a value written from parameters the fuzzer chooses (bare tokens, quoted
//     strings with any bytes but CR and LF, encoded forms in UTF-8 and
//     ISO-8859-1, continuations, blanks around the ";") parses back to those
//     parameters, in order, each value byte for byte, an encoded form taking
//     the place of the plain one.
#include "fuzzing.hpp"
#include "web/codec/mediatype.hpp"

#include <algorithm>
#include <set>

using fuzzing::show;

namespace {

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string describe(const std::expected<web::MediaType, std::string>& m) {
    if (!m) return "error: " + m.error();
    std::string s = m->value;
    for (const auto& [k, v] : m->params) s += "; " + k + "=[" + v + "]";
    return s;
}

void checkAny(std::string_view text) {
    for (bool slashed : {true, false}) {
        auto m = slashed ? web::parseMediaType(text) : web::parseDisposition(text);
        if (!m) continue;
        auto ctx = [&] { return std::string("value: " + std::string(text) + "\nparsed: " + describe(m)); };
        FUZZ_CHECK(m->value == lower(m->value), "the type is folded to lower case\n" + ctx());
        FUZZ_CHECK(std::count(m->value.begin(), m->value.end(), '/') == (slashed ? 1 : 0), ctx());
        std::set<std::string> names;
        for (const auto& [k, v] : m->params) {
            FUZZ_CHECK(isToken(k) && k == lower(k), "parameter names are lower-case tokens\n" + ctx());
            FUZZ_CHECK(names.insert(k).second, "each parameter once\n" + ctx());
        }
    }
}

// A token of 1 to 8 bytes from the fuzzer, letters in any case.
std::string token(fuzzing::Input& in, bool noStar = false) {
    static const std::string kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'+-.^_`|~*";
    std::string s;
    const std::uint64_t n = 1 + in.upTo(7);
    for (std::uint64_t i = 0; i < n; ++i) {
        char c = kChars[in.byte() % kChars.size()];
        if (noStar && c == '*') c = 'x';
        s.push_back(c);
    }
    return s;
}

std::string ows(fuzzing::Input& in) {
    std::string s;
    for (std::uint64_t n = in.upTo(2); n > 0; --n) s.push_back(in.byte() % 2 ? ' ' : '\t');
    return s;
}

std::string percent(std::string_view v) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : v) {
        if (std::isalnum(c)) {
            s.push_back(char(c));
        } else {
            s.push_back('%');
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        }
    }
    return s;
}

std::string latin1ToUtf8(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A parameter value: bytes from the fuzzer, without CR and LF.
std::string bytes(fuzzing::Input& in) {
    std::string s(in.bytes(in.upTo(12)));
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

void checkModel(fuzzing::Input& in) {
    const bool slashed = in.byte() % 2;
    std::string type = token(in);
    if (slashed) type += "/" + token(in);
    std::string text = ows(in) + type;
    std::vector<std::pair<std::string, std::string>> want;
    std::set<std::string> used;
    const std::uint64_t count = in.upTo(4);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name = token(in, true);
        if (!used.insert(lower(name)).second) continue;
        std::string value = bytes(in);
        std::string written;
        switch (in.byte() % 6) {
        case 0: // a bare token where the value is one, else quoted
            written = name + "=" + (isToken(value) ? value : fuzzing::quote(value));
            break;
        case 1:
            written = name + "=" + fuzzing::quote(value);
            break;
        case 2: // the encoded form in UTF-8, with a language or none
            written = name + "*=" + (in.byte() % 2 ? "UTF-8" : "utf-8") + "'" + (in.byte() % 2 ? "en" : "") + "'" +
                      percent(value);
            break;
        case 3: // ISO-8859-1, converted to UTF-8
            written = name + "*=iso-8859-1''" + percent(value);
            value = latin1ToUtf8(value);
            break;
        case 4: { // the plain form and the encoded one: the encoded one wins
            std::string plain = bytes(in);
            written = name + "=" + fuzzing::quote(plain) + ";" + ows(in) + name + "*=utf-8''" + percent(value);
            break;
        }
        default: { // continuations, the first one encoded or not
            const bool encoded = in.byte() % 2;
            std::size_t at = 0;
            unsigned n = 0;
            do {
                std::size_t len = value.empty() ? 0 : 1 + std::size_t(in.upTo(value.size() - at - 1));
                std::string_view seg = std::string_view(value).substr(at, len);
                if (n > 0) written += ";" + ows(in);
                // An encoded segment is a token, so never empty.
                if (encoded && (n == 0 || (in.byte() % 2 && !seg.empty())))
                    written += name + "*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "") + percent(seg);
                else
                    written += name + "*" + std::to_string(n) + "=" + fuzzing::quote(seg);
                at += len;
                ++n;
            } while (at < value.size());
            break;
        }
        }
        text += ows(in) + ";" + ows(in) + written;
        want.emplace_back(lower(name), value);
    }
    text += ows(in);

    auto m = slashed ? web::parseMediaType(text) : web::parseDisposition(text);
    auto ctx = [&] { return std::string("value: " + text + "\nparsed: " + describe(m)); };
    FUZZ_CHECK(m.has_value(), "a well-formed value parses\n" + ctx());
    FUZZ_CHECK(m->value == lower(type), ctx());
    FUZZ_CHECK(m->params == want, "the parameters come back as written\n" + ctx());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    if (in.byte() % 2 == 0)
        checkAny(in.rest());
    else
        checkModel(in);
    return 0;
}
