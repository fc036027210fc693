// What a handler sees of one request: the head as parsed, and the body as a
// stream that it reads in pieces.
#pragma once

#include "web/codec/headers.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace web {

// The request body. read() fills at most n bytes and returns how many it
// gave; 0 means the body has ended. A failure (the client went away, a broken
// chunked coding) is final.
class Body {
public:
    virtual ~Body() = default;
    virtual std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) = 0;
};

// A body with nothing in it.
class EmptyBody final : public Body {
public:
    std::expected<std::size_t, std::error_code> read(char*, std::size_t) override { return 0; }
};

struct Request {
    std::string method;
    std::string target;   // the request-target exactly as sent
    std::string path;     // the target's path, escapes intact
    std::string rawQuery; // what follows the first "?", without it
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    bool keepAlive = true;  // the client lets the connection carry another request
    std::string remoteAddr; // "ip:port", an IPv6 address in brackets
    Body* body = nullptr;   // never null while a handler runs
};

// Splits a request-target into its path and raw query.
void splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

} // namespace web
