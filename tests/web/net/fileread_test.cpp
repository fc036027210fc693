// Downloads of files whose reads are slow (the page cache holds nothing and
// every read waits, made so by the file layer's hooks) never hold up the
// other connections of their loop: the server runs one loop here, plain and
// with TLS (kernel TLS where the kernel has it, the user-space buffer always).
// Their bytes still come whole, however the page cache's runs and the reads
// alternate.
#include "web/net/fileread.hpp"
#include "support/testing.hpp"
#include "support/tls.hpp"
#include "web/http/server.hpp"
#include "web/net/tls.hpp"
#include "web/net/tlscontext.hpp"
#include "web/serve/fileserver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> readDelayMs{0};
std::atomic<int> slowReads{0};
std::atomic<bool> readOnLoopThread{false};
std::atomic<std::uint64_t> cachedStride{0}; // 0: nothing is cached; else the first quarter of each stride is

std::uint64_t fakeCached(int, std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t stride = cachedStride;
    if (stride == 0) return 0;
    const std::uint64_t in = offset % stride;
    return in < stride / 4 ? std::min(count, stride / 4 - in) : 0;
}
ssize_t nothingCached(int, void*, std::size_t, std::uint64_t) {
    errno = EAGAIN;
    return -1;
}
thread_local bool onLoopThread = false;
ssize_t slowRead(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    ++slowReads;
    if (onLoopThread) readOnLoopThread = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs.load()));
    return ::pread(fd, buf, n, off_t(offset));
}

std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// The directory the servers serve: "/f/NAME" is its file NAME.
TempDir& served() {
    static TempDir dir;
    return dir;
}
void put(const std::string& name, const std::string& bytes) { std::ofstream(served() / name, std::ios::binary) << bytes; }

// A server of one loop, kept for the whole program: "/" answers at once
// (marking its thread as the loop's), "/f/NAME" serves the file.
enum class Kind { Plain, TlsBuffer, TlsKernel };
int serverPort(Kind kind) {
    static web::Server* servers[3] = {};
    web::Server*& server = servers[int(kind)];
    if (server) return server->port();
    server = new web::Server([](web::ResponseWriter& w, web::Request& req) {
        onLoopThread = true;
        if (req.path.starts_with("/f/")) {
            web::serveFile(w, req, served().path() + "/" + req.path.substr(3));
            return;
        }
        w.write("ok");
    });
    if (kind != Kind::Plain) {
        auto setup = web::loadTls(testCertificates().cert, testCertificates().key, kind == Kind::TlsKernel);
        EXPECT_TRUE(setup.has_value());
        if (setup) server->setStreamMaker(web::tlsStreams(setup->context));
    }
    EXPECT_TRUE(server->listen("127.0.0.1:0").has_value());
    // One CPU, so one loop: every connection shares it.
    std::promise<void> started;
    std::thread([server, &started] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
        started.set_value();
        server->serve();
    }).detach();
    started.get_future().wait();
    return server->port();
}

struct Hooks {
    web::FileReadHooks saved;
    explicit Hooks(web::FileReadHooks h) : saved(web::setFileReadHooks(h)) {}
    ~Hooks() { web::setFileReadHooks(saved); }
};

// The longest a GET / took while the download ran, and before it, with the
// loop idle (under an emulator a handshake alone takes a while); the
// download's body.
struct Probe {
    std::chrono::milliseconds worst{0}, idle{0};
    std::string body;
    int answers = 0;
};

template <class Download>
Probe probeWhile(int port, bool tls, Download download) {
    Probe p;
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto once = [&] {
        const auto t0 = Clock::now();
        auto r = parseResponses(tls ? tlsExchange(port, get) : rawExchange(port, get));
        EXPECT_TRUE(r.size() == 1 && r[0].body == "ok");
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    };
    for (int i = 0; i < 3; ++i) p.idle = std::max(p.idle, once());
    auto got = std::async(std::launch::async, download);
    std::this_thread::sleep_for(50ms); // the download is under way
    while (got.wait_for(0ms) != std::future_status::ready && p.answers < 100) {
        p.worst = std::max(p.worst, once());
        ++p.answers;
        std::this_thread::sleep_for(20ms);
    }
    p.body = got.get();
    return p;
}

TEST(FileRead, SlowReadsOfADownloadDoNotHoldItsLoop) {
    // A loop held by one of these reads would keep a probe waiting for up
    // to this long.
    readDelayMs = 250;
    cachedStride = 0;
    Hooks hooks({&fakeCached, &nothingCached, &slowRead});
    const std::string big = content(3 * web::kColdPiece + 1000), small = content(5000);
    struct Case {
        const char* what;
        bool tls, kernelTls;
        std::string name;
        const std::string* bytes;
        std::string range; // a Range header's value, or ""
    };
    const Case cases[] = {
        {"plain, sendfile's path", false, false, "big", &big, ""},
        {"plain, a small file read with its head", false, false, "small", &small, ""},
        {"plain, two ranges", false, false, "big", &big, "bytes=0-99,300000-"},
        {"TLS through the buffer", true, false, "big", &big, ""},
        {"TLS by the kernel", true, true, "big", &big, ""},
    };
    for (const auto& c : cases) {
        if (c.tls && testCertificates().cert.empty()) GTEST_SKIP() << "openssl could not make certificates";
        if (c.kernelTls && !web::kernelTlsAvailable()) continue;
        const int port = serverPort(!c.tls ? Kind::Plain : c.kernelTls ? Kind::TlsKernel : Kind::TlsBuffer);
        put(c.name, *c.bytes);
        slowReads = 0;
        readOnLoopThread = false;
        const std::string headers = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
        const std::string get = "GET /f/" + c.name + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n";
        Probe p = probeWhile(port, c.tls, [&] {
            std::string raw = c.tls ? tlsExchange(port, get) : rawExchange(port, get);
            auto r = parseResponses(raw);
            return r.empty() ? std::string() : r[0].body;
        });
        EXPECT_GT(slowReads.load(), 0) << c.what;
        EXPECT_FALSE(readOnLoopThread) << c.what << ": a slow read ran on the loop";
        EXPECT_GE(p.answers, 1) << c.what;
        EXPECT_LT(p.worst, p.idle + 120ms) << c.what << ": the loop's other connection waited";
        if (c.range.empty()) {
            EXPECT_TRUE(p.body == *c.bytes) << c.what << ": the body differs (" << p.body.size() << " bytes)";
        } else {
            EXPECT_NE(p.body.find(big.substr(300000)), std::string::npos) << c.what;
        }
    }
}

TEST(FileRead, CachedRunsAndReadsAlternateAndTheBytesComeWhole) {
    readDelayMs = 0;
    // The page cache holds the first quarter of every 96 KiB: sendfile for
    // those, reads into the buffer for the rest.
    cachedStride = 96 * 1024;
    Hooks hooks({&fakeCached, &nothingCached, &slowRead});
    const int port = serverPort(Kind::Plain);
    const std::string bytes = content(3 * web::kColdPiece + 12345);
    put("mixed", bytes);
    for (const std::string range : {"", "bytes=1000-", "bytes=100000-700000"}) {
        slowReads = 0;
        const std::string get = "GET /f/mixed HTTP/1.1\r\nHost: x\r\n" +
                                (range.empty() ? "" : "Range: " + range + "\r\n") + "Connection: close\r\n\r\n";
        auto r = parseResponses(rawExchange(port, get));
        ASSERT_EQ(r.size(), 1u) << range;
        std::string want = bytes;
        if (range == "bytes=1000-") want = bytes.substr(1000);
        if (range == "bytes=100000-700000") want = bytes.substr(100000, 600001);
        EXPECT_TRUE(r[0].body == want) << range << ": " << r[0].body.size() << " bytes, not " << want.size();
        EXPECT_GT(slowReads.load(), 0) << range;
    }
    cachedStride = 0;
}

// A read that gives at most 1000 bytes, is interrupted every third call,
// and fails with EIO from failAt on.
std::atomic<std::uint64_t> failAt{UINT64_MAX};
std::atomic<int> readCalls{0};
ssize_t choppyRead(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    if (++readCalls % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    if (offset >= failAt) {
        errno = EIO;
        return -1;
    }
    n = std::min<std::uint64_t>({n, 1000, failAt - offset});
    return ::pread(fd, buf, n, off_t(offset));
}

// What a read of a whole piece comes to, over short reads, interruptions,
// the file's end and a failure part way: the bytes before a failure are
// counted (the sniffing and the TLS buffer use them), and readAt takes the
// failure for the whole.
TEST(FileRead, PiecesShortReadsAndFailures) {
    TempDir dir;
    const std::string bytes = content(10000);
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Hooks hooks({&fakeCached, &nothingCached, &choppyRead});
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::size_t count;
        std::uint64_t failAt;
        std::size_t got;
        int error;
    };
    const Case cases[] = {
        {"whole, in short pieces", 0, 10000, UINT64_MAX, 10000, 0},
        {"from the middle", 2500, 5000, UINT64_MAX, 5000, 0},
        {"past the end: what is there", 7000, 5000, UINT64_MAX, 3000, 0},
        {"at the end", 10000, 100, UINT64_MAX, 0, 0},
        {"nothing asked", 10, 0, UINT64_MAX, 0, 0},
        {"a failure part way", 1000, 5000, 3500, 2500, EIO},
        {"a failure at once", 4000, 100, 4000, 0, EIO},
        {"a failure beyond the count", 0, 3000, 3000, 3000, 0},
    };
    for (const Case& c : cases) {
        failAt = c.failAt;
        readCalls = 0;
        std::string buf(c.count, '\0');
        const web::PartialRead r = web::readUpTo(fd, buf.data(), c.count, c.offset);
        EXPECT_EQ(r.got, c.got) << c.what;
        EXPECT_EQ(r.error.value(), c.error) << c.what;
        EXPECT_TRUE(buf.substr(0, r.got) == bytes.substr(std::size_t(std::min<std::uint64_t>(c.offset, bytes.size())), r.got))
            << c.what;
        readCalls = 0;
        auto whole = web::readAt(fd, buf.data(), c.count, c.offset);
        if (c.error) {
            EXPECT_EQ(whole.error().value(), c.error) << c.what;
        } else {
            EXPECT_EQ(whole.value_or(SIZE_MAX), c.got) << c.what;
        }
    }
    failAt = UINT64_MAX;
    ::close(fd);

    // A pipe cannot be read at an offset: the failure the sniffing looks for.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Hooks plain(web::defaultFileReadHooks());
    char c;
    const web::PartialRead r = web::readUpTo(p[0], &c, 1, 0);
    EXPECT_EQ(r.got, 0u);
    EXPECT_EQ(r.error, std::errc::invalid_seek);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(FileRead, OffATaskAndOnTheRealPageCache) {
    TempDir dir;
    const std::string bytes = content(100000);
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A file just written is in the page cache: all of it, however asked.
    EXPECT_EQ(web::defaultFileReadHooks().cached(fd, 0, bytes.size()), bytes.size());
    EXPECT_EQ(web::defaultFileReadHooks().cached(fd, 5000, 1000), 1000u);
    EXPECT_EQ(web::defaultFileReadHooks().cached(fd, 2 * bytes.size(), 4096), 0u) << "past the end";
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(web::readFile(fd, got.data(), got.size(), 0), ssize_t(bytes.size()));
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(web::readFile(fd, got.data(), 10, bytes.size()), 0) << "the end of the file";
    ::close(fd);
}

} // namespace
