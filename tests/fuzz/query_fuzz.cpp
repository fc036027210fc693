// Query strings and the escaping that the listing's links depend on.
//
// What must hold, for any bytes:
//   - parseQuery keeps exactly the pairs that hold no ";" and no malformed
//     escape, in order, and reports the first failure in its fixed words;
//   - every pair it returns, escaped again, parses back to itself;
//   - a name escaped for a link comes back unchanged through the download's
//     query parsing, and the escaped form needs no escaping in an attribute;
//   - HTML-escaped text holds no raw "<", ">", "\"" or "'", every "&" starts
//     one of the five entities, and undoing them gives the text back;
//   - a path segment's unescaping leaves "+" alone.
#include "fuzzing.hpp"
#include "web/codec/escape.hpp"
#include "web/codec/query.hpp"

#include <algorithm>
#include <optional>

using fuzzing::show;

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first malformed escape of a text, as parseQuery names it.
std::optional<std::string> badEscape(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])))
            return "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
    return std::nullopt;
}

void checkParse(std::string_view raw) {
    const web::ParsedQuery q = web::parseQuery(raw);
    auto ctx = [&] { return std::string("query: " + std::string(raw)); };
    // The pairs as a reader of the format sees them.
    std::optional<std::string> firstError;
    std::size_t kept = 0;
    std::string_view rest = raw;
    bool more = !rest.empty();
    while (more) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        more = amp != std::string_view::npos;
        if (more) rest.remove_prefix(amp + 1);
        std::optional<std::string> err;
        if (pair.find(';') != std::string_view::npos) {
            err = "invalid semicolon separator in query";
        } else if (!pair.empty()) {
            auto eq = pair.find('=');
            err = badEscape(pair.substr(0, eq));
            if (!err && eq != std::string_view::npos) err = badEscape(pair.substr(eq + 1));
        }
        if (err) {
            if (!firstError) firstError = err;
        } else if (!pair.empty()) {
            ++kept;
        }
    }
    FUZZ_CHECK(q.values.size() == kept, "every sound pair is kept, no other\n" + ctx());
    FUZZ_CHECK(q.error == firstError, "the first failure is reported\n" + ctx() + "\ngot: " + q.error.value_or("-") +
                                          "\nwant: " + firstError.value_or("-"));

    for (const auto& [k, v] : q.values) {
        const std::string again = web::queryEscape(k) + "=" + web::queryEscape(v);
        const web::ParsedQuery r = web::parseQuery(again);
        FUZZ_CHECK(!r.error && r.values.size() == 1 && r.values[0].first == k && r.values[0].second == v,
                   "a parsed pair, escaped again, parses back to itself\n" + ctx() + "\nagain: " + again);
    }
}

void checkEscapes(std::string_view name) {
    auto ctx = [&] { return std::string("name: " + std::string(name)); };
    const std::string esc = web::queryEscape(name);
    for (std::size_t i = 0; i < esc.size(); ++i) {
        const char c = esc[i];
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '+';
        if (c == '%') {
            FUZZ_CHECK(i + 2 < esc.size() && std::string_view("0123456789ABCDEF").find(esc[i + 1]) != std::string::npos &&
                           std::string_view("0123456789ABCDEF").find(esc[i + 2]) != std::string::npos,
                       "escapes are two upper-case hexadecimal digits\n" + ctx() + "\nescaped: " + esc);
            i += 2;
        } else {
            FUZZ_CHECK(plain, "a link's value needs no escaping in an attribute\n" + ctx() + "\nescaped: " + esc);
        }
    }
    const web::ParsedQuery back = web::parseQuery("name=" + esc);
    FUZZ_CHECK(!back.error && web::queryValue(back.values, "name") == name,
               "the listing's link leads back to the same name\n" + ctx() + "\nescaped: " + esc);

    const std::string html = web::htmlEscape(name);
    std::string undone;
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
    for (std::size_t i = 0; i < html.size();) {
        const char c = html[i];
        FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'', "no raw markup byte in HTML text\n" + ctx());
        if (c != '&') {
            undone.push_back(c);
            ++i;
            continue;
        }
        bool found = false;
        for (const auto& [ent, ch] : entities)
            if (std::string_view(html).substr(i).starts_with(ent)) {
                undone.push_back(ch);
                i += ent.size();
                found = true;
                break;
            }
        FUZZ_CHECK(found, "every \"&\" starts an entity\n" + ctx() + "\nhtml: " + html);
    }
    FUZZ_CHECK(undone == name, "HTML escaping loses nothing\n" + ctx());

    if (auto seg = web::unescape(name, web::Unescape::PathSegment)) {
        const auto percents = std::size_t(std::count(name.begin(), name.end(), '%'));
        FUZZ_CHECK(seg->size() == name.size() - 2 * percents, ctx());
        FUZZ_CHECK(std::count(seg->begin(), seg->end(), '+') >= std::count(name.begin(), name.end(), '+'),
                   "a path segment keeps its \"+\"\n" + ctx());
        FUZZ_CHECK(!badEscape(name), ctx());
    } else {
        FUZZ_CHECK(seg.error() == badEscape(name), ctx() + "\nerror: " + seg.error());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkParse(text);
    checkEscapes(text);
    return 0;
}
