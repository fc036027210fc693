// The scanner driven as the form drives it (src/web/serve/multipart.cpp),
// for the benchmarks that measure the search without the form around it.
#pragma once

#include "web/codec/multipart.hpp"
#include "web/codec/request.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

// The content bytes of a body read as the form reads it: pulled into a
// 256 KiB buffer, the scanner over what is unread, content taken in
// pieces of 64 KiB or more where the body allows.
inline std::size_t scanBody(web::Body& body, std::string_view boundary) {
    constexpr std::size_t cap = 256u << 10;
    static char buf[cap];
    web::MultipartScanner scanner(boundary);
    scanner.limitHeaderBytes(1u << 20);
    std::size_t pos = 0, end = 0, total = 0;
    bool eof = false;
    for (;;) {
        scanner.wantPiecesOf(eof ? 0 : end == cap ? 1 : 64u << 10);
        auto ev = scanner.feed(std::string_view(buf + pos, end - pos));
        if (!ev) return 0;
        pos += ev->used;
        if (ev->kind == web::MultipartEvent::Kind::Content) total += ev->content.size();
        if (ev->kind == web::MultipartEvent::Kind::End) return total;
        if (ev->kind != web::MultipartEvent::Kind::NeedMore) continue;
        if (eof) return 0;
        if (pos > 0 && (end - pos <= 4096 || cap - end < (64u << 10))) {
            std::memmove(buf, buf + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == cap) continue;
        auto r = body.read(buf + end, cap - end);
        if (!r) return 0;
        if (*r == 0) eof = true;
        end += *r;
    }
}
