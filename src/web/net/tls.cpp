#include "web/net/tls.hpp"

#include "web/net/eventloop.hpp"
#include "web/net/fileread.hpp"
#include "web/net/tlscontext.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace web {

namespace {

// Short pieces are gathered into one record, not sent as a record each.
constexpr std::size_t kGather = 16 * 1024;
// A file goes through a buffer of this size when the kernel cannot encrypt.
constexpr std::size_t kFileChunk = 128 * 1024;

std::error_code protocolFailure() { return std::make_error_code(std::errc::connection_aborted); }
std::error_code timedOut() { return std::make_error_code(std::errc::timed_out); }

// What a failed call of the library asks for next.
enum class Next { Read, Write, End, Fail };

Next nextStep(SSL* ssl, int rc, std::error_code& failure) {
    const int err = SSL_get_error(ssl, rc);
    const int sysErr = errno;
    ERR_clear_error();
    switch (err) {
    case SSL_ERROR_WANT_READ: return Next::Read;
    case SSL_ERROR_WANT_WRITE: return Next::Write;
    case SSL_ERROR_ZERO_RETURN: return Next::End;
    case SSL_ERROR_SYSCALL:
        failure = sysErr ? std::error_code(sysErr, std::generic_category())
                         : std::make_error_code(std::errc::connection_reset);
        return Next::Fail;
    default: failure = protocolFailure(); return Next::Fail;
    }
}

class TlsStream final : public Stream {
public:
    TlsStream(SSL* ssl, int fd, std::chrono::milliseconds writeIdle) : ssl_(ssl), fd_(fd), writeIdle_(writeIdle) {}
    ~TlsStream() override { SSL_free(ssl_); }

    // The handshake, done by the deadline.
    bool accept(Deadline until);

    std::expected<std::size_t, std::error_code> readSome(char* buf, std::size_t n, Deadline until) override;
    std::error_code write(const iovec* pieces, int count, bool more) override;
    std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
    void shutdownWrite() override;
    int fd() const override { return fd_; }

private:
    // Waits for what the library asked; false when the wait timed out.
    bool await(Next next, int timeoutMs) { return waitReady(fd_, next == Next::Read ? POLLIN : POLLOUT, timeoutMs); }
    std::error_code send(const char* p, std::size_t n);
    std::error_code flushHeld();
    std::expected<std::uint64_t, std::error_code> sendFileByKernel(int fd, std::uint64_t offset, std::uint64_t count);

    SSL* ssl_;
    int fd_;
    std::chrono::milliseconds writeIdle_;
    bool kernelSend_ = false; // the kernel encrypts what is written: SSL_sendfile works
    std::string held_;        // short pieces kept back for what follows them
};

bool TlsStream::accept(Deadline until) {
    for (;;) {
        ERR_clear_error();
        int rc = SSL_accept(ssl_);
        if (rc == 1) break;
        std::error_code failure;
        Next next = nextStep(ssl_, rc, failure);
        if (next == Next::End || next == Next::Fail || !await(next, msUntil(until))) return false;
    }
    kernelSend_ = BIO_get_ktls_send(SSL_get_wbio(ssl_)) == 1;
    return true;
}

std::expected<std::size_t, std::error_code> TlsStream::readSome(char* buf, std::size_t n, Deadline until) {
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl_, buf, n, &got);
        if (rc == 1) return got;
        std::error_code failure;
        switch (nextStep(ssl_, rc, failure)) {
        case Next::End: return 0;
        case Next::Fail: return std::unexpected(failure);
        case Next::Read:
            // The read buffer went up before the socket had nothing: a
            // connection that waits for its next request keeps none.
            SSL_free_buffers(ssl_);
            if (!await(Next::Read, msUntil(until))) return std::unexpected(timedOut());
            break;
        case Next::Write:
            if (!await(Next::Write, int(writeIdle_.count()))) return std::unexpected(timedOut());
            break;
        }
    }
}

// Writes all n bytes; a call that wants to be repeated is repeated with the
// same bytes, as the library asks.
std::error_code TlsStream::send(const char* p, std::size_t n) {
    while (n > 0) {
        ERR_clear_error();
        std::size_t sent = 0;
        int rc = SSL_write_ex(ssl_, p, n, &sent);
        if (rc == 1) {
            p += sent;
            n -= sent;
            continue;
        }
        std::error_code failure;
        Next next = nextStep(ssl_, rc, failure);
        if (next == Next::Fail) return failure;
        if (next == Next::End) return std::make_error_code(std::errc::connection_reset);
        if (!await(next, int(writeIdle_.count()))) return timedOut();
    }
    return {};
}

std::error_code TlsStream::flushHeld() {
    if (held_.empty()) return {};
    auto ec = send(held_.data(), held_.size());
    std::string().swap(held_); // an idle connection keeps no buffer
    return ec;
}

std::error_code TlsStream::write(const iovec* pieces, int count, bool more) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    if (count == 1 && !more && held_.empty()) return send(static_cast<const char*>(pieces[0].iov_base), total);
    if (held_.size() + total <= kGather) {
        for (int i = 0; i < count; ++i) held_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        return more ? std::error_code{} : flushHeld();
    }
    if (auto ec = flushHeld()) return ec;
    for (int i = 0; i < count; ++i)
        if (auto ec = send(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len)) return ec;
    return {};
}

std::expected<std::uint64_t, std::error_code> TlsStream::sendFileByKernel(int fd, std::uint64_t offset,
                                                                          std::uint64_t count) {
    if (auto ec = flushHeld()) return std::unexpected(ec);
    const int idleMs = int(writeIdle_.count());
    // What the page cache holds goes by SSL_sendfile; the rest is read on the pool.
    const SendCached sendCached = [&](std::uint64_t from, std::uint64_t n) -> std::expected<std::uint64_t, std::error_code> {
        std::uint64_t done = 0;
        while (done < n) {
            ERR_clear_error();
            const std::size_t want = std::size_t(std::min<std::uint64_t>(n - done, 1u << 30));
            ossl_ssize_t sent = SSL_sendfile(ssl_, fd, off_t(from + done), want, 0);
            if (sent > 0) {
                done += std::uint64_t(sent);
                continue;
            }
            if (sent == 0) break; // the file ended first
            std::error_code failure;
            Next next = nextStep(ssl_, int(sent), failure);
            if (next == Next::Fail) return std::unexpected(failure);
            if (next == Next::End) return std::unexpected(std::make_error_code(std::errc::connection_reset));
            if (!await(next, idleMs)) return std::unexpected(timedOut());
        }
        return done;
    };
    return sendFileFromCache(fd, offset, count, sendCached, [this](const iovec& v, bool) {
        return send(static_cast<const char*>(v.iov_base), v.iov_len);
    });
}

std::expected<std::uint64_t, std::error_code> TlsStream::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    if (kernelSend_) return sendFileByKernel(fd, offset, count);
    // The file is read into one buffer, reused for each piece, after what
    // was held back (the head), so that both go in the same records.
    const std::size_t size = std::size_t(std::min<std::uint64_t>(kFileChunk, held_.size() + count));
    std::unique_ptr<char[]> buf(new char[std::max<std::size_t>(size, held_.size())]);
    std::size_t fill = held_.size();
    std::memcpy(buf.get(), held_.data(), fill);
    std::string().swap(held_);
    std::uint64_t done = 0;
    while (done < count) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(size - fill, count - done));
        const PartialRead read = readUpTo(fd, buf.get() + fill, want, offset + done);
        // A read that fails before any byte came ends the file there, what
        // was held back with it; bytes read before a failure still go.
        if (read.error && read.got == 0) return std::unexpected(read.error);
        if (auto ec = send(buf.get(), fill + read.got)) return std::unexpected(ec);
        if (read.error) return std::unexpected(read.error);
        fill = 0;
        done += read.got;
        if (read.got < want) break; // the file ended first
    }
    if (fill > 0)
        if (auto ec = send(buf.get(), fill)) return std::unexpected(ec);
    return done;
}

void TlsStream::shutdownWrite() {
    if (flushHeld()) return;
    // close_notify, then the socket's own end.
    for (;;) {
        ERR_clear_error();
        int rc = SSL_shutdown(ssl_);
        if (rc >= 0) break;
        std::error_code failure;
        Next next = nextStep(ssl_, rc, failure);
        if (next != Next::Write || !await(next, int(writeIdle_.count()))) break;
    }
    ::shutdown(fd_, SHUT_WR);
}

// A client that speaks plain HTTP to the port: a short answer it can show,
// then the connection ends, after what it sent has been taken in for a
// bounded while (so that the answer is not lost to a reset).
void refusePlain(int fd, const ConnectionLimits& limits, Deadline until) {
    static constexpr std::string_view kText = "This port speaks HTTPS only: use an https:// address.\n";
    std::string r = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    r.append(std::to_string(kText.size())).append("\r\nConnection: close\r\n\r\n").append(kText);
    SocketStream plain(fd, std::min(limits.writeIdle, limits.headTime));
    iovec v{r.data(), r.size()};
    if (plain.write(&v, 1, false)) return;
    plain.shutdownWrite();
    char sink[4096];
    until = std::min(until, Clock::now() + std::chrono::seconds(1));
    for (std::size_t total = 0; total < (1u << 20);) {
        auto got = plain.readSome(sink, sizeof sink, until);
        if (!got || *got == 0) break;
        total += *got;
    }
}

} // namespace

StreamMaker tlsStreams(std::shared_ptr<TlsContext> context) {
    return [context](int fd, const ConnectionLimits& limits) -> std::unique_ptr<Stream> {
        const Deadline until = Clock::now() + limits.headTime;
        // A TLS connection opens with a handshake record (type 22); anything
        // else is taken for plain HTTP.
        unsigned char first = 0;
        for (;;) {
            ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
            if (n == 1) break;
            if (n == 0) return nullptr;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !waitReady(fd, POLLIN, msUntil(until))) return nullptr;
        }
        if (first != 0x16) {
            refusePlain(fd, limits, until);
            return nullptr;
        }
        SSL* ssl = SSL_new(context->get());
        if (!ssl) {
            ERR_clear_error();
            return nullptr;
        }
        auto stream = std::make_unique<TlsStream>(ssl, fd, limits.writeIdle);
        if (SSL_set_fd(ssl, fd) != 1 || !stream->accept(until)) {
            ERR_clear_error();
            return nullptr;
        }
        return stream;
    };
}

} // namespace web
