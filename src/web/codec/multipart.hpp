// multipart bodies: a push scanner of the wire format. It is handed the body
// in pieces of any size, down to one byte, and tells what they hold; it does
// no I/O and keeps no more than a delimiter's length of content bytes and
// the header block of the part it is in.
//
// The wire format (a bare LF is taken wherever CRLF is written):
//
//   preamble, ignored
//   CRLF "--" boundary *(SP / HT) CRLF          first delimiter line
//   name ":" value CRLF ... CRLF                part headers, an empty line
//   content bytes                               anything but a delimiter
//   CRLF "--" boundary *(SP / HT) CRLF          next part ...
//   CRLF "--" boundary "--" epilogue            closing delimiter; epilogue ignored
//
// At the very start of the body the first delimiter needs no line break in
// front of it. A delimiter followed by anything but "--", blanks and a line
// break is a malformed boundary line.
#pragma once

#include "web/codec/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Failure texts of the format; they reach clients.
inline constexpr std::string_view kMessageTooLarge = "multipart: message too large";
inline constexpr std::string_view kUnexpectedEnd = "multipart: unexpected end of body";
inline constexpr std::string_view kBadHeaderLine = "multipart: malformed part header line";
inline constexpr std::string_view kBadBoundaryLine = "multipart: malformed boundary line";

// What a piece of the body held, one thing at a time.
struct MultipartEvent {
    enum class Kind {
        NeedMore, // all that is useful of the piece is taken: feed the rest, or more
        Head,     // a part's header block, parsed
        Content,  // a piece of the current part's content
        PartEnd,  // the delimiter after a part's content
        End,      // the closing delimiter; what follows is the epilogue
    };
    Kind kind = Kind::NeedMore;
    // Bytes of the piece taken; the next call begins with the byte after.
    std::size_t used = 0;
    Headers headers;             // Head
    std::size_t headerBytes = 0; // Head: the block's bytes, line ends included
    // Content: a view into the piece fed, or into the scanner's own
    // carry-over; valid until the next call on the scanner.
    std::string_view content;
};

class MultipartScanner {
public:
    // boundary: non-empty, without the leading "--".
    explicit MultipartScanner(std::string_view boundary, std::size_t maxHeaderLines = 10000);

    // The next thing the piece holds. A piece may end anywhere; the bytes
    // of it that are taken (used) are the scanner's, and the caller need
    // not keep them. After the closing delimiter every piece is taken whole
    // and dropped (NeedMore). A failure is final.
    std::expected<MultipartEvent, std::string> feed(std::string_view piece);
    // The body has ended: fine after the closing delimiter, else the failure
    // that the end makes.
    std::expected<void, std::string> finish();

    // Header blocks from the next one on: more than this many bytes fail
    // with kMessageTooLarge (as do more than maxHeaderLines lines). Until it
    // is set there is no bound on bytes: a caller that reads a client's body
    // sets one, as the form does with what is left of its allowance.
    void limitHeaderBytes(std::size_t n) { maxHeaderBytes_ = n; }
    // For a caller that keeps a buffer of its own and would rather have
    // content in large pieces: content with no delimiter in sight, shorter
    // than n, is left untaken (NeedMore with used short of the piece), to be
    // fed again with more behind it. 0 (the default): every byte is taken.
    void wantPiecesOf(std::size_t n) { minPiece_ = n; }

private:
    enum class State { Preamble, Content, DelimStart, DelimPad, DelimCR, Headers, Done, Failed };
    struct Scan {
        std::size_t used = 0;
        std::string_view content;
        bool delimiter = false;
    };

    Scan scan(std::string_view in);
    std::expected<void, std::string> delimiterByte(char c);
    std::unexpected<std::string> fail(std::string_view text);
    void startHeaders();

    std::string delimiter_; // "\n--" boundary
    std::size_t maxHeaderLines_;
    std::size_t maxHeaderBytes_ = std::numeric_limits<std::size_t>::max();
    std::size_t minPiece_ = 0;
    State state_ = State::Preamble;
    std::string error_;

    // Content: the last bytes seen, which may begin a delimiter; what of
    // them turns out content goes out from out_.
    std::string carry_;
    std::string out_;
    std::string join_;
    std::size_t clean_ = 0; // no delimiter begins in the first clean_ bytes of the next piece

    // The delimiter line: its first byte, kept until the second shows
    // whether it is the closing one.
    bool haveFirst_ = false;
    char first_ = 0;

    // The header block.
    std::vector<Headers::Field> fields_;
    std::string line_; // the line so far, when it spans pieces
    std::size_t lines_ = 0;
    std::size_t headerBytes_ = 0;
};

} // namespace web
