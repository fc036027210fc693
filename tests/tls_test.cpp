// HTTPS of the real binary: the start-up checks of TLS_CERT and TLS_KEY,
// every route through curl trusting a test CA, plain HTTP to the TLS port,
// clients that break off the handshake, and the memory of idle connections.
#include "readme_blocks.hpp"
#include "support/send_all.hpp"
#include "support/testing.hpp"
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The log's messages without their time stamps.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto nl = log.find('\n', start);
        std::string line = log.substr(start, nl - start);
        out.push_back(line.size() >= 20 ? line.substr(20) : line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

ServerProcess::Env tlsEnv() {
    const auto& c = testCertificates();
    return {{"TLS_CERT", c.cert}, {"TLS_KEY", c.key}, {"AUTH_TOKEN", "secret"}};
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        if (testCertificates().ca.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    }
};

std::string httpsUrl(const TestServer& s, std::string_view target) {
    return "https://127.0.0.1:" + std::to_string(s.port()) + std::string(target);
}

} // namespace

// Both set: three lines, the second with https; the key's bytes and the
// token never reach the log; a key readable by others is warned of.
TEST_F(Tls, StartUpLines) {
    for (const bool exposed : {false, true}) {
        SCOPED_TRACE(exposed ? "key mode 0644" : "key mode 0600");
        TempDir t;
        const std::string key = t / "key.pem";
        fs::copy_file(testCertificates().key, key);
        ::chmod(key.c_str(), exposed ? 0644 : 0600);
        auto env = tlsEnv();
        env["TLS_KEY"] = key;
        TestServer s(env);
        ASSERT_TRUE(s.process().running()) << s.process().log();
        const auto lines = messages(s.process().log());
        std::vector<std::string> expected{"drop dir: " + s.dropDir(),
                                          "listening on https://127.0.0.1:" + std::to_string(s.port())};
        if (exposed) expected.push_back("TLS_KEY: " + key + " is readable by group or others; chmod 600 it");
        expected.push_back("tls: files are encrypted in user space (this kernel has no TLS)");
        if (run("grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp").status == 0)
            expected.back() = "tls: files are sent by kernel TLS";
        EXPECT_EQ(lines, expected) << s.process().log();
        const std::string keyText = readFile(key);
        const std::string keyBody = keyText.substr(keyText.find('\n') + 1, 40);
        EXPECT_EQ(s.process().log().find(keyBody), std::string::npos);
        EXPECT_EQ(s.process().log().find("secret"), std::string::npos);
        EXPECT_EQ(run(curlTls() + shellQuote(httpsUrl(s, "/"))).out, "ok");
    }
}

// Each fault ends the start with one line that names the setting and why,
// and status 1, before anything listens.
TEST_F(Tls, StartUpFailures) {
    const auto& c = testCertificates();
    TempDir t;
    writeFile(t / "garbage.pem", "not a certificate\n");
    // For a server that runs as nobody: a certificate it may read, a key it may not.
    const std::string readable = t / "cert.pem", unreadable = t / "unreadable.pem";
    fs::copy_file(c.cert, readable);
    fs::copy_file(c.key, unreadable);
    ::chmod(readable.c_str(), 0644);
    ::chmod(unreadable.c_str(), 0600);
    ::chmod(t.path().c_str(), 0755);
    struct Case {
        std::string cert, key;
        std::string line;          // the whole line, or
        std::string start = "";    // its start
        std::vector<std::string> launcher = {};
    };
    const std::vector<Case> cases = {
        {c.cert, "", "TLS_CERT is set but TLS_KEY is not: HTTPS needs both"},
        {"", c.key, "TLS_KEY is set but TLS_CERT is not: HTTPS needs both"},
        {t / "missing.pem", c.key, "TLS_CERT: open " + t / "missing.pem" + ": no such file or directory"},
        {c.cert, t / "missing.pem", "TLS_KEY: open " + t / "missing.pem" + ": no such file or directory"},
        {t / "garbage.pem", c.key, "", "TLS_CERT: " + t / "garbage.pem" + ": no PEM certificate in it ("},
        {c.cert, t / "garbage.pem", "", "TLS_KEY: " + t / "garbage.pem" + ": no PEM private key in it ("},
        {c.cert, c.cert, "", "TLS_KEY: " + c.cert + ": no PEM private key in it ("},
        {c.cert, c.otherKey, "TLS_KEY: " + c.otherKey + ": the key does not match the certificate in " + c.cert},
        {readable, unreadable, "TLS_KEY: open " + unreadable + ": permission denied", "",
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("TLS_CERT=" + k.cert + " TLS_KEY=" + k.key);
        const int port = freePort();
        ServerProcess p({{"HOME", t.path()}, {"DROP_DIR", t / "drops"}, {"HOST", "127.0.0.1"},
                         {"PORT", std::to_string(port)}, {"AUTH_TOKEN", "secret"}, {"TLS_CERT", k.cert},
                         {"TLS_KEY", k.key}},
                        std::nullopt, {}, k.launcher);
        EXPECT_EQ(p.waitExit(), 1) << p.log();
        const auto lines = messages(p.log());
        ASSERT_EQ(lines.size(), 1u) << p.log();
        if (!k.line.empty())
            EXPECT_EQ(lines[0], k.line);
        else
            EXPECT_EQ(lines[0].substr(0, k.start.size()), k.start) << lines[0];
        EXPECT_LT(connectLoopback(port), 0) << "nothing listens";
    }
}

// Every route through curl, which trusts only the test CA.
TEST_F(Tls, EveryRouteThroughCurl) {
    TestServer s(tlsEnv());
    ASSERT_TRUE(s.process().running()) << s.process().log();
    TempDir cwd;
    const std::string curl = "cd " + shellQuote(cwd.path()) + " && " + curlTls();
    const std::string up = curl + "-H 'X-Auth: secret' ";
    writeFile(cwd / "one.txt", "milk\neggs\n");
    writeFile(cwd / "two.bin", randomBytes(300000, 2));
    writeFile(cwd / "three.bin", randomBytes(5000, 3));

    EXPECT_EQ(run(curl + shellQuote(httpsUrl(s, "/"))).out, "ok");
    EXPECT_EQ(run(up + "-F file=@one.txt " + shellQuote(httpsUrl(s, "/upload"))).out, "{\"saved\":\"one.txt\"}");
    EXPECT_EQ(run(up + "-F file=@two.bin -F file=@three.bin " + shellQuote(httpsUrl(s, "/upload"))).out,
              "[{\"saved\":\"two.bin\"},{\"saved\":\"three.bin\"}]");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' -F file=@one.txt " + shellQuote(httpsUrl(s, "/upload"))).out,
              "401");
    EXPECT_EQ(readFile(s.dropDir() + "/two.bin"), randomBytes(300000, 2));

    const std::string listing = run(curl + shellQuote(httpsUrl(s, "/files"))).out;
    for (const char* name : {"one.txt", "two.bin", "three.bin"})
        EXPECT_NE(listing.find(std::string("<a href=\"/download?name=") + name + "\">"), std::string::npos) << listing;

    const std::string dl = shellQuote(httpsUrl(s, "/download?name=two.bin"));
    EXPECT_EQ(run(curl + "-o got.bin " + dl).status, 0);
    EXPECT_TRUE(readFile(cwd / "got.bin") == randomBytes(300000, 2));
    EXPECT_TRUE(run(curl + "-r 1000-1999 " + dl).out == randomBytes(300000, 2).substr(1000, 1000));
    // Two ranges: a multipart answer, each part's head before its bytes.
    const std::string parts = run(curl + "-r 0-9,200000-200009 " + dl).out;
    const auto part = parts.find("Content-Range: bytes 200000-200009/300000\r\n");
    ASSERT_NE(part, std::string::npos) << parts;
    EXPECT_EQ(parts.find("\r\n\r\n" + randomBytes(300000, 2).substr(200000, 10), part),
              parts.find("\r\n\r\n", part));
    // Resume: the local piece differs from the first bytes, so only a
    // download that really resumes ends in exactly these bytes.
    writeFile(cwd / "part.bin", std::string(100000, 'L'));
    EXPECT_EQ(run(curl + "-C - -o part.bin " + dl).status, 0);
    EXPECT_TRUE(readFile(cwd / "part.bin") == std::string(100000, 'L') + randomBytes(300000, 2).substr(100000));
    // HEAD and a conditional request.
    const std::string head = run(curl + "-I " + dl).out;
    EXPECT_NE(head.find("Content-Length: 300000\r\n"), std::string::npos) << head;
    const auto lm = head.find("Last-Modified: ");
    ASSERT_NE(lm, std::string::npos) << head;
    const std::string since = head.substr(lm + 15, head.find("\r\n", lm) - lm - 15);
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' -H " + shellQuote("If-Modified-Since: " + since) + " " + dl).out,
              "304");
    EXPECT_TRUE(s.process().running());
}

// 100 MiB up and back down, checked by sha256 at both ends.
TEST_F(Tls, HundredMebibytesUpAndDown) {
    TestServer s(tlsEnv());
    TempDir cwd;
    const std::string curl = "cd " + shellQuote(cwd.path()) + " && " + curlTls();
    ASSERT_EQ(run("head -c 104857600 /dev/urandom > " + shellQuote(cwd / "big.bin")).status, 0);
    auto sha = [](const std::string& path) { return run("sha256sum < " + shellQuote(path)).out; };
    const std::string want = sha(cwd / "big.bin");
    EXPECT_EQ(run(curl + "-H 'X-Auth: secret' -F file=@big.bin " + shellQuote(httpsUrl(s, "/upload"))).out,
              "{\"saved\":\"big.bin\"}");
    EXPECT_EQ(sha(s.dropDir() + "/big.bin"), want);
    EXPECT_EQ(run(curl + "-o back.bin " + shellQuote(httpsUrl(s, "/download?name=big.bin"))).status, 0);
    EXPECT_EQ(sha(cwd / "back.bin"), want);
}

// Plain HTTP to the TLS port: a 400 that says to use https, then the
// server closes (the exchange reads until it does) - also when the client
// sends one byte and waits.
TEST_F(Tls, PlainHttpGetsA400AndTheConnectionCloses) {
    TestServer s(tlsEnv());
    for (const std::string sent : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "G"}) {
        SCOPED_TRACE(sent);
        auto rs = parseResponses(rawExchange(s.port(), sent, false));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].status, 400);
        EXPECT_EQ(rs[0].header("Connection"), "close");
        EXPECT_EQ(rs[0].body, "This port speaks HTTPS only: use an https:// address.\n");
    }
    auto out = run("curl -sS http://127.0.0.1:" + std::to_string(s.port()) + "/");
    EXPECT_EQ(out.out, "This port speaks HTTPS only: use an https:// address.\n");
    EXPECT_EQ(run(curlTls() + shellQuote(httpsUrl(s, "/"))).out, "ok");
}

// Clients that break the handshake off - with a reset, after a piece of
// their hello, or with bytes that are no hello - leave the server serving.
TEST_F(Tls, BrokenHandshakesLeaveTheServerServing) {
    TestServer s(tlsEnv());
    // The start of a TLS 1.2 ClientHello record.
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (int i = 0; i < 20; ++i) {
        int fd = connectLoopback(s.port());
        ASSERT_GE(fd, 0);
        if (i % 2) {
            ASSERT_TRUE(sendAll(fd, hello)) << i;
        }
        linger reset{1, 0}; // close with a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    const std::string junk = "\x16" + std::string(600, 'x');
    EXPECT_LE(rawExchange(s.port(), junk, false).size(), 7u) << "at most an alert, then the end";
    EXPECT_EQ(tlsExchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");
    EXPECT_TRUE(s.process().running());
}

// Two thousand connections that finished their handshake and one request,
// then wait: the TLS state of each stays small.
TEST_F(Tls, TwoThousandIdleConnections) {
    constexpr int kIdle = 2000;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kIdle + 200);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < kIdle + 200) GTEST_SKIP() << "needs " << kIdle + 200 << " descriptors";
    TestServer s(tlsEnv());
    auto rss = [&] {
        long kb = 0;
        std::sscanf(run("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(s.process().pid()) + "/status").out.c_str(),
                    "%ld", &kb);
        return kb;
    };
    ASSERT_NE(tlsExchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
    const long rss0 = rss();
    const std::size_t fds0 = fdCount(s.process().pid());
    std::vector<std::unique_ptr<TlsClient>> idle;
    std::vector<std::chrono::steady_clock::time_point> answered; // when each had its answer
    for (int i = 0; i < kIdle; ++i) {
        auto c = std::make_unique<TlsClient>(s.port());
        ASSERT_TRUE(c->ok()) << i;
        ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_NE(c->readAnswer().find("\r\n\r\nok"), std::string::npos) << i;
        idle.push_back(std::move(c));
        answered.push_back(std::chrono::steady_clock::now());
    }
    // Made one after another, under an emulator on a busy machine, they may
    // take longer than the 75 s a connection may idle between requests: the
    // server then rightly closes the first, and the memory is that of the
    // ones it still holds.
    const long held = rss();
    const long open = long(fdCount(s.process().pid())) - long(fds0);
    std::printf("idle TLS connections: %ld of %d; server RSS %ld kB -> %ld kB (%.1f kB per connection)\n", open, kIdle,
                rss0, held, double(held - rss0) / double(std::max(open, 1L)));
    RecordProperty("rss_kb", std::to_string(held));
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPerConnection = 1024;
#else
    constexpr long kPerConnection = 256;
#endif
    EXPECT_GT(open, 0);
    EXPECT_LT(held - rss0, open * kPerConnection) << "kB";
    // Every one of them that has idled less than that still answers.
    for (int i = 0; i < kIdle; i += 97) {
        if (std::chrono::steady_clock::now() - answered[std::size_t(i)] > std::chrono::seconds(60)) continue;
        ASSERT_TRUE(idle[std::size_t(i)]->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_NE(idle[std::size_t(i)]->readAnswer().find("\r\n\r\nok"), std::string::npos) << i;
    }
}

// The README's certificate, made as written (for 127.0.0.1 in place of its
// LAN address), serves its curl example.
TEST_F(Tls, ReadmeCertificateServesCurl) {
    std::string make, fetch;
    ReadmeBlock fetchBlock;
    for (const auto& b : readmeBlocks()) {
        if (b.script.find("openssl req -x509") != std::string::npos) make = b.script;
        if (b.script.find("curl --cacert cert.pem https://HOST:PORT/") != std::string::npos) fetchBlock = b;
    }
    ASSERT_FALSE(make.empty());
    ASSERT_FALSE(fetchBlock.script.empty());
    TempDir home;
    const std::string env = "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + shellQuote(home.path());
    auto made = run(env + " bash -e -c " + shellQuote(replaceAll(make, "192.168.1.20", "127.0.0.1")) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string dir = home / ".config/brimlet";
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TestServer s({{"TLS_CERT", dir + "/cert.pem"}, {"TLS_KEY", dir + "/key.pem"}});
    ASSERT_TRUE(s.process().running()) << s.process().log();
    EXPECT_EQ(s.process().log().find("readable by group"), std::string::npos) << s.process().log();
    const std::string script = replaceAll(fetchBlock.script, "HOST:PORT", "127.0.0.1:" + std::to_string(s.port()));
    auto out = run("cd " + shellQuote(dir) + " && " + env + " bash -e -c " + shellQuote(script) + " 2>/dev/null");
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_EQ(chomp(out.out), fetchBlock.expected);
}
