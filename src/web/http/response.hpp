// The response writer: a header map, a status sent once, and body writes.
//
// The first write (or sendFile) sends the head: status 200 when none was set,
// the headers, a Date, and the framing of the body:
//   - a Content-Length the handler set is sent as it is and must be kept;
//   - otherwise the body is held back up to kBufferSize bytes; a handler that
//     ends within that gets an exact Content-Length, a longer body goes out
//     with chunked coding on HTTP/1.1 and until the connection closes on 1.0;
//   - 1xx, 204 and 304 answers carry no body; HEAD gets the head alone.
// When the handler set no Content-Type, the type is sniffed from the first
// bytes held back.
#pragma once

#include "web/codec/headers.hpp"
#include "web/codec/request.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <system_error>

namespace web {

// Where the bytes of a response go: the connection's socket, or memory in tests.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes every byte of the pieces, or fails.
    virtual std::error_code write(const iovec* pieces, int count) = 0;
    // The same, with word that more bytes follow at once (a file after its
    // head), so that the connection may send them together.
    virtual std::error_code writeMore(const iovec* pieces, int count) { return write(pieces, count); }
    // Sends up to count bytes of the file from offset; returns how many went,
    // fewer only when the file ended first. The default reads and writes.
    virtual std::expected<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count);
    // Called just before the head goes out. The connection settles the unread
    // rest of the request body here; false means it must close after this
    // response.
    virtual bool beforeHead() { return true; }
    // Asks that at most about `bytes` written and not yet sent wait in the
    // kernel while this response goes out (Stream::limitUnsent).
    virtual void limitUnsent(std::size_t bytes) { (void)bytes; }
};

class ResponseWriter {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // Files up to this size are copied and sent with the head in one write.
    static constexpr std::size_t kSmallFile = 16384;

    ResponseWriter(Sink& sink, const Request& req);
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    Headers& header() { return header_; }
    // Sets the status; only the first call counts, and none once the head is out.
    void writeHeader(int status);
    // Writes body bytes. A failure means the client is gone: later writes fail too.
    std::error_code write(std::string_view data);
    // Sends part of an open file as body bytes, without a copy in user space
    // where the sink allows. A file that ends short fails with
    // std::errc::no_message_available, and the connection is closed.
    std::error_code sendFile(int fd, std::uint64_t offset, std::uint64_t count);
    // Ends the response: sends what is held back and the end of the body.
    void finish();
    // Asks the connection to close after this response.
    void closeAfter() { close_ = true; }
    // For a body made as it goes: the kernel holds at most about `bytes` of
    // it unsent, so that it is made as fast as the client reads it.
    void limitUnsent(std::size_t bytes) { sink_.limitUnsent(bytes); }

    int status() const { return status_ ? status_ : 200; }
    // After finish(): whether the connection may carry another request.
    bool keepAlive() const { return !close_ && !failed_; }

private:
    enum class Framing { Length, Chunked, UntilClose, None };

    bool bodyAllowed() const;
    std::error_code sendHead(bool final, std::string_view with = {}, bool* withSent = nullptr);
    std::error_code sendBody(std::string_view data);
    std::error_code fail(std::error_code ec);

    Sink& sink_;
    const Request& req_;
    Headers header_;
    int status_ = 0;
    bool head_ = false;     // a HEAD request
    bool headSent_ = false;
    bool close_ = false;
    bool failed_ = false;
    bool finished_ = false;
    bool more_ = false;     // a file's bytes follow what is written now
    Framing framing_ = Framing::None;
    std::uint64_t declared_ = 0; // the Content-Length the handler set
    std::uint64_t sent_ = 0;     // body bytes written under it
    std::string buffer_;
    std::error_code error_;
};

// The one plain-text form of a failure: drops a Content-Length set earlier,
// sets the text type and "nosniff", sends the status and the message with a
// newline. Headers set earlier stay.
void httpError(ResponseWriter& w, std::string_view message, int status);

} // namespace web
