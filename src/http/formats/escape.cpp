/*
 * Escapes text for URL queries and for HTML. The append forms do the work and add to what the
 * caller's string already holds; the other two start from an empty one. The input must not be a
 * view of the output string, which may reallocate while it is read.
 */
#include "http/formats/escape.hpp"

namespace web {

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
} // namespace

std::string queryEscape(std::string_view s) {
    std::string out;
    appendQueryEscape(out, s);
    return out;
}

void appendQueryEscape(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: "a b/" becomes "a+b%2F",
    // and byte 0xE9 becomes "%E9".
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    appendHtmlEscape(out, s);
    return out;
}

void appendHtmlEscape(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&#39;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        default: out.push_back(c);
        }
    }
}

} // namespace web
