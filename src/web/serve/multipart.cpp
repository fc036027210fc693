#include "web/serve/multipart.hpp"

#include "web/base/errors.hpp"
#include "web/base/paths.hpp"
#include "web/codec/bytesearch.hpp"
#include "web/codec/mediatype.hpp"
#include "web/codec/quotedprintable.hpp"
#include "web/net/blocking.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace web {

namespace {

// The reader's buffer: large, so that the search runs over long stretches
// and the body is pulled in few reads.
constexpr std::size_t kBufferSize = 256 * 1024;
// Content is handed on in pieces of at least this size where the body allows.
constexpr std::size_t kMinPiece = 64 * 1024;
// In-memory content grows in pieces of at most this size.
constexpr std::size_t kMaxPiece = 1u << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The capacity of the piece that follows one of `last` bytes (0: the
// first), for `want` more bytes.
std::size_t nextPiece(std::size_t last, std::size_t want) {
    return std::min(std::max(last == 0 ? std::size_t(256) : last * 2, want), kMaxPiece);
}

// The room appendPieces adds to hold `want` more bytes.
std::size_t piecesGrowth(const std::vector<std::string>& pieces, std::size_t want) {
    std::size_t last = pieces.empty() ? 0 : pieces.back().capacity();
    std::size_t room = pieces.empty() ? 0 : last - pieces.back().size();
    std::size_t grown = 0;
    while (want > room) {
        want -= room;
        last = room = nextPiece(last, want);
        grown += last;
    }
    return grown;
}

std::size_t piecesCapacity(const std::vector<std::string>& pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.capacity();
    return n;
}

void appendPieces(std::vector<std::string>& pieces, std::string_view bytes) {
    while (!bytes.empty()) {
        if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
            std::size_t cap = nextPiece(pieces.empty() ? 0 : pieces.back().capacity(), bytes.size());
            pieces.emplace_back();
            pieces.back().reserve(cap);
        }
        std::string& p = pieces.back();
        std::size_t k = std::min(p.capacity() - p.size(), bytes.size());
        p.append(bytes.substr(0, k));
        bytes.remove_prefix(k);
    }
}

} // namespace

// ---- the reader -------------------------------------------------------------

MultipartReader::MultipartReader(Body& body, std::string_view boundary, std::size_t maxHeaderLines)
    : body_(body), delimiter_("\n--" + std::string(boundary)), maxHeaderLines_(maxHeaderLines) {
    cap_ = std::max(kBufferSize, 4 * delimiter_.size());
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    // The first delimiter may open the body: a line end in front of it
    // lets the one search find it there too.
    buf_[0] = '\n';
    end_ = 1;
}

std::expected<void, std::string> MultipartReader::fill() {
    if (eof_) return {};
    // Unread bytes move to the front when they are few (just after content
    // went out) or when the room behind them runs short.
    if (pos_ > 0 && (end_ - pos_ <= 4096 || cap_ - end_ < kMinPiece)) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        clean_ = clean_ > pos_ ? clean_ - pos_ : 0;
        pos_ = 0;
    }
    if (end_ == cap_) return {};
    // A body that cannot be read further (the client went away, a broken
    // chunked coding) has ended early, whatever the reason below.
    auto r = body_.read(buf_.get() + end_, cap_ - end_);
    if (!r) return failure(kUnexpectedEnd);
    if (*r == 0)
        eof_ = true;
    else
        end_ += *r;
    return {};
}

std::expected<bool, std::string> MultipartReader::ensure(std::size_t n) {
    while (end_ - pos_ < n) {
        if (eof_) return false;
        if (auto r = fill(); !r) return std::unexpected(r.error());
    }
    return true;
}

// Content up to the next delimiter, in the Preamble and Content states. At
// the delimiter: an empty view, the state AtDelimiter, and pos_ just past
// the boundary.
std::expected<std::string_view, std::string> MultipartReader::scan() {
    const std::size_t dlen = delimiter_.size();
    for (;;) {
        const char* w = buf_.get() + pos_;
        const std::size_t len = end_ - pos_;
        // Search only where no earlier search has been.
        const std::size_t from = std::max(pos_, clean_);
        std::size_t at = findBytes(std::string_view(buf_.get() + from, end_ - from), delimiter_);
        if (at == std::string_view::npos) {
            clean_ = std::max(from, end_ - std::min(end_, dlen - 1));
        } else {
            at += from - pos_;
            std::size_t stop = at > 0 && w[at - 1] == '\r' ? at - 1 : at;
            if (stop > 0) {
                pos_ += stop;
                return std::string_view(w, stop);
            }
            pos_ += at + dlen;
            state_ = State::AtDelimiter;
            return std::string_view{};
        }
        // No delimiter here; one may begin in the last dlen - 1 bytes, with
        // its CR one byte before. Short stretches wait for more, so that
        // content goes on in large pieces even when the body trickles in.
        std::size_t give = len > dlen ? len - dlen : 0;
        if (give > 0 && (give >= kMinPiece || eof_ || end_ == cap_)) {
            pos_ += give;
            return std::string_view(w, give);
        }
        if (eof_) return failure(kUnexpectedEnd);
        if (auto r = fill(); !r) return std::unexpected(r.error());
    }
}

// The rest of a delimiter line: true when a part follows, false after the
// closing delimiter.
std::expected<bool, std::string> MultipartReader::delimiterLine() {
    auto two = ensure(2);
    if (!two) return std::unexpected(two.error());
    if (*two && buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
        pos_ += 2;
        return false;
    }
    for (;;) {
        auto one = ensure(1);
        if (!one) return std::unexpected(one.error());
        if (!*one) return failure(kUnexpectedEnd);
        char c = buf_[pos_];
        if (blank(c)) {
            ++pos_;
            continue;
        }
        if (c == '\r') {
            ++pos_;
            one = ensure(1);
            if (!one) return std::unexpected(one.error());
            if (!*one) return failure(kUnexpectedEnd);
            c = buf_[pos_];
            if (c != '\n') return failure(kBadBoundaryLine);
        }
        if (c != '\n') return failure(kBadBoundaryLine);
        ++pos_;
        return true;
    }
}

std::expected<Headers, std::string> MultipartReader::headers(std::size_t maxHeaderBytes) {
    std::vector<Headers::Field> fields;
    std::string longLine; // a line longer than the buffer, gathered here
    std::size_t lines = 0;
    headerBytes_ = 0;
    for (;;) {
        const char* w = buf_.get() + pos_;
        const std::size_t len = end_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(w, '\n', len));
        if (!nl) {
            if (headerBytes_ + longLine.size() + len > maxHeaderBytes) return failure(kMessageTooLarge);
            if (eof_) return failure(kUnexpectedEnd);
            if (pos_ == 0 && end_ == cap_) {
                longLine.append(w, len);
                pos_ = end_;
            }
            if (auto r = fill(); !r) return std::unexpected(r.error());
            continue;
        }
        const std::size_t n = std::size_t(nl - w);
        std::string_view line(w, n);
        if (!longLine.empty()) {
            longLine.append(w, n);
            line = longLine;
        }
        headerBytes_ += line.size() + 1;
        if (headerBytes_ > maxHeaderBytes) return failure(kMessageTooLarge);
        pos_ += n + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            state_ = State::Content;
            Headers h;
            for (auto& [k, v] : fields) h.add(k, v);
            return h;
        }
        if (++lines > maxHeaderLines_) return failure(kMessageTooLarge);
        if (blank(line.front())) {
            // A folded line continues the header before it.
            if (fields.empty()) return failure(kBadHeaderLine);
            std::string_view more = trim(line);
            if (!more.empty()) {
                if (!fields.back().second.empty()) fields.back().second.push_back(' ');
                fields.back().second.append(more);
            }
        } else {
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return failure(kBadHeaderLine);
            fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        longLine.clear();
    }
}

std::expected<std::optional<Headers>, std::string> MultipartReader::nextPart(std::size_t maxHeaderBytes) {
    if (state_ == State::Done) return std::nullopt;
    while (state_ == State::Preamble || state_ == State::Content) {
        if (auto r = scan(); !r) return std::unexpected(r.error());
    }
    auto more = delimiterLine();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
        // The epilogue: read to the end of the body and dropped.
        state_ = State::Done;
        while (!eof_) {
            pos_ = end_;
            if (auto r = fill(); !r) return std::unexpected(r.error());
        }
        pos_ = end_;
        return std::nullopt;
    }
    auto h = headers(maxHeaderBytes);
    if (!h) return std::unexpected(h.error());
    return std::optional<Headers>(std::move(*h));
}

std::expected<std::string_view, std::string> MultipartReader::read() {
    if (state_ != State::Content) return std::string_view{};
    return scan();
}

// ---- file parts ---------------------------------------------------------------

std::expected<std::size_t, std::string> PartContent::read(char* buf, std::size_t n) {
    if (spill_) {
        n = std::size_t(std::min<std::uint64_t>(n, size_ - done_));
        if (n == 0) return 0;
        for (;;) {
            ssize_t got = ::pread(fd_, buf, n, off_t(base_ + done_));
            if (got >= 0) {
                done_ += std::uint64_t(got);
                return std::size_t(got);
            }
            if (errno != EINTR) return std::unexpected(fsError("read", spill_->dir, errno));
        }
    }
    while (piece_ < pieces_->size()) {
        const std::string& p = (*pieces_)[piece_];
        if (inPiece_ < p.size()) {
            std::size_t k = std::min(n, p.size() - inPiece_);
            std::memcpy(buf, p.data() + inPiece_, k);
            inPiece_ += k;
            return k;
        }
        ++piece_;
        inPiece_ = 0;
    }
    return 0;
}

std::expected<PartContent, std::string> FilePart::open() const {
    return PartContent(memory_, spill_.get(), base_, size_);
}

std::vector<const FilePart*> Form::filesNamed(std::string_view name) const {
    std::vector<const FilePart*> out;
    for (const auto& f : files)
        if (f.name == name) out.push_back(&f);
    return out;
}

std::string Form::value(std::string_view name) const { return queryValue(values, name); }

// ---- the form -------------------------------------------------------------------

// Reads the parts into a Form, keeping the allowances: file content in
// memory up to fileLeft_ in all, everything kept up to totalLeft_, and the
// room that file content takes in memory within the process's bound.
class FormBuilder {
public:
    FormBuilder(const FormLimits& limits, std::string dir)
        : limits_(limits), dir_(std::move(dir)), fileLeft_(limits.maxMemory),
          totalLeft_(limits.maxMemory + limits.extraMemory),
          held_(limits.memory ? *limits.memory : FormMemory::process()) {}

    std::expected<Form, std::string> run(MultipartReader& reader);

private:
    std::expected<void, std::string> readValue(MultipartReader& reader, bool qp, std::string& out);
    std::expected<void, std::string> readFile(MultipartReader& reader, bool qp, FilePart& f);
    std::expected<void, std::string> store(FilePart& f, std::string_view bytes, bool& fits);
    std::expected<void, std::string> spill(std::string_view bytes);

    const FormLimits& limits_;
    std::string dir_;
    std::size_t fileLeft_;
    std::size_t totalLeft_;
    FormMemoryHold held_; // the room of the parts kept in memory
    std::shared_ptr<SpillFile> spill_; // made when the first part spills
    std::string decoded_;
};

std::expected<void, std::string> FormBuilder::readValue(MultipartReader& reader, bool qp, std::string& out) {
    QuotedPrintableDecoder dec;
    for (;;) {
        auto piece = reader.read();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) break;
        if (qp)
            dec.decode(*piece, out);
        else
            out.append(*piece);
        if (out.size() > totalLeft_) return failure(kMessageTooLarge);
    }
    if (qp) dec.finish(out);
    if (out.size() > totalLeft_) return failure(kMessageTooLarge);
    totalLeft_ -= out.size();
    return {};
}

std::expected<void, std::string> FormBuilder::store(FilePart& f, std::string_view bytes, bool& fits) {
    if (fits && f.size_ + bytes.size() > std::min(fileLeft_, totalLeft_)) fits = false;
    if (!f.spill_) {
        if (fits && held_.take(piecesGrowth(f.memory_, bytes.size()))) {
            appendPieces(f.memory_, bytes);
            f.size_ += bytes.size();
            return {};
        }
        // It does not fit in the form's allowance or in the process's
        // bound: the whole part goes to the temporary file.
        if (!spill_) {
            auto t = createTempFile(dir_);
            if (!t) return std::unexpected(t.error());
            spill_ = std::make_shared<SpillFile>(SpillFile{std::move(*t), dir_, 0});
        }
        f.spill_ = spill_;
        f.base_ = spill_->end;
        for (const auto& p : f.memory_)
            if (auto r = spill(p); !r) return r;
        held_.release(piecesCapacity(f.memory_));
        std::vector<std::string>().swap(f.memory_);
    }
    f.size_ += bytes.size();
    return spill(bytes);
}

std::expected<void, std::string> FormBuilder::spill(std::string_view bytes) {
    // The write may wait on the disk: a pool thread waits for it, or this
    // one when none can be had.
    int err = 0;
    auto write = [&] { err = writeAll(spill_->fd.get(), bytes); };
    if (!runBlocking(write)) write();
    if (err) return std::unexpected(fsError("write", dir_, err));
    spill_->end += bytes.size();
    return {};
}

std::expected<void, std::string> FormBuilder::readFile(MultipartReader& reader, bool qp, FilePart& f) {
    QuotedPrintableDecoder dec;
    // Whether the part fits the form's own allowance. It decides what the
    // part costs the form, wherever the process's bound made its bytes wait:
    // the answer to a form never depends on what other forms hold.
    bool fits = true;
    for (;;) {
        auto piece = reader.read();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) break;
        std::string_view bytes = *piece;
        if (qp) {
            decoded_.clear();
            dec.decode(bytes, decoded_);
            bytes = decoded_;
        }
        if (auto r = store(f, bytes, fits); !r) return r;
    }
    if (qp) {
        decoded_.clear();
        dec.finish(decoded_);
        if (auto r = store(f, decoded_, fits); !r) return r;
    }
    if (fits) {
        fileLeft_ -= f.size_;
        totalLeft_ -= f.size_;
    }
    return {};
}

std::expected<Form, std::string> FormBuilder::run(MultipartReader& reader) {
    Form form;
    std::size_t parts = 0;
    for (;;) {
        auto next = reader.nextPart(totalLeft_);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        if (++parts > limits_.maxParts) return failure(kMessageTooLarge);
        const std::size_t cost = kFormPartOverhead + reader.headerBytes();
        if (cost > totalLeft_) return failure(kMessageTooLarge);
        totalLeft_ -= cost;

        Headers& h = **next;
        auto disp = parseDisposition(h.value("Content-Disposition"));
        if (!disp || disp->value != "form-data") continue;
        auto name = disp->param("name");
        if (!name || name->empty()) continue;
        const bool qp = equalsIgnoreCase(h.value("Content-Transfer-Encoding"), "quoted-printable");
        auto filename = disp->param("filename");
        if (!filename || filename->empty()) {
            std::string v;
            if (auto r = readValue(reader, qp, v); !r) return std::unexpected(r.error());
            form.values.emplace_back(std::string(*name), std::move(v));
            continue;
        }
        FilePart f;
        f.name = std::string(*name);
        f.filename = baseName(*filename);
        f.header = std::move(h);
        if (auto r = readFile(reader, qp, f); !r) return std::unexpected(r.error());
        form.files.push_back(std::move(f));
    }
    form.memory = std::move(held_);
    return form;
}

std::expected<Form, std::string> parseMultipartForm(const Request& req, Body& body, const FormLimits& limits) {
    auto ct = req.headers.get("Content-Type");
    if (!ct) return failure(kNotMultipart);
    auto mt = parseMediaType(*ct);
    if (!mt || mt->value != "multipart/form-data") return failure(kNotMultipart);
    auto boundary = mt->param("boundary");
    if (!boundary || boundary->empty()) return failure(kNoBoundary);

    MultipartReader reader(body, *boundary, limits.maxHeaderLines);
    FormBuilder builder(limits, limits.tempDir.empty() ? tempDir() : limits.tempDir);
    auto form = builder.run(reader);
    if (!form) return form;
    // The query string goes with the form: a malformed one fails it, though
    // the body was sound.
    auto q = parseQuery(req.rawQuery);
    if (q.error) return std::unexpected(*q.error);
    form->query = std::move(q.values);
    return form;
}

} // namespace web
