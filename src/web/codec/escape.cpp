/*
 * Escapes text for queries, percent-encoding and HTML. Both escaping loops copy the longest run
 * that needs no change, then replace the one byte that ended it, until the input is used up. The
 * append forms add to the caller's string; the others start from an empty one.
 */
#include "web/codec/escape.hpp"

namespace web {

namespace {
// Compares ASCII ranges directly, so the locale has no say and each byte of a non-ASCII UTF-8
// character gets escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Runs of bytes that need no change go in whole.
void appendEscaped(std::string& out, std::string_view s, bool blankAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    while (!s.empty()) {
        std::size_t run = 0;
        while (run < s.size() && unreserved(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data(), run);
        s.remove_prefix(run);
        if (s.empty()) break;
        // Unsigned, so that the shift and mask below stay within hex: byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(s.front());
        s.remove_prefix(1);
        // A literal plus is written as "%2B", so it stays distinct from a blank.
        if (c == ' ' && blankAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

} // namespace

std::string queryEscape(std::string_view s) {
    std::string out;
    appendQueryEscape(out, s);
    return out;
}

void appendQueryEscape(std::string& out, std::string_view s) { appendEscaped(out, s, true); }

// A blank becomes "%20" here. A slash is escaped too, so a path must be passed one element at a
// time to keep its separators.
void appendPercentEscape(std::string& out, std::string_view s) { appendEscaped(out, s, false); }

std::string htmlEscape(std::string_view s) {
    std::string out;
    appendHtmlEscape(out, s);
    return out;
}

void appendHtmlEscape(std::string& out, std::string_view s) {
    const auto plain = [](char c) { return c != '&' && c != '\'' && c != '<' && c != '>' && c != '"'; };
    while (!s.empty()) {
        std::size_t run = 0;
        while (run < s.size() && plain(s[run])) ++run;
        out.append(s.data(), run);
        s.remove_prefix(run);
        if (s.empty()) break;
        switch (s.front()) {
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&#39;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        // Only the double quote is left, as plain stops a run at just these five characters.
        default: out.append("&#34;"); break;
        }
        s.remove_prefix(1);
    }
}

} // namespace web
