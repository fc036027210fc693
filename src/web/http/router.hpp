// A request router of method-and-path patterns that answers unmatched
// requests itself: a 301 to the clean form of an unclean path, 405 with
// "Allow" for a known path with another method, 404 otherwise.
//
// A pattern is "METHOD /path". Paths are compared segment by segment, each
// request segment percent-decoded first. A final "{$}" segment anchors the
// pattern at a trailing slash ("/{$}" is the root alone). HEAD matches GET.
#pragma once

#include "web/codec/request.hpp"
#include "web/http/response.hpp"

#include <functional>
#include <string>
#include <vector>

namespace web {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Router {
public:
    // Registers a pattern; patterns are fixed before serving starts.
    void handle(std::string_view pattern, Handler handler);
    void serve(ResponseWriter& w, Request& req) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        bool trailingSlash = false; // the pattern ends in "/{$}"
        Handler handler;
    };
    bool pathMatches(const Route& r, const std::vector<std::string>& segs, bool trailingSlash) const;
    std::vector<Route> routes_;
};

} // namespace web
