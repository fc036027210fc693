/*
 * Parses header values made of a leading value and a list of parameters, with or without a slash
 * in the leading value. Both public parsers call parse, which reads the text once through Scanner
 * and gathers the written forms of each parameter under its base name. Only after the whole list
 * is read does it choose one form for each name. Broken syntax fails the whole parse with a
 * message, while an extended form that cannot be decoded is dropped and another form may take its
 * place.
 */
#include "web/codec/mediatype.hpp"

#include "web/codec/headers.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace web {

namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside the range:
    // "@" becomes 0x60 and "[" becomes 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor that only moves forward. peek and skip do not test for the end, so done() has to be
// asked first; token gives an empty view when no token character is next.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void skip() { ++i_; }
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    std::string_view token() {
        std::size_t start = i_;
        while (i_ < s_.size() && isTokenChar(static_cast<unsigned char>(s_[i_]))) ++i_;
        return s_.substr(start, i_ - start);
    }
    // After the opening quote: the unescaped content, or nullopt when the
    // closing quote is missing.
    std::optional<std::string> quoted() {
        std::string out;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return out;
            // Only an escaped quote or backslash loses its backslash; before other characters it
            // is kept, so "C:\tmp" comes out whole. An escaped quote is appended without reaching
            // the test that ends the string.
            if (c == '\\' && i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\\')) c = s_[i_++];
            else if (c == '\r' || c == '\n') return std::nullopt;
            out.push_back(c);
        }
        return std::nullopt;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// "%XX" sequences decoded; nullopt for a malformed one.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two more characters have to follow: in "a%2" the sign is at 1, and 1 + 2 reaches the
        // size of 3.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Bytes of the charset turned into UTF-8; nullopt for a charset we do not know.
std::optional<std::string> toUtf8(std::string_view charset, std::string bytes) {
    const std::string cs = lower(charset);
    if (cs == "utf-8" || cs == "us-ascii") return bytes;
    if (cs == "iso-8859-1") {
        std::string out;
        out.reserve(bytes.size());
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out.push_back(char(c));
            } else {
                // An ISO-8859-1 byte is its own code point, and those from 0x80 up need two bytes
                // in UTF-8: 0xE9 becomes C3 A9.
                out.push_back(char(0xC0 | (c >> 6)));
                out.push_back(char(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    return std::nullopt;
}

// charset'language'%XX..., as an encoded parameter's value is written.
std::optional<std::string> decodeExtended(std::string_view v) {
    // The first two quotes split the value: UTF-8'en'a%20b gives the charset "UTF-8" and the bytes
    // "a b". The language between them is skipped.
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    auto bytes = percentDecode(v.substr(q2 + 1));
    if (!bytes) return std::nullopt;
    return toUtf8(v.substr(0, q1), std::move(*bytes));
}

struct Segment {
    // As read from the header; "%XX" is decoded only when the segments are joined.
    std::string value;
    bool encoded = false;
};

// Parameters of one base name in their three written forms.
struct ParamForms {
    std::optional<std::string> plain;
    std::optional<std::string> extended; // name*
    std::map<unsigned, Segment> segments; // name*0, name*1*, ...
    std::size_t order = 0;
};

// The map's keys put the segments in numeric order, however they were written. The value has to
// begin with segment 0: name*0*=UTF-8''a%20 and name*1=b give "a b".
std::optional<std::string> joinSegments(const std::map<unsigned, Segment>& segs) {
    if (segs.empty() || segs.begin()->first != 0) return std::nullopt;
    std::string raw; // bytes before charset conversion
    std::string charset;
    unsigned next = 0;
    for (const auto& [n, seg] : segs) {
        if (n != next) break; // a gap ends the value
        ++next;
        std::string_view v = seg.value;
        if (!seg.encoded) {
            raw.append(v);
            continue;
        }
        // Only segment 0 carries the charset and language; later encoded segments are bare "%XX"
        // text.
        if (n == 0) {
            auto q1 = v.find('\'');
            auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 == std::string_view::npos) return std::nullopt;
            charset = std::string(v.substr(0, q1));
            v.remove_prefix(q2 + 1);
        }
        auto bytes = percentDecode(v);
        if (!bytes) return std::nullopt;
        raw.append(*bytes);
    }
    // With a plain segment 0 no charset was named, so the joined bytes are returned as they are.
    // Otherwise the conversion runs once over all of them, so a character may be split between two
    // segments.
    if (charset.empty() && !segs.begin()->second.encoded) return raw;
    return toUtf8(charset, std::move(raw));
}

std::expected<MediaType, std::string> parse(std::string_view header, bool slashed) {
    auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
    Scanner sc(header);
    sc.skipSpace();
    std::string value(sc.token());
    if (value.empty()) return fail("no value");
    if (slashed) {
        if (sc.done() || sc.peek() != '/') return fail("expected slash after first token");
        sc.skip();
        std::string_view sub = sc.token();
        if (sub.empty()) return fail("expected token after slash");
        value.push_back('/');
        value.append(sub);
    }
    MediaType mt;
    // Only the leading value and the parameter names are put in lower case; parameter values keep
    // theirs.
    mt.value = lower(value);

    std::map<std::string, ParamForms> forms;
    std::vector<std::string> seen;
    sc.skipSpace();
    while (!sc.done()) {
        if (sc.peek() != ';') return fail("expected ';' between parameters");
        sc.skip();
        sc.skipSpace();
        if (sc.done()) break;
        // Empty parameters are passed over, as is a ";" at the end.
        if (sc.peek() == ';') continue;
        std::string name = lower(sc.token());
        if (name.empty()) return fail("expected a parameter name");
        if (sc.done() || sc.peek() != '=') return fail("expected '=' after parameter name");
        sc.skip();
        std::string v;
        if (!sc.done() && sc.peek() == '"') {
            sc.skip();
            auto q = sc.quoted();
            if (!q) return fail("unterminated quoted string");
            v = std::move(*q);
        } else {
            v = std::string(sc.token());
            if (v.empty()) return fail("expected a parameter value");
        }
        sc.skipSpace();
        // Compares the name as written, star and number included: "filename" beside "filename*" is
        // accepted, "filename" twice is not.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return fail("duplicate parameter " + name);
        seen.push_back(name);

        // name, name*, name*N or name*N*
        std::string base = name;
        auto star = name.find('*');
        auto formsOf = [&](const std::string& b) -> ParamForms& {
            auto [it, fresh] = forms.try_emplace(b);
            // The new entry is already counted, so orders run 1, 2, 3 by first appearance and no
            // two are equal.
            if (fresh) it->second.order = forms.size();
            return it->second;
        };
        if (star == std::string::npos) {
            formsOf(base).plain = std::move(v);
            continue;
        }
        base = name.substr(0, star);
        std::string_view rest = std::string_view(name).substr(star + 1);
        if (base.empty()) continue;
        ParamForms* f = &formsOf(base);
        if (rest.empty()) {
            // A value that cannot be decoded leaves this form unset, and the choice below falls to
            // the segments or the plain form.
            if (auto d = decodeExtended(v)) f->extended = std::move(*d);
            continue;
        }
        bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        unsigned n = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // The number has to fill the rest of the name, fit an unsigned and have no leading zero,
        // so "name*01" is ignored and cannot stand for segment 1.
        if (ec != std::errc() || p != rest.data() + rest.size() || (rest.size() > 1 && rest[0] == '0')) continue;
        // "name*1" and "name*1*" differ as names but share slot 1; the later one stays.
        f->segments[n] = Segment{std::move(v), encoded};
    }

    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> ordered;
    for (auto& [base, f] : forms) {
        // The extended form wins over joined segments, and those over the plain form:
        // filename="a.txt" with filename*=UTF-8''b.txt gives "b.txt". A name with no usable form
        // is left out.
        std::optional<std::string> v = std::move(f.extended);
        if (!v) v = joinSegments(f.segments);
        if (!v) v = std::move(f.plain);
        if (v) ordered.push_back({f.order, {base, std::move(*v)}});
    }
    // The map yields names alphabetically; sorting by order brings back the sequence in which they
    // first appeared.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, p] : ordered) mt.params.push_back(std::move(p));
    return mt;
}

} // namespace

// The view points into params, so it holds only while this object lives and its parameters are
// unchanged.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (equalsIgnoreCase(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::expected<MediaType, std::string> parseMediaType(std::string_view header) { return parse(header, true); }

// Without a slash the leading value is a single token, as in "attachment; filename=x".
std::expected<MediaType, std::string> parseDisposition(std::string_view header) { return parse(header, false); }

} // namespace web
