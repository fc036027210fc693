/*
 * Splits a raw query string into decoded pairs and looks values up in the result. Splitting works
 * on the raw text and unescape runs on each key and value afterwards, so an escaped "&", "=" or
 * ";" ends up as data. A bad pair is left out while the loop goes on to the next.
 */
#include "web/codec/query.hpp"

namespace web {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::expected<std::string, std::string> unescape(std::string_view s, Unescape mode) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: "%41" passes and gives 4 * 16 + 1 = 65, "A", while
            // "%4" at the end fails.
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
                // substr stops at the end of s, so a cut-off escape is quoted as far as it goes.
                std::string_view bad = s.substr(i, 3);
                return std::unexpected("invalid URL escape \"" + std::string(bad) + "\"");
            }
            out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else if (c == '+' && mode == Unescape::Query) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

ParsedQuery parseQuery(std::string_view raw) {
    ParsedQuery q;
    while (!raw.empty()) {
        std::string_view pair = raw;
        auto amp = raw.find('&');
        if (amp == std::string_view::npos) {
            raw = {};
        } else {
            pair = raw.substr(0, amp);
            raw.remove_prefix(amp + 1);
        }
        if (pair.find(';') != std::string_view::npos) {
            if (!q.error) q.error = "invalid semicolon separator in query";
            continue;
        }
        if (pair.empty()) continue;
        // Without "=" the value stays empty: "a" gives ("a", ""), and "a=b=c" gives ("a", "b=c").
        std::string_view key = pair, value;
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
            key = pair.substr(0, eq);
            value = pair.substr(eq + 1);
        }
        auto k = unescape(key, Unescape::Query);
        if (!k) {
            if (!q.error) q.error = k.error();
            continue;
        }
        auto v = unescape(value, Unescape::Query);
        if (!v) {
            if (!q.error) q.error = v.error();
            continue;
        }
        q.values.emplace_back(std::move(*k), std::move(*v));
    }
    return q;
}

// A missing key and a key with an empty value look the same to the caller.
std::string queryValue(const QueryValues& values, std::string_view key) {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return {};
}

} // namespace web
