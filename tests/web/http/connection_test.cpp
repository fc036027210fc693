// What one client can make a connection hold, and for how long: time limits
// on heads, bodies, silence and unread answers; the process-wide budget for
// incomplete heads; request framing that leaves no room for two readings.
// An in-process server with short limits and a small head budget.
#include "web/http/connection.hpp"

#include "support/send_all.hpp"
#include "support/testing.hpp"
#include "web/http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBudget = 64 * 1024;

void handler(web::ResponseWriter& w, web::Request& req) {
    if (req.path == "/read") {
        // Reads the whole body and tells how it ended.
        char buf[4096];
        std::size_t total = 0;
        for (;;) {
            auto n = req.body->read(buf, sizeof buf);
            if (!n) {
                w.write("cut after " + std::to_string(total));
                return;
            }
            if (*n == 0) break;
            total += *n;
        }
        w.write("read " + std::to_string(total));
    } else if (req.path == "/huge") {
        const std::string block(64 * 1024, 'h');
        for (int i = 0; i < 1024; ++i)
            if (w.write(block)) return;
    } else {
        w.write(req.method + " " + req.target);
    }
}

web::ConnectionLimits shortLimits() {
    web::ConnectionLimits l;
    l.headTime = 600ms;
    l.idleTime = 600ms;
    l.bodyIdle = 600ms;
    l.writeIdle = 600ms;
    return l;
}

class ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new web::Server(handler, shortLimits(), kBudget);
        ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
        std::thread([] { server->serve(); }).detach();
    }
    static web::Server* server;
    int port() const { return server->port(); }
};
web::Server* ConnectionTest::server = nullptr;

// What arrives until the server closes, waiting at most `limit` in all.
std::string readToClose(int fd, std::chrono::milliseconds limit = 10s) {
    std::string out;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return out + "<still open>";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
    }
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

} // namespace

TEST_F(ConnectionTest, TimeLimits) {
    // Silence before the first request, and between two: closed, nothing said.
    int fd = connectLoopback(port());
    EXPECT_EQ(readToClose(fd), "");
    ::close(fd);
    fd = connectLoopback(port());
    ASSERT_TRUE(sendAll(fd, "GET /one HTTP/1.1\r\n\r\n"));
    auto rs = parseResponses(readToClose(fd));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "GET /one");
    ::close(fd);

    // A head that trickles in past its time: 408, while it still trickles.
    fd = connectLoopback(port());
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
    std::string got;
    for (int i = 0; i < 40 && got.empty(); ++i) {
        (void)sendAll(fd, "X: y\r\n"); // fails once the server has answered and closed
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) got = readToClose(fd);
    }
    rs = parseResponses(got);
    ASSERT_EQ(rs.size(), 1u) << got;
    EXPECT_EQ(rs[0].status, 408);
    EXPECT_EQ(rs[0].body, "408 Request Timeout");
    EXPECT_EQ(rs[0].header("Connection"), "close");
    ::close(fd);

    // A body that stops coming ends as a cut-off body, for the handler too.
    for (std::string head : {"POST /read HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789",
                             "POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"}) {
        fd = connectLoopback(port());
        ASSERT_TRUE(sendAll(fd, head));
        rs = parseResponses(readToClose(fd));
        ASSERT_EQ(rs.size(), 1u) << head;
        EXPECT_EQ(rs[0].body, "cut after 10") << head;
        EXPECT_EQ(rs[0].header("Connection"), "close") << head;
        ::close(fd);
    }

    // An answer nobody reads: the server gives the connection up (its end
    // of it is closed; this process holds both ends).
    const std::size_t before = openDescriptors();
    fd = connectLoopback(port());
    ASSERT_TRUE(sendAll(fd, "GET /huge HTTP/1.1\r\n\r\n"));
    std::size_t during = 0;
    waitUntil([&] { return (during = openDescriptors()) <= before + 1; }, 5s, 100ms);
    EXPECT_EQ(during, before + 1);
    ::close(fd);

    // The server goes on.
    EXPECT_EQ(request(port(), "GET", "/after").body, "GET /after");
}

TEST_F(ConnectionTest, IncompleteHeadsShareOneBudget) {
    auto partialHead = [](std::size_t bytes) { return "GET /h HTTP/1.1\r\nX: " + std::string(bytes, 'a'); };
    // The first holds the largest head; the second's growth passes the
    // budget, so the first gives way with a 431 and the second goes on.
    int large = connectLoopback(port());
    ASSERT_TRUE(sendAll(large, partialHead(40 * 1024)));
    std::this_thread::sleep_for(200ms);
    int smaller = connectLoopback(port());
    ASSERT_TRUE(sendAll(smaller, partialHead(30 * 1024)));
    auto rs = parseResponses(readToClose(large));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 431);
    EXPECT_EQ(rs[0].header("Connection"), "close");
    ASSERT_TRUE(sendAll(smaller, "\r\n\r\n"));
    rs = parseResponses(readToClose(smaller));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    ::close(large);
    ::close(smaller);

    // A head that alone passes the budget is refused itself; heads that
    // come whole take nothing from it.
    int alone = connectLoopback(port());
    ASSERT_TRUE(sendAll(alone, partialHead(kBudget + 1024)));
    rs = parseResponses(readToClose(alone));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 431);
    ::close(alone);
    EXPECT_EQ(request(port(), "GET", "/whole", {{"X", std::string(kBudget / 2, 'b')}}).status, 200);
}

TEST_F(ConnectionTest, RequestFramingIsStrict) {
    const std::string next = "GET //smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    struct {
        std::string head; // the first request's head and body
        int status;       // its answer; nothing answers the pipelined request
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\nabc", 400},
    };
    for (const auto& c : cases) {
        auto raw = rawExchange(port(), c.head + next);
        auto rs = parseResponses(raw);
        ASSERT_EQ(rs.size(), 1u) << c.head << raw;
        EXPECT_EQ(rs[0].status, c.status) << c.head;
        EXPECT_EQ(rs[0].header("Connection"), "close") << c.head;
    }

    // Both a length and a coding: the coding frames the body, and the
    // connection closes after the answer.
    for (std::string head : {"POST /read HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\ncontent-length: 30\r\n\r\n"}) {
        auto rs = parseResponses(rawExchange(port(), head + "5\r\nabcde\r\n0\r\n\r\n" + next));
        ASSERT_EQ(rs.size(), 1u) << head;
        EXPECT_EQ(rs[0].body, "read 5") << head;
        EXPECT_EQ(rs[0].header("Connection"), "close") << head;
    }
    // The same when the request line comes first and the fields later: the
    // parser may have taken the line before the fields arrive.
    {
        int fd = connectLoopback(port());
        ASSERT_TRUE(sendAll(fd, "POST /read HTTP/1.1\r\n"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(sendAll(fd, "Content-Length: 3\r\n"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(sendAll(fd, "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" + next));
        auto rs = parseResponses(readToClose(fd));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].body, "read 5");
        EXPECT_EQ(rs[0].header("Connection"), "close");
        ::close(fd);
    }
    // Repeated equal lengths frame as one.
    auto rs = parseResponses(rawExchange(port(), "POST /read HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab" +
                                                     std::string("GET /then HTTP/1.1\r\nConnection: close\r\n\r\n")));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].body, "read 2");
    EXPECT_EQ(rs[1].body, "GET /then");
}
