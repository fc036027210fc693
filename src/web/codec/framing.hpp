// How a request's body is framed, checked strictly (HTTP/1.1's message
// body rules): anything two parties could read differently is refused, so
// that the byte where one request ends is the byte where the next begins.
#pragma once

#include "web/codec/headers.hpp"

#include <cstddef>

namespace web {

// Before the head is parsed: when it has a Transfer-Encoding field, its
// Content-Length fields are renamed in place ("Content-Length" becomes
// "Xontent-Length"), so that the transfer coding alone frames the body.
// head holds the whole head, or its fields alone when withRequestLine is
// false; true when a field was renamed (the connection must then close
// after the answer).
bool hideLengthBesideCoding(char* head, std::size_t size, bool withRequestLine = true);

// After the head is parsed: 0 when the body's framing is sound, else the
// status to answer before closing: 501 for a transfer coding other than
// chunked, 400 when chunked is not the last coding, comes twice or has
// parameters, when the field is empty, or on HTTP/1.0.
int framingStatus(const Headers& headers, unsigned version);

} // namespace web
