// Start-up of the real binary: settings from the environment, the
// directories and the token file it makes, its log lines, its exit status.
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace testing_support;

namespace {

// The log's messages without their time stamps; checks each stamp's form.
std::vector<std::string> messages(const std::string& log) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto nl = log.find('\n', start);
        std::string line = log.substr(start, nl - start);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out.push_back(line.size() >= 20 ? line.substr(20) : line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A mode as "0755".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

// Waits until the log holds at least n lines or the process ended.
std::vector<std::string> waitForLines(ServerProcess& p, std::size_t n) {
    waitUntil([&] { return messages(p.log()).size() >= n || !p.running(); }, std::chrono::seconds(5));
    return messages(p.log());
}

} // namespace

TEST(Startup, FirstStartMakesTheTokenAndLogsThreeLines) {
    TempDir home;
    int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}}, port);
    ASSERT_TRUE(p.running()) << p.log();
    auto lines = messages(p.log());
    const std::string cfgPath = home.path() + "/.kelpwick/brimlet.env";
    ASSERT_EQ(lines.size(), 3u) << p.log();
    EXPECT_EQ(lines[0], "generated token, saved to " + cfgPath);
    EXPECT_EQ(lines[1], "drop dir: " + home.path() + "/Drops");
    EXPECT_EQ(lines[2], "listening on http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(modeOf(home / ".kelpwick"), 0755u);
    EXPECT_EQ(modeOf(home / "Drops"), 0755u);
    EXPECT_EQ(modeOf(cfgPath), 0600u);
    std::string file = readFile(cfgPath);
    ASSERT_EQ(file.size(), 20u);
    std::string token = file.substr(11, 8);
    EXPECT_EQ(p.log().find(token), std::string::npos) << "the token never reaches the log";
    p.stop();

    // The second start reads the same token and logs no token line.
    ServerProcess again({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}}, port);
    auto lines2 = messages(again.log());
    ASSERT_EQ(lines2.size(), 2u) << again.log();
    EXPECT_EQ(lines2[0], "drop dir: " + home.path() + "/Drops");
    EXPECT_EQ(readFile(cfgPath), file);
}

// Every directory that start-up makes, missing parents too, gets mode 0755
// less the umask, whatever the umask lets through; one that exists keeps its mode.
TEST(Startup, DirectoryModesUnderEachUmask) {
    struct Case {
        mode_t umask, made;
    };
    for (const auto& c : std::vector<Case>{{000, 0755}, {002, 0755}, {022, 0755}, {077, 0700}}) {
        SCOPED_TRACE("umask " + octal(c.umask));
        TempDir t;
        const std::string home = t / "home"; // missing: made as the configuration directory's parent
        const std::string kept = t / "kept"; // there already, open to all
        ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(kept.c_str(), 0777), 0);
        const std::string drop = kept + "/a/b";
        const int port = freePort();
        const mode_t before = ::umask(c.umask);
        ServerProcess p({{"HOME", home}, {"DROP_DIR", drop}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)},
                         {"AUTH_TOKEN", "t"}},
                        port);
        ::umask(before);
        ASSERT_TRUE(p.running()) << p.log();
        for (const auto& made : {home, home + "/.kelpwick", kept + "/a", drop})
            EXPECT_EQ(octal(modeOf(made)), octal(c.made)) << made;
        EXPECT_EQ(octal(modeOf(kept)), "0777");
    }
}

TEST(Startup, ListenFailuresExitWithStatus1) {
    TempDir home;
    struct Case {
        std::string host, port, listenLine;
    };
    for (const auto& c : std::vector<Case>{
             {"127.0.0.1", "notaport", "listening on http://127.0.0.1:notaport"},
             {"127.0.0.1", "99999", "listening on http://127.0.0.1:99999"},
             {"::1", "8787", "listening on http://::1:8787"},
             {"192.0.2.1", "8787", "listening on http://192.0.2.1:8787"}, // not an address of this machine
         }) {
        ServerProcess p({{"HOME", home.path()}, {"HOST", c.host}, {"PORT", c.port}, {"AUTH_TOKEN", "t"}}, std::nullopt);
        EXPECT_EQ(p.waitExit(), 1) << c.listenLine;
        auto lines = messages(p.log());
        ASSERT_EQ(lines.size(), 3u) << p.log();
        EXPECT_EQ(lines[1], c.listenLine);
        EXPECT_FALSE(lines[2].empty());
    }
}

TEST(Startup, EnvironmentCases) {
    TempDir home;
    int port = freePort();
    const std::string ps = std::to_string(port);

    // Empty variables count as unset; AUTH_TOKEN set skips the token file
    // but the configuration directory is still made.
    {
        ServerProcess p({{"HOME", home.path() + "/"}, {"HOST", "127.0.0.1"}, {"PORT", ps}, {"DROP_DIR", ""},
                         {"AUTH_TOKEN", " secret "}},
                        port);
        auto lines = waitForLines(p, 2);
        ASSERT_EQ(lines.size(), 2u) << p.log();
        EXPECT_EQ(lines[0], "drop dir: " + home.path() + "/Drops");
        EXPECT_TRUE(exists(home / ".kelpwick"));
        EXPECT_FALSE(exists(home / ".kelpwick/brimlet.env"));
        EXPECT_EQ(p.log().find("secret"), std::string::npos);
    }
    // HOME unset: everything relative to the working directory; a relative
    // DROP_DIR is logged as given and made with its parents.
    {
        TempDir work;
        ServerProcess p({{"HOST", "127.0.0.1"}, {"PORT", ps}, {"DROP_DIR", "a/b//c"}}, port, work.path());
        auto lines = waitForLines(p, 3);
        ASSERT_EQ(lines.size(), 3u) << p.log();
        EXPECT_EQ(lines[0], "generated token, saved to .kelpwick/brimlet.env");
        EXPECT_EQ(lines[1], "drop dir: a/b//c");
        EXPECT_TRUE(exists(work / ".kelpwick/brimlet.env"));
        EXPECT_TRUE(exists(work / "a/b/c"));
        EXPECT_FALSE(exists(work / "Drops"));
    }
    // The wildcard host and port 0 are logged as given.
    {
        ServerProcess p({{"HOME", home.path()}, {"HOST", "0.0.0.0"}, {"PORT", ps}}, port);
        EXPECT_EQ(request(port, "GET", "/").body, "ok");
        auto lines = messages(p.log());
        EXPECT_EQ(lines.back(), "listening on http://0.0.0.0:" + ps);
    }
    {
        ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", "0"}}, std::nullopt);
        auto lines = waitForLines(p, 2);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "listening on http://127.0.0.1:0");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(p.running());
    }
    // A drop directory that cannot be made does not stop the start.
    {
        writeFile(home / "file", "x");
        ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", ps}, {"DROP_DIR", home / "file"}},
                        port);
        EXPECT_TRUE(p.running());
        EXPECT_EQ(request(port, "GET", "/").body, "ok");
    }
}

TEST(Startup, BracketedIPv6Literal) {
    if (run("ip -6 addr show dev lo 2>/dev/null | grep -q '::1'").status != 0)
        GTEST_SKIP() << "the loopback interface has no ::1 (IPv6 is off here)";
    TempDir home;
    int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"HOST", "[::1]"}, {"PORT", std::to_string(port)}}, std::nullopt);
    auto lines = waitForLines(p, 3);
    ASSERT_TRUE(p.running()) << p.log();
    EXPECT_EQ(lines.back(), "listening on http://[::1]:" + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = run("curl -s -g http://[::1]:" + std::to_string(port) + "/");
    EXPECT_EQ(r.out, "ok");
}
