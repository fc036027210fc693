// Connections as tasks: each task runs on a stack of its own, switched in
// user space, and one OS thread per loop waits for the sockets of all its
// tasks at once (epoll). Code on a task is written as blocking code: a read
// or write that would block calls waitReady, which lets the loop run the
// other tasks until the socket is ready. Off a task (a thread of its own, a
// test) the same calls simply poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace web {

struct Task;

class EventLoop {
public:
    // The epoll instance and the descriptor that wakes the loop from other threads.
    static std::expected<std::unique_ptr<EventLoop>, std::string> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // From any thread: runs body as a new task of this loop, watching the
    // socket fd for it (body closes fd). When no task can be made, logs
    // "http: cannot serve <remote>: <reason>" and closes fd.
    void start(int fd, std::string remote, std::function<void()> body);
    // Runs the tasks; on the loop's own thread, never returns.
    [[noreturn]] void run();

    struct State; // the loop's insides, shared with its tasks

private:
    explicit EventLoop(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// Waits until fd is readable (POLLIN) or writable (POLLOUT), or until
// timeoutMs have passed (negative: no limit); false on the timeout, or when
// the loop can no longer watch the socket. Call it only after the read or
// write it waits for failed with EAGAIN, or to read while socketDrained(): a
// task is woken by the socket's next change of state.
bool waitReady(int fd, short events, int timeoutMs = -1);

// A read that came back short has taken all the socket had: markDrained()
// says so, and until the socket signals again socketDrained() is true, so
// that the next read may wait (waitReady) instead of failing with EAGAIN
// first. Off a task, socketDrained() is always false.
void markDrained();
bool socketDrained();

// The running task, or nullptr off a task.
Task* currentTask();
// The address of the peer the task serves, as start() was given it.
const std::string& taskRemote(const Task* task);
// How many pieces of work the task has handed to the pool (blocking.hpp's
// count, by which the pool ranks its connections).
std::uint64_t& taskPoolPieces(Task* task);
// Suspends the running task until wake() is called for it (from any thread,
// once). The caller hands its work to another thread before it parks; that
// work must not touch the task's socket, which only its loop waits on.
void park();
void wake(Task* task);

// Waits the given time: on a task, the task alone waits for a timer of its
// loop (its socket's events do not end the wait); off a task, the thread sleeps.
void sleepFor(std::chrono::milliseconds duration);

} // namespace web
