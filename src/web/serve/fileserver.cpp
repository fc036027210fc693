// The static-file responder.
//
// Everything is decided before the head goes out: open, status, conditions,
// type, ranges and the exact length. Then the head, then the body straight
// from the file to the socket. A file that ends short while it is sent (it
// was truncated) can only end the connection, since the length was promised.
//
// One range is the plain part of the file with "Content-Range". Several are
// one multipart/byteranges body, whose length is known in advance:
//
//   --BOUNDARY\r\n
//   Content-Range: bytes 0-1/10\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 0 to 1>\r\n
//   --BOUNDARY\r\n
//   Content-Range: bytes 4-5/10\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 4 to 5>\r\n
//   --BOUNDARY--\r\n
#include "web/serve/fileserver.hpp"

#include "web/base/fd.hpp"
#include "web/base/paths.hpp"
#include "web/codec/httpdate.hpp"
#include "web/codec/mimetypes.hpp"
#include "web/codec/ranges.hpp"
#include "web/codec/sniff.hpp"
#include "web/net/fileread.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace web {

namespace {

// Whether some leading part of the path, short of its last component, exists
// and is not a directory: a failure to open below such a part means "not
// found". The entry itself is not looked at: one that exists but cannot be
// opened (a socket, descriptors run out) is a failure of the server.
bool nonDirectoryOnTheWay(const std::string& path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return false;
    for (std::size_t end = path.find('/', 1); end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
        struct stat st;
        if (::stat(path.substr(0, end).c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// ---- Conditional requests. No entity tag is ever sent, so none matches.

enum class Cond { None, True, False };

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The length of the entity tag ("x" or W/"x") at the start of s, or 0.
std::size_t entityTagLength(std::string_view s) {
    std::size_t i = s.starts_with("W/") ? 2 : 0;
    if (s.size() < i + 2 || s[i] != '"') return 0;
    for (++i; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
    }
    return 0;
}

// Walks a list of entity tags: True when it holds "*" before anything
// malformed, else False.
bool listHoldsStar(std::string_view list) {
    for (;;) {
        list = trimBlanks(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        std::size_t n = entityTagLength(list);
        if (n == 0) return false;
        list.remove_prefix(n);
    }
}

struct FileTime {
    std::time_t seconds; // whole seconds, as "Last-Modified" shows them
    bool set;            // false for an unset time or the epoch itself
};

Cond ifMatch(const Headers& h) {
    std::string_view v = h.value("If-Match");
    if (v.empty()) return Cond::None;
    return listHoldsStar(v) ? Cond::True : Cond::False;
}

Cond ifUnmodifiedSince(const Headers& h, FileTime t) {
    std::string_view v = h.value("If-Unmodified-Since");
    if (v.empty() || !t.set) return Cond::None;
    auto since = parseHttpDate(v);
    if (!since) return Cond::None;
    return t.seconds <= *since ? Cond::True : Cond::False;
}

Cond ifNoneMatch(const Headers& h) {
    std::string_view v = h.value("If-None-Match");
    if (v.empty()) return Cond::None;
    return listHoldsStar(v) ? Cond::False : Cond::True;
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond ifModifiedSince(const Request& req, FileTime t) {
    if (!isGetOrHead(req)) return Cond::None;
    std::string_view v = req.headers.value("If-Modified-Since");
    if (v.empty() || !t.set) return Cond::None;
    auto since = parseHttpDate(v);
    if (!since) return Cond::None;
    return t.seconds <= *since ? Cond::False : Cond::True;
}

// Whether "Range" still counts: an "If-Range" with an entity tag fails, one
// with a date passes only when it is the file's time to the second.
Cond ifRange(const Request& req, std::time_t mtime) {
    if (!isGetOrHead(req)) return Cond::None;
    std::string_view v = req.headers.value("If-Range");
    if (v.empty()) return Cond::None;
    if (entityTagLength(trimBlanks(v)) > 0) return Cond::False;
    auto date = parseHttpDate(v);
    return date && *date == mtime ? Cond::True : Cond::False;
}

void notModified(ResponseWriter& w) {
    Headers& h = w.header();
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
    w.writeHeader(304);
}

// Evaluates the conditions in the order of RFC 9110, section 13.2.2. Returns
// false when it has answered.
bool passPreconditions(ResponseWriter& w, const Request& req, FileTime t) {
    Cond c = ifMatch(req.headers);
    if (c == Cond::None) c = ifUnmodifiedSince(req.headers, t);
    if (c == Cond::False) {
        w.writeHeader(412);
        return false;
    }
    switch (ifNoneMatch(req.headers)) {
    case Cond::False:
        if (isGetOrHead(req))
            notModified(w);
        else
            w.writeHeader(412);
        return false;
    case Cond::None:
        if (ifModifiedSince(req, t) == Cond::False) {
            notModified(w);
            return false;
        }
        break;
    case Cond::True: break;
    }
    return true;
}

// ---- Content type.

// From the last "." of the name to its end; "" when there is none.
std::string_view extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The type of the file by its extension, else from its first bytes; nothing
// when the file cannot be read from its start again.
std::optional<std::string_view> contentType(int fd, std::string_view name) {
    if (auto t = typeByExtension(extension(name)); !t.empty()) return t;
    char buf[kSniffLen];
    const PartialRead read = readUpTo(fd, buf, sizeof buf, 0);
    if (read.error == std::errc::invalid_seek) return std::nullopt;
    // After a read failure, what came is judged.
    return sniffContentType(std::string_view(buf, read.got));
}

// ---- Multipart bodies.

std::string randomBoundary() {
    unsigned char bytes[30];
    ::arc4random_buf(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

// What goes before the bytes of one part; the first part has no CRLF of a
// previous one to end.
std::string partHead(bool first, std::string_view boundary, const ByteRange& r, std::string_view type,
                     std::uint64_t size) {
    std::string head = first ? "--" : "\r\n--";
    head.append(boundary).append("\r\nContent-Range: ").append(contentRange(r, size));
    head.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    return head;
}

std::string multipartTail(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

// The length of the whole body, counted with the same texts that are sent.
// The part heads are made again as they go out: a request of many small
// ranges costs no memory per part beyond the range itself.
std::uint64_t multipartLength(const std::vector<ByteRange>& ranges, std::string_view boundary, std::string_view type,
                              std::uint64_t size) {
    std::uint64_t n = multipartTail(boundary).size();
    for (std::size_t i = 0; i < ranges.size(); ++i)
        n += partHead(i == 0, boundary, ranges[i], type, size).size() + ranges[i].length;
    return n;
}

// ---- The file.

void serveContent(ResponseWriter& w, const Request& req, int fd, const struct stat& st, std::string_view name) {
    Headers& h = w.header();
    FileTime t{st.st_mtim.tv_sec, st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0};
    if (t.set) h.set("Last-Modified", formatHttpDate(t.seconds));
    if (!passPreconditions(w, req, t)) return;

    std::string_view rangeHeader = req.headers.value("Range");
    if (!rangeHeader.empty() && ifRange(req, t.seconds) == Cond::False) rangeHeader = {};

    auto type = contentType(fd, name);
    if (!type) {
        httpError(w, "seeker can't seek", 500);
        return;
    }
    h.set("Content-Type", *type);

    const std::uint64_t size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    std::vector<ByteRange> ranges;
    if (!rangeHeader.empty()) {
        auto parsed = parseRange(rangeHeader, size);
        if (!parsed) {
            if (parsed.error() == RangeError::NoOverlap) h.set("Content-Range", "bytes */" + std::to_string(size));
            httpError(w, rangeErrorText(parsed.error()), 416);
            return;
        }
        ranges = std::move(*parsed);
    }

    int status = 200;
    std::uint64_t length = size;
    std::string boundary;
    if (ranges.size() == 1) {
        status = 206;
        length = ranges[0].length;
        h.set("Content-Range", contentRange(ranges[0], size));
    } else if (ranges.size() > 1) {
        status = 206;
        boundary = randomBoundary();
        length = multipartLength(ranges, boundary, *type, size);
        h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", std::to_string(length));
    w.writeHeader(status);
    if (req.method == "HEAD") return;

    if (ranges.size() <= 1) {
        std::uint64_t start = ranges.empty() ? 0 : ranges[0].start;
        if (length > 0) w.sendFile(fd, start, length);
        return;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (w.write(partHead(i == 0, boundary, ranges[i], *type, size))) return;
        if (w.sendFile(fd, ranges[i].start, ranges[i].length)) return;
    }
    w.write(multipartTail(boundary));
}

} // namespace

OpenFailure openFailure(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR: return {404, "404 page not found"};
    case EACCES:
    case EPERM: return {403, "403 Forbidden"};
    default: return {500, "500 Internal Server Error"};
    }
}

void serveFile(ResponseWriter& w, const Request& req, std::string_view path) {
    auto fail = [&](int err) {
        OpenFailure f = openFailure(err);
        httpError(w, f.text, f.status);
    };
    // A NUL byte would cut the name short.
    if (path.find('\0') != std::string_view::npos) {
        fail(EINVAL);
        return;
    }
    auto slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string name = cleanPath("/" + std::string(file));
    const std::string full = joinPath(dir.empty() ? "." : dir, name);

    // Non-blocking, so that a named pipe with no writer cannot hold the
    // connection forever; regular files do not heed the flag.
    UniqueFd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) {
        int err = errno;
        if (openFailure(err).status == 500 && nonDirectoryOnTheWay(full)) err = ENOENT;
        fail(err);
        return;
    }
    struct stat st;
    if (::fstat(f.get(), &st) != 0) {
        fail(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // Nothing of a directory is shown. Without a trailing slash the client
        // is sent to the slashed form; with one there is nowhere to send it.
        if (req.path.ends_with('/')) {
            fail(ENOENT);
            return;
        }
        std::string location = baseName(req.path) + "/";
        if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
        w.header().set("Location", location);
        w.writeHeader(301);
        return;
    }
    serveContent(w, req, f.get(), st, baseName(name));
}

} // namespace web
