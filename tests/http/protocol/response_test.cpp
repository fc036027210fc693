// The response writer's framing, over an in-memory sink.
#include "http/protocol/response.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Runs small handlers against a response writer and checks the status, headers, body and
// connection state that come out. Each test passes a lambda to respond, which lets it write into a
// sink that gathers the bytes in memory, finishes the response and parses what was sent. Sink,
// request and writer are made anew for each call, so nothing carries over between responses.
class MemorySink final : public web::Sink {
public:
    std::error_code write(const iovec* pieces, int count) override {
        for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        return {};
    }
    std::string bytes;
};

struct Result {
    HttpResponse response;
    // The unparsed bytes, for checks on how the message ends on the wire.
    std::string raw;
    bool keepAlive;
};

template <class F>
Result respond(F&& handler, std::string method = "GET", unsigned version = 11) {
    MemorySink sink;
    web::Request req;
    req.method = method;
    req.version = version;
    req.keepAlive = version >= 11;
    web::ResponseWriter w(sink, req);
    handler(w);
    // Must come before the bytes are parsed and keepAlive is read: only at the end can a body
    // prove shorter than its declared length.
    w.finish();
    // A HEAD response may state a length with no body after it, so the parser has to know the
    // method.
    auto rs = parseResponses(sink.bytes, method == "HEAD");
    return {rs.empty() ? HttpResponse{} : rs.front(), sink.bytes, w.keepAlive()};
}

} // namespace

TEST(ResponseWriter, SmallBodiesGetTheirExactLength) {
    auto r = respond([](web::ResponseWriter& w) {
        w.write("hello ");
        w.write("world");
    });
    EXPECT_EQ(r.response.status, 200);
    // 6 bytes from the first write and 5 from the second.
    EXPECT_EQ(r.response.header("Content-Length"), "11");
    EXPECT_EQ(r.response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.response.header("Date"));
    EXPECT_EQ(r.response.body, "hello world");
    EXPECT_TRUE(r.keepAlive);

    auto empty = respond([](web::ResponseWriter&) {});
    EXPECT_EQ(empty.response.header("Content-Length"), "0");
    EXPECT_FALSE(empty.response.header("Content-Type")) << "nothing to sniff";
}

TEST(ResponseWriter, LongBodiesAreChunkedOnHttp11AndCloseOnHttp10) {
    std::string piece(1000, 'x');
    auto body = [&](web::ResponseWriter& w) {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        for (int i = 0; i < 50; ++i) w.write(piece);
    };
    auto r = respond(body);
    EXPECT_EQ(r.response.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.response.header("Content-Length"));
    EXPECT_EQ(r.response.body.size(), 50000u);
    // The line end of the last data chunk, then the zero-size chunk and the empty line that end a
    // chunked body.
    EXPECT_TRUE(r.raw.ends_with("\r\n0\r\n\r\n"));
    EXPECT_TRUE(r.keepAlive);

    auto old = respond(body, "GET", 10);
    EXPECT_FALSE(old.response.header("Transfer-Encoding"));
    // HTTP/1.0 has no chunked coding, so closing the connection marks the end of the body.
    EXPECT_EQ(old.response.header("Connection"), "close");
    EXPECT_FALSE(old.keepAlive);
}

TEST(ResponseWriter, DeclaredLengthIsKept) {
    auto r = respond([](web::ResponseWriter& w) {
        w.header().set("Content-Length", "4");
        // The result is an error that tests true on failure, so false means the bytes were
        // accepted.
        EXPECT_FALSE(w.write("abcd"));
        EXPECT_TRUE(w.write("e")) << "more than declared is refused";
    });
    EXPECT_EQ(r.response.body, "abcd");
    EXPECT_TRUE(r.keepAlive);

    auto shortBody = respond([](web::ResponseWriter& w) {
        w.header().set("Content-Length", "10");
        w.write("abc");
    });
    EXPECT_FALSE(shortBody.keepAlive) << "a body that ends short must close the connection";
}

TEST(ResponseWriter, NoBodyStatusesAndHead) {
    auto notModified = respond([](web::ResponseWriter& w) {
        w.header().set("Last-Modified", "x");
        w.writeHeader(304);
        w.write("dropped");
    });
    EXPECT_EQ(notModified.response.status, 304);
    EXPECT_FALSE(notModified.response.header("Content-Length"));
    EXPECT_FALSE(notModified.response.header("Content-Type"));
    // Ending at the blank line after the headers shows that the handler's body never went out.
    EXPECT_TRUE(notModified.raw.ends_with("\r\n\r\n"));

    auto head = respond([](web::ResponseWriter& w) { w.write("ok"); }, "HEAD");
    EXPECT_EQ(head.response.header("Content-Length"), "2");
    EXPECT_EQ(head.response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n"));

    auto headEmpty = respond([](web::ResponseWriter&) {}, "HEAD");
    // A GET with an untouched body gets 0, but here no length is stated.
    EXPECT_FALSE(headEmpty.response.header("Content-Length"));
}

TEST(ResponseWriter, ErrorResponseKeepsEarlierHeaders) {
    auto r = respond([](web::ResponseWriter& w) {
        // This length and type describe a body that is never sent, so the error must replace them,
        // while Allow has to survive.
        w.header().set("Content-Length", "99");
        w.header().set("Content-Type", "image/png");
        w.header().set("Allow", "GET");
        web::httpError(w, "gone", 404);
        w.writeHeader(500); // too late: the first status stays
    });
    EXPECT_EQ(r.response.status, 404);
    EXPECT_EQ(r.response.body, "gone\n");
    EXPECT_EQ(r.response.header("Content-Length"), "5");
    EXPECT_EQ(r.response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.response.header("Allow"), "GET");
}
