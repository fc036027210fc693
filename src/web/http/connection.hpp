// One connection, served to its end: request heads read and checked, bodies
// handed to the handler as streams, answers written, keep-alive kept or the
// connection closed. Everything a client could make it hold is bounded: the
// head's bytes (for itself and, through the head budget, for the process)
// and the time it may take to send a head, a body or nothing at all.
#pragma once

#include "web/http/router.hpp"
#include "web/net/headbudget.hpp"
#include "web/net/limits.hpp"
#include "web/net/stream.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace web {

// Serves the connection on the calling task (or thread) until it ends; the
// stream's descriptor is closed then.
void serveConnection(Stream& stream, const Handler& handler, std::string remote, const ConnectionLimits& limits,
                     HeadBudget& budget);

// Answers a request that never reaches a handler with a plain text whose
// body is the status line's text, and asks for the connection to close.
void sendPlainAndClose(Stream& stream, std::string_view status);

} // namespace web
