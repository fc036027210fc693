// File-system work that may block (disk copies, syncs, large directories)
// kept off the event loops: it runs on a thread of a bounded pool while the
// task that asked for it waits, and the loop serves its other tasks. Pool
// threads never touch a socket: every wait for a client happens on a loop,
// so a client that reads or sends slowly costs its buffers, not a thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace web {

// The most threads the pool runs: eight per CPU the process may run on, at
// least 64. Its threads wait on the disk, not the CPU, and that many keep a
// disk's queue full (syncs above all) without letting the count grow with
// the clients. Work beyond them waits in a queue.
std::size_t poolBound();

// Runs fn on a pool thread and returns when it has run; off a task, runs it
// on the caller's thread. Fails only when the pool has no thread and none
// can be started (fn has not run then).
std::expected<void, std::error_code> runBlocking(const std::function<void()>& fn);

// Runs fn(0) ... fn(count - 1) on up to `threads` pool threads at once, each
// taking the next index until none is left, and returns when all have run;
// off a task, runs them in turn on the caller's thread. Fails only when not
// one thread can be had (none has run then).
std::expected<void, std::error_code> runBlockingEach(std::size_t count, std::size_t threads,
                                                     const std::function<void(std::size_t)>& fn);

// Queues fn on the pool in a queue of its own (the client "background") and
// returns at once; false when the pool has no thread and none can be started
// (fn has not run then). For work of the server's own that no request waits for.
bool runInBackground(std::function<void()> fn);

} // namespace web
