/*
 * Turns a handler's status, headers and body writes into response bytes on a Sink. write holds
 * early bytes in buffer_; its overflow, a sendFile or finish makes sendHead choose the framing,
 * which sendBody then follows for the rest. Held bytes go out ahead of later ones, so buffer_ is
 * emptied before a file or the end of the body. finish comes last: it sends the closing chunk and
 * marks a body short of its length for closing, after which keepAlive can be asked. An error
 * passed to fail sticks and stops later body writes.
 */
#include "web/http/response.hpp"

#include "web/codec/head.hpp"
#include "web/codec/httpdate.hpp"
#include "web/codec/sniff.hpp"
#include "web/net/fileread.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace web {

// Built on write alone, so a sink that has no faster way to send a file needs to override nothing
// else.
std::expected<std::uint64_t, std::error_code> Sink::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    return copyFile(fd, offset, count, [this](const iovec& v, bool) { return write(&v, 1); });
}

ResponseWriter::ResponseWriter(Sink& sink, const Request& req) : sink_(sink), req_(req), head_(req.method == "HEAD") {}

// Zero in status_ means unset, so writeHeader(0) leaves the choice open and a later call still
// counts.
void ResponseWriter::writeHeader(int status) {
    if (headSent_ || status_ != 0) return;
    status_ = status;
}

bool ResponseWriter::bodyAllowed() const {
    int s = status();
    return !((s >= 100 && s < 200) || s == 204 || s == 304);
}

// Keeps the first error and returns that one, so later calls report the original cause. failed_
// also makes keepAlive false.
std::error_code ResponseWriter::fail(std::error_code ec) {
    failed_ = true;
    if (!error_) error_ = ec;
    return error_;
}

namespace {

// The Date header's value, formatted once a second per thread.
std::string_view dateNow() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last || text.empty()) {
        last = now;
        text = formatHttpDate(now);
    }
    // The view points into this thread's string and holds until a call in a later second reformats
    // it.
    return text;
}

void appendNumber(std::string& s, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 bytes are enough and the conversion cannot
    // fail.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    s.append(buf, end);
}

// Empty pieces are left out, and a call with nothing to send returns success without reaching the
// sink.
std::error_code writeAll(Sink& sink, bool more, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    iovec v[3];
    int n = 0;
    for (std::string_view s : {a, b, c})
        if (!s.empty()) v[n++] = iovec{const_cast<char*>(s.data()), s.size()};
    if (n == 0) return {};
    return more ? sink.writeMore(v, n) : sink.write(v, n);
}

} // namespace

// Sends the head. final: the handler has ended, so what is held back is the
// whole body and its length is known. with: body bytes that may go out in the
// same write as the head (a small file); *withSent says whether they went.
std::error_code ResponseWriter::sendHead(bool final, std::string_view with, bool* withSent) {
    // Set before any sink call, so that finish does not try a second head after this one failed.
    headSent_ = true;
    const int s = status();
    // Has to come before the connection line is chosen below, since a false answer turns that line
    // into a close.
    if (!sink_.beforeHead()) close_ = true;

    bool allowed = bodyAllowed();
    // Looks at held-back bytes only: a file sent with nothing written before it gets no type here.
    if (allowed && !buffer_.empty() && !header_.has("Content-Type") && !header_.has("Content-Encoding") &&
        !header_.has("Transfer-Encoding"))
        header_.set("Content-Type", sniffContentType(buffer_));

    framing_ = Framing::None;
    if (allowed) {
        if (auto cl = header_.get("Content-Length")) {
            std::uint64_t n = 0;
            // The whole value must be a number: "12a" stops at the letter, so the header is
            // dropped and the framing is chosen as if none had been set.
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (ec == std::errc() && p == cl->data() + cl->size()) {
                framing_ = Framing::Length;
                declared_ = n;
            } else {
                header_.remove("Content-Length");
            }
        }
        if (framing_ == Framing::None) {
            if (final) {
                // A HEAD handler that wrote nothing has not said how long the body would be, so no
                // length of 0 is claimed. If it wrote 11 bytes, the header says 11 though none are
                // sent.
                if (!head_ || !buffer_.empty()) {
                    std::string n;
                    appendNumber(n, buffer_.size());
                    header_.set("Content-Length", n);
                }
                framing_ = Framing::Length;
                declared_ = buffer_.size();
            } else if (req_.version >= 11) {
                framing_ = Framing::Chunked;
                header_.set("Transfer-Encoding", "chunked");
            } else {
                framing_ = Framing::UntilClose;
                close_ = true;
            }
        }
    } else {
        header_.remove("Content-Length");
        header_.remove("Transfer-Encoding");
    }
    if (head_ && framing_ == Framing::Chunked) header_.remove("Transfer-Encoding");

    if (failed_ || !req_.keepAlive) close_ = true;

    HeadText text;
    // HTTP/1.1 connections persist by default and need no line, while a 1.0 client has to be told
    // that its connection is kept.
    const ConnectionLine connection =
        close_ ? ConnectionLine::Close : req_.version < 11 ? ConnectionLine::KeepAlive : ConnectionLine::None;
    serializeHead(text, req_.version, s, header_, dateNow(), connection);
    const std::string_view head = text.view();

    if (withSent) *withSent = false;
    // The extra bytes go along only if they fit the promised length. With a length of 10 and a
    // 12-byte file the head goes alone, and sendFile then refuses the range.
    if (!with.empty() && framing_ == Framing::Length && !head_ && allowed && buffer_.empty() &&
        sent_ + with.size() <= declared_) {
        sent_ += with.size();
        if (withSent) *withSent = true;
        if (auto ec = writeAll(sink_, false, head, with)) return fail(ec);
        return {};
    }
    if (final && framing_ == Framing::Length && !head_ && !buffer_.empty() && allowed) {
        // A small body: head and body in one write.
        std::string body = std::move(buffer_);
        // A moved-from string has an unspecified value, and later code relies on buffer_.empty().
        buffer_.clear();
        // The handler may have set the length after writing, when write could no longer hold it to
        // that: 11 held bytes under a length of 5 go out as 5.
        if (body.size() > declared_) body.resize(declared_);
        sent_ = body.size();
        if (auto ec = writeAll(sink_, false, head, body)) return fail(ec);
        return {};
    }
    if (auto ec = writeAll(sink_, more_, head)) return fail(ec);
    if (!buffer_.empty()) {
        std::string pending = std::move(buffer_);
        buffer_.clear();
        return sendBody(pending);
    }
    return {};
}

std::error_code ResponseWriter::sendBody(std::string_view data) {
    if (failed_) return error_;
    // An empty piece has to stop here, because a chunk of size 0 would end a chunked body. For
    // HEAD the bytes are dropped and reported as written, so a handler can treat it like GET.
    if (data.empty() || head_ || !bodyAllowed()) return {};
    switch (framing_) {
    case Framing::Length: {
        // With 10 bytes declared and 8 sent, a piece of 5 is cut to 2 and succeeds; the next piece
        // finds no room and gets message_size.
        if (sent_ + data.size() > declared_) {
            data = data.substr(0, std::size_t(declared_ - sent_));
            if (data.empty()) return std::make_error_code(std::errc::message_size);
        }
        sent_ += data.size();
        if (auto ec = writeAll(sink_, more_, data)) return fail(ec);
        return {};
    }
    case Framing::Chunked: {
        char size[24];
        // The size is in hex: 8192 bytes go out as "2000", a line break, the data and another line
        // break, in one sink call.
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        if (auto ec = writeAll(sink_, more_, std::string_view(size, std::size_t(n)), data, "\r\n")) return fail(ec);
        return {};
    }
    case Framing::UntilClose:
        if (auto ec = writeAll(sink_, more_, data)) return fail(ec);
        return {};
    case Framing::None: return {};
    }
    return {};
}

std::error_code ResponseWriter::write(std::string_view data) {
    if (failed_) return error_;
    if (finished_) return std::make_error_code(std::errc::operation_not_permitted);
    if (!headSent_) {
        // A declared length is a promise: refuse what goes past it.
        if (auto cl = header_.get("Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (ec == std::errc() && buffer_.size() + data.size() > n) {
                auto room = n > buffer_.size() ? std::size_t(n - buffer_.size()) : 0;
                // With a length of 10, 6 bytes held and 7 offered, the first 4 are taken and the
                // caller gets message_size. The inner call fits exactly, so it goes no deeper.
                if (room > 0) write(data.substr(0, room));
                return std::make_error_code(std::errc::message_size);
            }
        }
        if (buffer_.size() + data.size() <= kBufferSize) {
            buffer_.append(data);
            return {};
        }
        // Tops up a short buffer so that sendHead has a full sample to sniff even when the handler
        // began with a tiny write. The rest follows through sendBody.
        if (buffer_.size() < kSniffLen) {
            std::size_t take = std::min(kSniffLen - buffer_.size(), data.size());
            buffer_.append(data.substr(0, take));
            data.remove_prefix(take);
        }
        if (auto ec = sendHead(false)) return ec;
        return sendBody(data);
    }
    // A large write joins bytes already held, which keeps the order; with nothing held, 512 bytes
    // or more go straight out.
    if (!buffer_.empty() || data.size() < 512) {
        // Gather small writes into chunks of a useful size.
        buffer_.append(data);
        if (buffer_.size() < kBufferSize) return {};
        std::string pending = std::move(buffer_);
        buffer_.clear();
        return sendBody(pending);
    }
    return sendBody(data);
}

std::error_code ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    if (failed_) return error_;
    // The head and what is held back go out with the file's first bytes.
    more_ = count > 0 && !head_ && bodyAllowed();
    // Clears more_ on every return, so a later write is not announced as having file bytes behind
    // it.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{more_};
    if (!headSent_ && buffer_.empty() && more_ && count <= kSmallFile) {
        // A small file is read here and goes out with its head in one write:
        // cheaper than a head held back and a sendfile after it.
        char bytes[kSmallFile];
        auto read = readAt(fd, bytes, std::size_t(count), offset);
        // A failed read leaves nothing to send along, so the head goes alone and the transfer
        // below meets the file again.
        const std::size_t got = read ? *read : 0;
        bool together = false;
        if (auto ec = sendHead(false, std::string_view(bytes, got), &together)) return ec;
        if (together) {
            if (!read) return fail(read.error());
            // The head is already out, so a file that ended early can only be reported by failing
            // the response.
            if (got < count) return fail(std::make_error_code(std::errc::no_message_available));
            return {};
        }
    } else if (!headSent_) {
        if (auto ec = sendHead(false)) return ec;
    } else if (!buffer_.empty()) {
        std::string pending = std::move(buffer_);
        buffer_.clear();
        if (auto ec = sendBody(pending)) return ec;
    }
    if (head_ || !bodyAllowed() || count == 0) return {};
    if (framing_ != Framing::Length && framing_ != Framing::UntilClose) {
        // Chunked bodies take the file through a buffer.
        auto done = copyFile(fd, offset, count, [this](const iovec& v, bool) {
            return sendBody(std::string_view(static_cast<const char*>(v.iov_base), v.iov_len));
        });
        if (!done) return fail(done.error());
        if (*done < count) return fail(std::make_error_code(std::errc::no_message_available));
        return {};
    }
    if (framing_ == Framing::Length) {
        // A range that does not fit is refused whole, not cut as in sendBody: with 100 declared
        // and 60 sent, a count of 50 sends none of the file.
        if (sent_ + count > declared_) return std::make_error_code(std::errc::message_size);
    }
    auto r = sink_.sendFile(fd, offset, count);
    if (!r) return fail(r.error());
    sent_ += *r;
    if (*r < count) return fail(std::make_error_code(std::errc::no_message_available));
    return {};
}

void ResponseWriter::finish() {
    if (finished_) return;
    if (!headSent_) {
        sendHead(true);
    } else if (!failed_) {
        if (!buffer_.empty()) {
            std::string pending = std::move(buffer_);
            buffer_.clear();
            sendBody(pending);
        }
        // Without the closing zero-size chunk, a client on a kept connection would go on waiting
        // for more body.
        if (!failed_ && framing_ == Framing::Chunked && !head_ && bodyAllowed()) {
            if (auto ec = writeAll(sink_, false, "0\r\n\r\n")) fail(ec);
        }
    }
    // A body shorter than its promised length can only end with the connection.
    if (framing_ == Framing::Length && !head_ && bodyAllowed() && sent_ < declared_) close_ = true;
    finished_ = true;
}

void httpError(ResponseWriter& w, std::string_view message, int status) {
    Headers& h = w.header();
    // write would hold the message to a length meant for another body.
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    // A status set earlier stays, and the message then goes out under it.
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    w.write(body);
}

} // namespace web
