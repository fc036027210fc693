#include "web/http/connection.hpp"

#include "web/codec/framing.hpp"
#include "web/codec/request_parser.hpp"
#include "web/net/blocking.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstring>
#include <limits>

namespace web {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kHeaderLimit = 1048576 + 4096;
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// A read buffer grown past this by a large head is given back once the head
// has been parsed.
constexpr std::size_t kKeptBuffer = 256 * 1024;
// Heads up to this size are parsed on the loop; larger ones on the pool.
constexpr std::size_t kParseOnLoop = 64 * 1024;

std::error_code aborted() { return std::make_error_code(std::errc::connection_aborted); }

// The stream as Beast reads it, each read waiting at most until the deadline.
class BeastReader {
public:
    BeastReader(Stream& s, const Deadline& until) : s_(s), until_(until) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            auto r = s_.readSome(static_cast<char*>(b.data()), b.size(), until_);
            if (!r) {
                ec.assign(r.error().value(), boost::system::system_category());
                return 0;
            }
            if (*r == 0) ec = asio::error::eof;
            return *r;
        }
        return 0;
    }
    // The throwing form that the stream concept asks for; never called here.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        return read_some(buffers, ec);
    }

private:
    Stream& s_;
    const Deadline& until_;
};

enum class Head { Ready, Closed, TooLarge, TimedOut, Bad };

class Connection final : public Sink, public Body {
public:
    Connection(Stream& stream, const Handler& handler, std::string remote, const ConnectionLimits& limits,
               HeadBudget& budget)
        : stream_(stream), handler_(handler), remote_(std::move(remote)), limits_(limits), budget_(budget) {
        // Beast sizes each read by the buffer's free room: give it room for
        // large reads from the start, or a big upload goes in 512-byte reads.
        buffer_.reserve(kReadBuffer);
    }

    void run();

    // Sink
    std::error_code write(const iovec* pieces, int count) override { return stream_.write(pieces, count, false); }
    std::error_code writeMore(const iovec* pieces, int count) override { return stream_.write(pieces, count, true); }
    std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
        return stream_.sendFile(fd, offset, count);
    }
    bool beforeHead() override;
    void limitUnsent(std::size_t bytes) override {
        stream_.limitUnsent(bytes);
        unsentLimited_ = bytes != 0;
    }

    // Body
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override;

private:
    bool bodyDone() const {
        if (direct_) return left_ == 0 || bodyFailed_;
        return !parser_ || parser_->is_done() || bodyFailed_;
    }
    Head readHead(RequestParser& parser, Request& req);
    void giveBackBuffer();
    void lingeringClose();
    Deadline bodyDeadline() const { return Clock::now() + limits_.bodyIdle; }

    Stream& stream_;
    const Handler& handler_;
    std::string remote_;
    const ConnectionLimits& limits_;
    HeadBudget& budget_;
    beast::flat_buffer buffer_;
    RequestParser* parser_ = nullptr; // the request being served
    bool unsentLimited_ = false;      // the response asked for limitUnsent
    bool lengthHidden_ = false;       // a Content-Length gave way to the transfer coding
    int framing_ = 0;                 // the status that refuses the head's framing, or 0
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool headSent_ = false;
    bool bodyFailed_ = false;
    bool direct_ = false;    // a Content-Length body, read past the parser
    std::uint64_t left_ = 0; // its bytes still to come
    Deadline readUntil_ = kNoDeadline; // for reads through Beast
};

// Reads the next head into the parser. Before its first byte the connection
// may idle; from it on, the whole head has its time limit. While the head is
// incomplete its bytes are claimed from the process's head budget. Once it
// is whole, it is parsed and its framing checked (framing_ holds the status
// to refuse it with, or 0).
Head Connection::readHead(RequestParser& parser, Request& req) {
    HeadBudget::Claim claim(budget_, stream_.fd());
    bool started = buffer_.size() > 0;
    Deadline until = Clock::now() + (started ? limits_.headTime : limits_.idleTime);
    std::size_t searched = 0; // bytes already searched for the head's end
    bool lineTaken = false;   // the parser has taken the request line
    framing_ = 0;
    for (;;) {
        if (buffer_.size() > 0) {
            if (!started) {
                started = true;
                until = Clock::now() + limits_.headTime;
            }
            char* data = static_cast<char*>(buffer_.data().data());
            const std::string_view all(data, buffer_.size());
            const std::size_t from = searched >= 3 ? searched - 3 : 0;
            const void* found = ::memmem(data + from, all.size() - from, "\r\n\r\n", 4);
            const std::size_t end = found ? std::size_t(static_cast<const char*>(found) - data) : std::string_view::npos;
            searched = all.size();
            boost::system::error_code ec;
            std::size_t used = 0;
            auto parse = [&] {
                // The framing is settled on the raw head before the parser
                // reads its fields.
                if (end != std::string_view::npos) {
                    lengthHidden_ = hideLengthBesideCoding(data, end + 4, !lineTaken);
                    req.headers.reserve(end + 4);
                }
                used = parser.put(asio::buffer(data, all.size()), ec);
                if (!ec && parser.is_header_done()) framing_ = framingStatus(req.headers, req.version);
            };
            // A large head keeps its parser busy for milliseconds: that goes
            // to the pool, so that the loop's other connections do not wait
            // behind it.
            if (end == std::string_view::npos || end < kParseOnLoop || !runBlocking(parse)) parse();
            // The parser may take the request line before the fields are all
            // there: what is left starts with the fields then.
            buffer_.consume(used);
            searched -= std::min(searched, used);
            lineTaken = lineTaken || used > 0;
            if (!ec && parser.is_header_done()) return Head::Ready;
            if (ec == bhttp::error::header_limit) return Head::TooLarge;
            if (ec && ec != bhttp::error::need_more) return Head::Bad;
            // Incomplete: its bytes count against the budget until it is whole.
            if (!claim.grow(buffer_.size())) return Head::TooLarge;
        }
        // A head that outgrows the usual buffer gets room for the largest head
        // at once: one allocation instead of one at each doubling, each of
        // which would map, copy and unmap again.
        if (buffer_.size() >= kReadBuffer / 2 && buffer_.capacity() < kHeaderLimit + kReadBuffer)
            buffer_.reserve(kHeaderLimit + kReadBuffer);
        const auto room = buffer_.prepare(beast::read_size(buffer_, kReadBuffer));
        auto got = stream_.readSome(static_cast<char*>(room.data()), room.size(), until);
        if (claim.evicted()) return Head::TooLarge;
        if (!got) return started && got.error() == std::errc::timed_out ? Head::TimedOut : Head::Closed;
        if (*got == 0) return Head::Closed;
        buffer_.commit(*got);
    }
}

// A head that grew the read buffer leaves it large: what follows the head
// moves to a buffer of the usual size.
void Connection::giveBackBuffer() {
    if (buffer_.capacity() <= kKeptBuffer || buffer_.size() > kReadBuffer) return;
    beast::flat_buffer fresh;
    fresh.reserve(kReadBuffer);
    const auto rest = buffer_.data();
    auto room = fresh.prepare(rest.size());
    std::memcpy(room.data(), rest.data(), rest.size());
    fresh.commit(rest.size());
    buffer_ = std::move(fresh);
}

std::expected<std::size_t, std::error_code> Connection::read(char* buf, std::size_t n) {
    if (bodyDone() || n == 0) {
        if (bodyFailed_) return std::unexpected(aborted());
        return 0;
    }
    if (expectContinue_ && !continueSent_ && !headSent_) {
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        iovec v{const_cast<char*>(kContinue.data()), kContinue.size()};
        if (auto ec = stream_.write(&v, 1, false)) {
            bodyFailed_ = true;
            return std::unexpected(ec);
        }
    }
    if (direct_) {
        // A body of known length goes from the socket straight into the
        // reader's buffer: what the head's read took in first, then reads.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(n, left_));
        if (buffer_.size() > 0) {
            const std::size_t k = std::min(want, buffer_.size());
            std::memcpy(buf, buffer_.data().data(), k);
            buffer_.consume(k);
            left_ -= k;
            return k;
        }
        auto got = stream_.readSome(buf, want, bodyDeadline());
        if (got && *got > 0) {
            left_ -= *got;
            return *got;
        }
        bodyFailed_ = true;
        return std::unexpected(got ? aborted() : got.error());
    }
    BeastReader reader(stream_, readUntil_);
    for (;;) {
        parser_->setBuffer(buf, n);
        readUntil_ = bodyDeadline();
        boost::system::error_code ec;
        bhttp::read_some(reader, buffer_, *parser_, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = n - parser_->left();
        if (ec) {
            bodyFailed_ = true;
            if (got > 0) return got;
            // Only a system error keeps its number; a parse failure (a body
            // broken off, a bad chunk) is an aborted connection to the reader.
            int err = ec.category() == boost::system::system_category() ? ec.value() : ECONNABORTED;
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        if (got > 0 || parser_->is_done()) return got;
    }
}

bool Connection::beforeHead() {
    headSent_ = true;
    if (bodyDone()) return !bodyFailed_;
    // The client waits for "100 Continue" before it sends the body: it never
    // came, so the connection cannot carry another request.
    if (expectContinue_ && !continueSent_) return false;
    static thread_local char sink[16384];
    std::size_t drained = 0;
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
    stream_.shutdownWrite();
    char sink[16384];
    const Deadline until = Clock::now() + std::chrono::seconds(1);
    std::size_t total = 0;
    while (total < (64u << 20)) {
        auto got = stream_.readSome(sink, sizeof sink, until);
        if (!got || *got == 0) break;
        total += *got;
    }
}

// The next request reuses the strings of the last one, unless a large head
// grew them.
void reuse(Request& req) {
    if (req.target.capacity() > kKeptBuffer || req.headers.capacity() > kKeptBuffer) {
        req = Request{};
        return;
    }
    req.method.clear();
    req.target.clear();
    req.path.clear();
    req.rawQuery.clear();
    req.version = 11;
    req.headers.clear();
    req.keepAlive = true;
    req.body = nullptr;
}

void Connection::run() {
    Request req;
    for (;;) {
        reuse(req);
        RequestParser parser(req);
        parser.header_limit(kHeaderLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_ = &parser;
        lengthHidden_ = false;
        const Head head = readHead(parser, req);
        if (head == Head::Closed) break;
        if (head != Head::Ready) {
            sendPlainAndClose(stream_, head == Head::TooLarge  ? "431 Request Header Fields Too Large"
                                       : head == Head::TimedOut ? "408 Request Timeout"
                                                                : "400 Bad Request");
            if (head == Head::TooLarge) lingeringClose();
            break;
        }
        giveBackBuffer();
        if (framing_) {
            sendPlainAndClose(stream_, framing_ == 501 ? "501 Not Implemented" : "400 Bad Request");
            lingeringClose();
            break;
        }

        splitTarget(req.target, req.path, req.rawQuery);
        req.keepAlive = parser.keep_alive() && !lengthHidden_;
        req.remoteAddr = remote_;
        expectContinue_ = req.version >= 11 && equalsIgnoreCase(req.headers.value("Expect"), "100-continue");
        continueSent_ = headSent_ = bodyFailed_ = false;
        direct_ = !parser.is_done() && !parser.chunked() && parser.content_length().has_value();
        left_ = direct_ ? *parser.content_length() : 0;
        EmptyBody empty;
        req.body = parser.is_done() ? static_cast<Body*>(&empty) : this;

        ResponseWriter w(*this, req);
        handler_(w, req);
        w.finish();
        if (unsentLimited_) limitUnsent(0); // the next response starts with the default
        const bool unread = !bodyDone();
        parser_ = nullptr;
        if (!w.keepAlive() || unread || bodyFailed_) {
            if (unread)
                lingeringClose();
            else
                stream_.shutdownWrite();
            break;
        }
    }
}

} // namespace

void sendPlainAndClose(Stream& stream, std::string_view status) {
    std::string r = "HTTP/1.1 ";
    r.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
    r.append(std::to_string(status.size())).append("\r\nConnection: close\r\n\r\n").append(status);
    iovec v{r.data(), r.size()};
    stream.write(&v, 1, false);
}

void serveConnection(Stream& stream, const Handler& handler, std::string remote, const ConnectionLimits& limits,
                     HeadBudget& budget) {
    Connection c(stream, handler, std::move(remote), limits, budget);
    c.run();
}

} // namespace web
