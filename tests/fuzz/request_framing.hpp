// A second, independent reading of where each request in a byte stream ends,
// as HTTP/1.1's message framing has it: the head runs to the first empty
// line; a body follows, framed by the chunked coding or by Content-Length,
// else there is none. The server must agree with it request by request, or
// close: a request it hands to a handler beyond the point where the two
// could differ is a desynchronisation (request smuggling behind a proxy).
//
// The reading is lenient where a server may be strict (a server may always
// refuse and close), and stops at what it does not model (Unknown).
#pragma once

#include "web/codec/headers.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

struct FramedRequest {
    std::string method;
    std::string target;
};

struct Framing {
    std::vector<FramedRequest> requests;
    // How the reading ended: the bytes ran out, the next request is beyond
    // what it models, or the framing is one that must close the connection
    // (nothing after `requests` may reach a handler).
    enum { Ended, Unknown, MustClose } end = Ended;
};

inline Framing frameRequests(std::string_view in) {
    Framing f;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    auto stop = [&](auto how) {
        f.end = how;
        return f;
    };
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t eom = in.find("\r\n\r\n", pos);
        if (eom == std::string_view::npos) return stop(Framing::Ended);
        const std::string_view head = in.substr(pos, eom + 2 - pos);
        // Lone CR or LF, control bytes and folded lines are not modelled.
        for (std::size_t i = 0; i < head.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(head[i]);
            if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return stop(Framing::Unknown);
            if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return stop(Framing::Unknown);
            if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) return stop(Framing::Unknown);
            if (c == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t'))
                return stop(Framing::Unknown);
        }
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return stop(Framing::Unknown);
        const std::string_view version = line.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return stop(Framing::Unknown);
        FramedRequest r{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
        if (r.target.empty() || r.target.find(' ') != std::string::npos) return stop(Framing::Unknown);

        bool coded = false, lengthSeen = false, closes = version == "HTTP/1.0";
        std::vector<std::string_view> codings;
        std::uint64_t length = 0;
        bool lengthsDiffer = false;
        for (std::size_t at = lineEnd + 2; at < head.size();) {
            const std::size_t end = head.find("\r\n", at);
            const std::string_view field = head.substr(at, end - at);
            at = end + 2;
            const std::size_t colon = field.find(':');
            if (colon == std::string_view::npos || colon == 0) return stop(Framing::Unknown);
            const std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
            if (name.find_first_of(" \t") != std::string_view::npos) return stop(Framing::Unknown);
            auto each = [&](auto&& fn) {
                for (std::string_view rest = value;;) {
                    const std::size_t comma = rest.find(',');
                    const std::string_view e = trim(rest.substr(0, comma));
                    if (!e.empty()) fn(e);
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            };
            if (web::equalsIgnoreCase(name, "Transfer-Encoding")) {
                coded = true;
                each([&](std::string_view e) { codings.push_back(e); });
            } else if (web::equalsIgnoreCase(name, "Content-Length")) {
                each([&](std::string_view e) {
                    // A decimal number that fits in 64 bits, leading zeros and all.
                    std::uint64_t v = 0;
                    bool number = e.find_first_not_of("0123456789") == std::string_view::npos;
                    for (char c : e) {
                        if (!number || v > (UINT64_MAX - std::uint64_t(c - '0')) / 10) {
                            number = false;
                            break;
                        }
                        v = v * 10 + std::uint64_t(c - '0');
                    }
                    if (!number || (lengthSeen && v != length)) lengthsDiffer = true;
                    length = v;
                    lengthSeen = true;
                });
                if (value.empty()) lengthsDiffer = true;
            } else if (web::equalsIgnoreCase(name, "Connection")) {
                each([&](std::string_view e) {
                    if (web::equalsIgnoreCase(e, "close")) closes = true;
                    if (web::equalsIgnoreCase(e, "keep-alive") && version == "HTTP/1.0") closes = false;
                });
            }
        }
        pos = eom + 4;
        // Refused before any handler: nothing after it may be read.
        if (coded && (version != "HTTP/1.1" || codings.size() != 1 || !web::equalsIgnoreCase(codings[0], "chunked")))
            return stop(Framing::MustClose);
        if (!coded && lengthsDiffer) return stop(Framing::MustClose);
        // The head is sound: its request reaches a handler, whatever comes of its body.
        f.requests.push_back(std::move(r));
        if (coded) {
            // The chunks: a hex size, extensions, the data; the last one,
            // then trailer lines up to an empty line.
            for (;;) {
                const std::size_t le = in.find("\r\n", pos);
                if (le == std::string_view::npos) return stop(Framing::Ended);
                const std::string_view sizeLine = in.substr(pos, le - pos);
                const std::size_t digits = sizeLine.find_first_not_of("0123456789abcdefABCDEF");
                const std::string_view hex = sizeLine.substr(0, digits);
                if (hex.empty() || hex.size() > 15) return stop(Framing::Unknown);
                if (digits != std::string_view::npos && sizeLine[digits] != ';') return stop(Framing::Unknown);
                const std::size_t n = std::stoull(std::string(hex), nullptr, 16);
                pos = le + 2;
                if (n == 0) {
                    for (;;) {
                        const std::size_t te = in.find("\r\n", pos);
                        if (te == std::string_view::npos) return stop(Framing::Ended);
                        const bool last = te == pos;
                        pos = te + 2;
                        if (last) break;
                    }
                    break;
                }
                if (in.size() - pos < n + 2) return stop(Framing::Ended);
                if (in.substr(pos + n, 2) != "\r\n") return stop(Framing::Unknown);
                pos += n + 2;
            }
            // A length beside the coding: the coding framed it, and the
            // connection must close after the answer.
            if (lengthSeen) return stop(Framing::MustClose);
        } else {
            if (in.size() - pos < length) return stop(Framing::Ended);
            pos += std::size_t(length);
        }
        if (closes) return stop(Framing::Unknown);
    }
    return f;
}

} // namespace fuzzing
