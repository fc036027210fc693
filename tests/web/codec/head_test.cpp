// The response head's bytes from what the writer decided: the status line,
// the fields as stored, the Date and Connection lines.
#include "web/codec/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using web::ConnectionLine;

// A fixed date handed to the serializer keeps the expected bytes independent of the clock.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One response to serialize and the exact bytes wanted for it.
struct Case {
    const char* what;
    // 10 or 11, for HTTP/1.0 and HTTP/1.1.
    unsigned version;
    int status;
    // Pairs in a vector rather than a map, because order, repeated names and the case of each name
    // all show in the output.
    std::vector<std::pair<std::string, std::string>> fields; // added in order
    // None writes no Connection line at all; the other two each write theirs after the Date.
    ConnectionLine connection;
    // The whole head, including the empty line that ends it.
    std::string head;
};

// Starts from a fresh HeadText each time and returns a copy, since the view must not be used once
// the local text is gone.
std::string serialize(unsigned version, int status, const web::Headers& h, ConnectionLine c) {
    web::HeadText text;
    web::serializeHead(text, version, status, h, kDate, c);
    return std::string(text.view());
}

// The order is status line, stored fields, Date, Connection, empty line. A stored Date suppresses
// the added one and a stored Connection is dropped, both whatever the case of their names, so the
// enum alone decides the Connection line.
TEST(SerializeHead, TheBytesOfEachHead) {
    const std::string date = "Date: " + std::string(kDate) + "\r\n";
    // Framing fields come out only if the caller stored them: the 204, 304 and 416 cases have
    // none, and the HEAD case prints its length though no body is involved. Status 299 has no
    // phrase, yet the blank after the number remains.
    const std::vector<Case> cases = {
        {"a small body: its exact length", 11, 200,
         {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "11"}}, ConnectionLine::None,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n" + date + "\r\n"},
        {"a long body on HTTP/1.1: chunked", 11, 200,
         {{"Content-Type", "text/html; charset=utf-8"}, {"Transfer-Encoding", "chunked"}}, ConnectionLine::None,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n" + date +
             "\r\n"},
        {"a long body on HTTP/1.0: until the close", 10, 200, {{"Content-Type", "video/mp4"}},
         ConnectionLine::Close, "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n" + date + "Connection: close\r\n\r\n"},
        {"HTTP/1.0 that keeps the connection", 10, 404, {{"Content-Length", "0"}}, ConnectionLine::KeepAlive,
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n" + date + "Connection: keep-alive\r\n\r\n"},
        {"HTTP/1.1 that closes", 11, 400, {{"Content-Length", "12"}}, ConnectionLine::Close,
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\n" + date + "Connection: close\r\n\r\n"},
        {"a Connection field of the handler's never goes out", 11, 200,
         {{"connection", "upgrade"}, {"Content-Length", "0"}, {"CONNECTION", "close"}}, ConnectionLine::None,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n"},
        {"a Date of the handler's stays where it is, alone", 11, 200,
         {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Content-Length", "0"}}, ConnectionLine::None,
         "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"},
        {"names and values as stored, repeated fields in order", 11, 201,
         {{"x-lower", "a"}, {"X-UPPER", "B c"}, {"Set-Cookie", "one=1"}, {"Set-Cookie", "two=2"}},
         ConnectionLine::None,
         "HTTP/1.1 201 Created\r\nx-lower: a\r\nX-UPPER: B c\r\nSet-Cookie: one=1\r\nSet-Cookie: two=2\r\n" + date +
             "\r\n"},
        {"100 Continue: the status line alone but the Date", 11, 100, {}, ConnectionLine::None,
         "HTTP/1.1 100 Continue\r\n" + date + "\r\n"},
        {"204: no framing field", 11, 204, {{"X-Thing", "1"}}, ConnectionLine::None,
         "HTTP/1.1 204 No Content\r\nX-Thing: 1\r\n" + date + "\r\n"},
        {"304: no framing field", 11, 304, {{"Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         ConnectionLine::None,
         "HTTP/1.1 304 Not Modified\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n" + date + "\r\n"},
        {"HEAD: the length of the body it does not get", 11, 200, {{"Content-Length", "123456789012"}},
         ConnectionLine::None, "HTTP/1.1 200 OK\r\nContent-Length: 123456789012\r\n" + date + "\r\n"},
        {"a range", 11, 206, {{"Content-Range", "bytes 0-1/10"}, {"Content-Length", "2"}}, ConnectionLine::None,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/10\r\nContent-Length: 2\r\n" + date + "\r\n"},
        {"a range past the end", 11, 416, {{"Content-Range", "bytes */10"}}, ConnectionLine::None,
         "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */10\r\n" + date + "\r\n"},
        {"a head too large", 11, 431, {}, ConnectionLine::Close,
         "HTTP/1.1 431 Request Header Fields Too Large\r\n" + date + "Connection: close\r\n\r\n"},
        {"no thread to be had", 11, 503, {}, ConnectionLine::Close,
         "HTTP/1.1 503 Service Unavailable\r\n" + date + "Connection: close\r\n\r\n"},
        {"a status without a phrase keeps its blank", 11, 299, {}, ConnectionLine::None,
         "HTTP/1.1 299 \r\n" + date + "\r\n"},
    };
    for (const Case& c : cases) {
        web::Headers h;
        // Adding must keep earlier fields of the same name, or the case with two Set-Cookie fields
        // would lose one.
        for (const auto& [k, v] : c.fields) h.add(k, v);
        EXPECT_EQ(serialize(c.version, c.status, h, c.connection), c.head) << c.what;
    }
}

// A head longer than the stack's room goes on in memory: the bytes are the
// same wherever the room runs out, within a field or between two.
TEST(SerializeHead, HeadsLongerThanTheRoom) {
    // The long value starts at byte 25, after a 17-byte status line and "X-Long: ". Another 91
    // bytes follow it, so size 900 makes a head of 1016 bytes and size 990 one of 1106. The
    // closely spaced sizes move the end of the value and the later fields by a few bytes at a
    // time, and 70000 needs far more memory than the rest.
    for (std::size_t size : {900, 990, 1000, 1001, 1010, 1011, 1012, 1020, 1024, 1030, 2000, 70000}) {
        web::Headers h;
        h.add("X-Long", std::string(size, 'v'));
        h.add("Content-Length", "0");
        h.add("X-After", "w");
        const std::string want = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(size, 'v') +
                                 "\r\nContent-Length: 0\r\nX-After: w\r\nDate: " + std::string(kDate) +
                                 "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(serialize(11, 200, h, ConnectionLine::Close), want) << size;
    }
    // Many small fields cross the room's end one by one.
    web::Headers h;
    // The expected lines are built beside the stored fields, in the same order. Each takes 8 to 14
    // bytes, such as "X-12: 144" and its line end, and the 200 together come to 2544 bytes.
    std::string fields;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "X-" + std::to_string(i);
        h.add(name, std::to_string(i * i));
        fields += name + ": " + std::to_string(i * i) + "\r\n";
    }
    // Uses HTTP/1.0 with keep-alive, so the other Connection line is also written after a long
    // head.
    EXPECT_EQ(serialize(10, 200, h, ConnectionLine::KeepAlive),
              "HTTP/1.0 200 OK\r\n" + fields + "Date: " + std::string(kDate) + "\r\nConnection: keep-alive\r\n\r\n");
}

} // namespace
