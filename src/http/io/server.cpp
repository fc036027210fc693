/*
 * Accepts TCP connections and serves HTTP/1 requests on them, one after another per connection.
 * Server::listen opens the socket and must succeed before serve, which starts the event loops and
 * hands accepted sockets to them in turn. There serveGuarded builds a Connection, whose run reads
 * a head, calls the handler and then decides whether the connection can go on. The same object is
 * the Sink the response is written to and the Body the handler reads, so both directions share its
 * flags about the body and the head. Its read buffer outlives each request, since one read may
 * take in the start of the next.
 */
#include "http/io/server.hpp"

#include "http/io/eventloop.hpp"
#include "http/io/logger.hpp"
#include "http/protocol/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

// In bytes, 1052672 in all: a request head beyond it is answered with 431 in run.
constexpr std::uint32_t kHeaderLimit = 1048576 + 4096;
// How much of an unread body beforeHead takes in to keep the connection usable; past it, closing
// is cheaper than reading on.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kLoopStack = 1024 * 1024;


// Puts the system's text for an errno value in lower case, as it follows a prefix and a colon in
// the messages here: "Broken pipe" becomes "broken pipe".
std::string lowerText(int err) {
    std::string s = std::strerror(err);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A socket descriptor as a stream that Beast can read from. The socket may
// be non-blocking: a read that would block waits for it.
class FdStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}

    // Makes one successful recv into the first buffer that has room and returns its count, which
    // may be less than the buffers hold. The end of the stream is reported as eof, and a wait that
    // gives up as ETIMEDOUT.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            // A recv of zero bytes returns 0, which would be taken for the end of the stream
            // below.
            if (b.size() == 0) continue;
            // Between requests a keep-alive connection usually has nothing
            // more: wait for the next one rather than ask and be told so.
            if (socketDrained() && !waitReady(fd_, POLLIN)) {
                ec.assign(ETIMEDOUT, boost::system::system_category());
                return 0;
            }
            for (;;) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                if (n > 0) {
                    // A short read means that the kernel had no more to give at that moment.
                    // Marking it makes the next call wait first and saves a recv that would most
                    // likely end in EAGAIN.
                    if (std::size_t(n) < b.size()) markDrained();
                    return std::size_t(n);
                }
                if (n == 0) {
                    ec = asio::error::eof;
                    return 0;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    if (waitReady(fd_, POLLIN)) continue;
                    // The wait gave up; errno still says EAGAIN, so it is replaced before the
                    // shared error path reports it.
                    errno = ETIMEDOUT;
                }
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
        }
        return 0;
    }

    // The throwing form that the stream concept asks for; never called here.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        return read_some(buffers, ec);
    }

    int fd() const { return fd_; }

private:
    int fd_;
};

// Sends all the pieces in order or returns an error; after an error, part of them may already have
// gone out. The caller's array is left as it was, since only the copy is moved on. With flags,
// writeMore passes MSG_MORE through.
std::error_code sendAll(int fd, const iovec* pieces, int count, int flags = 0) {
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
    std::size_t i = 0;
    while (i < n) {
        msghdr msg{};
        msg.msg_iov = v + i;
        msg.msg_iovlen = n - i;
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal.
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (waitReady(fd, POLLOUT)) continue;
                errno = ETIMEDOUT;
            }
            return {errno, std::generic_category()};
        }
        // Steps over what was taken. With pieces of 100 and 500 bytes and 250 sent, the first is
        // dropped, 150 remain, and the second now starts 150 bytes in with 350 to go. The
        // comparison is >= so that finished and empty pieces are passed too; otherwise an empty
        // last piece would keep the loop going.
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

std::error_code sendText(int fd, std::string_view s) {
    // iovec has no const form; sendmsg only reads from the pointer.
    iovec v{const_cast<char*>(s.data()), s.size()};
    return sendAll(fd, &v, 1);
}

// Answers for requests that never reach a handler; the connection closes after.
void sendPlainAndClose(int fd, std::string_view status, std::string_view body) {
    // This only sends: the closing is left to run, which breaks out of its loop afterwards. The
    // result of the send is dropped because the connection ends either way.
    std::string r = "HTTP/1.1 ";
    r.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
    r.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
    sendText(fd, r);
}

// Gives "host:port", with brackets around an IPv6 host so that its colons can't be confused with
// the one before the port. Ports are stored in network byte order, hence ntohs.
std::string addressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "unknown";
}

// One connection: the socket, its read buffer, and the body of the request
// being served.
class Connection final : public Sink, public Body {
public:
    // The handler is kept by reference and must outlive the connection. Neither this class nor
    // FdStream closes the descriptor on destruction: run does at its end, so a caller has to close
    // it when an exception cuts run short.
    Connection(int fd, const Handler& handler, std::string remote)
        : stream_(fd), handler_(handler), remote_(std::move(remote)) {
        // Beast sizes each read by the buffer's free room: give it room for
        // large reads from the start, or a big upload goes in 512-byte reads.
        buffer_.reserve(64 * 1024);
    }

    void run();

    // Sink
    std::error_code write(const iovec* pieces, int count) override { return sendAll(stream_.fd(), pieces, count); }
    // MSG_MORE tells the kernel that more data follows, so a partly filled segment is held back
    // and joined with the next write instead of going out alone.
    std::error_code writeMore(const iovec* pieces, int count) override {
        return sendAll(stream_.fd(), pieces, count, MSG_MORE);
    }
    std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
    bool beforeHead() override;

    // Body
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override;

private:
    // A failed body counts as done, so that loops over it end; whoever needs to know whether it
    // arrived whole must test bodyFailed_ as well. The parser knows nothing of a direct body, so
    // left_ decides there.
    bool bodyDone() const {
        if (direct_) return left_ == 0 || bodyFailed_;
        return !parser_ || parser_->is_done() || bodyFailed_;
    }
    void lingeringClose();

    FdStream stream_;
    const Handler& handler_;
    std::string remote_;
    // Holds whatever was read beyond the current head: the start of its body, or a next request
    // the client sent without waiting. It must not be cleared between requests.
    beast::flat_buffer buffer_;
    // Points at a local of run's loop, so it is valid only during one round and is reset to null
    // before the round ends.
    RequestParser* parser_ = nullptr; // the request being served
    bool expectContinue_ = false;
    bool continueSent_ = false;
    // Set once the response head is about to go out; from then on read sends no "100 Continue",
    // which would land after or inside the answer.
    bool headSent_ = false;
    // Stays set for the rest of the request: later reads fail at once, and run doesn't reuse the
    // connection.
    bool bodyFailed_ = false;
    bool direct_ = false;    // a Content-Length body, read past the parser
    std::uint64_t left_ = 0; // its bytes still to come
};

// Returns the bytes sent, fewer than count when the file ends early. The offset is passed
// explicitly on each call, so the descriptor's own file position is neither used nor moved.
std::expected<std::uint64_t, std::error_code> Connection::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    std::uint64_t done = 0;
    while (done < count) {
        off_t off = off_t(offset + done);
        std::size_t want = std::size_t(std::min<std::uint64_t>(count - done, 1u << 30));
        ssize_t n = ::sendfile(stream_.fd(), fd, &off, want);
        if (n > 0) {
            done += std::uint64_t(n);
            continue;
        }
        if (n == 0) break; // the file ended first
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (waitReady(stream_.fd(), POLLOUT)) continue;
            errno = ETIMEDOUT;
        }
        // Some descriptors don't support sendfile; the base class's way of sending takes over.
        // This is done only while nothing has gone out, since it starts again at offset and would
        // repeat bytes already sent.
        if ((errno == EINVAL || errno == ENOSYS) && done == 0) return Sink::sendFile(fd, offset, count);
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return done;
}

// Returns 0 for a nonzero n only when the body has ended whole; a body that broke off gives an
// error instead, so a reader can tell the two apart.
std::expected<std::size_t, std::error_code> Connection::read(char* buf, std::size_t n) {
    if (bodyDone() || n == 0) {
        if (bodyFailed_) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
        return 0;
    }
    // The client is told to send its body only when the handler first asks for it, so a handler
    // can refuse a request without the upload. The flag is set before sending so that it goes out
    // at most once.
    if (expectContinue_ && !continueSent_ && !headSent_) {
        continueSent_ = true;
        if (auto ec = sendText(stream_.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
            bodyFailed_ = true;
            return std::unexpected(ec);
        }
    }
    if (direct_) {
        // A body of known length goes from the socket straight into the
        // reader's buffer: what the head's read took in first, then recv.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(n, left_));
        if (buffer_.size() > 0) {
            // Takes no more than left_, as bytes after the body belong to the next request. With a
            // body of 10 bytes and 4 of them buffered, a large read returns 4 and leaves left_ at
            // 6; the next one asks recv for at most 6.
            const std::size_t k = std::min(want, buffer_.size());
            std::memcpy(buf, buffer_.data().data(), k);
            buffer_.consume(k);
            left_ -= k;
            return k;
        }
        for (;;) {
            ssize_t r = ::recv(stream_.fd(), buf, want, 0);
            if (r > 0) {
                left_ -= std::uint64_t(r);
                return std::size_t(r);
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) {
                if (waitReady(stream_.fd(), POLLIN)) continue;
                errno = ETIMEDOUT;
            }
            bodyFailed_ = true;
            // Here left_ is above zero, so an end of stream means that the body is shorter than
            // its Content-Length.
            return std::unexpected(std::error_code(r == 0 ? ECONNABORTED : errno, std::generic_category()));
        }
    }
    for (;;) {
        // The parser puts decoded body bytes straight into the caller's buffer; what it reports as
        // left afterwards is the unused room, so n minus that is the count delivered.
        parser_->setBuffer(buf, n);
        boost::system::error_code ec;
        bhttp::read_some(stream_, buffer_, *parser_, ec);
        // The parser stopping because buf is full is the normal outcome of a small read, not a
        // failure.
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = n - parser_->left();
        if (ec) {
            bodyFailed_ = true;
            // Bytes that arrived before the error are handed over first; bodyFailed_ makes the
            // next call report the failure.
            if (got > 0) return got;
            // Only a system error keeps its number; a parse failure (a body
            // broken off, a bad chunk) is an aborted connection to the reader.
            int err = ec.category() == boost::system::system_category() ? ec.value() : ECONNABORTED;
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        // A step may consume only chunk framing and deliver nothing. Returning 0 then would look
        // like the end of the body, so the loop goes on until there are bytes or the parser is
        // done.
        if (got > 0 || parser_->is_done()) return got;
    }
}

// Tells whether the connection can carry another request after this answer. For that the rest of
// the body must be taken in first, as the next head starts right behind it; false means that it
// wasn't, or that it failed.
bool Connection::beforeHead() {
    headSent_ = true;
    if (bodyDone()) return !bodyFailed_;
    // The client waits for "100 Continue" before it sends the body: it never
    // came, so the connection cannot carry another request.
    if (expectContinue_ && !continueSent_) return false;
    // The bytes are dropped without being looked at, so connections served on one thread can share
    // the buffer.
    static thread_local char sink[16384];
    std::size_t drained = 0;
    // The limit is tested before each read, so it can be passed by one buffer: 16 full reads make
    // exactly 262144 bytes, a 17th may bring it to 278528, and then the loop stops.
    while (!bodyDone() && drained <= kDrainLimit) {
        auto r = read(sink, sizeof sink);
        if (!r) return false;
        drained += *r;
    }
    return bodyDone() && !bodyFailed_;
}

// Closes a connection whose client may still be sending: stop writing, take
// in and drop what still comes for a bounded while, so that the answer is not
// lost to a reset.
void Connection::lingeringClose() {
    ::shutdown(stream_.fd(), SHUT_WR);
    char sink[16384];
    // Both bounds are needed: the deadline ends a slow sender, the 64 MiB cap a fast one.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t total = 0;
    while (total < (64u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // MSG_DONTWAIT keeps the deadline in force even on a blocking socket; the waiting is done
        // by waitReady, with only the time that is left.
        ssize_t n = ::recv(stream_.fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            total += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // errno means something only after a negative result, so n == 0, the client's own close,
        // is tested first.
        if (n == 0 || errno != EAGAIN || !waitReady(stream_.fd(), POLLIN, int(left.count()))) break;
    }
}

// Serves requests until one side ends the connection, then closes the socket. Each round has a
// fresh Request and parser, while buffer_ carries over bytes already read for the next round.
void Connection::run() {
    const int fd = stream_.fd();
    for (;;) {
        Request req;
        RequestParser parser(req);
        parser.header_limit(kHeaderLimit);
        // No limit on the body here: it is read piece by piece, as far as the handler asks for it.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_ = &parser;
        boost::system::error_code ec;
        bhttp::read_header(stream_, buffer_, parser, ec);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
            break;
        // The client may still be sending the oversized head, so the close lingers to let the 431
        // get through.
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            sendPlainAndClose(fd, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
            lingeringClose();
            break;
        }
        if (ec) {
            // Only a malformed request gets an answer. After a system error, such as a wait that
            // timed out, or a head broken off in the middle, the connection is just closed.
            if (ec.category() != boost::system::system_category() && ec != bhttp::error::partial_message)
                sendPlainAndClose(fd, "400 Bad Request", "400 Bad Request");
            break;
        }

        splitTarget(req.target, req.path, req.rawQuery);
        req.keepAlive = parser.keep_alive();
        req.remoteAddr = remote_;
        expectContinue_ = req.version >= 11 && equalsIgnoreCase(req.headers.value("Expect"), "100-continue");
        // These flags belong to one request; left set from the one before, they would suppress
        // "100 Continue" or make a new body look failed.
        continueSent_ = headSent_ = bodyFailed_ = false;
        // Chunked bodies need the parser to remove their framing. A body of known length needs no
        // decoding, so it can bypass the parser, and left_ does the counting.
        direct_ = !parser.is_done() && !parser.chunked() && parser.content_length().has_value();
        left_ = direct_ ? *parser.content_length() : 0;
        EmptyBody empty;
        // A request without a body still gets a Body to read from, so handlers needn't test for
        // null.
        req.body = parser.is_done() ? static_cast<Body*>(&empty) : this;

        ResponseWriter w(*this, req);
        handler_(w, req);
        w.finish();
        // Must be asked before parser_ is cleared, since bodyDone reports true when there is no
        // parser.
        const bool unread = !bodyDone();
        parser_ = nullptr;
        if (!w.keepAlive() || unread || bodyFailed_) {
            if (unread)
                lingeringClose();
            else
                ::shutdown(fd, SHUT_WR);
            break;
        }
    }
    ::close(fd);
}

// The entry point of a connection's task. The catch closes the descriptor because an exception has
// skipped the close at the end of run; on a normal return it is closed already and must not be
// closed again.
void serveGuarded(int fd, const Handler& handler, const std::string& remote) {
    try {
        Connection c(fd, handler, remote);
        c.run();
    } catch (const std::exception& e) {
        // A library threw (memory ran out, say): this connection ends, the
        // server goes on.
        logLine("http: connection from " + remote + " ended: " + e.what());
        ::close(fd);
    }
}

void* loopThread(void* arg) {
    static_cast<EventLoop*>(arg)->run();
}

// One loop per CPU this process may run on, but the loops' descriptors (two
// each) take no more than an eighth of what the process may open: the rest
// is for connections and files.
std::size_t loopCount() {
    // The affinity mask is preferred to the hardware count, as a process may be confined to fewer
    // CPUs. With a limit of 1024 descriptors, 1024 / 16 allows 64 loops, whose 128 descriptors are
    // an eighth. The final max covers an unknown CPU count and a very low limit.
    std::size_t n = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = std::size_t(CPU_COUNT(&set));
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        n = std::min<std::size_t>(n, std::size_t(lim.rlim_cur / 16));
    return std::max<std::size_t>(n, 1);
}

// Whole seconds are written as such: 1000 ms gives "1s", 640 ms gives "640ms".
std::string formatDelay(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Mostly shortages that a retry at once would meet again, so serve sleeps before the next accept.
// Errors in neither this list nor the next one end serve.
bool temporaryAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ETIMEDOUT || err == EAGAIN;
}

// Failures of the new connection that accept hands on: skip it and go on.
bool skippableAcceptError(int err) {
    return err == ECONNABORTED || err == EINTR || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
           err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH ||
           err == EPERM;
}

} // namespace

void splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
    // An absolute-form target carries a scheme and authority before the path.
    if (!target.empty() && target[0] != '/') {
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            auto slash = target.find('/', scheme + 3);
            auto q = target.find('?', scheme + 3);
            std::size_t start = std::min(slash, q);
            target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
        }
    }
    // Only the first '?' separates: "/a?b?c" gives the path "/a" and the query "b?c". Nothing is
    // percent-decoded here.
    auto q = target.find('?');
    path = std::string(target.substr(0, q));
    rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// Splits "host:port" or "[host]:port"; either part may come out empty, as the host does in
// ":8080". An IPv6 host needs the brackets: "[::1]:8080" gives "::1" and "8080", while "::1:8080"
// is refused for its colons.
std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
    const std::string a(address);
    auto fail = [&](std::string_view why) {
        return std::unexpected("address " + a + ": " + std::string(why));
    };
    if (!address.empty() && address[0] == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        // Tested before the character after the bracket is looked at, which doesn't exist when the
        // bracket is last.
        if (close + 1 == address.size()) return fail("missing port in address");
        if (address[close + 1] != ':') return fail("missing port in address");
        std::string_view host = address.substr(1, close - 1);
        std::string_view port = address.substr(close + 2);
        if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
            return fail("unexpected '[' in address");
        if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
        return HostPort{std::string(host), std::string(port)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (address.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::expected<void, std::string> Server::listen(std::string_view address) {
    // sendfile has no counterpart to MSG_NOSIGNAL, so without this a client that closes early
    // could end the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    auto hp = splitHostPort(address);
    if (!hp) return std::unexpected(prefix + hp.error());

    // A numeric port must fit in 16 bits; getaddrinfo would take 99999
    // modulo 65536. Anything else must be a service name the system knows.
    const std::string& ptext = hp->port;
    // A leading sign is sent this way too, and from_chars refuses it for an unsigned value. The
    // end pointer must reach the end of the text, so "80a" is refused as well.
    if (!ptext.empty() && (std::isdigit(static_cast<unsigned char>(ptext[0])) || ptext[0] == '-' || ptext[0] == '+')) {
        unsigned value = 0;
        auto [end, err] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), value);
        if (err != std::errc() || end != ptext.data() + ptext.size() || value > 65535)
            return std::unexpected(prefix + "address " + ptext + ": invalid port");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
    // An empty port is port 0, as an empty host is every address.
    const char* port = hp->port.empty() ? "0" : hp->port.c_str();
    if (int rc = ::getaddrinfo(host, port, &hints, &res); rc != 0) {
        std::string why = rc == EAI_SYSTEM ? lowerText(errno) : gai_strerror(rc);
        if (rc == EAI_SERVICE) return std::unexpected(prefix + "lookup tcp/" + hp->port + ": unknown port");
        return std::unexpected(prefix + "lookup " + (host ? hp->host : std::string("*")) + ": " + why);
    }
    // Frees the list on every return below. pick points into it, so the list has to live until
    // bind has used the address.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // Without a host, every address: the IPv6 wildcard also takes IPv4
    // connections. With one, its first IPv4 address, else its first.
    const addrinfo* pick = res;
    if (host) {
        for (const addrinfo* ai = res; ai; ai = ai->ai_next)
            if (ai->ai_family == AF_INET) {
                pick = ai;
                break;
            }
    } else {
        for (const addrinfo* ai = res; ai; ai = ai->ai_next)
            if (ai->ai_family == AF_INET6) {
                pick = ai;
                break;
            }
    }
    int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
    if (fd < 0) return std::unexpected(prefix + "socket: " + lowerText(errno));
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Whether an IPv6 socket also takes IPv4 depends on a system setting, so it is set explicitly,
    // and only for the wildcard address.
    if (pick->ai_family == AF_INET6 && !host) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
        // Saved first, as close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(prefix + "bind: " + lowerText(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(prefix + "listen: " + lowerText(err));
    }
    // Asks the socket for its address rather than using the requested one: with port 0 the system
    // has chosen the port.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listenFd_ = fd;
    listenAddr_ = addressText(reinterpret_cast<sockaddr*>(&ss));
    return {};
}

// Serves one connection on the calling thread, returning when it has ended; run closes fd.
void Server::serveConnection(int fd, std::string remoteAddr) const {
    Connection c(fd, handler_, std::move(remoteAddr));
    c.run();
}

// Returns only on failure, with the text of the error.
std::string Server::serve() {
    using namespace std::chrono_literals;
    // The loops start first; as many as there are CPUs, fewer when threads
    // run out (at least one).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kLoopStack);
    std::vector<EventLoop*> loops;
    const std::size_t wanted = loopCount();
    for (std::size_t i = 0; i < wanted; ++i) {
        auto loop = EventLoop::create();
        if (!loop) {
            // One running loop is enough to serve; the failure is fatal only when there is none.
            if (loops.empty()) return "http: " + loop.error();
            break;
        }
        pthread_t tid;
        if (int rc = ::pthread_create(&tid, &attr, loopThread, loop->get()); rc != 0) {
            if (loops.empty()) return "http: cannot start a thread: " + lowerText(rc);
            break;
        }
        // Ownership is given up only after the thread has started; until then a failure leaves the
        // loop to be destroyed here.
        loops.push_back(loop->release()); // runs for as long as the process
    }
    pthread_attr_destroy(&attr);

    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // The accepted socket is non-blocking, so that recv and send report EAGAIN and the code
        // can wait through waitReady instead of inside the call.
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (temporaryAcceptError(err)) {
                // The pauses run 5ms, 10ms, 20ms and so on to 640ms, then stay at 1s; an accepted
                // connection sets them back to zero.
                delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
                logLine("http: Accept error: accept tcp " + listenAddr_ + ": accept4: " + lowerText(err) +
                        "; retrying in " + formatDelay(delay));
                std::this_thread::sleep_for(delay);
                continue;
            }
            if (skippableAcceptError(err)) continue;
            return "accept tcp " + listenAddr_ + ": accept4: " + lowerText(err);
        }
        delay = 0ms;
        // Without Nagle's delay a small answer goes out at once; where joining writes is wanted,
        // writeMore asks for it.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string remote = addressText(reinterpret_cast<sockaddr*>(&ss));
        // Round robin, regardless of load: with 4 loops the fifth connection goes to the first
        // loop again. All loops share the one handler_, so it may be running on several threads at
        // the same time.
        EventLoop* loop = loops[next++ % loops.size()];
        loop->start(fd, remote, [fd, remote, this] { serveGuarded(fd, handler_, remote); });
    }
}

// Blocks for as long as the server runs; whatever it returns is the reason it couldn't start or
// had to stop.
std::string listenAndServe(std::string_view address, Handler handler) {
    Server s(std::move(handler));
    if (auto r = s.listen(address); !r) return r.error();
    return s.serve();
}

} // namespace web
