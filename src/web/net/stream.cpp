#include "web/net/stream.hpp"

#include "web/net/eventloop.hpp"
#include "web/net/fileread.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace web {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

} // namespace

int msUntil(Deadline until) {
    if (until == kNoDeadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    return int(std::min<long long>(left, 24LL * 3600 * 1000));
}

std::expected<std::uint64_t, std::error_code> Stream::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    return copyFile(fd, offset, count, [this](const iovec& v, bool more) { return write(&v, 1, more); });
}

std::expected<std::size_t, std::error_code> SocketStream::readSome(char* buf, std::size_t n, Deadline until) {
    // Between requests a keep-alive connection usually has nothing more:
    // wait for the next one rather than ask and be told so.
    if (socketDrained() && !waitReady(fd_, POLLIN, msUntil(until)))
        return std::unexpected(std::make_error_code(std::errc::timed_out));
    for (;;) {
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got > 0) {
            if (std::size_t(got) < n) markDrained();
            return std::size_t(got);
        }
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (waitReady(fd_, POLLIN, msUntil(until))) continue;
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        return std::unexpected(lastError());
    }
}

std::error_code SocketStream::write(const iovec* pieces, int count, bool more) {
    // A few pieces (a head and a body, a chunk's frame): copied on the stack,
    // since a partial send moves the first one on.
    iovec few[4];
    std::vector<iovec> many;
    iovec* v = few;
    const std::size_t n = std::size_t(count);
    if (n <= std::size(few)) {
        std::copy(pieces, pieces + n, few);
    } else {
        many.assign(pieces, pieces + n);
        v = many.data();
    }
    const int idleMs = int(writeIdle_.count());
    std::size_t i = 0;
    while (i < n) {
        msghdr msg{};
        msg.msg_iov = v + i;
        msg.msg_iovlen = n - i;
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (waitReady(fd_, POLLOUT, idleMs)) continue;
                return std::make_error_code(std::errc::timed_out);
            }
            return lastError();
        }
        std::size_t left = std::size_t(sent);
        while (i < n && left >= v[i].iov_len) {
            left -= v[i].iov_len;
            ++i;
        }
        if (i < n) {
            v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
            v[i].iov_len -= left;
        }
    }
    return {};
}

std::expected<std::uint64_t, std::error_code> SocketStream::sendFile(int fd, std::uint64_t offset,
                                                                     std::uint64_t count) {
    const int idleMs = int(writeIdle_.count());
    bool copyInstead = false; // sendfile cannot take this file: read and write it
    // What the page cache holds goes by sendfile; the rest is read on the pool.
    const SendCached sendCached = [&](std::uint64_t from, std::uint64_t n) -> std::expected<std::uint64_t, std::error_code> {
        std::uint64_t done = 0;
        while (done < n) {
            off_t off = off_t(from + done);
            std::size_t want = std::size_t(std::min<std::uint64_t>(n - done, 1u << 30));
            ssize_t sent = ::sendfile(fd_, fd, &off, want);
            if (sent > 0) {
                done += std::uint64_t(sent);
                continue;
            }
            if (sent == 0) break; // the file ended first
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (waitReady(fd_, POLLOUT, idleMs)) continue;
                return std::unexpected(std::make_error_code(std::errc::timed_out));
            }
            if ((errno == EINVAL || errno == ENOSYS) && from + done == offset) {
                copyInstead = true;
                return 0;
            }
            return std::unexpected(lastError());
        }
        return done;
    };
    auto sent = sendFileFromCache(fd, offset, count, sendCached,
                                  [this](const iovec& v, bool more) { return write(&v, 1, more); });
    if (copyInstead) return Stream::sendFile(fd, offset, count);
    return sent;
}

void SocketStream::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Stream::limitUnsent(std::size_t bytes) {
    // On a socket that is not TCP (a test's socket pair) this fails and changes nothing.
    const int lowat = int(std::min<std::size_t>(bytes, 1u << 30));
    ::setsockopt(fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

} // namespace web
