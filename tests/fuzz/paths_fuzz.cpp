// Path cleaning, joining and the router, on any bytes.
//
// What must hold:
//   - a cleaned path is clean (no empty, "." or misplaced ".." element, no
//     trailing slash but the root's), keeps whether it was rooted, and
//     cleaning it again changes nothing;
//   - the drop directory joined with the last component of any name is the
//     directory itself, its parent (the name "..", which the callers see as
//     a directory), or one plain entry directly inside it;
//   - the free name chosen for any name given to an upload is one new
//     entry directly inside the drop directory;
//   - the router redirects exactly the unclean paths, to a rooted path that
//     is not scheme-relative and is not redirected again; it reaches a
//     handler only for a path whose decoded segments are that route's; it
//     answers everything else with 404 or 405 and a matching "Allow".
#include "free_names.hpp"
#include "fuzzing.hpp"
#include "handlers.hpp"
#include "support/memory.hpp"
#include "web/base/paths.hpp"
#include "web/codec/query.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <vector>

using fuzzing::show;

namespace {

std::vector<std::string_view> elements(std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
        auto slash = p.find('/');
        out.push_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

void checkClean(std::string_view in) {
    const std::string c = web::cleanPath(in);
    auto ctx = [&] { return std::string("in: " + std::string(in) + "\nclean: " + c); };
    FUZZ_CHECK(!c.empty(), ctx());
    FUZZ_CHECK(web::cleanPath(c) == c, "cleaning is idempotent\n" + ctx());
    const bool rooted = !in.empty() && in[0] == '/';
    FUZZ_CHECK((c[0] == '/') == rooted, "cleaning keeps a path rooted or relative\n" + ctx());
    if (c == "/" || c == ".") return;
    FUZZ_CHECK(c.back() != '/', ctx());
    std::string_view body = c;
    if (rooted) body.remove_prefix(1);
    bool leading = true; // still in the leading ".." run of a relative path
    for (auto e : elements(body)) {
        FUZZ_CHECK(!e.empty() && e != ".", "no empty or \".\" element\n" + ctx());
        if (e == "..") {
            FUZZ_CHECK(!rooted && leading, "\"..\" only at the start of a relative path\n" + ctx());
        } else {
            leading = false;
        }
    }
}

void checkJoin(std::string_view dir, std::string_view name) {
    const std::string base = web::baseName(name);
    const std::string joined = web::joinPath(dir, base);
    auto ctx = [&] { return std::string("dir: " + std::string(dir) + "\nname: " + std::string(name) + "\njoined: " + joined); };
    FUZZ_CHECK(!base.empty(), ctx());
    FUZZ_CHECK(base == "/" || base.find('/') == std::string::npos, "a last component holds no slash\n" + ctx());
    if (joined == dir) {
        FUZZ_CHECK(base == "/" || base == "." || name.empty(), ctx());
        return;
    }
    const std::string parent = web::cleanPath(std::string(dir) + "/..");
    if (joined == parent) {
        FUZZ_CHECK(base == "..", "only \"..\" leads to the parent\n" + ctx());
        return;
    }
    FUZZ_CHECK(joined.size() > dir.size() + 1 && joined.compare(0, dir.size(), dir) == 0 && joined[dir.size()] == '/',
               "a joined name stays in the directory\n" + ctx());
    const std::string_view entry = std::string_view(joined).substr(dir.size() + 1);
    FUZZ_CHECK(entry == base && entry.find('/') == std::string_view::npos && entry != "." && entry != "..",
               "a joined name is one plain entry, the component itself\n" + ctx());
}

void checkFreeName(std::string_view name) {
    static const std::string dir = [] {
        std::string d = fuzzing::makeTempDir("names") + "/drops";
        std::filesystem::create_directory(d);
        std::filesystem::create_directory(d + "/sub");
        for (const char* f : {"a.txt", "a (1).txt", ".bashrc", "README", " (1)", " (1).", ". (1)."})
            std::ofstream(d + "/" + f) << "x";
        return d;
    }();
    const std::string p = uniquePath(dir, web::baseName(name));
    auto ctx = [&] { return std::string("name: " + std::string(name) + "\npath: " + p); };
    FUZZ_CHECK(p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/',
               "a free name lies in the drop directory\n" + ctx());
    const std::string_view entry = std::string_view(p).substr(dir.size() + 1);
    FUZZ_CHECK(entry.find('/') == std::string_view::npos && entry != "." && entry != "..",
               "a free name is one plain entry\n" + ctx());
    struct stat st;
    if (p.find('\0') == std::string::npos && entry.size() < 256)
        FUZZ_CHECK(::lstat(p.c_str(), &st) != 0, "a free name names nothing yet\n" + ctx());
}

struct Answer {
    int status = 0;
    std::string location;
    std::string allow;
    std::string route; // the route whose handler ran, "" for none
};

std::string headerValue(const std::string& raw, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = raw.find(key);
    if (at == std::string::npos) return {};
    auto end = raw.find("\r\n", at + key.size());
    return raw.substr(at + key.size(), end - at - key.size());
}

Answer route(const std::string& method, std::string_view target) {
    static const std::vector<std::string> patterns = {"GET /{$}", "POST /upload", "GET /files", "GET /download"};
    static std::string hit;
    static const web::Router router = [] {
        web::Router r;
        for (const auto& p : patterns)
            r.handle(p, [p](web::ResponseWriter& w, web::Request&) {
                hit = p;
                w.write("handled");
            });
        return r;
    }();
    web::Request req;
    req.method = method;
    req.target = std::string(target);
    web::splitTarget(req.target, req.path, req.rawQuery);
    web::EmptyBody body;
    req.body = &body;
    testing_support::MemorySink sink;
    hit.clear();
    {
        web::ResponseWriter w(sink, req);
        router.serve(w, req);
        w.finish();
    }
    Answer a;
    a.status = std::atoi(sink.bytes.substr(9, 3).c_str());
    a.location = headerValue(sink.bytes, "Location");
    a.allow = headerValue(sink.bytes, "Allow");
    a.route = hit;
    return a;
}

// The clean form of a request path as the router must see it: rooted, and a
// trailing slash kept.
std::string cleanRequestPath(std::string_view p) {
    std::string rooted = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
    std::string c = web::cleanPath(rooted);
    if (rooted.back() == '/' && c != "/") c.push_back('/');
    return c;
}

void checkRouter(const std::string& method, std::string_view target) {
    // Only what a request line can carry: no blanks or control bytes.
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return;
    std::string path, query;
    web::splitTarget(target, path, query);
    const Answer a = route(method, target);
    auto ctx = [&] { return std::string("method: " + method + "\ntarget: " + std::string(target) + "\nstatus: " +
                            std::to_string(a.status) + "\nlocation: " + a.location); };
    const std::string clean = cleanRequestPath(path);
    if (method != "CONNECT" && clean != path) {
        FUZZ_CHECK(a.status == 301, "an unclean path is redirected\n" + ctx());
        FUZZ_CHECK(a.location == clean + (query.empty() ? "" : "?" + query), ctx());
        FUZZ_CHECK(a.location.starts_with('/') && !a.location.starts_with("//"),
                   "a redirect stays on this server\n" + ctx());
        const Answer again = route(method, a.location);
        FUZZ_CHECK(again.status != 301, "a redirect target is not redirected again\n" + ctx());
        return;
    }
    FUZZ_CHECK(a.status != 301, ctx());
    if (!a.route.empty()) {
        FUZZ_CHECK(a.status == 200, ctx());
        const std::string_view want = std::string_view(a.route).substr(a.route.find(' ') + 1);
        const std::string_view routeMethod = std::string_view(a.route).substr(0, a.route.find(' '));
        FUZZ_CHECK(routeMethod == method || (routeMethod == "GET" && method == "HEAD"),
                   "a route is taken only with its method\n" + ctx());
        if (want == "/{$}") {
            FUZZ_CHECK(path == "/", "only the root takes the root's route\n" + ctx());
        } else {
            // One segment, decoded to the route's name: the raw path has no
            // second slash, even an escaped one decodes into the segment.
            FUZZ_CHECK(std::count(path.begin(), path.end(), '/') == 1, ctx());
            auto decoded = web::unescape(std::string_view(path).substr(1), web::Unescape::PathSegment);
            FUZZ_CHECK(decoded && "/" + *decoded == want, "a route is taken only for its own path\n" + ctx());
        }
        return;
    }
    FUZZ_CHECK(a.status == 404 || a.status == 405, ctx());
    if (a.status == 405) {
        FUZZ_CHECK(a.allow == "GET, HEAD" || a.allow == "POST", ctx());
        // The method that the path allows would have been taken (CONNECT
        // skips the cleaning, which another method would redirect first).
        if (method != "CONNECT") {
            const Answer other = route(a.allow == "POST" ? "POST" : "GET", target);
            FUZZ_CHECK(!other.route.empty(), "\"Allow\" names a method that is taken\n" + ctx());
        }
    } else {
        FUZZ_CHECK(a.allow.empty(), ctx());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    static const std::string methods[] = {"GET", "HEAD", "POST", "PUT", "get", "CONNECT", "DELETE", "OPTIONS"};
    const std::string& method = methods[in.byte() % std::size(methods)];
    const std::string_view text = in.rest();

    checkClean(text);
    checkJoin("/srv/drops", text);
    checkJoin("drops", text);
    checkJoin("a/b/drops", text);
    checkFreeName(text);
    checkRouter(method, text);
    return 0;
}
