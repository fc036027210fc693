// The TLS stream under an in-process server: the handshake's time limit,
// plain HTTP to the port, and files and gathered writes through both send
// paths (kernel TLS where this kernel has it, the buffer always).
#include "web/net/tls.hpp"

#include "support/send_all.hpp"
#include "support/testing.hpp"
#include "support/tls.hpp"
#include "web/http/server.hpp"
#include "web/net/tlscontext.hpp"
#include "web/serve/fileserver.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string fileBytes() {
    static const std::string bytes = [] {
        std::mt19937 gen(16);
        std::string s(8 << 20, '\0');
        for (char& c : s) c = char(gen() & 0xFF);
        return s;
    }();
    return bytes;
}

// A server on 127.0.0.1 with a handshake time limit (300 ms unless said),
// serving /file from a file of 8 MiB and /small as 10,000 writes of 10 bytes.
struct TlsServer {
    explicit TlsServer(bool kernelTls, std::chrono::milliseconds headTime = 300ms) {
        writeFile(dir / "file.bin", fileBytes());
        const std::string path = dir / "file.bin";
        auto setup = web::loadTls(testCertificates().cert, testCertificates().key, kernelTls);
        EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error().text);
        web::ConnectionLimits limits;
        limits.headTime = headTime;
        server = new web::Server(
            [path](web::ResponseWriter& w, web::Request& req) {
                if (req.path == "/file") return web::serveFile(w, req, path);
                w.header().set("Content-Length", "100000");
                for (int i = 0; i < 10000; ++i) w.write("0123456789");
            },
            limits);
        server->setStreamMaker(web::tlsStreams(setup->context));
        EXPECT_TRUE(server->listen("127.0.0.1:0").has_value());
        std::thread([s = server] { s->serve(); }).detach();
    }
    int port() const { return server->port(); }
    TempDir dir;
    web::Server* server; // serves for as long as the test program runs
};

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testCertificates().ca.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    }
};

// Waits up to 10 s for the server to end the connection; what came before.
std::optional<std::string> untilClosed(int fd) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, std::size_t(n));
    }
    return std::nullopt;
}

} // namespace

// A client that stalls before or inside its hello is closed by the time
// limit; one that sends a byte of plain HTTP and stalls gets the 400 first.
TEST_F(TlsStreamTest, StallingClientsAreClosedByTheTimeLimit) {
    TlsServer s(false);
    struct Case {
        std::string name, sent;
        bool answered; // a plain-text 400
    };
    for (const auto& c : std::vector<Case>{
             {"nothing", "", false},
             {"a record type", "\x16", false},
             {"half a hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false},
             {"a byte of plain HTTP", "G", true},
         }) {
        SCOPED_TRACE(c.name);
        int fd = connectLoopback(s.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.sent));
        auto got = untilClosed(fd);
        ::close(fd);
        ASSERT_TRUE(got.has_value()) << "still open after 10 s";
        EXPECT_EQ(got->starts_with("HTTP/1.1 400 Bad Request\r\n"), c.answered) << *got;
    }
    TlsClient ok(s.port());
    EXPECT_TRUE(ok.ok()) << "the server lives on";
}

// The same bytes through either send path: a whole file, a range, two
// ranges, and many short writes gathered into records.
TEST_F(TlsStreamTest, FilesAndWritesThroughBothSendPaths) {
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "kernel TLS" : "buffer and SSL_write");
        if (kernel && !web::kernelTlsAvailable()) {
            std::printf("kernel TLS not tested: this kernel has no \"tls\" upper-layer protocol "
                        "(/proc/sys/net/ipv4/tcp_available_ulp: %s)\n",
                        readFile("/proc/sys/net/ipv4/tcp_available_ulp").c_str());
            continue;
        }
        // Time enough for handshakes under an emulator too.
        TlsServer s(kernel, 20s);
        TlsClient c(s.port());
        ASSERT_TRUE(c.ok());
        const std::string bytes = fileBytes();
        struct Case {
            std::string head, body;
        };
        for (const auto& k : std::vector<Case>{
                 {"GET /file HTTP/1.1\r\nHost: a\r\n\r\n", bytes},
                 {"GET /file HTTP/1.1\r\nHost: a\r\nRange: bytes=5000000-5999999\r\n\r\n", bytes.substr(5000000, 1000000)},
                 {"GET /small HTTP/1.1\r\nHost: a\r\n\r\n", [] {
                      std::string s;
                      for (int i = 0; i < 10000; ++i) s += "0123456789";
                      return s;
                  }()},
             }) {
            ASSERT_TRUE(c.send(k.head));
            auto rs = parseResponses(c.readAnswer());
            ASSERT_EQ(rs.size(), 1u) << k.head;
            EXPECT_TRUE(rs[0].body == k.body) << k.head << ": " << rs[0].body.size() << " bytes";
        }
        ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9,8388600-\r\nConnection: close\r\n\r\n"));
        const std::string parts = c.readAll();
        EXPECT_NE(parts.find("\r\n\r\n" + bytes.substr(0, 10) + "\r\n--"), std::string::npos);
        EXPECT_NE(parts.find("\r\n\r\n" + bytes.substr(8388600) + "\r\n--"), std::string::npos);
    }
}
