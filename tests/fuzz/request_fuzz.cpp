// The whole request path: the fuzzer's bytes go into one connection of the
// real server, with the real route table over a drop directory of its own,
// and every byte that comes back is checked.
//
// What must hold, whatever the bytes:
//   - the output is a sequence of well-formed responses: a status line, header
//     lines without stray CR or LF, and a body framed exactly as the head
//     says (Content-Length, chunked, or until the close); nothing follows a
//     response that announced "Connection: close";
//   - every request that reached a handler got exactly one final answer, in
//     order, and at most one answer from the server itself (400 or 431) ends
//     the connection;
//   - nothing outside the drop directory is read or written: a marker file
//     beside the drop directory never shows in an answer, and nothing new
//     appears beside it; the files already in the drop directory keep their
//     bytes;
//   - the token never appears in an answer, nor in the log, unless the
//     client sent it;
//   - no descriptor stays open after the connection ends.
#include "fuzzing.hpp"
#include "handlers.hpp"
#include "request_framing.hpp"
#include "web/base/paths.hpp"
#include "web/codec/query.hpp"
#include "web/codec/status.hpp"
#include "web/http/server.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fuzzing::show;

namespace {

constexpr std::string_view kToken = "tok3n-fuzz";
constexpr std::string_view kMarker = "OUTSIDE-THE-DROP-DIRECTORY-5c1e";

std::string readWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

struct Seen {
    std::string method;
    std::string path;
    std::string rawQuery;
};

struct World {
    std::string root; // holds the drop directory, the marker file and the temporary directory
    std::string drop;
    std::string tmp;
    std::map<std::string, std::string> seeded; // the drop directory's files and their bytes
    std::set<std::string> rootNames;
    std::unique_ptr<web::Server> server;
    std::mutex mu;
    std::vector<Seen> seen; // the requests that reached a handler, in order
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        w->root = fuzzing::makeTempDir("request");
        w->drop = w->root + "/drops";
        w->tmp = w->root + "/tmp";
        std::filesystem::create_directory(w->drop);
        std::filesystem::create_directory(w->tmp);
        std::filesystem::create_directory(w->drop + "/sub");
        // The multipart parser's temporary files go here.
        ::setenv("TMPDIR", w->tmp.c_str(), 1);
        std::ofstream(w->root + "/secret.txt") << kMarker;
        std::ofstream(w->root + "/passwd") << kMarker;
        const std::pair<const char*, std::string> files[] = {
            {"a.txt", "hello, world\n"},
            {"photo.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(300, 'j')},
            {"README", "plain text without an extension\n"},
            {"empty", ""},
            {"tag <&'\"> x.html", "<p>escaped</p>"},
            {"ten", "0123456789"},
        };
        for (const auto& [name, bytes] : files) {
            std::ofstream(w->drop + "/" + name, std::ios::binary) << bytes;
            w->seeded[name] = bytes;
        }
        w->rootNames = names(w->root);
        auto mux = std::make_shared<web::Router>(routes(w->drop, std::string(kToken)));
        w->server = std::make_unique<web::Server>([w, mux](web::ResponseWriter& rw, web::Request& req) {
            {
                std::lock_guard lock(w->mu);
                w->seen.push_back({req.method, req.path, req.rawQuery});
            }
            mux->serve(rw, req);
        });
        return w;
    }();
    return *w;
}

// The program's log. When libFuzzer has sent standard error to /dev/null
// (-close_fd_mask=2), the log goes to a file of ours instead, emptied before
// each input and read after it; otherwise it is not looked at (-1).
int logFile() {
    static const int fd = [] {
        struct stat err {}, null {};
        if (::fstat(STDERR_FILENO, &err) != 0 || ::stat("/dev/null", &null) != 0 || !S_ISCHR(err.st_mode) ||
            err.st_rdev != null.st_rdev)
            return -1;
        const std::string path = fuzzing::makeTempDir("request-log") + "/log";
        int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f >= 0) ::dup2(f, STDERR_FILENO);
        return f;
    }();
    return fd;
}

std::string takeLog() {
    std::string out;
    const int fd = logFile();
    if (fd < 0) return out;
    char buf[65536];
    for (off_t off = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
        off += n;
    }
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    return out;
}

// Sends the input through the connection while reading what comes back, so
// that neither side can block the other; then waits for the end.
std::string exchange(int fd, std::string_view input) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    std::size_t sent = 0;
    bool shut = false;
    char buf[65536];
    for (;;) {
        if (!shut && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // libFuzzer's timer signal interrupts the wait now and then.
        int ready = ::poll(&p, 1, 20000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0)
            fuzzing::fail("the server answers within 20 s", "sent " + std::to_string(sent) + " of " +
                                                                 std::to_string(input.size()) + " bytes, received " +
                                                                 out + "\ninput: " + std::string(input));
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += std::size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The server closed its end while we were still sending.
                sent = input.size();
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, std::size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    return out;
}

bool isToken(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct Head {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* get(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (web::equalsIgnoreCase(k, name)) return &v;
        return nullptr;
    }
};

// "bytes FIRST-LAST/SIZE"
bool parseContentRange(std::string_view v, std::uint64_t& first, std::uint64_t& last, std::uint64_t& size) {
    unsigned long long a, b, c;
    char tail;
    if (std::sscanf(std::string(v).c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &c, &tail) != 3) return false;
    first = a;
    last = b;
    size = c;
    return true;
}

// A download that succeeded serves bytes of the stored file it names, and
// only those: the whole file, one range of it, or each part of a
// multipart/byteranges body.
void checkDownload(const World& w, const Seen& req, const Head& h, const std::string& body, bool headRequest,
                   const auto& context) {
    auto decoded = web::unescape(req.path, web::Unescape::PathSegment);
    if (!decoded || *decoded != "/download") return;
    const std::string name = web::baseName(web::queryValue(web::parseQuery(req.rawQuery).values, "name"));
    // A stored file, or one that an upload earlier in this input stored.
    auto it = w.seeded.find(name);
    const std::string file = it != w.seeded.end() ? it->second : readWhole(w.drop + "/" + name);
    FUZZ_CHECK(it != w.seeded.end() || names(w.drop).count(name), "only stored files are served: " + name + "\n" + context());
    const std::string* cl = h.get("Content-Length");
    FUZZ_CHECK(cl != nullptr, "a download has a Content-Length\n" + context());
    const std::string* type = h.get("Content-Type");
    if (h.status == 200) {
        FUZZ_CHECK(std::stoull(*cl) == file.size(), "a whole download is as long as the file\n" + context());
        if (!headRequest) FUZZ_CHECK(body == file, "a whole download is the file\n" + context());
        return;
    }
    if (type && type->starts_with("multipart/byteranges; boundary=")) {
        if (headRequest) return;
        const std::string delim = "--" + type->substr(std::strlen("multipart/byteranges; boundary="));
        std::size_t pos = body.find(delim);
        int parts = 0;
        FUZZ_CHECK(pos != std::string::npos, context());
        for (;;) {
            pos += delim.size();
            if (body.compare(pos, 2, "--") == 0) break;
            std::size_t headEnd = body.find("\r\n\r\n", pos);
            FUZZ_CHECK(headEnd != std::string::npos, context());
            std::string_view partHead = std::string_view(body).substr(pos, headEnd - pos);
            auto cr = partHead.find("Content-Range: ");
            FUZZ_CHECK(cr != std::string_view::npos, context());
            std::uint64_t first, last, size;
            FUZZ_CHECK(parseContentRange(partHead.substr(cr + 15, partHead.find("\r\n", cr) - cr - 15), first, last, size),
                       context());
            FUZZ_CHECK(first <= last && last < file.size() && size == file.size(), "a range lies within the file\n" + context());
            std::size_t data = headEnd + 4;
            FUZZ_CHECK(body.compare(data, last - first + 1, file, first, last - first + 1) == 0 &&
                           body.compare(data + last - first + 1, 2, "\r\n") == 0,
                       "each part is its range of the file\n" + context());
            pos = body.find(delim, data + last - first + 1);
            FUZZ_CHECK(pos != std::string::npos, context());
            ++parts;
        }
        FUZZ_CHECK(parts >= 2, "a multipart answer has more than one range\n" + context());
        FUZZ_CHECK(std::stoull(*cl) == body.size(), context());
        return;
    }
    const std::string* crange = h.get("Content-Range");
    FUZZ_CHECK(crange != nullptr, "a 206 answer names its range\n" + context());
    std::uint64_t first, last, size;
    FUZZ_CHECK(parseContentRange(*crange, first, last, size), context());
    FUZZ_CHECK(first <= last && last < file.size() && size == file.size(), "a range lies within the file\n" + context());
    FUZZ_CHECK(std::stoull(*cl) == last - first + 1, context());
    if (!headRequest) FUZZ_CHECK(body == file.substr(first, last - first + 1), "a range is those bytes of the file\n" + context());
}

// Checks the output against the requests that reached a handler.
void checkResponses(const World& w, std::string_view out, const std::vector<Seen>& seen, std::string_view input) {
    auto context = [&] { return std::string("input: " + std::string(input) + "\noutput: " + std::string(out)); };
    std::size_t pos = 0;
    std::size_t answered = 0;
    bool closed = false;
    while (pos < out.size()) {
        FUZZ_CHECK(!closed, "bytes after a response with Connection: close\n" + context());
        std::size_t end = out.find("\r\n\r\n", pos);
        FUZZ_CHECK(end != std::string_view::npos, "a head ends with an empty line\n" + context());
        std::string_view head = out.substr(pos, end - pos);
        pos = end + 4;

        Head h;
        std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        FUZZ_CHECK(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 "), context());
        FUZZ_CHECK(line.size() >= 13 && std::isdigit((unsigned char)line[9]) && std::isdigit((unsigned char)line[10]) &&
                       std::isdigit((unsigned char)line[11]) && line[12] == ' ',
                   context());
        h.status = std::atoi(std::string(line.substr(9, 3)).c_str());
        FUZZ_CHECK(h.status >= 100 && h.status <= 599, context());
        FUZZ_CHECK(!web::statusText(h.status).empty() && line.substr(13) == web::statusText(h.status), context());
        while (eol != std::string_view::npos) {
            std::size_t next = head.find("\r\n", eol + 2);
            std::string_view field = head.substr(eol + 2, next == std::string_view::npos ? next : next - eol - 2);
            eol = next;
            auto colon = field.find(':');
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a header line has a name and a colon\n" + context());
            for (unsigned char c : field.substr(0, colon)) FUZZ_CHECK(isToken(c), "a header name is a token\n" + context());
            std::string_view value = field.substr(colon + 1);
            FUZZ_CHECK(value.starts_with(' '), context());
            value.remove_prefix(1);
            for (unsigned char c : value)
                FUZZ_CHECK(c != '\r' && c != '\n' && c != 0, "a header value holds no CR, LF or NUL\n" + context());
            h.fields.emplace_back(field.substr(0, colon), value);
        }

        if (h.status >= 100 && h.status < 200) {
            FUZZ_CHECK(h.status == 100 && h.fields.empty(), "the only interim answer is a bare 100\n" + context());
            continue;
        }
        const bool fromHandler = answered < seen.size();
        if (!fromHandler) {
            FUZZ_CHECK(answered == seen.size() &&
                           (h.status == 400 || h.status == 408 || h.status == 431 || h.status == 501),
                       "an answer that no handler gave is the server's 400, 408, 431 or 501\n" + context());
        }
        const Seen* req = fromHandler ? &seen[answered] : nullptr;
        const bool headRequest = req && req->method == "HEAD";
        ++answered;
        const std::string* conn = h.get("Connection");
        if (conn && *conn == "close") closed = true;
        if (!fromHandler) FUZZ_CHECK(closed, "the server's own error closes the connection\n" + context());

        const std::string* cl = h.get("Content-Length");
        const std::string* te = h.get("Transfer-Encoding");
        FUZZ_CHECK(!(cl && te), "Content-Length and Transfer-Encoding never together\n" + context());
        if (h.status == 204 || h.status == 304) FUZZ_CHECK(!cl && !te, context());
        std::string body;
        if (headRequest || h.status == 204 || h.status == 304) {
            // No body follows.
        } else if (cl) {
            FUZZ_CHECK(!cl->empty() && cl->find_first_not_of("0123456789") == std::string::npos, context());
            std::size_t n = std::stoull(*cl);
            FUZZ_CHECK(out.size() - pos >= n, "the body is as long as Content-Length says\n" + context());
            body = out.substr(pos, n);
            pos += n;
        } else if (te) {
            FUZZ_CHECK(*te == "chunked", context());
            for (;;) {
                std::size_t le = out.find("\r\n", pos);
                FUZZ_CHECK(le != std::string_view::npos && le > pos, "a chunk has a size line\n" + context());
                std::string_view size = out.substr(pos, le - pos);
                FUZZ_CHECK(size.find_first_not_of("0123456789abcdef") == std::string_view::npos && size.size() <= 15,
                           context());
                std::size_t n = std::stoull(std::string(size), nullptr, 16);
                pos = le + 2;
                if (n == 0) {
                    FUZZ_CHECK(out.substr(pos, 2) == "\r\n", "the last chunk is followed by an empty line\n" + context());
                    pos += 2;
                    break;
                }
                FUZZ_CHECK(out.size() - pos >= n + 2 && out.substr(pos + n, 2) == "\r\n", context());
                body.append(out.substr(pos, n));
                pos += n + 2;
            }
        } else {
            // Delimited by the close: only on HTTP/1.0, and nothing after it.
            FUZZ_CHECK(line.starts_with("HTTP/1.0 ") && closed, "a body without a length ends the connection\n" + context());
            body = out.substr(pos);
            pos = out.size();
        }
        if (h.status >= 400 && !headRequest && h.status != 412) {
            const std::string* type = h.get("Content-Type");
            FUZZ_CHECK(type && *type == "text/plain; charset=utf-8", "errors are plain text\n" + context());
        }
        if (req && (h.status == 200 || h.status == 206)) checkDownload(w, *req, h, body, headRequest, context);
    }
    FUZZ_CHECK(answered == seen.size() || answered == seen.size() + 1,
               "every request that reached a handler got one answer\n" + context());
}

// The requests that reached a handler against where the framing says each
// request ends.
void checkFraming(const std::vector<Seen>& seen, std::string_view input) {
    const fuzzing::Framing framed = fuzzing::frameRequests(input);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i >= framed.requests.size()) {
            FUZZ_CHECK(framed.end == fuzzing::Framing::Unknown,
                       "request " + std::to_string(i) + " was read past the end of the framing\ninput: " +
                           std::string(input));
            return;
        }
        std::string path, query;
        web::splitTarget(framed.requests[i].target, path, query);
        FUZZ_CHECK(seen[i].method == framed.requests[i].method && seen[i].path == path && seen[i].rawQuery == query,
                   "request " + std::to_string(i) + " is " + framed.requests[i].method + " " +
                       framed.requests[i].target + ", not " + seen[i].method + " " + seen[i].path +
                       "\ninput: " + std::string(input));
    }
}

// Puts the drop directory back as it was and checks that nothing escaped it.
void checkDisk(World& w, std::string_view input) {
    auto context = [&] { return std::string("input: " + std::string(input)); };
    for (const auto& name : names(w.drop)) {
        if (w.seeded.count(name) || name == "sub") continue;
        std::filesystem::remove_all(w.drop + "/" + name);
    }
    for (const auto& [name, bytes] : w.seeded)
        FUZZ_CHECK(readWhole(w.drop + "/" + name) == bytes, "a stored file keeps its bytes: " + name + "\n" + context());
    FUZZ_CHECK(names(w.drop + "/sub").empty(), "nothing is written below the drop directory\n" + context());
    FUZZ_CHECK(names(w.root) == w.rootNames, "nothing is created beside the drop directory\n" + context());
    FUZZ_CHECK(names(w.tmp).empty(), "no temporary file outlives its request\n" + context());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    logFile(); // before the world, which points TMPDIR at a directory of its own
    World& w = world();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    takeLog();
    const int fdsBefore = fuzzing::openFdCount();
    {
        std::lock_guard lock(w.mu);
        w.seen.clear();
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Each input from an address of its own: wrong tokens from one address
    // would soon be slowed to one a second, and the fuzzer with them.
    static std::uint32_t inputs = 0;
    const std::uint32_t n = ++inputs;
    const std::string remote = "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                               std::to_string(n & 255) + ":40000";
    std::thread serverSide([&] { w.server->serveConnection(fds[1], remote); });
    std::string out = exchange(fds[0], input);
    serverSide.join();
    ::close(fds[0]);

    std::vector<Seen> seen;
    {
        std::lock_guard lock(w.mu);
        seen = w.seen;
    }
    checkResponses(w, out, seen, input);
    checkFraming(seen, input);
    FUZZ_CHECK(out.find(kMarker) == std::string::npos, "no answer shows a file outside the drop directory\ninput: " +
                                                           std::string(input));
    if (input.find(kToken) == std::string_view::npos) {
        FUZZ_CHECK(out.find(kToken) == std::string::npos, "the token never appears in an answer\ninput: " +
                                                              std::string(input));
        FUZZ_CHECK(takeLog().find(kToken) == std::string::npos, "the token never appears in the log\ninput: " +
                                                                    std::string(input));
    }
    checkDisk(w, input);
    FUZZ_CHECK(fuzzing::openFdCount() == fdsBefore, "no descriptor outlives its connection\ninput: " +
                                                        std::string(input));
    return 0;
}
