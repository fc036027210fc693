// The response writer's framing, over an in-memory sink.
#include "web/http/response.hpp"

#include "support/memory.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The parsed response serves for checks on fields; the raw bytes show what parsing hides, such as
// the closing chunk or a body sent where none belongs.
struct Result {
    HttpResponse response;
    std::string raw;
    bool keepAlive;
};

// Runs a handler against a writer over memory, finishes the response and parses what reached the
// sink. The version is written as major times ten plus minor, so 11 is HTTP/1.1.
template <class F>
Result respond(F&& handler, std::string method = "GET", unsigned version = 11) {
    MemorySink sink;
    web::Request req;
    req.method = method;
    req.version = version;
    // The starting value follows the protocol's default: persistent from HTTP/1.1 on, not before.
    // A test that sees keepAlive false on version 11 therefore knows the writer turned it off.
    req.keepAlive = version >= 11;
    web::ResponseWriter w(sink, req);
    handler(w);
    // Has to come before the sink is read: a short body's length is known only once the handler is
    // done.
    w.finish();
    // The parser is told about HEAD because such a response can declare a length with no body
    // after it.
    auto rs = parseResponses(sink.bytes, method == "HEAD");
    // If nothing could be parsed, a default response is returned, so the checks fail instead of
    // front() being called on an empty list.
    return {rs.empty() ? HttpResponse{} : rs.front(), sink.bytes, w.keepAlive()};
}

} // namespace

TEST(ResponseWriter, SmallBodiesGetTheirExactLength) {
    auto r = respond([](web::ResponseWriter& w) {
        w.write("hello ");
        w.write("world");
    });
    EXPECT_EQ(r.response.status, 200);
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
        // 50 pieces of 1000 bytes make 50000, with no length declared beforehand.
        for (int i = 0; i < 50; ++i) w.write(piece);
    };
    auto r = respond(body);
    EXPECT_EQ(r.response.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.response.header("Content-Length"));
    EXPECT_EQ(r.response.body.size(), 50000u);
    // The first line break ends the last data chunk; the zero-size chunk and the empty line then
    // end the body.
    EXPECT_TRUE(r.raw.ends_with("\r\n0\r\n\r\n"));
    EXPECT_TRUE(r.keepAlive);

    // HTTP/1.0 has no chunked coding, so closing the connection is what marks the end of the body.
    auto old = respond(body, "GET", 10);
    EXPECT_FALSE(old.response.header("Transfer-Encoding"));
    EXPECT_EQ(old.response.header("Connection"), "close");
    EXPECT_FALSE(old.keepAlive);
}

TEST(ResponseWriter, DeclaredLengthIsKept) {
    auto r = respond([](web::ResponseWriter& w) {
        w.header().set("Content-Length", "4");
        // write returns something that tests true on failure, so false here means the four bytes
        // were accepted. The fifth is refused without harm to the framing, and the connection can
        // be kept.
        EXPECT_FALSE(w.write("abcd"));
        EXPECT_TRUE(w.write("e")) << "more than declared is refused";
    });
    EXPECT_EQ(r.response.body, "abcd");
    EXPECT_TRUE(r.keepAlive);

    auto shortBody = respond([](web::ResponseWriter& w) {
        w.header().set("Content-Length", "10");
        w.write("abc");
    });
    // Three of ten bytes were sent; on a kept connection the client would take the next seven,
    // from another response, as the rest of this body.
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
    // The raw bytes end with the empty line after the head, which shows that the written text
    // never went out.
    EXPECT_TRUE(notModified.raw.ends_with("\r\n\r\n"));

    // The written "ok" is still counted and sniffed for the header fields, though it is not sent.
    auto head = respond([](web::ResponseWriter& w) { w.write("ok"); }, "HEAD");
    EXPECT_EQ(head.response.header("Content-Length"), "2");
    EXPECT_EQ(head.response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n"));

    // With nothing written, a HEAD answer leaves the length out, where the GET above says 0: the
    // handler may have skipped a body that GET would have.
    auto headEmpty = respond([](web::ResponseWriter&) {}, "HEAD");
    EXPECT_FALSE(headEmpty.response.header("Content-Length"));
}

TEST(ResponseWriter, ErrorResponseKeepsEarlierHeaders) {
    auto r = respond([](web::ResponseWriter& w) {
        w.header().set("Content-Length", "99");
        w.header().set("Content-Type", "image/png");
        w.header().set("Allow", "GET");
        // The length and type set for the earlier body are replaced, since they no longer describe
        // what is sent; 99 becomes 5, for "gone" and its line break. Allow is left alone.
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

TEST(ResponseWriter, FilesOfEverySizeAndFraming) {
    // Small files go out with the head in one write, larger ones after it;
    // either way the bytes are the file's, under the declared length, or
    // chunked when none was declared, and a file that ends short closes.
    TempDir dir;
    const std::size_t small = web::ResponseWriter::kSmallFile;
    struct Case {
        // offset and count are what sendFile is asked for, and count may reach past the end of the
        // file, as in the last row.
        std::size_t size, offset, count;
        bool declared, heldBack;
        bool keepAlive;
    } cases[] = {
        {100, 0, 100, true, false, true},
        {small, 0, small, true, false, true},
        {small + 1, 0, small + 1, true, false, true},
        {3 * small, small - 7, 4096, true, false, true}, // a range
        {100, 0, 100, false, false, true},               // chunked
        {100, 0, 100, true, true, true},                 // bytes written first
        {100, 0, 150, true, false, false},               // the file ends short
    };
    for (const Case& c : cases) {
        std::string content(c.size, '\0');
        // A repeating alphabet makes a wrong offset visible, where a file of equal bytes would
        // hide it.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = char('a' + i % 26);
        writeFile(dir / "f", content);
        FILE* f = std::fopen((dir / "f").c_str(), "rb");
        ASSERT_TRUE(f);
        const std::string prefix = c.heldBack ? "before:" : "";
        auto r = respond([&](web::ResponseWriter& w) {
            w.header().set("Content-Type", "application/octet-stream");
            // The declared length covers the whole body, so "before:" adds its 7 bytes: 107 for
            // the row that writes first.
            if (c.declared) w.header().set("Content-Length", std::to_string(prefix.size() + c.count));
            if (c.heldBack) w.write(prefix);
            w.sendFile(fileno(f), c.offset, c.count);
        });
        std::fclose(f);
        // substr stops at the end of the content, so the row asking for 150 bytes of a 100-byte
        // file expects the 100 that exist.
        const std::string want = prefix + content.substr(c.offset, c.count);
        EXPECT_EQ(r.response.body, want) << c.size << " at " << c.offset;
        EXPECT_EQ(r.keepAlive, c.keepAlive) << c.size;
        EXPECT_EQ(r.response.header("Transfer-Encoding").has_value(), !c.declared);
        // Skips the chunked row, whose raw bytes end with the closing chunk, and the short file,
        // which is judged by its body and keepAlive alone.
        if (c.declared && c.keepAlive) {
            EXPECT_EQ(r.raw.substr(r.raw.size() - want.size()), want) << "nothing after the body";
        }
    }
}

TEST(ResponseWriter, AFileThatCannotBeReadFailsWithItsReason) {
    // A descriptor that reads fail on (a directory): the writer's failure is
    // the read's own, on every way a file goes out, and the connection
    // closes.
    TempDir dir;
    // A directory can be opened for reading, but reading from it fails with EISDIR, which gives a
    // dependable read error on a valid descriptor.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        std::size_t count;
        bool declared;
    } cases[] = {
        {"small, with its head", 100, true},
        {"large, after its head", web::ResponseWriter::kSmallFile + 1, true},
        {"chunked", 100, false},
    };
    for (const Case& c : cases) {
        std::error_code failure;
        // The handler keeps sendFile's own return value, as respond hands back only the response
        // and the connection state.
        auto r = respond([&](web::ResponseWriter& w) {
            if (c.declared) w.header().set("Content-Length", std::to_string(c.count));
            failure = w.sendFile(fd, 0, c.count);
        });
        // Two error codes are equal only if their categories match too, so EISDIR reported in the
        // system category would fail here.
        EXPECT_EQ(failure, std::error_code(EISDIR, std::generic_category())) << c.what << ": " << failure.message();
        EXPECT_FALSE(r.keepAlive) << c.what;
    }
    ::close(fd);
}
