// The text of a response's head, byte for byte, from what the writer decided:
//
//   HTTP/1.1 404 Not Found\r\n          the version, the status, its phrase
//   Content-Type: text/plain\r\n        each field as stored, in order, name
//   Content-Length: 10\r\n              and value as they are, but Connection
//   Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n   the date given, unless a field is one
//   Connection: close\r\n               the connection's line, when it has one
//   \r\n
//
// The framing's own fields (Content-Length, Transfer-Encoding) are among the
// fields, where the writer set them: nothing here decides the framing, reads
// a clock or writes to a socket.
#pragma once

#include "web/codec/headers.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace web {

// The head's text, built on the stack; a head longer than the room spills
// into a string.
class HeadText {
public:
    HeadText& append(std::string_view s) {
        if (!spill_.empty() || used_ + s.size() > sizeof room_) {
            if (spill_.empty()) spill_.assign(room_, used_);
            spill_.append(s);
        } else {
            std::memcpy(room_ + used_, s.data(), s.size());
            used_ += s.size();
        }
        return *this;
    }
    HeadText& number(std::uint64_t n) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        (void)ec;
        return append(std::string_view(buf, std::size_t(end - buf)));
    }
    std::string_view view() const { return spill_.empty() ? std::string_view(room_, used_) : spill_; }

private:
    char room_[1024];
    std::size_t used_ = 0;
    std::string spill_;
};

// What the head's Connection line says: none (HTTP/1.1 keeps the connection
// by default), "close", or "keep-alive" (an HTTP/1.0 client that may send
// another request).
enum class ConnectionLine { None, Close, KeepAlive };

// Appends the head to text. version: 11 for HTTP/1.1, else HTTP/1.0; date:
// the Date line's value, used when the fields hold no Date.
void serializeHead(HeadText& text, unsigned version, int status, const Headers& fields, std::string_view date,
                   ConnectionLine connection);

} // namespace web
