// The router's own answers, in process: a request goes through a router of
// stub handlers that say which of them ran, and the response's bytes (but
// for its Date) are compared whole. The server's own route table is tested
// against the real binary in tests/handlers_test.cpp.
#include "web/http/router.hpp"

#include "support/memory.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using testing_support::MemorySink;

namespace {

// A router of the given patterns whose handlers each write "ran PATTERN".
web::Router stubs(const std::vector<std::string>& patterns) {
    web::Router r;
    for (const auto& p : patterns) r.handle(p, [p](web::ResponseWriter& w, web::Request&) { w.write("ran " + p); });
    return r;
}

// The response to one request as a client gets it, without its Date line.
std::string answer(const web::Router& router, const std::string& method, const std::string& target) {
    web::Request req;
    req.method = method;
    req.target = target;
    web::splitTarget(req.target, req.path, req.rawQuery);
    web::EmptyBody body;
    req.body = &body;
    MemorySink sink;
    {
        web::ResponseWriter w(sink, req);
        router.serve(w, req);
        w.finish();
    }
    return std::regex_replace(sink.bytes, std::regex("\r\nDate: [^\r]*\r\n"), "\r\n");
}

// An answer's bytes: the status line, the header lines and the body.
std::string wire(std::string_view status, std::string_view headers, std::string_view body) {
    std::string s = "HTTP/1.1 ";
    s.append(status).append("\r\n").append(headers).append("\r\n").append(body);
    return s;
}

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n";
const std::string kFailure = kPlain + "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n";

std::string notFound(bool head = false) {
    return wire("404 Not Found", kFailure, head ? "" : "404 page not found\n");
}
std::string notAllowed(std::string_view allow, bool head = false) {
    return wire("405 Method Not Allowed", "Allow: " + std::string(allow) + "\r\n" + kFailure,
                head ? "" : "Method Not Allowed\n");
}
// A handler's answer of "ran PATTERN".
std::string ran(std::string_view pattern, bool head = false) {
    const std::string body = "ran " + std::string(pattern);
    return wire("200 OK", kPlain + "Content-Length: " + std::to_string(body.size()) + "\r\n", head ? "" : body);
}
// The redirect to the clean path: a small page for GET, its head for HEAD,
// an empty answer for other methods.
std::string moved(std::string_view location, std::string_view page, std::string_view method = "GET") {
    const std::string at = "Location: " + std::string(location) + "\r\n";
    if (method == "HEAD") return wire("301 Moved Permanently", at + kHtml, "");
    if (method != "GET") return wire("301 Moved Permanently", at + "Content-Length: 0\r\n", "");
    return wire("301 Moved Permanently", at + kHtml + "Content-Length: " + std::to_string(page.size()) + "\r\n", page);
}

struct Case {
    std::string method;
    std::string target;
    std::string answer;
};

void expectAnswers(const web::Router& router, const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(answer(router, c.method, c.target), c.answer) << c.method << " " << c.target;
}

} // namespace

// Routes shaped like a drop server's: the root alone, one POST path, two
// GET paths.
TEST(Router, AnswerTable) {
    const web::Router router = stubs({"GET /{$}", "POST /upload", "GET /files", "GET /download"});
    const std::string files = "<a href=\"/files\">Moved Permanently</a>.\n\n";
    expectAnswers(router, {
        {"GET", "/", ran("GET /{$}")},
        {"HEAD", "/", ran("GET /{$}", true)},
        {"GET", "/?a=b", ran("GET /{$}")},
        {"POST", "/upload", ran("POST /upload")},
        {"HEAD", "/files", ran("GET /files", true)},
        // Another method on a known path: 405 and what it takes; HEAD goes with GET.
        {"POST", "/", notAllowed("GET, HEAD")},
        {"PUT", "/", notAllowed("GET, HEAD")},
        {"GET", "/upload", notAllowed("POST")},
        {"HEAD", "/upload", notAllowed("POST", true)},
        {"POST", "/files", notAllowed("GET, HEAD")},
        {"DELETE", "/download", notAllowed("GET, HEAD")},
        {"get", "/files", notAllowed("GET, HEAD")}, // methods are case-sensitive
        // Unknown paths, a trailing slash the pattern lacks, a path below one.
        {"GET", "/files/", notFound()},
        {"HEAD", "/files/", notFound(true)},
        {"GET", "/download/x", notFound()},
        {"GET", "/index.html", notFound()},
        {"GET", "/anything", notFound()},
        {"POST", "/nowhere", notFound()},
        // Unclean paths go to their clean form first, the query kept as sent.
        {"GET", "//files", moved("/files", files)},
        {"GET", "/./files", moved("/files", files)},
        {"GET", "/a/../files", moved("/files", files)},
        {"GET", "/../files", moved("/files", files)},
        {"HEAD", "//files", moved("/files", files, "HEAD")},
        {"GET", "//download?name=a.txt",
         moved("/download?name=a.txt", "<a href=\"/download?name=a.txt\">Moved Permanently</a>.\n\n")},
        {"GET", "//", moved("/", "<a href=\"/\">Moved Permanently</a>.\n\n")},
        {"POST", "//upload", moved("/upload", "", "POST")},
        {"GET", "/x/./y/", moved("/x/y/", "<a href=\"/x/y/\">Moved Permanently</a>.\n\n")},
        // Segments are compared decoded; one that does not decode matches nothing.
        {"GET", "/%66iles", ran("GET /files")},
        {"GET", "/%zz", notFound()},
    });
}

// The redirect's page holds the target escaped for HTML; the Location
// header holds it as sent.
TEST(Router, RedirectTargetIsEscapedInTheBody) {
    const web::Router router = stubs({"GET /files"});
    EXPECT_EQ(answer(router, "GET", "//a\"b<c>?q='&'"),
              moved("/a\"b<c>?q='&'", "<a href=\"/a&#34;b&lt;c&gt;?q=&#39;&amp;&#39;\">Moved Permanently</a>.\n\n"));
}

// Paths of several segments, an anchored trailing slash below the root, and
// a path that several methods share.
TEST(Router, SegmentsAnchorsAndSharedPaths) {
    const web::Router router =
        stubs({"GET /a/b", "GET /dir/{$}", "PUT /both", "GET /both", "POST /both", "GET /both"});
    expectAnswers(router, {
        {"GET", "/a/b", ran("GET /a/b")},
        {"GET", "/%61/b", ran("GET /a/b")},
        // An escaped slash is part of its segment, never a separator.
        {"GET", "/a%2Fb", notFound()},
        {"GET", "/a", notFound()},
        {"GET", "/a/b/c", notFound()},
        {"GET", "/a/b/", notFound()},
        // "{$}" takes the path with its trailing slash, and only that.
        {"GET", "/dir/", ran("GET /dir/{$}")},
        {"GET", "/dir", notFound()},
        {"GET", "/dir/x", notFound()},
        {"POST", "/dir/", notAllowed("GET, HEAD")},
        // The first route registered for a method runs; Allow names each
        // method once, in order.
        {"GET", "/both", ran("GET /both")},
        {"POST", "/both", ran("POST /both")},
        {"DELETE", "/both", notAllowed("GET, HEAD, POST, PUT")},
    });
}
