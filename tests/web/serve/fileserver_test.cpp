// The responder's answers to failures and directories, driven without a
// socket. Everything a client sees of served files is in the end-to-end
// download tests.
#include "web/serve/fileserver.hpp"

#include "support/memory.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

HttpResponse serve(const std::string& path, std::string requestPath = "/download", std::string rawQuery = "") {
    web::Request req;
    req.method = "GET";
    req.path = std::move(requestPath);
    req.rawQuery = std::move(rawQuery);
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    web::EmptyBody body;
    req.body = &body;
    MemorySink sink;
    {
        web::ResponseWriter w(sink, req);
        web::serveFile(w, req, path);
        w.finish();
    }
    auto rs = parseResponses(sink.bytes);
    return rs.empty() ? HttpResponse{} : rs.front();
}

TEST(OpenFailure, ByErrno) {
    struct {
        int err;
        int status;
        const char* text;
    } cases[] = {
        {ENOENT, 404, "404 page not found"},
        {ENOTDIR, 404, "404 page not found"},
        {EACCES, 403, "403 Forbidden"},
        {EPERM, 403, "403 Forbidden"},
        {ENAMETOOLONG, 500, "500 Internal Server Error"},
        {ELOOP, 500, "500 Internal Server Error"},
        {EINVAL, 500, "500 Internal Server Error"},
        {EIO, 500, "500 Internal Server Error"},
        {EMFILE, 500, "500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        auto f = web::openFailure(c.err);
        EXPECT_EQ(f.status, c.status) << c.err;
        EXPECT_EQ(f.text, c.text) << c.err;
    }
}

TEST(ServeFile, FailuresToOpen) {
    TempDir dir;
    writeFile(dir / "file.txt", "x");
    // A socket exists but cannot be opened (ENXIO): a failure, not "not found".
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sock = dir / "sock";
    ASSERT_LT(sock.size(), sizeof sa.sun_path);
    std::copy(sock.begin(), sock.end(), sa.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A link to itself fails with ELOOP, and no part is a plain file.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

    struct {
        std::string path;
        int status;
    } cases[] = {
        {dir / "missing", 404},
        {dir / "file.txt/below", 404},
        {dir / "missing/below", 404},
        {dir / "sock", 500},
        {dir / "loop", 500},
        {dir / std::string(300, 'n'), 500},
        {dir / std::string("a\0b", 3), 500},
        {dir / "file.txt", 200},
    };
    for (const auto& c : cases) {
        auto r = serve(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r.body, std::to_string(c.status) + (c.status == 404 ? " page not found\n" : " Internal Server Error\n"));
        }
    }
    ::close(s);

    // With no descriptor left, an existing file cannot be opened either.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    auto starved = serve(dir / "file.txt");
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(starved.status, 500);
    EXPECT_EQ(starved.body, "500 Internal Server Error\n");
}

TEST(ServeFile, AFileThatCannotBeReadFromItsStartAgain) {
    // A pipe with a writer opens at once but has no position to go back to.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    int writer = ::open((dir / "pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "data", 4), 4);
    auto r = serve(dir / "pipe");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "seeker can't seek\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.header("Last-Modified"));
    ::close(writer);
}

TEST(ServeFile, TheFileNameIsCleanedAsARootedPath) {
    TempDir dir;
    writeFile(dir / "file.txt", "inside");
    // Only the part after the last "/" is cleaned: ".." cannot climb out of
    // the directory part, here a plain file, which is then what is served.
    EXPECT_EQ(serve(dir / "file.txt/..").body, "inside");
    EXPECT_EQ(serve(dir / "file.txt/.").body, "inside");
}

TEST(ServeFile, ADirectoryIsARelativeRedirect) {
    TempDir dir;
    struct {
        std::string requestPath, rawQuery, location;
    } cases[] = {
        {"/download", "name=.", "download/?name=."},
        {"/download", "name=%2F&x=1", "download/?name=%2F&x=1"},
        {"/download", "", "download/"},
        {"/a/b/files", "q", "files/?q"},
    };
    for (const auto& c : cases) {
        auto r = serve(dir.path(), c.requestPath, c.rawQuery);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_FALSE(r.header("Content-Type"));
        EXPECT_FALSE(r.header("Last-Modified"));
        EXPECT_EQ(r.body, "");
    }
    // With a slash already there is nowhere to send the client, and nothing
    // of the directory is listed.
    auto r = serve(dir.path(), "/download/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

} // namespace
