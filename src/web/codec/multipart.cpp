#include "web/codec/multipart.hpp"

#include "web/codec/bytesearch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace web {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

MultipartEvent event(MultipartEvent::Kind kind, std::size_t used) {
    MultipartEvent e;
    e.kind = kind;
    e.used = used;
    return e;
}

} // namespace

MultipartScanner::MultipartScanner(std::string_view boundary, std::size_t maxHeaderLines)
    : delimiter_("\n--" + std::string(boundary)), maxHeaderLines_(maxHeaderLines) {
    // The first delimiter may open the body: a line end in front of it
    // lets the one search find it there too.
    carry_ = "\n";
}

std::unexpected<std::string> MultipartScanner::fail(std::string_view text) {
    state_ = State::Failed;
    error_ = std::string(text);
    return std::unexpected(error_);
}

void MultipartScanner::startHeaders() {
    state_ = State::Headers;
    fields_.clear();
    line_.clear();
    lines_ = 0;
    headerBytes_ = 0;
}

// Content (or preamble) up to the next delimiter. At the delimiter: no
// content, delimiter set, and used just past the boundary. Content goes out
// once no delimiter can begin in it: all but the last delimiter's length of
// what has been seen, the CR before a delimiter belonging to it.
MultipartScanner::Scan MultipartScanner::scan(std::string_view in) {
    const std::size_t d = delimiter_.size();
    if (!carry_.empty()) {
        // A delimiter that begins in the carry-over ends within d bytes of
        // the piece; one that begins right after it may have its CR in it.
        const std::size_t c = carry_.size();
        join_.assign(carry_);
        join_.append(in.substr(0, std::min(in.size(), d)));
        const std::size_t at = findBytes(join_, delimiter_);
        if (at != std::string_view::npos && at <= c) {
            const std::size_t stop = at > 0 && join_[at - 1] == '\r' ? at - 1 : at;
            if (stop > 0) {
                out_.assign(carry_, 0, stop);
                carry_.erase(0, stop);
                return {0, out_, false};
            }
            carry_.clear();
            return {at + d - c, {}, true};
        }
        if (in.size() >= d) {
            // No delimiter begins in the carry-over: it is all content.
            std::swap(out_, carry_);
            carry_.clear();
            return {0, out_, false};
        }
        // Too few bytes to tell: keep the last d of them.
        if (minPiece_ > 0) return {0, {}, false};
        const std::size_t give = c + in.size() > d ? c + in.size() - d : 0;
        out_.assign(carry_, 0, give);
        carry_.erase(0, give);
        carry_.append(in);
        return {in.size(), out_, false};
    }

    // Search only where no earlier search has been.
    const std::size_t from = std::min(std::exchange(clean_, 0), in.size());
    std::size_t at = findBytes(in.substr(from), delimiter_);
    if (at != std::string_view::npos) {
        at += from;
        const std::size_t stop = at > 0 && in[at - 1] == '\r' ? at - 1 : at;
        if (stop > 0) return {stop, in.substr(0, stop), false};
        return {at + d, {}, true};
    }
    // No delimiter here; one may begin in the last d - 1 bytes, with its CR
    // one byte before.
    const std::size_t give = in.size() > d ? in.size() - d : 0;
    if (minPiece_ > 0) {
        if (give > 0 && give >= minPiece_) return {give, in.substr(0, give), false};
        clean_ = in.size() >= d ? in.size() - d + 1 : 0;
        return {0, {}, false};
    }
    carry_.assign(in.substr(give));
    return {in.size(), in.substr(0, give), false};
}

// One byte of a delimiter line after the boundary (and after the check for
// the closing "--").
std::expected<void, std::string> MultipartScanner::delimiterByte(char c) {
    if (state_ == State::DelimCR) {
        if (c != '\n') return fail(kBadBoundaryLine);
        startHeaders();
        return {};
    }
    if (blank(c)) {
        state_ = State::DelimPad;
        return {};
    }
    if (c == '\r') {
        state_ = State::DelimCR;
        return {};
    }
    if (c != '\n') return fail(kBadBoundaryLine);
    startHeaders();
    return {};
}

std::expected<MultipartEvent, std::string> MultipartScanner::feed(std::string_view piece) {
    using Kind = MultipartEvent::Kind;
    std::size_t used = 0;
    for (;;) {
        const std::string_view rest = piece.substr(used);
        switch (state_) {
        case State::Failed:
            return std::unexpected(error_);
        case State::Done:
            // The epilogue: dropped.
            return event(Kind::NeedMore, piece.size());
        case State::Preamble:
        case State::Content: {
            Scan s = scan(rest);
            used += s.used;
            if (s.delimiter) {
                const bool part = state_ == State::Content;
                state_ = State::DelimStart;
                haveFirst_ = false;
                if (part) return event(Kind::PartEnd, used);
                continue;
            }
            if (!s.content.empty()) {
                if (state_ == State::Preamble) continue;
                MultipartEvent e = event(Kind::Content, used);
                e.content = s.content;
                return e;
            }
            if (s.used == 0) return event(Kind::NeedMore, used);
            continue;
        }
        case State::DelimStart: {
            // "--" closes the body; anything else is the rest of the line.
            if (rest.empty()) return event(Kind::NeedMore, used);
            if (!haveFirst_) {
                if (rest.size() < 2) {
                    first_ = rest[0];
                    haveFirst_ = true;
                    return event(Kind::NeedMore, used + 1);
                }
                if (rest[0] == '-' && rest[1] == '-') {
                    state_ = State::Done;
                    return event(Kind::End, used + 2);
                }
                state_ = State::DelimPad;
                continue;
            }
            haveFirst_ = false;
            if (first_ == '-' && rest[0] == '-') {
                state_ = State::Done;
                return event(Kind::End, used + 1);
            }
            state_ = State::DelimPad;
            if (auto r = delimiterByte(first_); !r) return std::unexpected(r.error());
            continue;
        }
        case State::DelimPad:
        case State::DelimCR: {
            if (rest.empty()) return event(Kind::NeedMore, used);
            ++used;
            if (auto r = delimiterByte(rest[0]); !r) return std::unexpected(r.error());
            continue;
        }
        case State::Headers: {
            if (rest.empty()) return event(Kind::NeedMore, used);
            const char* nl = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
            if (!nl) {
                if (headerBytes_ + line_.size() + rest.size() > maxHeaderBytes_) return fail(kMessageTooLarge);
                line_.append(rest);
                return event(Kind::NeedMore, piece.size());
            }
            const std::size_t n = std::size_t(nl - rest.data());
            std::string_view line = rest.substr(0, n);
            if (!line_.empty()) {
                line_.append(line);
                line = line_;
            }
            headerBytes_ += line.size() + 1;
            if (headerBytes_ > maxHeaderBytes_) return fail(kMessageTooLarge);
            used += n + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) {
                state_ = State::Content;
                MultipartEvent e = event(Kind::Head, used);
                for (auto& [k, v] : fields_) e.headers.add(k, v);
                e.headerBytes = headerBytes_;
                fields_.clear();
                line_.clear();
                return e;
            }
            if (++lines_ > maxHeaderLines_) return fail(kMessageTooLarge);
            if (blank(line.front())) {
                // A folded line continues the header before it.
                if (fields_.empty()) return fail(kBadHeaderLine);
                std::string_view more = trim(line);
                if (!more.empty()) {
                    if (!fields_.back().second.empty()) fields_.back().second.push_back(' ');
                    fields_.back().second.append(more);
                }
            } else {
                auto colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) return fail(kBadHeaderLine);
                fields_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
            }
            line_.clear();
            continue;
        }
        }
    }
}

std::expected<void, std::string> MultipartScanner::finish() {
    switch (state_) {
    case State::Done:
        return {};
    case State::Failed:
        return std::unexpected(error_);
    case State::DelimStart:
        // A lone byte after the boundary: what it makes of the line.
        if (haveFirst_) {
            haveFirst_ = false;
            state_ = State::DelimPad;
            if (auto r = delimiterByte(first_); !r) return r;
        }
        return fail(kUnexpectedEnd);
    default:
        return fail(kUnexpectedEnd);
    }
}

} // namespace web
