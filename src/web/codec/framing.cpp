/*
 * Decides how a request's body is delimited, on both sides of the parsing of its head.
 * hideLengthBesideCoding works on the raw bytes, so that a parser reading them afterwards finds no
 * length next to a coding; framingStatus then judges the coding list in the parsed fields. The two
 * share no state and meet only in the head's content.
 */
#include "web/codec/framing.hpp"

#include <cstring>
#include <string_view>

namespace web {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The field name of a head line, or "" when the line has no colon.
std::string_view fieldName(std::string_view line) {
    const auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

} // namespace

bool hideLengthBesideCoding(char* head, std::size_t size, bool withRequestLine) {
    const std::string_view all(head, size);
    // The lines after the request line, each up to its LF.
    std::size_t first = 0;
    if (withRequestLine) {
        const std::size_t nl = all.find('\n');
        if (nl == std::string_view::npos) return false;
        first = nl + 1;
    }
    // Calls fn with each line's offset and field name; a last line without LF is visited too. The
    // view covers the same bytes that are changed below, so the search for the coding has to
    // finish before the renaming starts.
    auto eachField = [&](auto&& fn) {
        for (std::size_t start = first; start < all.size();) {
            const std::size_t end = all.find('\n', start);
            const std::string_view line = all.substr(start, end == std::string_view::npos ? all.size() - start : end - start);
            fn(start, fieldName(line));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    };
    bool coded = false;
    eachField([&](std::size_t, std::string_view name) { coded = coded || equalsIgnoreCase(name, "Transfer-Encoding"); });
    if (!coded) return false;
    bool renamed = false;
    eachField([&](std::size_t start, std::string_view name) {
        if (!equalsIgnoreCase(name, "Content-Length")) return;
        // One byte is overwritten and none is moved, so the offsets of the walk in progress stay
        // right.
        head[start] = 'X';
        renamed = true;
    });
    return renamed;
}

int framingStatus(const Headers& headers, unsigned version) {
    if (!headers.has("Transfer-Encoding")) return 0;
    if (version < 11) return 400;
    std::size_t codings = 0;
    std::size_t chunkedAt = 0; // position + 1 of the last "chunked"
    std::size_t chunkedCount = 0;
    bool unknown = false;
    bool malformed = false;
    // Several Transfer-Encoding fields count as one list, in field order: codings and chunkedAt
    // run on across them.
    for (const auto& [name, value] : headers.fields()) {
        if (!equalsIgnoreCase(name, "Transfer-Encoding")) continue;
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            std::string_view element = trim(rest.substr(0, comma));
            // Empty list elements are not counted: ", chunked" holds one coding.
            if (!element.empty()) {
                ++codings;
                const auto semi = element.find(';');
                const std::string_view coding = trim(element.substr(0, semi));
                if (equalsIgnoreCase(coding, "chunked")) {
                    ++chunkedCount;
                    chunkedAt = codings;
                    if (semi != std::string_view::npos) malformed = true; // chunked takes no parameters
                } else {
                    unknown = true;
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (codings == 0 || malformed || chunkedCount > 1) return 400;
    // "gzip, chunked" gives chunkedAt 2 and codings 2 and passes on to the 501 below; "chunked,
    // gzip" gives 1 and 2 and is answered 400 here.
    if (chunkedCount == 1 && chunkedAt != codings) return 400;
    if (unknown) return 501;
    return 0;
}

} // namespace web
