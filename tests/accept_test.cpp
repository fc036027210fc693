// The accept loop under descriptor exhaustion: it backs off, logs, and
// recovers when descriptors free up.
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

TEST(Accept, BacksOffWhenDescriptorsRunOutAndRecovers) {
    if (run("command -v prlimit >/dev/null").status != 0) GTEST_SKIP() << "prlimit is not installed";
    TempDir home;
    int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "t"}},
                    port, {}, {"prlimit", "--nofile=12:12", "--"});
    ASSERT_TRUE(p.running()) << p.log();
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

    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = request(port, "GET", "/");
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(p.running());
}

TEST(Accept, ConnectionsWithoutAThreadAreClosedAndTheServerLives) {
    if (::geteuid() != 0 || run("command -v setpriv >/dev/null && command -v prlimit >/dev/null").status != 0)
        GTEST_SKIP() << "needs root, setpriv and prlimit to run the server as another user with few threads";
    TempDir home;
    ::chmod(home.path().c_str(), 0777);
    int port = freePort();
    // The limit counts every thread of the user, system-wide: the main thread
    // and two more. A user id of this test's own keeps other processes out of
    // the count.
    const std::string uid = std::to_string(40000 + ::getpid() % 20000);
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "t"}},
                    port, {},
                    {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit", "--nproc=3:3", "--"});
    ASSERT_TRUE(p.running()) << p.log();
    std::vector<int> held;
    for (int i = 0; i < 6; ++i) held.push_back(connectLoopback(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(p.running());
    EXPECT_NE(p.log().find("http: cannot serve 127.0.0.1:"), std::string::npos) << p.log();
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(request(port, "GET", "/").body, "ok");
}
