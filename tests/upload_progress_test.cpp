// The computer's side of an upload: its live line, as text and as the real
// server draws it on a terminal while a sender is part way through a body;
// into a pipe nothing of it goes.
#include "upload_progress.hpp"

#include "support/form.hpp"
#include "support/send_all.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::size_t columnsOf(const std::string& s) {
    return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const std::string kBoundary = "progressBoundary";

// An upload sent by hand: the head and the first bytes of the body now,
// the rest when asked.
class SlowUpload {
public:
    SlowUpload(int port, std::size_t contentBytes) {
        body_ = fileForm(kBoundary, {{"big.bin", std::string(contentBytes, 'x')}});
        fd_ = connectLoopback(port);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
        from_ = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
        const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nX-Auth: tok\r\nConnection: close\r\n"
                                 "Content-Type: multipart/form-data; boundary=" +
                                 kBoundary + "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        send(head);
        send(std::string_view(body_).substr(0, body_.size() / 2));
    }
    ~SlowUpload() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& from() const { return from_; }
    std::size_t size() const { return body_.size(); }
    // Sends the rest and reads the answer.
    std::string finish() {
        send(std::string_view(body_).substr(body_.size() / 2));
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
        return reply;
    }

private:
    void send(std::string_view s) { EXPECT_TRUE(sendAll(fd_, s)); }
    int fd_ = -1;
    std::string body_, from_;
};

} // namespace

// The sender, a bar and the bytes of the announced length, the speed; the
// bytes alone without a length; never wider than the terminal.
TEST(ProgressLine, Contents) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> announced;
        double speed;
        unsigned columns;
        std::string line;
    };
    const std::string bar12 = "[" + std::string() + "\u2588\u2588\u2588\u2588\u2588\u2588" +
                              "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7]";
    const Case cases[] = {
        {512u << 20, 2048u << 20, 25.5 * 1024 * 1024, 79, "10.0.0.7:5000  " + bar12 + "  512.0 MB of 2.0 GB  25 %  25.5 MB/s"},
        {0, 100, 0, 79, "10.0.0.7:5000  [" + [] { std::string s; for (int i = 0; i < 24; ++i) s += "\u00b7"; return s; }() + "]  0 B of 100 B  0 %"},
        // More received than announced (the form's framing is counted too): the line stops at 100 %.
        {150, 100, 0, 79, "10.0.0.7:5000  [" + [] { std::string s; for (int i = 0; i < 24; ++i) s += "\u2588"; return s; }() + "]  100 B of 100 B  100 %"},
        {3u << 20, std::nullopt, 1024, 79, "10.0.0.7:5000  3.0 MB received  1.0 KB/s"},
        // A narrow terminal: a shorter bar, then none, then the line cut.
        {50, 100, 0, 45, "10.0.0.7:5000  [\u2588\u2588\u2588\u00b7\u00b7\u00b7\u00b7]  50 B of 100 B  50 %"},
        {50, 100, 0, 34, "10.0.0.7:5000  50 B of 100 B  50 %"},
        {50, 100, 0, 20, "10.0.0.7:5000  50 B "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = progressLine("10.0.0.7:5000", c.received, c.announced, c.speed, c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(columnsOf(line), c.columns);
    }
    // Whatever the width and numbers, never wider than the terminal.
    for (unsigned columns = 1; columns < 120; ++columns)
        EXPECT_LE(columnsOf(progressLine("[fe80::1234:5678:9abc:def0]:65535", 1ull << 40, 3ull << 40, 1e9, columns)),
                  columns);
}

// On a terminal: while the body is half sent, a line with the sender's
// address and the bytes received of the announced length, redrawn a few
// times a second; taken away when the upload has ended. Into a pipe,
// nothing at all.
TEST(UploadProgress, ShownOnATerminalOnly) {
    for (Stdout out : {Stdout::terminal, Stdout::pipe}) {
        SCOPED_TRACE(out == Stdout::terminal ? "terminal" : "pipe");
        TempDir home;
        const int port = freePort();
        ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"AUTH_TOKEN", "tok"},
                         {"PORT", std::to_string(port)}},
                        port, {}, {}, out);
        const std::size_t atStart = out == Stdout::terminal ? p.output("/files\r\n").size() : 0;
        SlowUpload upload(port, 3 << 20);
        if (out == Stdout::terminal) {
            const std::string shown = p.output(" %\r\n", 5s);
            const std::string drawn = shown.substr(atStart);
            std::smatch m;
            const std::regex line("\r\x1b\\[J([^\r\n]*)\r\n");
            ASSERT_TRUE(std::regex_search(drawn, m, line)) << drawn;
            const std::string text = m[1];
            EXPECT_TRUE(text.starts_with(upload.from() + "  [")) << text;
            EXPECT_TRUE(std::regex_match(text.substr(upload.from().size()),
                                         std::regex("  \\[(█|·)+\\]  1\\.[0-9] MB of 3\\.0 MB  [45][0-9] %(  [0-9.]+ [KMG]?B/s)?")))
                << text;
            // A second later it has been redrawn, no more than four times a second.
            std::this_thread::sleep_for(1s);
            const std::string later = p.output("\x01", 100ms).substr(atStart);
            const auto draws = std::count(later.begin(), later.end(), 'J') - std::count(drawn.begin(), drawn.end(), 'J');
            EXPECT_GE(draws, 2) << later;
            EXPECT_LE(draws, 6) << later;
        } else {
            std::this_thread::sleep_for(1s);
        }
        const std::string reply = upload.finish();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
        if (out == Stdout::terminal) {
            // The line goes, and nothing is drawn after it.
            std::string shown;
            for (int i = 0; i < 30 && !shown.ends_with("\x1b[1A\r\x1b[J"); ++i) shown = p.output("\x01", 100ms);
            std::this_thread::sleep_for(500ms);
            shown = p.output("\x01", 100ms);
            EXPECT_TRUE(shown.ends_with("\x1b[1A\r\x1b[J")) << shown.substr(atStart);
        }
        p.stop();
        if (out == Stdout::pipe) {
            EXPECT_EQ(p.output(""), "");
        }
    }
}

// The display itself, drawing into a pipe: a line per upload in flight, in
// the order they began; a log line on the same terminal is written with the
// lines taken down, and they come back under it; each one goes with its
// upload.
TEST(UploadProgress, LinesMakeWayForLogLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string seen;
    auto readFor = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, std::size_t(n));
        }
    };
    // The speeds depend on the timing; the rest is exact.
    auto shown = [&] { return std::regex_replace(seen, std::regex("  [0-9.]+ [KMGT]?B/s"), ""); };
    {
        TerminalProgress display(fds[1]);
        auto first = display.start("10.0.0.2:1000", 1000);
        auto second = display.start("10.0.0.3:2000", std::nullopt);
        first->received(500);
        second->received(2048);
        readFor(1500ms);
        const std::string both = "10.0.0.2:1000  [" + std::string() + "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588" +
                                 "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7]  500 B of 1000 B  50 %\n"
                                 "10.0.0.3:2000  2.0 KB received\n";
        ASSERT_TRUE(shown().starts_with("\r\x1b[J" + both)) << seen;

        // What the logger does around its line.
        seen.clear();
        display.hide();
        ASSERT_EQ(::write(fds[1], "LOG\n", 4), 4);
        display.show();
        readFor(100ms);
        EXPECT_NE(shown().find("\x1b[2A\r\x1b[JLOG\n\r\x1b[J" + both), std::string::npos) << seen;

        first.reset();
        seen.clear();
        readFor(600ms);
        EXPECT_NE(shown().find("\x1b[2A\r\x1b[J10.0.0.3:2000  2.0 KB received\n"), std::string::npos) << seen;
        second.reset();
        seen.clear();
        readFor(600ms);
        EXPECT_TRUE(seen.ends_with("\n\x1b[1A\r\x1b[J") || seen == "\x1b[1A\r\x1b[J") << seen;
    }
    ::close(fds[1]);
    readFor(100ms);
    ::close(fds[0]);
}
