// One connection, served to its end: request heads read and checked, bodies
// handed to the handler as streams, answers written, keep-alive kept or the
// connection closed. Everything a client could make it hold is bounded: the
// head's bytes (for itself and, through the head budget, for the process)
// and the time it may take to send a head, a body or nothing at all.
#pragma once

#include "web/http/router.hpp"
#include "web/net/headbudget.hpp"
#include "web/net/stream.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace web {

struct ConnectionLimits {
    // A request head must arrive whole within this of its first byte: 408.
    std::chrono::milliseconds headTime{60000};
    // Nothing sent before the first request or between two: closed silently.
    std::chrono::milliseconds idleTime{75000};
    // No byte of a request body for this long: the body is cut off.
    std::chrono::milliseconds bodyIdle{120000};
    // A write that makes no progress for this long: the connection ends.
    std::chrono::milliseconds writeIdle{120000};
};

// Serves the connection on the calling task (or thread) until it ends; the
// stream's descriptor is closed then.
void serveConnection(Stream& stream, const Handler& handler, std::string remote, const ConnectionLimits& limits,
                     HeadBudget& budget);

// Answers a request that never reaches a handler with a plain text whose
// body is the status line's text, and asks for the connection to close.
void sendPlainAndClose(Stream& stream, std::string_view status);

} // namespace web
