// The connection loop and the response writer over real sockets, with an
// in-process server and handlers made for the cases.
#include "web/http/server.hpp"

#include "support/send_all.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Reads up to 1000 bytes at a time until a read returns zero or fails. The failure is not passed
// on, so the caller gets whatever arrived before it.
std::string readAll(web::Body& body) {
    std::string out;
    char buf[1000];
    for (;;) {
        auto n = body.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// Chooses the answer by path, without the query. Except where a case sets them itself, the status,
// type and length are left to the response writer, and the tests check what it picks.
void handler(web::ResponseWriter& w, web::Request& req) {
    if (req.path == "/echo") {
        std::string body = readAll(*req.body);
        w.header().set("Content-Type", "application/octet-stream");
        // The target keeps the query, so "/echo?1" matches the path "/echo" and still shows which
        // request was answered. Without a body the text ends in a space, as in "GET /echo?1 ".
        w.write(req.method + " " + req.target + " " + body);
    } else if (req.path == "/big") {
        // 100,000 bytes in small writes: more than is held back.
        for (int i = 0; i < 10000; ++i) w.write("0123456789");
    } else if (req.path == "/short") {
        // Announces ten bytes while the handler writes five. After that the connection cannot
        // carry another answer, because the client would count its first bytes as the missing
        // five.
        w.header().set("Content-Length", "10");
        w.write("12345");
    } else if (req.path == "/html") {
        // Sets no Content-Type, so the text/html that a test expects has to come from the writer.
        w.write("<html><body>hi</body></html>");
    } else if (req.path == "/nocontent") {
        w.writeHeader(204);
        w.write("dropped");
    } else if (req.path == "/refuse") {
        web::httpError(w, "refused", 401);
    } else {
        w.write("ok");
    }
}

class ServerTest : public ::testing::Test {
protected:
    // One server is shared by the whole suite. Port 0 lets the kernel choose, and listen()
    // finishes before the thread starts, so port() is usable as soon as this returns. The server
    // is never deleted because the detached thread uses it until the process ends.
    static void SetUpTestSuite() {
        server = new web::Server(handler);
        ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
        std::thread([] { server->serve(); }).detach();
    }
    static web::Server* server;
    int port() const { return server->port(); }
};
web::Server* ServerTest::server = nullptr;

int connectTo(int port) {
    int fd = connectLoopback(port);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A failed connect is
    // recorded and the negative descriptor still goes back to the caller.
    EXPECT_GE(fd, 0);
    return fd;
}

// Reads until the bytes read contain `until`, or the peer closes.
std::string readUntil(int fd, std::string_view until) {
    // The result may run past the marker, as whatever arrived in the same recv is kept. On a close
    // or an error it is what came so far, without the marker.
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

} // namespace

TEST_F(ServerTest, HeadLimitAnswers431AndCloses) {
    const std::size_t limit = 1048576 + 4096;
    auto head = [](std::size_t padding) {
        return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(padding, 'a') + "\r\n\r\n";
    };
    // The request without padding is 36 bytes. The first head is therefore padded to 1,052,608
    // bytes, 64 under the limit of 1,052,672, while the second comes to 1,052,772, 100 over it.
    const std::size_t overhead = head(0).size();
    auto under = rawExchange(port(), head(limit - overhead - 64) + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto rs = parseResponses(under);
    // The second answer shows that the connection stayed usable after a head just under the limit.
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].status, 200);

    auto over = rawExchange(port(), head(limit + 64));
    EXPECT_TRUE(over.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << over.substr(0, 100);
    rs = parseResponses(over);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "431 Request Header Fields Too Large");
    EXPECT_EQ(rs[0].header("Connection"), "close");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    // Each body must be consumed exactly, or its remains would be read as the next request line.
    // The third arrives as chunks of three and two bytes and must reach the handler joined as
    // "abcde".
    std::string reqs = "GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /echo?2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                       "POST /echo?3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                       "GET /echo?4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto rs = parseResponses(rawExchange(port(), reqs));
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0].body, "GET /echo?1 ");
    EXPECT_EQ(rs[1].body, "POST /echo?2 hello");
    EXPECT_EQ(rs[2].body, "POST /echo?3 abcde");
    EXPECT_EQ(rs[3].body, "GET /echo?4 ");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAlive) {
    auto raw = rawExchange(port(), "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n");
    auto rs = parseResponses(raw);
    // Two requests were sent, so a single answer shows that HTTP/1.0 closes by default.
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n"));

    rs = parseResponses(rawExchange(port(), "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /big HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].header("Connection"), "keep-alive");
    // A long body on HTTP/1.0 runs until the connection closes.
    EXPECT_EQ(rs[1].body.size(), 100000u);
    // HTTP/1.0 has no chunked coding, so a client of that version could not decode it.
    EXPECT_FALSE(rs[1].header("Transfer-Encoding"));
}

TEST_F(ServerTest, Framing) {
    auto rs = parseResponses(rawExchange(port(), "GET /big HTTP/1.1\r\n\r\nHEAD /big HTTP/1.1\r\n\r\n"
                                                 "HEAD / HTTP/1.1\r\n\r\nGET /nocontent HTTP/1.1\r\n\r\n"
                                                 "GET /html HTTP/1.1\r\nConnection: close\r\n\r\n"),
                             false);
    // Only the first answer is checked. An answer to HEAD may announce a length that no body
    // follows, so the bytes alone do not show where it ends; HeadAnswersCarryNoBody takes those
    // one at a time.
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(rs[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(rs[0].body.size(), 100000u);
    EXPECT_EQ(rs[0].header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, HeadAnswersCarryNoBody) {
    int fd = connectTo(port());
    ASSERT_TRUE(sendAll(fd, "HEAD / HTTP/1.1\r\n\r\n"));
    std::string head = readUntil(fd, "\r\n\r\n");
    // The length is that of the "ok" a GET would have received.
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
    ASSERT_TRUE(sendAll(fd, "GET /nocontent HTTP/1.1\r\n\r\n"));
    std::string next = readUntil(fd, "\r\n\r\n");
    // Nothing of a body came before the next answer.
    EXPECT_TRUE(next.starts_with("HTTP/1.1 204 No Content\r\n")) << next;
    // HTTP forbids Content-Length on a 204, even though the handler wrote "dropped".
    EXPECT_EQ(next.find("Content-Length"), std::string::npos);
    ASSERT_TRUE(sendAll(fd, "GET /html HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto rs = parseResponses(readUntil(fd, "</html>"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].header("Content-Type"), "text/html; charset=utf-8");
    ::close(fd);
}

TEST_F(ServerTest, ShortBodyClosesTheConnection) {
    auto raw = rawExchange(port(), "GET /short HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
    // Ending in the five bytes shows that the second request got no answer.
    EXPECT_TRUE(raw.ends_with("12345")) << raw;
}

TEST_F(ServerTest, ExpectContinueIsSentOnlyWhenTheBodyIsRead) {
    // The handler reads: "100 Continue" comes, then the answer.
    int fd = connectTo(port());
    ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // Compared whole, not by prefix: the answer depends on the body, which has not been sent yet.
    EXPECT_EQ(readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(sendAll(fd, "abc"));
    auto rs = parseResponses(readUntil(fd, "POST /echo abc"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "POST /echo abc");
    ::close(fd);

    // The handler refuses without reading: no "100 Continue", and the
    // connection closes since the client may still send the body.
    fd = connectTo(port());
    ASSERT_TRUE(sendAll(fd, "POST /refuse HTTP/1.1\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n"));
    std::string raw = readUntil(fd, "refused\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
    ::close(fd);
}

TEST_F(ServerTest, UnreadBodyIsDrainedUpToABound) {
    // A small unread body is read and dropped, so the connection goes on.
    std::string small(1000, 'x');
    auto rs = parseResponses(rawExchange(port(), "POST /refuse HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + small +
                                                     "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // Had the 1000 bytes been left unread, they would have been taken for the start of the next
    // request.
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].body, "ok");
    // A large one closes the connection after the answer.
    std::string big(2 << 20, 'x');
    // 2 << 20 is 2,097,152, the length declared here. Draining it all would let the trailing GET
    // be answered too, giving two responses instead of one.
    rs = parseResponses(rawExchange(port(), "POST /refuse HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + big +
                                                "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 401);
    EXPECT_EQ(rs[0].header("Connection"), "close");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
    // In turn: no proper request line, an unsupported version, a header line without a colon, and
    // a length that is not a number. The valid request after each must stay unanswered, since the
    // server cannot tell where a malformed one ends.
    for (std::string bad : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                            "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        auto raw = rawExchange(port(), bad + "GET / HTTP/1.1\r\n\r\n");
        auto rs = parseResponses(raw);
        ASSERT_EQ(rs.size(), 1u) << bad;
        EXPECT_EQ(rs[0].status, 400) << bad;
        EXPECT_EQ(rs[0].body, "400 Bad Request");
    }
}

TEST_F(ServerTest, ClientsThatGoAwayDoNotStopTheServer) {
    // The client leaves in the middle of the request line, after 3 of 100 body bytes, and with a
    // 100,000-byte answer due.
    for (std::string part : {"GET / HT", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                             "GET /big HTTP/1.1\r\n\r\n"}) {
        int fd = connectTo(port());
        ASSERT_TRUE(sendAll(fd, part));
        // Reset instead of a clean close.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    // The server shares this process, and writing to a reset socket raises SIGPIPE by default,
    // which would end the test program too. An answer on a new connection shows it is still
    // serving.
    auto r = request(port(), "GET", "/");
    EXPECT_EQ(r.body, "ok");
}
