// Clients as an attacker on the network would be, against the real binary:
// heads of many tiny fields, uploads that stall halfway, more connections
// than a service's default descriptor limit. Each holds a bounded amount of
// memory and no thread, and everyone else goes on being served.
#include "support/send_all.hpp"
#include "support/form.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

void raiseOwnDescriptors(rlim_t want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(lim.rlim_max, want);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

TEST(Hostile, HugeHeadsAndStalledUploadsHoldNoThread) {
    raiseOwnDescriptors(512);
    TestServer s(ServerProcess::Env{{"AUTH_TOKEN", "t0k"}});
    auto& p = s.process();
    ASSERT_EQ(request(s.port(), "GET", "/").body, "ok");
    waitForFreeNameRead(p.pid());
    std::this_thread::sleep_for(100ms);
    const long threads0 = statusValue(p.pid(), "Threads");
    const long rss0 = statusValue(p.pid(), "VmRSS");
    const std::size_t fds0 = fdCount(p.pid());

    // Heads of a mebibyte in fields of three bytes, their announced body
    // never sent; and uploads with the token whose bodies stop early.
    constexpr int kHeads = 20, kUploads = 50;
    std::string tiny = "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n";
    for (int i = 0; i < 174762; ++i) tiny.append("a:b\r\n");
    tiny.append("\r\n");
    const std::string stalled = "POST /upload HTTP/1.1\r\nHost: a\r\nX-Auth: t0k\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n" +
                                filePartHead("b", "s.bin") + std::string(100000, 's');
    std::vector<int> held;
    for (int i = 0; i < kHeads + kUploads; ++i) {
        int fd = connectLoopback(s.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, i < kHeads ? tiny : stalled));
        held.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return fdCount(p.pid()) >= fds0 + kHeads + kUploads; }, 20s));
    // The health check itself answers the tiny heads; they then wait for
    // their body like the uploads.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(request(s.port(), "GET", "/").body, "ok");
    const long threads = statusValue(p.pid(), "Threads");
    const long rss = statusValue(p.pid(), "VmRSS");
    std::printf("%d heads of 1 MiB and %d stalled uploads: RSS %ld -> %ld kB, threads %ld -> %ld\n", kHeads, kUploads,
                rss0, rss, threads0, threads);
    // Pool threads may have parsed the large heads, but none is held: work
    // that needs one is still done at once.
    EXPECT_LE(threads, threads0 + kHeads);
    auto stored = request(s.port(), "POST", "/upload",
                          {{"X-Auth", "t0k"}, {"Content-Type", "multipart/form-data; boundary=b"}},
                          fileForm("b", {{"meanwhile.txt", "hi"}}));
    EXPECT_EQ(stored.body, "{\"saved\":\"meanwhile.txt\"}");
    // A head costs about its own size once parsed; an upload its buffers.
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine for a while.
    constexpr long kPerHead = 12 * 1024, kPerUpload = 2 * 1024;
#else
    constexpr long kPerHead = 3 * 1024, kPerUpload = 1024;
#endif
    EXPECT_LT(rss - rss0, kHeads * kPerHead + kUploads * kPerUpload) << "kB";

    for (int fd : held) ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return fdCount(p.pid()) <= fds0; }, 10s));
    EXPECT_FALSE(exists(s.dropDir() + "/s.bin"));
    EXPECT_EQ(request(s.port(), "GET", "/").body, "ok");
}

TEST(Hostile, TakesAsManyConnectionsAsTheHardLimitAllows) {
    if (run("command -v prlimit >/dev/null").status != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    raiseOwnDescriptors(1024);
    TempDir home;
    const int port = freePort();
    // A soft limit far below the hard one, as services get by default.
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "t"}},
                    port, {}, {"prlimit", "--nofile=64:1024", "--"});
    ASSERT_TRUE(p.running()) << p.log();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return fdCount(p.pid()) >= 300; }, 10s)) << fdCount(p.pid());
    EXPECT_EQ(request(port, "GET", "/").body, "ok");
    EXPECT_EQ(p.log().find("Accept error"), std::string::npos) << p.log();
    for (int fd : idle) ::close(fd);
}
