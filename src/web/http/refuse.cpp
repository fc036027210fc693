/*
 * Runs a handler's work through runBlocking and turns an error it returns into a logged 503
 * answer, with the connection marked to close after it.
 */
#include "web/http/refuse.hpp"

#include "web/base/errors.hpp"
#include "web/base/logger.hpp"
#include "web/net/blocking.hpp"

namespace web {

bool runBlockingOrRefuse(ResponseWriter& w, const Request& req, const std::function<void()>& fn) {
    auto done = runBlocking(fn);
    if (!done) refuseForNoThread(w, req, done.error());
    return done.has_value();
}

void refuseForNoThread(ResponseWriter& w, const Request& req, const std::error_code& ec) {
    logLine("http: cannot serve " + req.remoteAddr + ": " + lowerReason(ec));
    w.closeAfter();
    httpError(w, "Service Unavailable", 503);
}

} // namespace web
