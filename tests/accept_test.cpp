// The server when descriptors or threads run out: the accept loop backs off,
// logs and recovers; work that needs a thread is refused, the rest answered.
#include "support/send_all.hpp"
#include "support/form.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

TEST(Accept, BacksOffWhenDescriptorsRunOutAndRecovers) {
    if (run("command -v prlimit >/dev/null").status != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TempDir home;
    int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "t"}},
                    port, {}, {"prlimit", "--nofile=64:64", "--"});
    ASSERT_TRUE(p.running()) << p.log();
    // Two descriptors left for connections beyond what the server holds for
    // good, counted once it holds all of it (the free-name read at start
    // keeps the drop directory and a watch of it open): what it holds
    // differs with the machine (an emulator's own descriptors, those the
    // test runner passes on), so a fixed limit could leave it none at all.
    ASSERT_TRUE(waitForFreeNameRead(p.pid())) << p.log();
    int held0 = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd"))
        if (std::atoi(e.path().filename().c_str()) < 64) ++held0;
    const std::string limit = std::to_string(held0 + 2);
    ASSERT_EQ(run("prlimit --pid " + std::to_string(p.pid()) + " --nofile=" + limit + ":" + limit).status, 0);
    // Idle connections until the server has no descriptor left for the next.
    std::vector<int> held;
    for (int i = 0; i < 12; ++i) held.push_back(connectLoopback(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                               ": accept4: too many open files; retrying in ";
    std::string log = p.log();
    EXPECT_NE(log.find(prefix + "5ms\n"), std::string::npos) << log;
    EXPECT_NE(log.find(prefix + "10ms\n"), std::string::npos) << log;
    EXPECT_NE(log.find(prefix + "20ms\n"), std::string::npos) << log;

    // Until the server has seen the held connections close it still has no
    // descriptor, and a client it takes from the queue meanwhile is rightly
    // told 503: recovering means answering once they are gone.
    for (int fd : held) ::close(fd);
    HttpResponse r;
    waitUntil(
        [&] {
            r = request(port, "GET", "/");
            return r.body == "ok";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(p.running());
}

TEST(Accept, WorkWithoutAThreadIsRefusedAndTheServerLives) {
    if (auto why = whyNotAsUser(); !why.empty()) GTEST_SKIP() << why;
    if (run("command -v prlimit >/dev/null && command -v taskset >/dev/null").status != 0)
        GTEST_SKIP() << "prlimit and taskset (util-linux) are needed to run the server with few threads";
    TempDir home;
    ::chmod(home.path().c_str(), 0777);
    int port = freePort();
    // On one CPU the server has its main thread and one loop; the limit, which
    // counts every thread of the user system-wide, leaves none for the pool.
    // A user id of this test's own keeps other processes out of the count.
    const uid_t uid = 40000 + ::getpid() % 20000;
    std::vector<std::string> launcher = asUser(uid);
    launcher.insert(launcher.begin(), {"taskset", "-c", "0"});
    // qemu-user, in a cross build, runs a thread of its own in the server.
    const std::string threads = std::to_string(2 + emulatorThreads());
    launcher.insert(launcher.end(), {"prlimit", "--nproc=" + threads + ":" + threads, "--"});
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "t"}},
                    port, "/", launcher);
    ASSERT_TRUE(p.running()) << p.log();
    writeFile(home / "Drops/kept.txt", "kept");
    // Uploads whose clients stop halfway hold no thread: their bodies are
    // waited for on the loop.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = connectLoopback(port);
        const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nX-Auth: t\r\n"
                                 "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n--b\r\n";
        ASSERT_TRUE(sendAll(fd, head));
        held.push_back(fd);
    }
    // Storing a file needs a pool thread, and none can be had: refused.
    auto refused = request(port, "POST", "/upload",
                           {{"X-Auth", "t"}, {"Content-Type", "multipart/form-data; boundary=b"}},
                           fileForm("b", {{"a.txt", "hi"}}));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Service Unavailable\n");
    EXPECT_NE(p.log().find("http: cannot serve 127.0.0.1:"), std::string::npos) << p.log();
    EXPECT_FALSE(exists(home / "Drops/a.txt"));
    // What runs on the loop itself is still answered.
    EXPECT_EQ(request(port, "GET", "/").body, "ok");
    EXPECT_EQ(request(port, "GET", "/download?name=kept.txt").body, "kept");
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(p.running());
}
