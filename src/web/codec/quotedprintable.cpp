/*
 * Decodes quoted-printable text with a byte-at-a-time state machine, so the input may be cut
 * anywhere between calls. Bytes whose meaning depends on what follows (blanks, a CR, a started
 * escape) wait in held_, while state_ tells what they are. The bytes after them decide whether
 * they are written, replaced or dropped. decode appends to out, and finish must follow the last
 * piece to settle what is still held.
 */
#include "web/codec/quotedprintable.hpp"

namespace web {

namespace {

// Blanks held back at most; a longer run is no line-end padding.
constexpr std::size_t kMaxHeld = 4096;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Gives up on a started escape: its held bytes go out as they came, and c is taken afresh as text,
// so it may itself start an escape. "=4=41" gives "=4A".
void QuotedPrintableDecoder::release(char c, std::string& out) {
    out.append(held_);
    held_.clear();
    state_ = State::Text;
    put(c, out);
}

void QuotedPrintableDecoder::put(char c, std::string& out) {
    switch (state_) {
    case State::Text:
        if (blank(c)) {
            // At the limit the run is written and holding starts again, which bounds held_ however
            // many blanks come.
            if (held_.size() >= kMaxHeld) {
                out.append(held_);
                held_.clear();
            }
            held_.push_back(c);
        } else if (c == '\r') {
            held_.push_back(c);
            state_ = State::Cr;
        } else if (c == '\n') {
            // Blanks held before the line end are dropped: "a  \n" gives "a\n".
            held_.clear();
            out.push_back('\n');
        } else if (c == '=') {
            out.append(held_);
            held_ = "=";
            state_ = State::Eq;
        } else {
            out.append(held_);
            held_.clear();
            out.push_back(c);
        }
        return;
    case State::Cr:
        if (c == '\n') {
            held_.clear();
            out.append("\r\n");
            state_ = State::Text;
            return;
        }
        out.append(held_); // a bare CR is an ordinary byte
        held_.clear();
        // state_ must be Text before the nested call, or put would come back to this case without
        // end.
        state_ = State::Text;
        put(c, out);
        return;
    case State::Eq:
        if (hexValue(c) >= 0) {
            held_.push_back(c);
            state_ = State::EqHex;
        } else if (blank(c)) {
            held_.push_back(c);
            state_ = State::EqBlank;
        } else if (c == '\r') {
            held_.push_back(c);
            state_ = State::EqCr;
        } else if (c == '\n') {
            held_.clear(); // soft line break
            state_ = State::Text;
        } else {
            release(c, out);
        }
        return;
    case State::EqHex:
        if (int lo = hexValue(c); lo >= 0) {
            // held_ is "=" and the first digit here: after "=4", a "1" writes 4 * 16 + 1 = 65,
            // "A".
            out.push_back(char(hexValue(held_[1]) * 16 + lo));
            held_.clear();
            state_ = State::Text;
            return;
        }
        release(c, out);
        return;
    case State::EqBlank:
        if (blank(c) && held_.size() < kMaxHeld) {
            held_.push_back(c);
        } else if (c == '\r') {
            held_.push_back(c);
            state_ = State::EqCr;
        } else if (c == '\n') {
            held_.clear();
            state_ = State::Text;
        } else {
            release(c, out);
        }
        return;
    case State::EqCr:
        if (c == '\n') {
            held_.clear();
            state_ = State::Text;
            return;
        }
        release(c, out);
        return;
    }
}

void QuotedPrintableDecoder::decode(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
        // Runs of ordinary bytes go out at once.
        if (state_ == State::Text && held_.empty()) {
            // This shortcut needs held_ to be empty, since held blanks must go out before any
            // later text.
            std::size_t j = i;
            while (j < in.size() && in[j] != '=' && in[j] != '\r' && in[j] != '\n' && !blank(in[j])) ++j;
            out.append(in.substr(i, j - i));
            i = j;
            if (i == in.size()) break;
        }
        put(in[i++], out);
    }
}

void QuotedPrintableDecoder::finish(std::string& out) {
    switch (state_) {
    case State::Text:
        break; // blanks at the end of the last line are padding
    case State::Eq:
    case State::EqBlank:
        break; // a soft break with no line after it
    case State::Cr: // a bare CR is an ordinary byte
    case State::EqHex:
    case State::EqCr:
        out.append(held_);
        break;
    }
    // Leaves the decoder ready for a new input.
    held_.clear();
    state_ = State::Text;
}

} // namespace web
