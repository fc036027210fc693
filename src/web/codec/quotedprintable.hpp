// Quoted-printable decoding (RFC 2045) of a stream that arrives in pieces of
// any size: "=XX" is the byte XX, "=" at the end of a line is a soft line break,
// blanks at the end of a line are transport padding and go. Encoded line
// breaks (CRLF, or a bare LF) are kept. Malformed input is passed on as it came
// ("=G1" stays "=G1"), so nothing is ever refused.
#pragma once

#include <string>
#include <string_view>

namespace web {

class QuotedPrintableDecoder {
public:
    // Decodes the next encoded bytes, appending the decoded ones to out.
    void decode(std::string_view in, std::string& out);
    // The encoded input has ended: settles what was held back.
    void finish(std::string& out);

private:
    enum class State {
        Text,    // held_: blanks that may turn out to end the line
        Cr,      // held_: blanks, then a CR
        Eq,      // held_: "="
        EqHex,   // held_: "=" and one hex digit
        EqBlank, // held_: "=" and blanks (a soft break with padding?)
        EqCr,    // held_: "=", blanks, CR
    };
    void put(char c, std::string& out);
    // What was held was no escape after all: it goes out as text, and c is
    // read afresh.
    void release(char c, std::string& out);

    State state_ = State::Text;
    std::string held_;
};

} // namespace web
