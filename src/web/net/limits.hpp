// How long a connection may take over each of its stages: what the session
// enforces, and what a stream maker (the TLS handshake) keeps to.
#pragma once

#include <chrono>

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

} // namespace web
