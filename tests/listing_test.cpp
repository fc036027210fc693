// The listing page: size texts, the page's exact bytes, order, what is
// skipped, sizes of sparse files, and the failures.
#include "handlers.hpp"
#include "support/memory.hpp"
#include "support/send_all.hpp"
#include "support/testing.hpp"
#include "web/codec/query.hpp"
#include "web/http/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <limits>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// With kTail this is everything on a page but its items. Tests compare bytes against the two, and
// cut a body down to its items by their lengths.
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Drops</title></head><body><h1>Drops</h1><ul>";
constexpr std::string_view kTail = "</ul></body></html>";

// Takes link and text already escaped and escapes nothing itself, so each test spells out the
// exact encoding it expects.
std::string item(std::string_view link, std::string_view text, std::string_view size) {
    std::string s = "<li><a href=\"/download?name=";
    s.append(link).append("\">").append(text).append("</a> (").append(size).append(")</li>");
    return s;
}

// The raw bytes of the response the listing handler gives for dir.
std::string serveRaw(const std::string& dir) {
    // The request holds only a pointer to the body, so the body is declared first and outlives it.
    web::EmptyBody body;
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/files";
    req.body = &body;
    MemorySink sink;
    web::ResponseWriter w(sink, req);
    handleList(dir)(w, req);
    // Comes before the bytes are read, so that what the writer still buffers has reached the sink.
    w.finish();
    return sink.bytes;
}

// Expects exactly one response. With none it returns an empty HttpResponse, so the caller's own
// checks fail instead of front() being called on an empty vector. EXPECT and not ASSERT, since
// ASSERT can only be used in a function that returns void.
HttpResponse serve(const std::string& dir) {
    auto rs = parseResponses(serveRaw(dir));
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? HttpResponse{} : rs.front();
}

// The size comes from ftruncate, so a large file needs no data written. A failed ASSERT leaves
// this function only; the calling test runs on.
void touch(const std::string& path, off_t size = 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, size), 0) << path << ": " << std::strerror(errno);
    ::close(fd);
}

} // namespace

TEST(Listing, PageBytesEscapingAndOrder) {
    TempDir d;
    const std::string dir = d / "drops";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto at = [&](std::string_view name) { return dir + "/" + std::string(name); };
    // These two lie on either side of the first unit change: 1024 bytes show as "1.0 KB", 1023
    // still as "1023 B".
    writeFile(at("B"), std::string(1024, 'x'));
    writeFile(at("a"), std::string(1023, 'x'));
    writeFile(at("a b&c.txt"), "12345");
    writeFile(at("1+1"), "1");
    writeFile(at("<tag>"), "12");
    // "%41" must have its own percent sign encoded, or its link would read back as "A". "\xff\xfe"
    // is not valid UTF-8 and must still pass through unchanged.
    for (std::string name : {"%41", ".hidden", "file10", "file2", "file3", "it's", "say \"hi\"", "h\xc3\xa9llo",
                             "\xc3\xa9t\xc3\xa9", "\xff\xfe"})
        writeFile(at(name), "");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    writeFile(at("sub") + "/inner", "never listed");
    // A symlink's own size is the length of its target text: 3 for "sub", and 9 for "nowhere/x"
    // below.
    ASSERT_EQ(::symlink("sub", at("link").c_str()), 0);         // to a directory: listed, its own size
    ASSERT_EQ(::symlink("nowhere/x", at("dangling").c_str()), 0); // to nothing: listed, its own size
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);            // never opened, so never blocks

    // The order is by byte value: '%', '.', '1', '<', capitals, small letters, then bytes from
    // 0x80 up. Digits are not read as numbers, so "file10" comes before "file2". The subdirectory
    // "sub" has no item.
    const std::string expected = std::string(kHead) +              //
                                 item("%2541", "%41", "0 B") +      //
                                 item(".hidden", ".hidden", "0 B") + //
                                 item("1%2B1", "1+1", "1 B") +      //
                                 item("%3Ctag%3E", "&lt;tag&gt;", "2 B") +
                                 item("B", "B", "1.0 KB") +                   //
                                 item("a", "a", "1023 B") +                   //
                                 item("a+b%26c.txt", "a b&amp;c.txt", "5 B") + //
                                 item("dangling", "dangling", "9 B") +        //
                                 item("file10", "file10", "0 B") +            //
                                 item("file2", "file2", "0 B") +              //
                                 item("file3", "file3", "0 B") +              //
                                 item("h%C3%A9llo", "h\xc3\xa9llo", "0 B") +  //
                                 item("it%27s", "it&#39;s", "0 B") +          //
                                 item("link", "link", "3 B") +                //
                                 item("pipe", "pipe", "0 B") +                //
                                 item("say+%22hi%22", "say &#34;hi&#34;", "0 B") +
                                 item("%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9", "0 B") + //
                                 item("%FF%FE", "\xff\xfe", "0 B") +                 //
                                 std::string(kTail);

    auto r = serve(dir);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, expected);

    // Every link's query reads back to a name that is in the directory, and
    // together they are all the entries but the subdirectory.
    std::vector<std::string> names;
    // Ends at the question mark, so that what follows up to the closing quote is a whole query,
    // "name=" included.
    const std::string_view marker = "<a href=\"/download?";
    for (std::size_t pos = r.body.find(marker); pos != std::string::npos; pos = r.body.find(marker, pos)) {
        // Moves past the match; without this the next find would return the same link forever.
        pos += marker.size();
        auto end = r.body.find('"', pos);
        ASSERT_NE(end, std::string::npos);
        auto q = web::parseQuery(std::string_view(r.body).substr(pos, end - pos));
        EXPECT_FALSE(q.error) << *q.error;
        names.push_back(web::queryValue(q.values, "name"));
        struct stat st;
        // lstat and not stat, because following "dangling" would fail although the entry itself
        // exists.
        EXPECT_EQ(::lstat(at(names.back()).c_str(), &st), 0) << names.back();
    }
    // 5 files with content, 10 empty ones, 2 symlinks and the pipe.
    EXPECT_EQ(names.size(), 18u);
    // std::string compares its chars as unsigned, so "\xff\xfe" sorts last even where char is
    // signed.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Listing, EmptyDirectoryAndOnlySubdirectories) {
    TempDir d;
    const std::string page = std::string(kHead) + std::string(kTail);
    auto empty = serve(d.path());
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, page);
    // A page this small is sent with its length; the long one in the RealServer test goes out
    // chunked.
    EXPECT_EQ(empty.header("Content-Length"), std::to_string(page.size()));

    // ".two" is left out for being a directory, not for its dot: the file ".hidden" is listed in
    // the test above.
    ASSERT_EQ(::mkdir((d / "one").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / ".two").c_str(), 0755), 0);
    EXPECT_EQ(serve(d.path()).body, page);
}

TEST(Listing, SparseFileSizesUpToTerabytes) {
    constexpr std::int64_t G = std::int64_t(1) << 30, T = G << 10;
    TempDir d;
    // 4 GB + 1 does not fit in 32 bits. T - 1 is still below a terabyte, so it keeps the GB unit
    // and its 1023.99... rounds to "1024.0 GB". 10.25 TB lies exactly halfway between two texts
    // and must show as 10.2, not 10.3.
    struct Case {
        std::string name;
        std::int64_t size;
        std::string text;
    } cases[] = {
        {"a", 4 * G + 1, "4.0 GB"},
        {"b", T - 1, "1024.0 GB"},
        {"c", T, "1.0 TB"},
        {"d", T + T / 2, "1.5 TB"},
        {"e", 10 * T + T / 4, "10.2 TB"},
    };
    std::string expected(kHead);
    // The names run from a to e in the page's order, so the expected items can be appended as the
    // files are made.
    for (const auto& c : cases) {
        int fd = ::open((d / c.name).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        int rc = ::ftruncate(fd, off_t(c.size));
        // Kept before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        // Only these two errors mean that the size is beyond the file system's limit; any other
        // one fails the test below.
        if (rc != 0 && (err == EFBIG || err == EINVAL))
            GTEST_SKIP() << "the file system under $TMPDIR takes no file of " << c.size << " bytes";
        ASSERT_EQ(rc, 0) << std::strerror(err);
        expected += item(c.name, c.name, c.text);
    }
    expected += kTail;
    EXPECT_EQ(serve(d.path()).body, expected);
}

// Files removed (and put back) while pages are listed: every page stays
// whole, and no item shows a size that its file never had.
TEST(Listing, EntriesVanishingMeanwhile) {
    TempDir d;
    // Both directories lie in one TempDir, so a rename from spare to dir stays within a file
    // system and puts the file in place in one step.
    const std::string dir = d / "drops", spare = d / "spare";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(spare.c_str(), 0755), 0);
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i) {
        writeFile(dir + "/keep-" + std::to_string(i), "abc");
        writeFile(dir + "/churn-" + std::to_string(i), "1234567");
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Each churn file goes away and comes back whole, by rename.
        for (int round = 0; !stop && round < 100000; ++round) {
            // Goes round the 200 names in turn and puts each back before the next is removed, so
            // at most one is gone at a time.
            const std::string name = "churn-" + std::to_string(round % kFiles);
            ::unlink((dir + "/" + name).c_str());
            // Written outside the listed directory: made in place, the file could be seen with 0
            // bytes, a size that the check below rejects.
            writeFile(spare + "/" + name, "1234567");
            ::rename((spare + "/" + name).c_str(), (dir + "/" + name).c_str());
        }
    });
    const std::string itemStart = "<li><a href=\"/download?name=";
    for (int page = 0; page < 40; ++page) {
        const std::string body = serve(dir).body;
        ASSERT_TRUE(body.starts_with(kHead) && body.ends_with(kTail)) << body;
        std::string_view items = std::string_view(body).substr(kHead.size(), body.size() - kHead.size() - kTail.size());
        int keep = 0;
        while (!items.empty()) {
            ASSERT_TRUE(items.starts_with(itemStart)) << items.substr(0, 80);
            const auto end = items.find("</li>");
            ASSERT_NE(end, std::string_view::npos);
            // What is left of an item is, for instance, keep-7">keep-7</a> (3 B).
            const std::string_view one = items.substr(itemStart.size(), end - itemStart.size());
            // 5 is the length of "</li>".
            items.remove_prefix(end + 5);
            const auto quote = one.find('"');
            ASSERT_NE(quote, std::string_view::npos);
            const std::string name(one.substr(0, quote));
            const std::string size = name.starts_with("keep-") ? "3 B" : "7 B";
            // These names hold only letters, digits and dashes, so the link and the text are the
            // same string.
            EXPECT_EQ(one.substr(quote), "\">" + name + "</a> (" + size + ")") << one;
            keep += name.starts_with("keep-");
        }
        // Files that nobody touches must be on each page, whatever changes around them. Churn
        // items are not counted, as a missing one is legitimate.
        EXPECT_EQ(keep, kFiles);
    }
    stop = true;
    churn.join();
}

// The body names the failed call, the path and the system's reason. A path below a plain file
// gives "not a directory", not "no such file".
TEST(Listing, FailuresAnswer500WithTheSystemsText) {
    TempDir d;
    touch(d / "file");
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {d / "missing", "open " + (d / "missing") + ": no such file or directory\n"},
        {d / "file", "open " + (d / "file") + ": not a directory\n"},
        {d / "file/below", "open " + (d / "file/below") + ": not a directory\n"},
    };
    for (const auto& c : cases) {
        auto r = serve(c.path);
        EXPECT_EQ(r.status, 500) << c.path;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, c.text);
    }
}

TEST(Listing, UnreadableDirectory) {
    TempDir d;
    const std::string dir = d / "locked";
    // The child may run as nobody and has to pass through this directory, so that the refusal
    // comes from "locked" itself and not from its parent.
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    touch(dir + "/secret");
    // The owner lacks the read bit too, so the listing also fails when the test runs as an
    // ordinary user and drops nothing.
    ASSERT_EQ(::chmod(dir.c_str(), 0311), 0); // searchable, not readable

    // Root reads any directory, so the handler runs in a child that has
    // dropped to nobody; its raw response comes back through a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Groups go first and the user last: once the uid is dropped, the process may no longer
        // change its groups. Exit status 3 tells the parent to skip.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        // The child leaves by _exit on each path, so it neither runs the TempDir destructor, which
        // belongs to the parent, nor flushes output buffers copied by fork.
        std::string raw = serveRaw(dir);
        std::size_t off = 0;
        // A write to a pipe may take only part of the data.
        while (off < raw.size()) {
            ssize_t n = ::write(fds[1], raw.data() + off, raw.size() - off);
            if (n <= 0) ::_exit(4);
            off += std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string raw;
    char buf[4096];
    // Ends when the child exits, since the parent has closed its own copy of the write end.
    // Reading comes before waitpid: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) raw.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(dir.c_str(), 0755);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges to uid 65534";
    // A failed write in the child, status 4, ends up here, as does death by a signal.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto rs = parseResponses(raw);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 500);
    EXPECT_EQ(rs[0].body, "open " + dir + ": permission denied\n");
}

// Through the real server: a page past the writer's buffer goes out chunked
// and arrives whole; a drop directory removed after start is a 500.
TEST(Listing, RealServer) {
    TestServer s;
    const std::string logAtStart = s.process().log();
    std::string expected(kHead);
    // File i has i bytes, so each item has its own size, all below 1 KB. The four-digit padding
    // makes byte order the same as number order. The page comes to about 45 KB.
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo %04d.jpg", i);
        touch(s.dropDir() + "/" + name, i);
        std::string link = name;
        // Index 5 is the space: "photo 0042.jpg" is linked as "photo+0042.jpg".
        link[5] = '+';
        expected += item(link, name, std::to_string(i) + " B");
    }
    expected += kTail;
    auto r = request(s.port(), "GET", "/files?ignored=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, expected);

    auto head = request(s.port(), "HEAD", "/files");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");

    // Pages were served before this, so the 500 also shows that an earlier listing is not handed
    // out again.
    auto rm = run("rm -rf " + shellQuote(s.dropDir()));
    ASSERT_EQ(rm.status, 0);
    auto gone = request(s.port(), "GET", "/files");
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, "open " + s.dropDir() + ": no such file or directory\n");
    EXPECT_TRUE(s.process().running());
    EXPECT_EQ(s.process().log(), logAtStart); // the listing logs nothing
}

namespace {

// The names a page lists, in its order; empty when the page is not whole.
std::vector<std::string> listedNames(const std::string& body) {
    // Names stay as encoded in the link, which makes no difference for the "keep-" and "new-"
    // names. A broken page gives no names, so callers see it as a wrong count.
    std::vector<std::string> names;
    if (!body.starts_with(kHead) || !body.ends_with(kTail)) return names;
    const std::string_view marker = "<a href=\"/download?name=";
    for (std::size_t pos = body.find(marker); pos != std::string::npos; pos = body.find(marker, pos)) {
        pos += marker.size();
        names.push_back(body.substr(pos, body.find('"', pos) - pos));
    }
    return names;
}

} // namespace

// Clients listing at once, each right after making a file of its own: every
// page is whole and sorted and shows all that existed when it was asked for,
// however the reads are shared between them.
TEST(Listing, ConcurrentListingsShowWhatExistedWhenTheyWereAskedFor) {
    constexpr int kClients = 8, kRounds = 12, kFiles = 5000;
    TestServer s;
    for (int i = 0; i < kFiles; ++i) touch(s.dropDir() + "/keep-" + std::to_string(i));
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined below.
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                // Made before the request is sent, so this very page has to show it; a listing
                // read earlier for another client would not do.
                touch(s.dropDir() + "/new-" + std::to_string(c) + "-" + std::to_string(round));
                const auto names = listedNames(request(s.port(), "GET", "/files").body);
                // Looks for a neighbour that is greater or equal, so a name listed twice fails
                // too, which is_sorted would let pass.
                const bool sorted = std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end();
                int keep = 0, mine = 0;
                for (const auto& n : names) {
                    keep += n.starts_with("keep-");
                    mine += n.starts_with("new-" + std::to_string(c) + "-");
                }
                // By now this client has made round + 1 files: 1 in round 0, 12 in round 11. Other
                // clients' files are not counted, since how many exist at this moment is not
                // known.
                if (!sorted || keep != kFiles || mine != round + 1) ++bad;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad, 0) << "pages that missed an entry, or were not whole and sorted";
}

// Listings whose clients never read (a small receive buffer, more requests
// sent ahead than the socket's send buffer takes), more of them than the
// pool has threads: each waits on its loop with its page half sent, holding
// no thread, and others are still served. The server runs on one CPU, so
// that its pool's bound is the smallest, 64 threads.
TEST(Listing, ConcurrentUnreadListingsHoldNoThread) {
    if (run("command -v taskset").status != 0) GTEST_SKIP() << "needs taskset (util-linux)";
    // 80 clients, 16 more than the pool's bound. Long names make a page of nearly half a megabyte,
    // so 20 requests ask for almost 10 MB on each connection.
    constexpr int kStuck = 64 + 16, kFiles = 3000, kAhead = 20;
    TempDir home;
    const std::string drops = home / "drops";
    ASSERT_EQ(::mkdir(drops.c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "a long name for a photo taken on holiday, number %05d.jpg", i);
        touch(drops + "/" + name);
    }
    const int port = freePort();
    ServerProcess server({{"HOME", home.path()}, {"DROP_DIR", drops}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}},
                         port, {}, {"taskset", "-c", "0"});
    ASSERT_TRUE(server.running()) << server.log();
    // Fetched while nothing else is going on, as the reference for the listing made under load;
    // the directory does not change in between.
    const std::string page = request(port, "GET", "/files").body;
    ASSERT_EQ(listedNames(page).size(), std::size_t(kFiles));
    const long idleThreads = statusValue(server.pid(), "Threads");

    std::vector<int> stuck;
    std::string requests;
    for (int i = 0; i < kAhead; ++i) requests += "GET /files HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int i = 0; i < kStuck; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, so that the connection starts out with the small buffer.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        ASSERT_TRUE(sendAll(fd, requests));
        stuck.push_back(fd);
    }
    // Every listing has begun its page, which is far more than the sockets
    // between hold.
    const auto begun = [&] {
        for (int fd : stuck) {
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(waitUntil(begun, std::chrono::seconds(10), std::chrono::milliseconds(20)));
    // Gives the server time to fill the socket buffers, so that the listings are really stuck and
    // not merely started.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Were each to hold a pool thread, the pool would be full and this would
    // wait behind them.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/files";
    // The -m limit turns a server that is stuck into a failed comparison rather than a test that
    // hangs.
    EXPECT_EQ(run("curl -s -m 30 " + url).out, page) << "another client's listing";
    const long threads = statusValue(server.pid(), "Threads");
    std::printf("%d unread listings; server threads %ld at rest, %ld with them\n", kStuck, idleThreads, threads);
    // The pool may have grown up to its bound of 64, but one new thread for each of the 80
    // listings would exceed this.
    EXPECT_LE(threads, idleThreads + 64);
    // Closing with data unread breaks the connections off in the middle of a page, which the
    // server has to survive.
    for (int fd : stuck) ::close(fd);
    EXPECT_TRUE(server.running());
}
