// Faults against the real binary: the drop directory going away while the
// server runs, a temporary directory that fills, clients that leave at every
// point of a request, uploads racing listings and downloads, and thousands
// of idle connections. After each, the server must still serve, hold no
// descriptor and no temporary file it did not hold before, and have stored
// only complete files.
#include "support/send_all.hpp"
#include "support/form.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const std::string kToken = "f4ult-t0ken";
const std::string kBoundary = "fault-boundary-7d1";

// Closes with a reset instead of an orderly end.
void abortConnection(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The file parts carry a type, as browsers send them.
const std::string kOctets = "Content-Type: application/octet-stream\r\n";

std::string uploadHead(std::size_t bodySize) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth: " + kToken +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

HttpResponse upload(int port, const std::string& body) {
    std::string req = uploadHead(body.size());
    req.replace(req.find("\r\n\r\n"), 4, "\r\nConnection: close\r\n\r\n");
    auto rs = parseResponses(rawExchange(port, req + body, false));
    return rs.empty() ? HttpResponse{} : rs.front();
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// A server with its own home, drop directory and temporary directory; as
// another user when asked (root passes every permission check).
class Server {
public:
    explicit Server(bool asNobody = false, std::string tmpDir = {}) : port_(freePort()) {
        ::chmod(root_.path().c_str(), 0755);
        home_ = root_ / "home";
        drop_ = home_ + "/drops";
        tmp_ = tmpDir.empty() ? root_ / "tmp" : tmpDir;
        fs::create_directories(drop_);
        fs::create_directories(tmp_);
        std::vector<std::string> launcher;
        if (asNobody) {
            for (const auto& p : {home_, drop_, tmp_}) ::chown(p.c_str(), 65534, 65534);
            launcher = asUser(65534);
        }
        proc_ = std::make_unique<ServerProcess>(
            ServerProcess::Env{{"HOME", home_}, {"DROP_DIR", drop_}, {"HOST", "127.0.0.1"},
                               {"PORT", std::to_string(port_)}, {"TMPDIR", tmp_}, {"AUTH_TOKEN", kToken}},
            port_, "/", launcher);
    }
    int port() const { return port_; }
    const std::string& dropDir() const { return drop_; }
    const std::string& tmpDir() const { return tmp_; }
    pid_t pid() const { return proc_->pid(); }
    ServerProcess& process() { return *proc_; }
    bool healthy() { return proc_->running() && request(port_, "GET", "/").body == "ok"; }
    // The server's descriptors once no connection is being closed and the
    // free-name search's read at start is done: the count that stays the
    // same over a few looks.
    std::size_t settledFds() {
        waitForFreeNameRead(pid());
        std::size_t n = fdCount(pid());
        for (int same = 0; same < 5; ++same) {
            std::this_thread::sleep_for(20ms);
            std::size_t now = fdCount(pid());
            if (now != n) same = -1;
            n = now;
        }
        return n;
    }
    // The server's threads once no connection is ending.
    long settledThreads() {
        long n = statusValue(pid(), "Threads");
        for (int same = 0; same < 10; ++same) {
            std::this_thread::sleep_for(20ms);
            long now = statusValue(pid(), "Threads");
            if (now != n) same = -1;
            n = now;
        }
        return n;
    }
    // Waits for the server's descriptors to come back to a count.
    bool fdsBackTo(std::size_t n) {
        if (waitUntil([&] { return fdCount(pid()) <= n; }, 5s)) return true;
        std::printf("open descriptors of the server:\n%s", run("ls -l /proc/" + std::to_string(pid()) + "/fd").out.c_str());
        return false;
    }

private:
    TempDir root_;
    std::string home_, drop_, tmp_;
    int port_;
    std::unique_ptr<ServerProcess> proc_;
};

std::size_t savedLines(const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find(" saved "); at != std::string::npos; at = log.find(" saved ", at + 1)) ++n;
    return n;
}

// A query value as the download reads it back: "+" a blank, "%XX" a byte.
std::string unquery(std::string_view q) {
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '+') {
            out.push_back(' ');
        } else if (q[i] == '%' && i + 2 < q.size()) {
            out.push_back(char(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(q[i]);
        }
    }
    return out;
}

} // namespace

// The drop directory removed, replaced by a file and made unreadable while
// the server runs: every route gives its own answer for each, and all serve
// again once the directory is back.
TEST(Faults, DropDirectoryGoesAwayAndComesBack) {
    if (auto why = whyNotAsUser(); !why.empty()) GTEST_SKIP() << why;
    Server s(true);
    const std::string d = s.dropDir();
    writeFile(d + "/a.txt", "A");
    ::chown((d + "/a.txt").c_str(), 65534, 65534);
    ASSERT_TRUE(s.healthy()) << s.process().log();
    const std::size_t fds = s.settledFds();

    struct State {
        std::string name;
        std::function<void()> apply;
        int listStatus;
        std::string listBody; // "" for the page
        int downloadStatus;
        std::string downloadBody;
        int uploadStatus;
        std::string uploadBody;
    };
    auto restore = [&] {
        fs::remove_all(d);
        fs::create_directory(d);
        writeFile(d + "/a.txt", "A");
        for (const auto& p : {d, d + "/a.txt"}) ::chown(p.c_str(), 65534, 65534);
    };
    const std::vector<State> states = {
        {"removed", [&] { fs::remove_all(d); }, 500, "open " + d + ": no such file or directory\n", 404,
         "404 page not found\n", 500, "open " + d + "/new.txt: no such file or directory\n"},
        {"a file", [&] { writeFile(d, "not a directory"); }, 500, "open " + d + ": not a directory\n", 404,
         "404 page not found\n", 500, "open " + d + "/new.txt: not a directory\n"},
        {"back", restore, 200, "", 200, "A", 200, "{\"saved\":\"new.txt\"}"},
        {"unreadable",
         [&] {
             restore();
             ::chmod(d.c_str(), 0);
         },
         500, "open " + d + ": permission denied\n", 403, "403 Forbidden\n", 500,
         "open " + d + "/new.txt: permission denied\n"},
        {"back again", restore, 200, "", 200, "A", 200, "{\"saved\":\"new.txt\"}"},
    };
    for (const auto& st : states) {
        SCOPED_TRACE(st.name);
        st.apply();
        EXPECT_EQ(request(s.port(), "GET", "/").body, "ok");
        auto list = request(s.port(), "GET", "/files");
        EXPECT_EQ(list.status, st.listStatus);
        if (st.listBody.empty())
            EXPECT_NE(list.body.find(">a.txt</a>"), std::string::npos) << list.body;
        else
            EXPECT_EQ(list.body, st.listBody);
        auto down = request(s.port(), "GET", "/download?name=a.txt");
        EXPECT_EQ(down.status, st.downloadStatus);
        EXPECT_EQ(down.body, st.downloadBody);
        auto up = upload(s.port(), filePart(kBoundary, "new.txt", "new", "file", kOctets) + formEnd(kBoundary));
        EXPECT_EQ(up.status, st.uploadStatus);
        EXPECT_EQ(up.body, st.uploadBody);
        if (st.uploadStatus == 200) {
            EXPECT_EQ(readFile(d + "/new.txt"), "new");
        }
        EXPECT_TRUE(entries(s.tmpDir()).empty());
        EXPECT_TRUE(s.fdsBackTo(fds)) << "descriptors: " << fdCount(s.pid()) << ", before: " << fds;
    }
    EXPECT_TRUE(s.healthy());
}

// A temporary directory that fills while a form spills into it: a clear
// error, nothing stored, nothing left in it.
TEST(Faults, TemporaryDirectoryFillsWhileTheFormIsParsed) {
    TempDir mnt;
    const std::string tmp = mnt / "tmp";
    fs::create_directory(tmp);
    auto m = run("mount -t tmpfs -o size=1m brimlet-fault " + shellQuote(tmp) + " 2>&1");
    if (m.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.out;
    struct Unmount {
        std::string dir;
        ~Unmount() { run("umount " + shellQuote(dir)); }
    } unmount{tmp};
    Server s(false, tmp);
    const std::size_t fds = s.settledFds();
    // Measured with the server up: a sanitizer's runtime may keep a file there.
    struct statvfs before {};
    ASSERT_EQ(::statvfs(tmp.c_str(), &before), 0);
    TempDir src;
    writeFile(src / "small.txt", "in memory");
    // Past the 32 MiB held in memory: this one goes to the temporary directory.
    ASSERT_EQ(run("head -c 40000000 /dev/zero > " + shellQuote(src / "big.bin")).status, 0);
    auto r = run("curl -s -o " + shellQuote(src / "reply") + " -w '%{http_code}' -H 'X-Auth: " + kToken + "' -F file=@" +
                 shellQuote(src / "small.txt") + " -F file=@" + shellQuote(src / "big.bin") + " http://127.0.0.1:" +
                 std::to_string(s.port()) + "/upload");
    EXPECT_EQ(r.out, "400");
    EXPECT_EQ(readFile(src / "reply"), "write " + tmp + ": no space left on device\n");
    EXPECT_TRUE(entries(s.dropDir()).empty()) << "nothing is stored";
    EXPECT_TRUE(s.fdsBackTo(fds));
    EXPECT_TRUE(entries(tmp).empty());
    // The blocks of an unnamed file go back when its last descriptor is closed.
    struct statvfs after {};
    EXPECT_TRUE(waitUntil([&] { return ::statvfs(tmp.c_str(), &after) == 0 && after.f_bfree == before.f_bfree; }, 5s))
        << "the temporary file's blocks are freed: " << after.f_bfree << " free, " << before.f_bfree << " before";
    EXPECT_TRUE(s.healthy());
}

// Clients that leave at every point of an upload, with an orderly close or a
// reset: nothing incomplete is stored, no temporary file or descriptor
// stays, and the next client is served.
TEST(Faults, ClientsLeaveAtEveryPointOfAnUpload) {
    Server s;
    ASSERT_TRUE(s.healthy());
    const std::size_t fds = s.settledFds();
    const std::string small = "the first file, complete";
    const std::string big = randomBytes(40 << 20, 1); // spills into a temporary file
    const std::string first = filePart(kBoundary, "one.txt", small, "file", kOctets);
    const std::string body = first + filePart(kBoundary, "big.bin", big, "file", kOctets) + formEnd(kBoundary);
    const std::string head = uploadHead(body.size());
    const std::string all = head + body;

    struct Cut {
        std::string where;
        std::size_t at; // bytes sent before leaving
    };
    const std::vector<Cut> cuts = {
        {"in the request line", 7},
        {"in the headers", head.find("Content-Type") + 5},
        {"right after the head", head.size()},
        {"in the first file", head.size() + first.size() - 10},
        {"between the parts", head.size() + first.size()},
        {"in the spilled file", head.size() + first.size() + (35 << 20)},
        {"before the closing delimiter", all.size() - formEnd(kBoundary).size()},
        {"while the reply is sent", all.size()},
    };
    for (bool reset : {false, true}) {
        for (const auto& c : cuts) {
            SCOPED_TRACE(c.where + (reset ? ", reset" : ", closed"));
            const std::size_t savedBefore = savedLines(s.process().log());
            int fd = connectLoopback(s.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, std::string_view(all).substr(0, c.at)));
            if (c.at == all.size()) {
                // The whole request is in: wait until the files are stored,
                // then leave before reading a byte of the reply.
                EXPECT_TRUE(waitUntil([&] { return savedLines(s.process().log()) == savedBefore + 2; }, 5s));
            }
            reset ? abortConnection(fd) : (void)::close(fd);
            EXPECT_TRUE(s.healthy());
            EXPECT_TRUE(s.fdsBackTo(fds)) << "descriptors: " << fdCount(s.pid()) << ", before: " << fds;
            EXPECT_TRUE(entries(s.tmpDir()).empty());
            auto stored = entries(s.dropDir());
            if (c.at == all.size()) {
                EXPECT_EQ(stored, (std::vector<std::string>{"big.bin", "one.txt"}));
                EXPECT_EQ(readFile(s.dropDir() + "/one.txt"), small);
                EXPECT_TRUE(readFile(s.dropDir() + "/big.bin") == big) << "big.bin differs";
                for (const auto& n : stored) fs::remove(s.dropDir() + "/" + n);
            } else {
                EXPECT_TRUE(stored.empty()) << "a form that never ended stores nothing";
            }
        }
    }
}

// Clients that leave at every point of a download: no descriptor stays and
// the next client is served.
TEST(Faults, ClientsLeaveAtEveryPointOfADownload) {
    Server s;
    const std::string content = randomBytes(64 << 20, 2);
    writeFile(s.dropDir() + "/large.bin", content);
    ASSERT_TRUE(s.healthy());
    const std::size_t fds = s.settledFds();
    struct Cut {
        std::string where;
        std::string request;
        std::size_t send;    // bytes of the request sent
        std::size_t receive; // bytes of the answer read before leaving
    };
    const std::string whole = "GET /download?name=large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string ranges = "GET /download?name=large.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9999999,20000000-\r\n\r\n";
    const std::vector<Cut> cuts = {
        {"in the request", whole, 20, 0},
        {"before the answer is read", whole, whole.size(), 0},
        {"in the head of the answer", whole, whole.size(), 30},
        {"in the body", whole, whole.size(), 1 << 20},
        {"in a multipart body", ranges, ranges.size(), 12 << 20},
    };
    for (bool reset : {false, true}) {
        for (const auto& c : cuts) {
            SCOPED_TRACE(c.where + (reset ? ", reset" : ", closed"));
            int fd = connectLoopback(s.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, std::string_view(c.request).substr(0, c.send)));
            std::size_t got = 0;
            char buf[65536];
            while (got < c.receive) {
                ssize_t n = ::recv(fd, buf, std::min(sizeof buf, c.receive - got), 0);
                if (n <= 0) break;
                got += std::size_t(n);
            }
            EXPECT_EQ(got, c.receive);
            reset ? abortConnection(fd) : (void)::close(fd);
            EXPECT_TRUE(s.healthy());
            EXPECT_TRUE(s.fdsBackTo(fds)) << "descriptors: " << fdCount(s.pid()) << ", before: " << fds;
        }
    }
    auto tail = request(s.port(), "GET", "/download?name=large.bin", {{"Range", "bytes=-5"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, content.substr(content.size() - 5));
}

// Uploads of one name and of others while listings and downloads run: every
// listing is a whole page, every download is a beginning of what the upload
// ends up storing, and every answered upload is stored whole under its name.
TEST(Faults, ListingsAndDownloadsDuringUploads) {
    Server s;
    constexpr int kUploaders = 4, kFiles = 3, kReaders = 3;
    std::vector<std::vector<std::string>> sent(kUploaders);
    std::vector<std::string> replies(kUploaders);
    for (int u = 0; u < kUploaders; ++u)
        for (int f = 0; f < kFiles; ++f) sent[u].push_back(randomBytes(std::size_t(2 + u + f) << 20, unsigned(10 * u + f)));

    std::atomic<bool> done{false};
    std::mutex mu;
    struct Seen {
        std::string name;
        std::size_t size;
        std::size_t hash;
    };
    std::vector<Seen> seen; // what the downloads gave
    std::atomic<int> badPages{0}, listings{0};
    // Made before the threads: building a std::regex touches the locale's
    // shared caches.
    const std::regex link("href=\"/download\\?name=([^\"]*)\"");
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 200 && !done; ++i) {
                auto page = request(s.port(), "GET", "/files");
                ++listings;
                if (page.status != 200 || !page.body.starts_with("<!doctype html>") ||
                    !page.body.ends_with("</ul></body></html>")) {
                    ++badPages;
                    continue;
                }
                for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link); it != std::sregex_iterator();
                     ++it) {
                    const std::string q = (*it)[1];
                    auto d = request(s.port(), "GET", "/download?name=" + q);
                    if (d.status != 200) continue; // not there yet, or gone
                    std::lock_guard lock(mu);
                    seen.push_back({unquery(q), d.body.size(), std::hash<std::string>{}(d.body)});
                }
            }
        });
    std::vector<std::thread> uploaders;
    for (int u = 0; u < kUploaders; ++u)
        uploaders.emplace_back([&, u] {
            std::string body;
            for (int f = 0; f < kFiles; ++f) {
                const std::string name = f == 0 ? "same.bin" : "u" + std::to_string(u) + "-" + std::to_string(f) + ".bin";
                body += filePart(kBoundary, name, sent[u][f], "file", kOctets);
            }
            replies[u] = upload(s.port(), body + formEnd(kBoundary)).body;
        });
    for (auto& t : uploaders) t.join();
    done = true;
    for (auto& t : readers) t.join();

    // Every answered upload is stored whole under the names it was given.
    std::map<std::string, std::string> stored;
    std::regex savedName("\"saved\":\"([^\"]*)\"");
    for (int u = 0; u < kUploaders; ++u) {
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(replies[u].begin(), replies[u].end(), savedName); it != std::sregex_iterator();
             ++it)
            names.push_back((*it)[1]);
        ASSERT_EQ(names.size(), std::size_t(kFiles)) << replies[u];
        for (int f = 0; f < kFiles; ++f) {
            EXPECT_TRUE(readFile(s.dropDir() + "/" + names[f]) == sent[u][f]) << names[f];
            EXPECT_TRUE(stored.emplace(names[f], sent[u][f]).second) << "two uploads share " << names[f];
        }
    }
    EXPECT_EQ(entries(s.dropDir()).size(), stored.size());
    EXPECT_EQ(badPages, 0) << "of " << listings << " listings";
    for (const auto& d : seen) {
        auto it = stored.find(d.name);
        ASSERT_NE(it, stored.end()) << d.name;
        EXPECT_TRUE(d.size <= it->second.size() &&
                    std::hash<std::string_view>{}(std::string_view(it->second).substr(0, d.size)) == d.hash)
            << "a download during an upload is a beginning of the file: " << d.name << ", " << d.size << " bytes";
    }
    std::printf("%d listings and %zu downloads ran beside the uploads\n", listings.load(), seen.size());
    EXPECT_TRUE(s.healthy());
}

// Thousands of idle connections: new requests are still answered, memory
// stays bounded, and the descriptors go when the clients do.
TEST(Faults, TwoThousandIdleConnections) {
    constexpr int kIdle = 2000;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < kIdle + 200) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kIdle + 200);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < kIdle + 200)
        GTEST_SKIP() << "needs " << kIdle + 200 << " descriptors, and the hard limit here is " << lim.rlim_max
                     << " (ulimit -Hn)";
    Server s;
    ASSERT_TRUE(s.healthy());
    const std::size_t fds = s.settledFds();
    const long threads0 = s.settledThreads(), rss0 = statusValue(s.pid(), "VmRSS");
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = connectLoopback(s.port());
        ASSERT_GE(fd, 0) << i;
        if (i % 2) {
            ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost:")) << i; // half a head
        }
        idle.push_back(fd);
    }
    // Every connection accepted and being served.
    EXPECT_TRUE(waitUntil([&] { return fdCount(s.pid()) >= fds + kIdle; }, 20s)) << fdCount(s.pid()) << " descriptors";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(s.port(), "GET", "/").body, "ok");
    auto took = std::chrono::steady_clock::now() - start;
    const long rss = statusValue(s.pid(), "VmRSS"), threads = statusValue(s.pid(), "Threads");
    std::printf("idle connections: %d; server RSS %ld kB -> %ld kB (%.1f kB per connection), threads %ld -> %ld; "
                "a request meanwhile took %.1f ms\n",
                kIdle, rss0, rss, double(rss - rss0) / kIdle, threads0, threads,
                std::chrono::duration<double, std::milli>(took).count());
    RecordProperty("rss_kb", std::to_string(rss));
    RecordProperty("threads", std::to_string(threads));
    // Idle connections hold no thread of their own: a task's stack and a
    // small read buffer each, a small part of a mebibyte apiece
    // (AddressSanitizer adds its own).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPerConnection = 1024;
#else
    constexpr long kPerConnection = 256;
#endif
    EXPECT_LT(rss - rss0, kIdle * kPerConnection) << "kB";
    EXPECT_LE(threads, threads0);

    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(s.fdsBackTo(fds));
    EXPECT_TRUE(s.healthy());
}
