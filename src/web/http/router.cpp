/*
 * Finds the route for a request and calls its handler, or answers with a redirect or an error.
 * serve first compares the path with its clean form, then decodes the segments and walks routes_
 * in the order handle added them. The first route that fits in path and method wins; methods of
 * routes that fit in path alone are gathered for a 405. Nothing locks routes_, so handle must not
 * run while serve does.
 */
#include "web/http/router.hpp"

#include "web/base/paths.hpp"
#include "web/codec/escape.hpp"
#include "web/codec/query.hpp"

#include <algorithm>

namespace web {

namespace {

// The clean form of an escaped request path: rooted, single slashes, no "."
// or ".." segments, a trailing slash kept.
std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    // Outlives the branch below because p may view it until the end.
    std::string rooted;
    if (p[0] != '/') {
        rooted = "/";
        rooted.append(p);
        p = rooted;
    }
    std::string np = cleanPath(p);
    // Restores the slash that tells "{$}" patterns from the others: "/a//b/" becomes "/a/b/".
    if (p.back() == '/' && np != "/") np.push_back('/');
    return np;
}

// A trailing slash adds no segment: "/a/b/" and "/a/b" both give "a" and "b", so callers track the
// slash themselves. The views point into the caller's string.
std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    while (!path.empty()) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

} // namespace

void Router::handle(std::string_view pattern, Handler handler) {
    Route r;
    // The pattern must have a blank between method and path, as both are cut at it.
    auto blank = pattern.find(' ');
    r.method = std::string(pattern.substr(0, blank));
    std::string_view path = pattern.substr(blank + 1);
    if (path.ends_with("/{$}")) {
        r.trailingSlash = true;
        // For "/{$}" this leaves an empty path and so no segments, which is how the root is
        // stored.
        path.remove_suffix(4);
    }
    for (auto seg : splitSegments(path)) r.segments.emplace_back(seg);
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
}

bool Router::pathMatches(const Route& r, const std::vector<std::string>& segs, bool trailingSlash) const {
    return r.trailingSlash == trailingSlash && r.segments == segs;
}

void Router::serve(ResponseWriter& w, Request& req) const {
    if (req.method != "CONNECT") {
        std::string clean = cleanRequestPath(req.path);
        if (clean != req.path) {
            std::string target = clean;
            if (!req.rawQuery.empty()) target.append("?").append(req.rawQuery);
            w.header().set("Location", target);
            if (req.method == "GET" || req.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(301);
            if (req.method == "GET") w.write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
            return;
        }
    }

    // The request path as decoded segments; a trailing slash leaves an empty
    // last segment, which only a "{$}" pattern takes.
    std::vector<std::string> segs;
    bool trailingSlash = req.path.size() > 1 && req.path.back() == '/';
    bool decodable = true;
    // Splitting comes before decoding, so "a%2Fb" stays one segment, "a/b".
    for (auto seg : splitSegments(req.path)) {
        auto d = unescape(seg, Unescape::PathSegment);
        if (!d) {
            decodable = false;
            break;
        }
        segs.push_back(std::move(*d));
    }
    // The size test above leaves out the root, which has to count as a trailing slash to match
    // "/{$}".
    if (req.path == "/") trailingSlash = true;

    if (decodable) {
        std::vector<std::string> allowed;
        for (const auto& r : routes_) {
            if (!pathMatches(r, segs, trailingSlash)) continue;
            // Order matters: a GET route added before a HEAD route for the same path takes the
            // HEAD requests.
            if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
                r.handler(w, req);
                return;
            }
            allowed.push_back(r.method);
            if (r.method == "GET") allowed.push_back("HEAD");
        }
        if (!allowed.empty()) {
            // unique drops only neighbouring duplicates, so the sort has to come first. GET and
            // POST routes give "GET, HEAD, POST".
            std::sort(allowed.begin(), allowed.end());
            allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
            std::string allow;
            for (const auto& m : allowed) {
                if (!allow.empty()) allow.append(", ");
                allow.append(m);
            }
            w.header().set("Allow", allow);
            httpError(w, "Method Not Allowed", 405);
            return;
        }
    }
    httpError(w, "404 page not found", 404);
}

} // namespace web
