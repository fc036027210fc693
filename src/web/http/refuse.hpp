// A request whose work cannot be handed to the pool (web::runBlocking): no
// thread could be had, so the server says it is busy rather than wait.
#pragma once

#include "web/http/response.hpp"

#include <functional>
#include <system_error>

namespace web {

// runBlocking for a handler: when no thread can be had, refuses (below) and
// returns false.
bool runBlockingOrRefuse(ResponseWriter& w, const Request& req, const std::function<void()>& fn);

// The answer when work cannot be handed to the pool: logs "http: cannot
// serve <remote>: <reason>", answers 503 and closes the connection after it.
void refuseForNoThread(ResponseWriter& w, const Request& req, const std::error_code& ec);

} // namespace web
