// GET /download against the real server: names, content types, ranges,
// conditional requests, HEAD, curl as a client, and files that change or
// clients that leave while a download runs.
#include "support/send_all.hpp"
#include "support/testing.hpp"
#include "web/codec/httpdate.hpp"
#include "web/codec/mimetypes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The file's modification time in the tests of conditions: 1700000000.5,
// shown as "Tue, 14 Nov 2023 22:13:20 GMT".
constexpr std::time_t kMtime = 1700000000;
// One moment in the three date forms that HTTP knows, with neighbours one second away, so that a
// comparison wrong by a single second shows. They must be changed together with kMtime.
const std::string kImf = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kImfBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kImfAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
const std::string k850 = "Tuesday, 14-Nov-23 22:13:20 GMT";
const std::string k850Before = "Tuesday, 14-Nov-23 22:13:19 GMT";
const std::string kAsc = "Tue Nov 14 22:13:20 2023";
const std::string kAscBefore = "Tue Nov 14 22:13:19 2023";

// Sets access and modification time alike. ASSERT_EQ needs a function that returns void, and when
// it fails it leaves only this helper: the calling test runs on with the wrong time, though it is
// marked as failed.
void setMtime(const std::string& path, std::time_t sec, long nsec = 0) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The seed is fixed by each caller, so a failing run can be repeated with the same bytes. Random
// content makes misplaced or repeated blocks visible, which a constant fill would hide.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

HttpResponse get(int port, const std::string& target, const Headers& headers = {}) {
    return request(port, "GET", target, headers);
}

// The name goes into the query unescaped, so it must hold nothing that a URL gives a meaning to,
// such as a blank, '&', '%' or '+'. Tests of such names write the query themselves.
std::string download(const std::string& name) { return "/download?name=" + name; }

// A client socket on 127.0.0.1 for streaming cases.
class Client {
public:
    // A failure to connect is only recorded here, as a constructor has no result; a test that
    // depends on the connection asks connected() first.
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A small receive buffer keeps most of a large body in the server.
        int small = 64 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The buffer size has to be set before this call, because TCP settles its window scaling
        // during the handshake.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // After abort() the descriptor is -1, and the check keeps this from closing a number that the
    // process may have given to another file since.
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // A failed assertion here ends only this call and marks the test as failed; the test itself
    // goes on to its next line.
    void send(std::string_view s) { ASSERT_TRUE(sendAll(fd_, s)); }
    // Reads up to and including the blank line that ends a head.
    std::string readHead() {
        // One byte at a time, so that nothing after the blank line is taken from the socket: the
        // body stays there for read(). If the server closes early, the result is the incomplete
        // head, or empty when nothing came.
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
        return head;
    }
    // Reads n bytes, or until the server closes; returns what came.
    std::string read(std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            // Asking for no more than is still missing keeps the bytes of a following answer on
            // the same connection in the socket, where the next readHead() expects them.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // Zero is the server's orderly close and a negative value an error such as a reset.
            // Both end the loop, so a caller sees a cut body as a result shorter than n.
            if (got <= 0) break;
            out.append(buf, std::size_t(got));
        }
        return out;
    }
    // Ends the connection with a reset, as a client that gives up does.
    void abort() {
        // Lingering switched on with a time of zero makes close() drop what is unsent and send a
        // reset in place of the normal end of the connection.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        // Tells the destructor that the descriptor is already closed.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Takes the length from a head as readHead() returns it. The line breaks in the pattern tie it to
// a whole header line. A head without the field gives 0, the same as an empty body, so tests
// compare with sizes above zero.
std::uint64_t contentLength(const std::string& head) {
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) return 0;
    return std::stoull(m[1]);
}

// One part of a multipart answer. The header names are kept exactly as sent, so lookups depend on
// their case, and a repeated name keeps its last value and counts once.
struct Part {
    std::map<std::string, std::string> headers;
    std::string data;
};

// Splits a multipart/byteranges body at its boundary; nothing on a format error.
std::optional<std::vector<Part>> parseMultipart(std::string_view body, const std::string& boundary) {
    const std::string first = "--" + boundary + "\r\n";
    // The delimiter begins with the line break before the dashes, which belongs to it and not to
    // the data. It stops short of what follows the boundary, because that differs: a line break
    // before another part, two dashes at the end of the body.
    const std::string delimiter = "\r\n--" + boundary;
    if (!body.starts_with(first)) return std::nullopt;
    body.remove_prefix(first.size());
    std::vector<Part> parts;
    for (;;) {
        auto headEnd = body.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) return std::nullopt;
        Part p;
        // The two extra bytes keep the line break of the last header line. So each line in the
        // loop below ends with one, find() always succeeds there, and removing eol + 2 bytes
        // leaves head empty exactly after the last line.
        std::string_view head = body.substr(0, headEnd + 2);
        while (!head.empty()) {
            auto eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            auto colon = line.find(": ");
            if (colon == std::string_view::npos) return std::nullopt;
            p.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
            head.remove_prefix(eol + 2);
        }
        // Four bytes for the line break of the last header line and the blank line after it; the
        // part's data starts right behind.
        body.remove_prefix(headEnd + 4);
        // Data may hold line breaks and dashes of its own: only the whole delimiter ends it. For
        // random content this relies on the boundary not turning up in the data.
        auto end = body.find(delimiter);
        if (end == std::string_view::npos) return std::nullopt;
        p.data = std::string(body.substr(0, end));
        parts.push_back(std::move(p));
        body.remove_prefix(end + delimiter.size());
        // The closing mark has to be the very end of the body. Anything after it fails here, and
        // then on the next check too, so stray trailing bytes are reported as a format error.
        if (body == "--\r\n") return parts;
        if (!body.starts_with("\r\n")) return std::nullopt;
        body.remove_prefix(2);
    }
}

// The common shape of an error answer: plain text that a browser is told not to sniff, and one
// line that ends with a newline. Callers pass the text without that newline.
void expectError(const HttpResponse& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, text + "\n");
}

// The files in the home directory share names with files in the drop directory but hold "outside".
// A name with "../" or a leading slash that got out of the drop directory would therefore show in
// the body, not just in the status.
TEST(Download, NamesAndMissingNames) {
    TestServer s;
    writeFile(s.dropDir() + "/report.pdf", "the report");
    writeFile(s.dropDir() + "/passwd", "the drop's passwd");
    writeFile(s.dropDir() + "/a\\b.txt", "backslash");
    writeFile(s.dropDir() + "/my file.txt", "with a blank");
    writeFile(s.dropDir() + "/secret.txt", "the drop's secret");
    writeFile(s.home() + "/secret.txt", "outside");
    writeFile(s.home() + "/report.pdf", "outside");

    struct Case {
        std::string query;
        int status;
        std::string body;     // for 200, the file; else the error text
        std::string location; // for 301
    } cases[] = {
        {"", 400, "missing name", ""},
        {"name=", 400, "missing name", ""},
        {"name", 400, "missing name", ""},
        {"name=&name=report.pdf", 400, "missing name", ""},
        {"name=%zz", 400, "missing name", ""},
        {"name=report%2", 400, "missing name", ""},
        {"name=a;b", 400, "missing name", ""},
        {"name=report.pdf;", 400, "missing name", ""},
        {"Name=report.pdf", 400, "missing name", ""},
        {"file=report.pdf", 400, "missing name", ""},
        {"name%zz=report.pdf", 400, "missing name", ""},
        // A skipped pair leaves the next "name" first.
        {"name=%zz&name=report.pdf", 200, "the report", ""},
        {"name=a;b&name=report.pdf", 200, "the report", ""},
        {"name=report.pdf&name=passwd", 200, "the report", ""},
        {"x=1&name=report.pdf", 200, "the report", ""},
        {"n%61me=report.pdf", 200, "the report", ""},
        // Only the last component counts.
        {"name=report.pdf", 200, "the report", ""},
        {"name=notes/report.pdf", 200, "the report", ""},
        {"name=notes%2Freport.pdf", 200, "the report", ""},
        {"name=/report.pdf", 200, "the report", ""},
        {"name=report.pdf/", 200, "the report", ""},
        {"name=report.pdf//", 200, "the report", ""},
        {"name=../report.pdf", 200, "the report", ""},
        {"name=../../etc/passwd", 200, "the drop's passwd", ""},
        {"name=..%2F..%2Fetc%2Fpasswd", 200, "the drop's passwd", ""},
        {"name=/etc/passwd", 200, "the drop's passwd", ""},
        {"name=../secret.txt", 200, "the drop's secret", ""},
        {"name=a%5Cb.txt", 200, "backslash", ""},
        {"name=a\\b.txt", 200, "backslash", ""},
        {"name=my%20file.txt", 200, "with a blank", ""},
        {"name=my+file.txt", 200, "with a blank", ""},
        // The drop directory and its parent: a redirect, never a listing.
        {"name=.", 301, "", "download/?name=."},
        {"name=/", 301, "", "download/?name=/"},
        {"name=///", 301, "", "download/?name=///"},
        {"name=%2F", 301, "", "download/?name=%2F"},
        {"name=..", 301, "", "download/?name=.."},
        {"name=x/..", 301, "", "download/?name=x/.."},
        {"name=.&other=1", 301, "", "download/?name=.&other=1"},
        // Failures.
        {"name=missing.txt", 404, "404 page not found", ""},
        {"name=.missing", 404, "404 page not found", ""},
        {"name=%00", 500, "500 Internal Server Error", ""},
        {"name=report.pdf%00.txt", 500, "500 Internal Server Error", ""},
        {"name=" + std::string(300, 'n'), 500, "500 Internal Server Error", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // An empty query is sent without the question mark, so that the plain path /download is
        // covered as well.
        auto r = get(s.port(), c.query.empty() ? "/download" : "/download?" + c.query);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.body);
        } else if (c.status == 301) {
            EXPECT_EQ(r.status, 301);
            // The location is relative. Against /download it resolves to /download/?name=...,
            // which is the same target that the slash put in front of it gives below.
            EXPECT_EQ(r.header("Location"), c.location);
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_FALSE(r.header("Last-Modified"));
            EXPECT_EQ(r.body, "");
            // Followed, it is the router's 404.
            auto followed = get(s.port(), "/" + c.location);
            expectError(followed, 404, "404 page not found");
        } else {
            // The name of 300 characters is past the 255 bytes that Linux file systems usually
            // allow, and %00 puts a zero byte into the name. Both are told apart from a file that
            // is merely missing, which is a 404.
            expectError(r, c.status, c.body);
        }
        // These hold for all the outcomes above, a file, a redirect and an error: the answer
        // neither suggests a file name nor carries a tag or a caching rule.
        EXPECT_FALSE(r.header("Content-Disposition"));
        EXPECT_FALSE(r.header("ETag"));
        EXPECT_FALSE(r.header("Cache-Control"));
    }
}

// A round trip from the listing to the files, with names that need escaping in a URL, in HTML or
// in both, and one that is not valid UTF-8. Each file holds its own name, so a link that leads to
// the wrong file is noticed.
TEST(Download, EveryLinkOfTheListingDownloadsItsFile) {
    TestServer s;
    std::set<std::string> contents;
    for (std::string name : {"plain.txt", "my file.txt", "a&b=c;d.txt", "100%.txt", "#hash?.txt", "plus+sign.txt",
                             " leading blank", "a\\b", "\xC3\xBC-umlaut.txt", "\xFF\xFE-not-utf8", "quote\"'<>.txt"}) {
        writeFile(s.dropDir() + "/" + name, "content of " + name);
        contents.insert("content of " + name);
    }
    auto page = get(s.port(), "/files");
    ASSERT_EQ(page.status, 200);
    std::set<std::string> fetched;
    // The match ends at the first quote, so a quote left bare in a link would cut it short. The
    // captured text is requested as it stands, without undoing HTML entities, so the link must
    // work with URL escapes alone.
    std::regex href("href=\"(/download\\?name=[^\"]*)\"");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), href); it != std::sregex_iterator(); ++it) {
        auto r = get(s.port(), (*it)[1]);
        EXPECT_EQ(r.status, 200) << (*it)[1];
        fetched.insert(r.body);
    }
    // Comparing sets ignores the order of the listing, yet fails when a file has no link, when two
    // links give the same file, or when an answer holds an error text.
    EXPECT_EQ(fetched, contents);
}

TEST(Download, AFileAsTheDropDirectory) {
    // A leading part of the path that is a plain file: not found.
    TempDir dir;
    writeFile(dir / "not-a-dir", "x");
    TestServer s({{"DROP_DIR", dir / "not-a-dir"}});
    // Looking up a name below a plain file fails with another error than a missing name does
    // (ENOTDIR, not ENOENT); the client gets the same 404 for both.
    expectError(get(s.port(), download("anything")), 404, "404 page not found");
}

// File modes do not stop root, so the server runs as user 65534, and the test is skipped where it
// cannot switch users. The home and drop directories get mode 0755 because that user has to pass
// through them to reach the files.
TEST(Download, NoPermission) {
    if (auto why = whyNotAsUser(); !why.empty()) GTEST_SKIP() << why;
    TempDir home;
    ::chmod(home.path().c_str(), 0755);
    const std::string drop = home / "drops";
    ::mkdir(drop.c_str(), 0755);
    writeFile(drop + "/open.txt", "readable");
    writeFile(drop + "/closed.txt", "not for nobody");
    ::chmod((drop + "/open.txt").c_str(), 0644);
    ::chmod((drop + "/closed.txt").c_str(), 0600);
    int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"DROP_DIR", drop}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)},
                     {"AUTH_TOKEN", "t"}},
                    port, "/", asUser(65534));
    ASSERT_TRUE(p.running()) << p.log();
    EXPECT_EQ(get(port, download("open.txt")).body, "readable");
    // Mode 0600 leaves closed.txt to its owner, the user running the test, so the server's open is
    // refused. The file that it could read before shows that the directories are not the cause.
    expectError(get(port, download("closed.txt")), 403, "403 Forbidden");
}

TEST(Download, ContentTypes) {
    TestServer s;
    // The type is chosen from the extension first, whatever its case, then from the content. The
    // two nul files mark the limit of the sniffing at 512 bytes: a zero byte at index 511 still
    // makes the file binary, one at index 512 is not seen and the file counts as text.
    struct Case {
        std::string name, content, type;
    } cases[] = {
        {"photo.jpg", "\xFF\xD8\xFF\xE0 jpeg", "image/jpeg"},
        {"PHOTO.JPG", "\xFF\xD8\xFF\xE0 jpeg", "image/jpeg"},
        {"Photo.Jpeg", "\xFF\xD8\xFF\xE0 jpeg", "image/jpeg"},
        {"page.HTML", "<p>hi</p>", "text/html; charset=utf-8"},
        {"style.css", "p{}", "text/css; charset=utf-8"},
        {"app.mjs", "export {}", "text/javascript; charset=utf-8"},
        {"data.json", "{}", "application/json"},
        {"paper.pdf", "not really", "application/pdf"},
        // The extension wins over the content.
        {"text.png", "plain text", "image/png"},
        // The table wins over the host's database.
        {"feed.xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        // No extension, or one nobody knows: sniffed.
        {"README", "hello world\n", "text/plain; charset=utf-8"},
        {"notes.unknownext", "hello world\n", "text/plain; charset=utf-8"},
        {"trailing.", "hello", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"nul", std::string("ab\0cd", 5), "application/octet-stream"},
        {".hidden", std::string("\x01\x02\x03", 3), "application/octet-stream"},
        {"early-nul", std::string(511, 'a') + std::string(1, '\0'), "application/octet-stream"},
        {"late-nul", std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
        {"image", "\x89PNG\r\n\x1A\n" + std::string(20, '\0'), "image/png"},
        {"gif", "GIF89a" + std::string(10, '\0'), "image/gif"},
        {"doc", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
        {"markup", "  \n<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {"archive", std::string("\x1F\x8B\x08\x00\x00\x00", 6), "application/x-gzip"},
        {"zipped", "PK\x03\x04" + std::string(26, '\0'), "application/zip"},
        {"big-text", std::string(100000, 'x'), "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) writeFile(s.dropDir() + "/" + c.name, c.content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get(s.port(), download(c.name));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        // The sizes come from the strings themselves. Contents with zero bytes are therefore built
        // with an explicit length, as a plain literal would end at the first one.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.content.size()));
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.body, c.content);
    }
    // The host's database adds what the table lacks.
    std::string mp4 = std::string(web::MimeTable("/etc/mime.types").lookup(".mp4"));
    // What the host knows about .mp4 differs between machines, so the expected type is read from
    // the same database, and the check is left out where there is no entry. The file is named .MP4
    // while the lookup uses .mp4, which covers the folding of case too.
    if (!mp4.empty()) {
        writeFile(s.dropDir() + "/clip.MP4", "not sniffed");
        EXPECT_EQ(get(s.port(), download("clip.MP4")).header("Content-Type"), mp4);
    }
}

TEST(Download, Ranges) {
    TestServer s;
    // Each byte is the digit of its own offset, so the expected bodies can be read straight off
    // the ranges.
    writeFile(s.dropDir() + "/ten.txt", "0123456789");
    writeFile(s.dropDir() + "/empty.txt", "");
    // The extra half second must be dropped before a date is compared. A header date has whole
    // seconds, so with it kept, If-Range with the file's own Last-Modified would fail.
    setMtime(s.dropDir() + "/ten.txt", kMtime, 500000000);
    // An end past the file is cut to its last byte, and a suffix longer than the file means all of
    // it: bytes=-11 gives 0-9/10. Ranges that start past the end are dropped if another one
    // remains. bytes=0-5,0-5 asks for 12 bytes of a file of 10 and gets the whole file with 200.
    // On the empty file a range is ignored rather than refused.
    struct Case {
        std::string name;
        Headers headers;
        int status;
        std::string body; // the bytes, or the error text
        std::string contentRange;
    } cases[] = {
        {"ten.txt", {}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
        {"ten.txt", {{"Range", "bytes=0-1"}}, 206, "01", "bytes 0-1/10"},
        {"ten.txt", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"ten.txt", {{"Range", "bytes=-10"}}, 206, "0123456789", "bytes 0-9/10"},
        {"ten.txt", {{"Range", "bytes=-11"}}, 206, "0123456789", "bytes 0-9/10"},
        {"ten.txt", {{"Range", "bytes=5-"}}, 206, "56789", "bytes 5-9/10"},
        {"ten.txt", {{"Range", "bytes=9-"}}, 206, "9", "bytes 9-9/10"},
        {"ten.txt", {{"Range", "bytes=0-99"}}, 206, "0123456789", "bytes 0-9/10"},
        {"ten.txt", {{"Range", "bytes=3-3"}}, 206, "3", "bytes 3-3/10"},
        {"ten.txt", {{"Range", "bytes=10-,2-4"}}, 206, "234", "bytes 2-4/10"},
        {"ten.txt", {{"Range", "bytes= 2-4 ,"}}, 206, "234", "bytes 2-4/10"},
        {"ten.txt", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap", "bytes */10"},
        {"ten.txt", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap", "bytes */10"},
        {"ten.txt", {{"Range", "items=0-1"}}, 416, "invalid range", ""},
        {"ten.txt", {{"Range", "bytes=5-2"}}, 416, "invalid range", ""},
        {"ten.txt", {{"Range", "bytes=x"}}, 416, "invalid range", ""},
        {"ten.txt", {{"Range", "bytes=0-5,0-5"}}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes="}}, 200, "0123456789", ""},
        {"empty.txt", {{"Range", "bytes=10-"}}, 200, "", ""},
        {"empty.txt", {{"Range", "bytes=0-0"}}, 200, "", ""},
        // If-Range: a tag always fails, a date must be the file's to the second.
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"tag\""}}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", kImf}}, 206, "01", "bytes 0-1/10"},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", k850}}, 206, "01", "bytes 0-1/10"},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", kAsc}}, 206, "01", "bytes 0-1/10"},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", kImfBefore}}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", kImfAfter}}, 200, "0123456789", ""},
        {"ten.txt", {{"Range", "bytes=0-1"}, {"If-Range", "yesterday"}}, 200, "0123456789", ""},
        // A failed If-Range drops even a malformed Range.
        {"ten.txt", {{"Range", "bytes=5-2"}, {"If-Range", "\"tag\""}}, 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        std::string trace = c.name;
        for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
        SCOPED_TRACE(trace);
        auto r = get(s.port(), download(c.name), c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange);
        if (c.status == 416) {
            expectError(r, 416, c.body);
            // The cases that end in 416 all use ten.txt, whose time was set above; the error
            // answer still tells it.
            EXPECT_EQ(r.header("Last-Modified"), kImf);
            continue;
        }
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(Download, SizesAndOffsetsPast4GiB) {
    TestServer s;
    const std::string path = s.dropDir() + "/huge.bin";
    // 5 GiB and 7 bytes is 5368709127, too large for 32 bits, so an offset or length cut to 32
    // bits anywhere on the way gives a wrong number or wrong bytes.
    constexpr std::uint64_t size = (5ull << 30) + 7;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0); // sparse: no 5 GiB on disk
    ASSERT_EQ(::pwrite(fd, "END", 3, off_t(size - 3)), 3);
    ASSERT_EQ(::pwrite(fd, "4G", 2, off_t(4ull << 30)), 2);
    ::close(fd);
    // HEAD gives the full length without moving 5 GiB through the connection.
    auto head = request(s.port(), "HEAD", download("huge.bin"));
    EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
    auto tail = get(s.port(), download("huge.bin"), {{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.header("Content-Range"), "bytes 5368709124-5368709126/5368709127");
    EXPECT_EQ(tail.body, "END");
    // The range starts one byte below 2^32 and ends two bytes later, so a single answer crosses
    // the 32-bit limit: a zero from the hole, then the two bytes written at 4 GiB.
    auto at4g = get(s.port(), download("huge.bin"), {{"Range", "bytes=4294967295-4294967297"}});
    EXPECT_EQ(at4g.header("Content-Range"), "bytes 4294967295-4294967297/5368709127");
    // The literal is split because "\04G" would be read as the octal escape \04 followed by G. The
    // length 3 is given since the text starts with a zero byte.
    EXPECT_EQ(at4g.body, std::string("\0" "4G", 3));
}

TEST(Download, SeveralRangesAreAMultipartBody) {
    TestServer s;
    const std::string big = randomBytes(100 * 1024, 7);
    writeFile(s.dropDir() + "/big.json", big);
    writeFile(s.dropDir() + "/README", "0123456789");
    struct Case {
        std::string name, range, type;
        // The parts come back in the order of the request, neither sorted nor merged: 8-,0-0 gives
        // bytes 8 to 9 before byte 0, and 1-2 asked for twice is sent twice. The long big.json
        // request adds up to 100 + 100 + 10 + 101400 = 101610 bytes, still under the file's
        // 102400.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts; // first, last
        std::uint64_t size;
    } cases[] = {
        {"README", "bytes=0-1,4-5", "text/plain; charset=utf-8", {{0, 1}, {4, 5}}, 10},
        {"README", "bytes=8-,0-0", "text/plain; charset=utf-8", {{8, 9}, {0, 0}}, 10},
        {"README", "bytes=1-2,1-2,-1", "text/plain; charset=utf-8", {{1, 2}, {1, 2}, {9, 9}}, 10},
        {"big.json",
         "bytes=0-99,50000-50099,-10,1000-",
         "application/json",
         {{0, 99}, {50000, 50099}, {102390, 102399}, {1000, 102399}},
         102400},
    };
    // A thousand one-byte ranges: their heads are far more than the bytes.
    Case many{"big.json", "bytes=", "application/json", {}, 102400};
    // The last range is byte 99900, inside the file of 102400 bytes, so none of the thousand is
    // dropped and each must come back as a part.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        many.range += (i ? "," : "") + std::to_string(i * 100) + "-" + std::to_string(i * 100);
        many.parts.push_back({i * 100, i * 100});
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(many);
    std::set<std::string> boundaries;
    for (const auto& c : all) {
        SCOPED_TRACE(c.name + " " + c.range.substr(0, 60));
        const std::string content = c.name == "README" ? "0123456789" : big;
        auto r = get(s.port(), download(c.name), {{"Range", c.range}});
        ASSERT_EQ(r.status, 206);
        // With several ranges the top-level head has no range of its own; each part carries one
        // instead.
        EXPECT_FALSE(r.header("Content-Range"));
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        // The length has to count the part heads and boundaries along with the data. For the
        // thousand ranges nearly all of it is heads.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        std::string type = r.header("Content-Type").value_or("");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        std::string boundary = type.substr(prefix.size());
        ASSERT_FALSE(boundary.empty());
        boundaries.insert(boundary);
        auto parts = parseMultipart(r.body, boundary);
        ASSERT_TRUE(parts) << r.body.substr(0, 500);
        ASSERT_EQ(parts->size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            auto [first, last] = c.parts[i];
            const Part& p = (*parts)[i];
            // Together with the two lookups below this means that a part has these two headers and
            // no other.
            EXPECT_EQ(p.headers.size(), 2u);
            EXPECT_EQ(p.headers.at("Content-Range"), "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                         "/" + std::to_string(c.size));
            EXPECT_EQ(p.headers.at("Content-Type"), c.type);
            // Both ends are included, hence the + 1: the range 0-0 is one byte.
            EXPECT_EQ(p.data, content.substr(first, last - first + 1)) << "part " << i;
        }
    }
    // A set drops repeats, so equal sizes mean that no two of the answers used the same boundary.
    EXPECT_EQ(boundaries.size(), all.size()) << "the boundary is drawn anew for each answer";
}

TEST(Download, ConditionalRequests) {
    TestServer s;
    writeFile(s.dropDir() + "/f.txt", "content");
    // The file's time is 1700000000.5 and kImf is 1700000000. Cut to the second they are equal,
    // which is why kImf gives 304 for If-Modified-Since and 200 for If-Unmodified-Since. With the
    // half second kept, both would turn over.
    setMtime(s.dropDir() + "/f.txt", kMtime, 500000000);
    writeFile(s.dropDir() + "/epoch.txt", "old");
    setMtime(s.dropDir() + "/epoch.txt", 0);
    struct Case {
        std::string name;
        Headers headers;
        int status;
    } cases[] = {
        {"f.txt", {}, 200},
        // If-Modified-Since: not earlier than the file (to the second) is 304.
        {"f.txt", {{"If-Modified-Since", kImf}}, 304},
        {"f.txt", {{"If-Modified-Since", k850}}, 304},
        {"f.txt", {{"If-Modified-Since", kAsc}}, 304},
        {"f.txt", {{"If-Modified-Since", kImfAfter}}, 304},
        {"f.txt", {{"If-Modified-Since", kImfBefore}}, 200},
        {"f.txt", {{"If-Modified-Since", k850Before}}, 200},
        {"f.txt", {{"If-Modified-Since", kAscBefore}}, 200},
        {"f.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20"}}, 200},
        {"f.txt", {{"If-Modified-Since", "tomorrow"}}, 200},
        // If-None-Match: "*" is 304; tags never match and hide If-Modified-Since.
        {"f.txt", {{"If-None-Match", "*"}}, 304},
        {"f.txt", {{"If-None-Match", "W/\"a\", *"}}, 304},
        {"f.txt", {{"If-None-Match", "\"a\""}}, 200},
        {"f.txt", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kImf}}, 200},
        {"f.txt", {{"If-None-Match", "*"}, {"If-Modified-Since", kImfBefore}}, 304},
        // If-Match: only "*" passes.
        {"f.txt", {{"If-Match", "*"}}, 200},
        {"f.txt", {{"If-Match", "\"a\", *"}}, 200},
        {"f.txt", {{"If-Match", "\"a\""}}, 412},
        {"f.txt", {{"If-Match", "W/\"a\""}}, 412},
        {"f.txt", {{"If-Match", "garbage"}}, 412},
        // If-Unmodified-Since: earlier than the file is 412; only without If-Match.
        {"f.txt", {{"If-Unmodified-Since", kImf}}, 200},
        {"f.txt", {{"If-Unmodified-Since", k850}}, 200},
        {"f.txt", {{"If-Unmodified-Since", kAsc}}, 200},
        {"f.txt", {{"If-Unmodified-Since", kImfAfter}}, 200},
        {"f.txt", {{"If-Unmodified-Since", kImfBefore}}, 412},
        {"f.txt", {{"If-Unmodified-Since", k850Before}}, 412},
        {"f.txt", {{"If-Unmodified-Since", kAscBefore}}, 412},
        {"f.txt", {{"If-Unmodified-Since", "not a date"}}, 200},
        {"f.txt", {{"If-Match", "*"}, {"If-Unmodified-Since", kImfBefore}}, 200},
        // 412 comes before 304.
        {"f.txt", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, 412},
        {"f.txt", {{"If-Unmodified-Since", kImfBefore}, {"If-Modified-Since", kImf}}, 412},
        // Conditions come before ranges.
        {"f.txt", {{"If-Modified-Since", kImf}, {"Range", "bytes=5-2"}}, 304},
        {"f.txt", {{"If-Match", "\"a\""}, {"Range", "bytes=0-1"}}, 412},
        // A file of the epoch has no time to compare.
        {"epoch.txt", {{"If-Modified-Since", kImf}}, 200},
        {"epoch.txt", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {"epoch.txt", {{"If-None-Match", "*"}}, 304},
    };
    for (const auto& c : cases) {
        std::string trace = c.name;
        for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
        SCOPED_TRACE(trace);
        // Conditions must decide alike for both methods; only the body of a 200 differs.
        for (std::string method : {"GET", "HEAD"}) {
            auto r = request(s.port(), method, download(c.name), c.headers);
            EXPECT_EQ(r.status, c.status) << method;
            // Comparing with nullopt demands that the header is absent: the file of the epoch is
            // sent without a time. The others keep theirs, on 304 and 412 as well.
            EXPECT_EQ(r.header("Last-Modified"), c.name == "epoch.txt" ? std::nullopt : std::optional(kImf));
            if (c.status == 200) {
                EXPECT_EQ(r.body, method == "GET" ? (c.name == "f.txt" ? "content" : "old") : "");
                continue;
            }
            EXPECT_EQ(r.body, "");
            // An answer without the file must not describe a body that is not there. A
            // Content-Length is ruled out for 304 alone, since a 412 may state a length of zero.
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_FALSE(r.header("Content-Encoding"));
            EXPECT_FALSE(r.header("Accept-Ranges"));
            if (c.status == 304) {
                EXPECT_FALSE(r.header("Content-Length"));
            }
        }
    }
}

TEST(Download, HeadHasTheHeadOfGet) {
    TestServer s;
    writeFile(s.dropDir() + "/f.bin", randomBytes(20000, 3));
    writeFile(s.dropDir() + "/README", "plain text");
    // An empty range stands for a request without the header. The others cover a single part,
    // several parts and a refused range, so the comparison includes 206 and 416 answers as well as
    // 200.
    for (auto [name, range] : std::vector<std::pair<std::string, std::string>>{
             {"f.bin", ""}, {"README", ""}, {"f.bin", "bytes=100-199"}, {"f.bin", "bytes=0-0,-5"}, {"f.bin", "bytes=x"}}) {
        SCOPED_TRACE(name + " " + range);
        Headers h;
        if (!range.empty()) h.push_back({"Range", range});
        auto g = request(s.port(), "GET", download(name), h);
        auto hd = request(s.port(), "HEAD", download(name), h);
        EXPECT_EQ(hd.status, g.status);
        EXPECT_EQ(hd.body, "");
        // For several ranges the two lengths can only agree if HEAD works out the size of the
        // multipart body, heads included, and if boundaries have the same length each time.
        for (std::string field : {"Content-Length", "Last-Modified", "Accept-Ranges", "Content-Range"})
            EXPECT_EQ(hd.header(field), g.header(field)) << field;
        std::string type = g.header("Content-Type").value_or("");
        // The boundary is drawn anew for each answer, so two multipart types differ in it and
        // cannot be compared as a whole.
        if (!type.starts_with("multipart/")) {
            EXPECT_EQ(hd.header("Content-Type"), g.header("Content-Type"));
        }
    }
}

TEST(Download, CurlResumesAndRevalidates) {
    TestServer s;
    const std::string content = randomBytes((1 << 20) + 123, 11);
    writeFile(s.dropDir() + "/video.mp4", content);
    setMtime(s.dropDir() + "/video.mp4", kMtime);
    TempDir local;
    const std::string url = shellQuote(s.url(download("video.mp4")));

    // A broken download, resumed where it stopped.
    writeFile(local / "video.mp4", content.substr(0, 400000));
    // With -C - curl takes the offset from the size of the local file, here 400000, asks for the
    // rest and appends it. With -f an HTTP error becomes a failed exit status instead of text
    // added to the file.
    auto resumed = run("curl -sS -f -C - -o " + shellQuote(local / "video.mp4") + " " + url + " 2>&1");
    EXPECT_EQ(resumed.status, 0) << resumed.out;
    // EXPECT_TRUE on the comparison keeps a failure from printing a megabyte of binary data.
    EXPECT_TRUE(readFile(local / "video.mp4") == content) << "the resumed file differs";

    // A cache that revalidates: 304 while the copy is current.
    auto code = [&](const std::string& since) {
        // curl's -z takes a date or, when the text is not one, the name of a file whose
        // modification time it uses. The last call below relies on the second form.
        return run("curl -sS -o /dev/null -w '%{http_code}' -z " + shellQuote(since) + " " + url).out;
    };
    EXPECT_EQ(code(kImf), "304");
    EXPECT_EQ(code(kImfBefore), "200");
    writeFile(local / "copy", "x");
    // The copy gets the time of the served file, as a client that keeps the server's time would
    // have it; its content plays no part in the condition.
    setMtime(local / "copy", kMtime);
    EXPECT_EQ(code(local / "copy"), "304");
}

TEST(Download, AFileThatGrowsOrShrinksWhileItIsSent) {
    TestServer s;
    const std::string path = s.dropDir() + "/grow.bin";
    // 16 MiB is meant to be far more than the socket buffers hold, so the server is still in the
    // middle of the body when only the head has been read. The changes to the file below depend on
    // that.
    const std::string content = randomBytes(16 << 20, 5);
    writeFile(path, content);

    // It grows: the answer holds the size its status gave, and the
    // connection carries the next request.
    {
        Client c(s.port());
        ASSERT_TRUE(c.connected());
        c.send("GET /download?name=grow.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head = c.readHead();
        // Reading the head first makes sure that the server has fixed the length before the file
        // is touched.
        ASSERT_EQ(contentLength(head), content.size()) << head;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::string more(1 << 20, 'm');
        ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
        ::close(fd);
        // Exactly the promised number of bytes is read. Had the server sent any of the appended
        // ones, they would stand in front of the next head and spoil the check of the second
        // answer.
        EXPECT_TRUE(c.read(content.size()) == content) << "the body differs";
        c.send("GET /download?name=grow.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The second request sees the new size, 16 MiB + 1 MiB = 17825792 bytes.
        EXPECT_EQ(contentLength(c.readHead()), content.size() + more.size());
    }

    // It shrinks: the body ends short and the connection closes.
    writeFile(path, std::string(64 << 20, 's'));
    {
        Client c(s.port());
        ASSERT_TRUE(c.connected());
        c.send("GET /download?name=grow.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(contentLength(c.readHead()), std::uint64_t(64 << 20));
        ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
        // The server cannot deliver the length it announced, so this read comes back only because
        // the connection is closed. A connection left open would keep the test waiting here.
        std::string body = c.read(64 << 20);
        // How much arrives depends on how far the server had got at the moment of the cut. It is
        // below 64 MiB, and at least the first 1 MiB, which is still in the file.
        EXPECT_LT(body.size(), std::size_t(64 << 20));
        EXPECT_GE(body.size(), std::size_t(1 << 20));
    }
    // A new connection shows that the server outlived the cut download and now reports the shorter
    // file.
    EXPECT_EQ(get(s.port(), download("grow.bin")).body.size(), std::size_t(1 << 20));
}

TEST(Download, ClientsThatLeaveOrStall) {
    TestServer s;
    const std::string path = s.dropDir() + "/large.bin";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        // A sparse file that reads as zeros: large enough that a client which stops reading leaves
        // the server with data it cannot send.
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
        ::close(fd);
    }
    writeFile(s.dropDir() + "/small.txt", "small");
    // One client stalls mid-download and stays.
    Client stalled(s.port());
    stalled.send("GET /download?name=large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // The head proves that the download has begun. Nothing more is read from this client, and its
    // connection stays open until the end of the test, so all that follows happens beside a
    // blocked transfer.
    ASSERT_FALSE(stalled.readHead().empty());
    // Others give up mid-download.
    for (int i = 0; i < 5; ++i) {
        Client c(s.port());
        c.send("GET /download?name=large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        c.readHead();
        // Some of the body is taken first, so that the client leaves in the middle of it and not
        // before it starts.
        EXPECT_EQ(c.read(100000).size(), 100000u);
        // Turns 1 and 3 end with a reset; turns 0, 2 and 4 leave the closing to the destructor.
        if (i % 2) c.abort(); // else an orderly close
    }
    // Served while the stalled client still holds its connection, so one blocked download must not
    // hold up the others.
    EXPECT_EQ(get(s.port(), download("small.txt")).body, "small");
    auto whole = get(s.port(), download("large.bin"), {{"Range", "bytes=-1000"}});
    EXPECT_EQ(whole.status, 206);
    // The end of the large file can still be read by a new client, and it is all zeros because
    // nothing was written to it.
    EXPECT_EQ(whole.body, std::string(1000, '\0'));
    // Writing to a connection that the peer has reset raises SIGPIPE, which ends a process by
    // default. The server has to be alive after the clients that left.
    EXPECT_TRUE(s.process().running()) << s.process().log();
}

} // namespace
