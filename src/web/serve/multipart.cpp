#include "web/serve/multipart.hpp"

#include "web/base/errors.hpp"
#include "web/base/paths.hpp"
#include "web/codec/mediatype.hpp"
#include "web/codec/quotedprintable.hpp"
#include "web/net/blocking.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace web {

namespace {

// The form's buffer of body bytes: large, so that the search runs over long
// stretches and the body is pulled in few reads.
constexpr std::size_t kBufferSize = 256 * 1024;
// Content is handed on in pieces of at least this size where the body allows.
constexpr std::size_t kMinPiece = 64 * 1024;
// In-memory content grows in pieces of at most this size.
constexpr std::size_t kMaxPiece = 1u << 20;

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

// ---- the form -------------------------------------------------------------------

// Pulls the body into its buffer, has the scanner read it, and keeps the
// parts in a Form within the allowances: file content in memory up to
// fileLeft_ in all, everything kept up to totalLeft_, and the room that file
// content takes in memory within the process's bound.
class FormBuilder {
public:
    FormBuilder(Body& body, std::string_view boundary, const FormLimits& limits, std::string dir)
        : body_(body), scanner_(boundary, limits.maxHeaderLines), limits_(limits), dir_(std::move(dir)),
          fileLeft_(limits.maxMemory), totalLeft_(limits.maxMemory + limits.extraMemory),
          held_(limits.memory ? *limits.memory : FormMemory::process()) {
        cap_ = std::max(kBufferSize, 4 * (boundary.size() + 3));
        buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }

    std::expected<Form, std::string> run();

private:
    // The part being read: skipped, a plain value, or a file.
    enum class Kind { Skip, Value, File };

    std::expected<void, std::string> fill();
    std::expected<void, std::string> head(Headers& h, std::size_t headerBytes);
    std::expected<void, std::string> content(std::string_view bytes);
    std::expected<void, std::string> partEnd(Form& form);
    std::expected<void, std::string> store(FilePart& f, std::string_view bytes, bool& fits);
    std::expected<void, std::string> spill(std::string_view bytes);

    Body& body_;
    MultipartScanner scanner_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0; // unread bytes are buf_[pos_, end_)
    std::size_t end_ = 0;
    bool eof_ = false;

    const FormLimits& limits_;
    std::string dir_;
    std::size_t fileLeft_;
    std::size_t totalLeft_;
    std::size_t parts_ = 0;
    FormMemoryHold held_; // the room of the parts kept in memory
    std::shared_ptr<SpillFile> spill_; // made when the first part spills
    std::string decoded_;

    Kind kind_ = Kind::Skip;
    bool qp_ = false;
    QuotedPrintableDecoder dec_;
    std::string name_;  // a plain value's field
    std::string value_; // and its bytes so far
    FilePart file_;
    // Whether the file part fits the form's own allowance. It decides what
    // the part costs the form, wherever the process's bound made its bytes
    // wait: the answer to a form never depends on what other forms hold.
    bool fits_ = true;
};

std::expected<void, std::string> FormBuilder::fill() {
    // Unread bytes move to the front when they are few (just after content
    // went out) or when the room behind them runs short.
    if (pos_ > 0 && (end_ - pos_ <= 4096 || cap_ - end_ < kMinPiece)) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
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

std::expected<void, std::string> FormBuilder::head(Headers& h, std::size_t headerBytes) {
    kind_ = Kind::Skip;
    if (++parts_ > limits_.maxParts) return failure(kMessageTooLarge);
    const std::size_t cost = kFormPartOverhead + headerBytes;
    if (cost > totalLeft_) return failure(kMessageTooLarge);
    totalLeft_ -= cost;

    auto disp = parseDisposition(h.value("Content-Disposition"));
    if (!disp || disp->value != "form-data") return {};
    auto name = disp->param("name");
    if (!name || name->empty()) return {};
    qp_ = equalsIgnoreCase(h.value("Content-Transfer-Encoding"), "quoted-printable");
    dec_ = QuotedPrintableDecoder();
    auto filename = disp->param("filename");
    if (!filename || filename->empty()) {
        kind_ = Kind::Value;
        name_ = std::string(*name);
        value_.clear();
        return {};
    }
    kind_ = Kind::File;
    file_ = FilePart();
    file_.name = std::string(*name);
    file_.filename = baseName(*filename);
    file_.header = std::move(h);
    fits_ = true;
    return {};
}

std::expected<void, std::string> FormBuilder::content(std::string_view bytes) {
    switch (kind_) {
    case Kind::Skip:
        return {};
    case Kind::Value:
        if (qp_)
            dec_.decode(bytes, value_);
        else
            value_.append(bytes);
        if (value_.size() > totalLeft_) return failure(kMessageTooLarge);
        return {};
    case Kind::File:
        if (qp_) {
            decoded_.clear();
            dec_.decode(bytes, decoded_);
            bytes = decoded_;
        }
        return store(file_, bytes, fits_);
    }
    return {};
}

std::expected<void, std::string> FormBuilder::partEnd(Form& form) {
    switch (kind_) {
    case Kind::Skip:
        break;
    case Kind::Value:
        if (qp_) dec_.finish(value_);
        if (value_.size() > totalLeft_) return failure(kMessageTooLarge);
        totalLeft_ -= value_.size();
        form.values.emplace_back(std::move(name_), std::move(value_));
        break;
    case Kind::File:
        if (qp_) {
            decoded_.clear();
            dec_.finish(decoded_);
            if (auto r = store(file_, decoded_, fits_); !r) return r;
        }
        if (fits_) {
            fileLeft_ -= file_.size_;
            totalLeft_ -= file_.size_;
        }
        form.files.push_back(std::move(file_));
        break;
    }
    kind_ = Kind::Skip;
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

std::expected<Form, std::string> FormBuilder::run() {
    using Event = MultipartEvent::Kind;
    Form form;
    scanner_.limitHeaderBytes(totalLeft_);
    for (;;) {
        // Short stretches of content wait for more, so that content goes on
        // in large pieces even when the body trickles in. A full buffer
        // gives what it holds but the bytes a delimiter may begin in: they
        // stay in the buffer and go on with what is read behind them, not
        // as a piece of their own.
        scanner_.wantPiecesOf(eof_ ? 0 : end_ == cap_ ? 1 : kMinPiece);
        auto ev = scanner_.feed(std::string_view(buf_.get() + pos_, end_ - pos_));
        if (!ev) return std::unexpected(ev.error());
        pos_ += ev->used;
        switch (ev->kind) {
        case Event::Head:
            if (auto r = head(ev->headers, ev->headerBytes); !r) return std::unexpected(r.error());
            continue;
        case Event::Content:
            if (auto r = content(ev->content); !r) return std::unexpected(r.error());
            continue;
        case Event::PartEnd:
            if (auto r = partEnd(form); !r) return std::unexpected(r.error());
            scanner_.limitHeaderBytes(totalLeft_);
            continue;
        case Event::End:
            break;
        case Event::NeedMore:
            if (eof_) {
                auto r = scanner_.finish();
                return std::unexpected(r ? std::string(kUnexpectedEnd) : r.error());
            }
            if (auto r = fill(); !r) return std::unexpected(r.error());
            continue;
        }
        break;
    }
    // The epilogue: read to the end of the body and dropped.
    while (!eof_) {
        pos_ = end_;
        if (auto r = fill(); !r) return std::unexpected(r.error());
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

    FormBuilder builder(body, *boundary, limits, limits.tempDir.empty() ? tempDir() : limits.tempDir);
    auto form = builder.run();
    if (!form) return form;
    // The query string goes with the form: a malformed one fails it, though
    // the body was sound.
    auto q = parseQuery(req.rawQuery);
    if (q.error) return std::unexpected(*q.error);
    form->query = std::move(q.values);
    return form;
}

} // namespace web
