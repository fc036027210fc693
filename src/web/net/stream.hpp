// The byte stream a connection is served over: the plain socket, or a
// layer over it (TLS). The connection reads and writes through it alone.
// Every call is written as blocking code: on an event loop's task a read or
// write that would block waits on the loop (waitReady), off a task it polls.
#pragma once

#include "web/net/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <sys/uio.h>
#include <system_error>

namespace web {

using Clock = std::chrono::steady_clock;
// The latest moment a wait may end; Clock::time_point::max() for none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The milliseconds left until the deadline for waitReady: -1 for none, 0
// once it has passed.
int msUntil(Deadline until);

class Stream {
public:
    virtual ~Stream() = default;

    // Reads up to n bytes (n > 0), waiting until some come or the deadline
    // passes: the count, 0 at the end of the stream, or the failure
    // (std::errc::timed_out when the deadline passed first).
    virtual std::expected<std::size_t, std::error_code> readSome(char* buf, std::size_t n, Deadline until) = 0;
    // Writes every byte of the pieces, or fails; more: the caller sends more
    // at once (a file after its head), so the stream may hold a short piece
    // back to send it with what follows. A write that makes no progress for
    // the stream's write time limit fails with std::errc::timed_out.
    virtual std::error_code write(const iovec* pieces, int count, bool more) = 0;
    // Sends up to count bytes of the open file from offset; returns how many
    // went, fewer only when the file ended first. This default reads the file
    // and writes what it read.
    virtual std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count);
    // Ends the sending side: the peer reads the end of the stream.
    virtual void shutdownWrite() = 0;
    // The socket beneath.
    virtual int fd() const = 0;

    // Has the kernel hold about `bytes` at most of what was written and not
    // yet sent (TCP_NOTSENT_LOWAT); 0: the system's own default. Writes wait
    // beyond it: a response made as it goes (a listing) is then made as fast
    // as the client takes it, and a client that reads nothing costs that
    // much of the kernel's memory, not megabytes. Nothing on the wire changes.
    void limitUnsent(std::size_t bytes);
};

// The socket itself, non-blocking. It remembers when a read took all there
// was, so that the next read waits on the loop rather than asks first.
class SocketStream final : public Stream {
public:
    // writeIdle: how long a write may wait for room without progress.
    SocketStream(int fd, std::chrono::milliseconds writeIdle) : fd_(fd), writeIdle_(writeIdle) {}

    std::expected<std::size_t, std::error_code> readSome(char* buf, std::size_t n, Deadline until) override;
    std::error_code write(const iovec* pieces, int count, bool more) override;
    std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
    void shutdownWrite() override;
    int fd() const override { return fd_; }

private:
    int fd_;
    std::chrono::milliseconds writeIdle_;
};

// Makes the stream a new connection is served over, on the connection's
// task, from its socket (a TLS layer, say); null ends the connection, which
// the maker may have answered first. The socket is closed afterwards either way.
using StreamMaker = std::function<std::unique_ptr<Stream>(int fd, const ConnectionLimits& limits)>;

} // namespace web
