// Work that may block for long (disk copies, large directories, a slow
// client's upload) kept off the event loops: it runs on a thread of a pool
// that grows as needed, while the task that asked for it waits.
#pragma once

#include "http/protocol/router.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>

namespace web {

// Runs fn on a pool thread and returns when it has run; off a task, runs it
// on the caller's thread. Fails only when no thread can be had for it (fn
// has not run then).
std::expected<void, std::error_code> runBlocking(const std::function<void()>& fn);

// The handler, run through runBlocking. When no thread can be had, logs
// "http: cannot serve <remote>: <reason>" and answers 503. A request whose
// body is declared to be at most inlineUpTo bytes runs where it is.
Handler offloaded(Handler handler, std::uint64_t inlineUpTo = 0);

} // namespace web
