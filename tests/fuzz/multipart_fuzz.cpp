// The multipart/form-data parser, fed in pieces of random sizes.
//
// Most inputs are read as the recipe for a form: a boundary, a memory
// allowance, a limit on parts, and parts of every kind (files under "file"
// and other names, plain values, parts skipped for their disposition or
// name, quoted-printable content, folded and extra headers, bare LF line
// ends, transport padding, a preamble and an epilogue). The body written from
// it must parse back to exactly what went in:
//   - the plain values and the file parts, in order, each file name reduced
//     to its last component, each content byte for byte (quoted-printable
//     decoded), concatenated as the generator wrote them;
//   - a file part in memory exactly when it fits in what is left of the
//     allowance, else in a temporary file; with the process's bound full,
//     every file part in a temporary file and the answer the same;
//   - a form that goes beyond its allowance (one part too many, or parts'
//     headers, overheads, values and files kept in memory beyond the total)
//     fails with "multipart: message too large"; else a ";" in the query
//     fails with its own text.
// The other inputs are a raw body: whatever it parses to must be readable to
// its stated size. Either way no temporary file has a name and no
// descriptor outlives the form.
#include "fuzzing.hpp"
#include "web/base/paths.hpp"
#include "web/serve/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <dirent.h>

using fuzzing::show;

namespace {

// A body that hands out its bytes in pieces of pseudo-random sizes.
class PieceBody final : public web::Body {
public:
    PieceBody(std::string_view data, std::uint64_t seed, std::size_t maxPiece)
        : data_(data), state_(seed | 1), maxPiece_(maxPiece) {}
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        std::size_t k = std::min({n, std::size_t(1 + state_ % maxPiece_), data_.size() - off_});
        std::memcpy(buf, data_.data() + off_, k);
        off_ += k;
        return k;
    }

private:
    std::string_view data_;
    std::uint64_t state_;
    std::size_t maxPiece_;
    std::size_t off_ = 0;
};

const std::string& tempDir() {
    static const std::string dir = fuzzing::makeTempDir("multipart");
    return dir;
}

bool dirEmpty(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

std::string contentOf(const web::FilePart& f, std::size_t chunk) {
    auto c = f.open();
    FUZZ_CHECK(c.has_value(), "a file part opens");
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        auto n = c->read(buf.data(), buf.size());
        FUZZ_CHECK(n.has_value(), "a file part reads");
        if (*n == 0) break;
        out.append(buf.data(), *n);
    }
    FUZZ_CHECK(out.size() == f.size() && c->size() == f.size(), "a part's content is as long as its size");
    return out;
}

// Quoted-printable that decodes back to the bytes given, in one of two
// styles: every byte but letters and digits as "=XX"; or printable bytes,
// blanks inside a line and line breaks as they are. Either way "-" is always
// "=2D", so nothing in it can look like a delimiter, and soft line breaks
// keep lines at most 76 characters long.
std::string quotedPrintable(std::string_view v, fuzzing::Input& in) {
    static const char hex[] = "0123456789ABCDEF";
    const bool literal = in.byte() % 2;
    std::string out;
    std::size_t line = 0;
    const std::size_t width = 4 + std::size_t(in.upTo(72));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        const unsigned char next = i + 1 < v.size() ? static_cast<unsigned char>(v[i + 1]) : 0;
        std::string piece;
        if (literal && c == '\r' && next == '\n') {
            out += "\r\n"; // a line break of the content, kept as it is
            ++i;
            line = 0;
            continue;
        }
        if (literal && c == '\n') {
            out += "\n";
            line = 0;
            continue;
        }
        const bool printable = c > 32 && c < 127 && c != '=' && c != '-';
        // A blank that ends a line (or the content) would be taken for padding.
        const bool innerBlank = (c == ' ' || c == '\t') && i + 1 < v.size() && next != '\r' && next != '\n';
        if (std::isalnum(c) || (literal && (printable || innerBlank))) {
            piece.push_back(char(c));
        } else {
            piece = {'=', hex[c >> 4], hex[c & 15]};
        }
        if (line + piece.size() > width - 1) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

std::string lineEnd(fuzzing::Input& in) { return in.byte() % 8 == 0 ? "\n" : "\r\n"; }

// Bytes without the delimiter in them.
std::string free(std::string s, const std::string& delimiter) {
    for (auto at = s.find(delimiter); at != std::string::npos; at = s.find(delimiter)) s.erase(at + 1, 1);
    return s;
}

std::string headerName(std::string_view name, fuzzing::Input& in) {
    std::string s(name);
    for (char& c : s)
        if (std::isalpha(static_cast<unsigned char>(c)) && in.byte() % 2) c = char(c ^ 0x20);
    return s;
}

struct WantFile {
    std::string name, filename, content;
    bool inMemory;
};

void checkGenerated(fuzzing::Input& in) {
    static const std::string kBchars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    std::string boundary;
    for (std::uint64_t n = 1 + in.upTo(69); n > 0; --n) boundary.push_back(kBchars[in.byte() % kBchars.size()]);
    const std::string delimiter = "\n--" + boundary;

    web::FormLimits limits;
    limits.maxMemory = std::size_t(in.upTo(512));
    limits.extraMemory = 1u << 20;
    limits.maxParts = 1 + std::size_t(in.upTo(11));
    limits.tempDir = tempDir();
    const std::uint64_t seed = in.upTo(~std::uint64_t(0));
    static const std::size_t kPieces[] = {1, 2, 7, 64, 4096, 1u << 20};
    const std::size_t maxPiece = kPieces[in.byte() % std::size(kPieces)];

    std::string body;
    if (in.byte() % 2) body = free(std::string(in.bytes(in.upTo(40))), delimiter) + "\r\n";
    if (body.starts_with("--" + boundary)) body.insert(0, "x");

    std::vector<std::pair<std::string, std::string>> wantValues;
    std::vector<WantFile> wantFiles;
    // The allowance, as the form keeps it: what is left for file content in
    // memory and for everything kept; past the total the form is too large.
    std::size_t fileLeft = limits.maxMemory;
    std::size_t totalLeft = limits.maxMemory + limits.extraMemory;
    bool tooLarge = false;
    const std::size_t parts = std::size_t(in.upTo(7));
    for (std::size_t i = 0; i < parts; ++i) {
        body += "--" + boundary + std::string(std::size_t(in.upTo(2)), ' ') + lineEnd(in);
        const std::size_t headStart = body.size();
        const std::uint8_t kind = in.byte() % 8;
        std::string name = kind < 3 ? "file" : std::string(in.bytes(in.upTo(6)));
        for (char& c : name)
            if (c == '\r' || c == '\n') c = '_';
        std::string filename(in.bytes(in.upTo(24)));
        for (char& c : filename)
            if (c == '\r' || c == '\n') c = '_';
        const bool isFile = kind < 5 && !filename.empty();
        const bool qp = in.byte() % 4 == 0;
        std::string content;
        if (!qp && maxPiece >= 4096 && in.byte() % 16 == 0) {
            // Long enough to cross the form's buffer, in few pieces.
            content.assign(std::size_t(in.upTo(600000)), char(in.byte()));
            content += std::string(in.bytes(in.upTo(16)));
        } else
            content = std::string(in.bytes(in.upTo(300)));
        if (!qp) content = free(content, delimiter);

        // The headers, in some order; a disposition that is not form-data,
        // or no name, gets the part skipped.
        std::string disposition = kind == 6 ? "attachment" : "form-data";
        if (kind != 7) disposition += "; name=" + fuzzing::quote(name);
        if (isFile || in.byte() % 2) disposition += "; filename=" + fuzzing::quote(isFile ? filename : "");
        if (in.byte() % 2) body += headerName("X-Extra", in) + ": " + std::string(1 + in.upTo(3), 'v') + lineEnd(in);
        body += headerName("Content-Disposition", in) + ":" + std::string(std::size_t(in.upTo(2)), ' ') + disposition;
        if (in.byte() % 4 == 0) body += lineEnd(in) + " \t; ignored=1"; // folded onto the line before
        body += lineEnd(in);
        if (qp) body += headerName("Content-Transfer-Encoding", in) + ": " + headerName("quoted-printable", in) + lineEnd(in);
        body += lineEnd(in);
        const std::size_t headBytes = body.size() - headStart;
        body += qp ? quotedPrintable(content, in) : content;
        // A CR at the end of the content would join a bare LF into the delimiter.
        body += body.ends_with('\r') ? "\r\n" : lineEnd(in);

        if (tooLarge) continue;
        if (i + 1 > limits.maxParts || web::kFormPartOverhead + headBytes > totalLeft) {
            tooLarge = true;
            continue;
        }
        totalLeft -= web::kFormPartOverhead + headBytes;
        const bool named = kind != 7 && !name.empty() && kind != 6;
        if (!named) continue;
        if (isFile) {
            const bool fits = content.size() <= std::min(fileLeft, totalLeft);
            if (fits) {
                fileLeft -= content.size();
                totalLeft -= content.size();
            }
            wantFiles.push_back({name, web::baseName(filename), content, fits});
        } else if (content.size() > totalLeft) {
            tooLarge = true;
        } else {
            totalLeft -= content.size();
            // A folded line makes the disposition carry one more parameter;
            // the value stays what it was.
            wantValues.emplace_back(name, content);
        }
    }
    body += "--" + boundary + "--";
    if (in.byte() % 2) body += std::string(in.bytes(in.upTo(40)));

    const std::string query = in.byte() % 8 == 0 ? "a=1;b=2" : (in.byte() % 2 ? "x=%41" : "");
    web::Request req;
    req.headers.add("Content-Type", "multipart/form-data; boundary=" + fuzzing::quote(boundary));
    req.rawQuery = query;
    PieceBody pieces(body, seed, maxPiece);
    // Some forms meet a process whose bound other forms have filled: their
    // files wait in the temporary file (but those with nothing to hold), and
    // every answer stays the same.
    static web::FormMemory filled(0);
    const bool boundFull = seed % 4 == 0;
    if (boundFull) limits.memory = &filled;
    const int fdsBefore = fuzzing::openFdCount();
    {
        auto form = web::parseMultipartForm(req, pieces, limits);
        auto ctx = [&] { return std::string("boundary: " + boundary + "\nbody: " + body + "\nresult: " +
                                (form ? std::string("form") : form.error()) + (boundFull ? "\nbound full" : "")); };
        FUZZ_CHECK(dirEmpty(tempDir()), "temporary files have no name\n" + ctx());
        if (tooLarge) {
            FUZZ_CHECK(!form && form.error() == web::kMessageTooLarge, "a form beyond its allowance fails\n" + ctx());
        } else if (query.find(';') != std::string::npos) {
            FUZZ_CHECK(!form && form.error() == "invalid semicolon separator in query", ctx());
        } else {
            FUZZ_CHECK(form.has_value(), "a well-formed body parses\n" + ctx());
            FUZZ_CHECK(form->values == wantValues, "the plain values come back as written\n" + ctx());
            FUZZ_CHECK(form->files.size() == wantFiles.size(), "every file part comes back\n" + ctx());
            for (std::size_t i = 0; i < wantFiles.size(); ++i) {
                const web::FilePart& f = form->files[i];
                const WantFile& w = wantFiles[i];
                auto fctx = [&] { return std::string(ctx() + "\npart " + std::to_string(i) + ": " + f.name + " [" + f.filename + "]"); };
                FUZZ_CHECK(f.name == w.name && f.filename == w.filename, "names come back, reduced\n" + fctx());
                const bool inMemory = w.inMemory && (!boundFull || w.content.empty());
                FUZZ_CHECK(f.inMemory() == inMemory, "a part is kept in memory exactly when it fits\n" + fctx());
                FUZZ_CHECK(contentOf(f, 1 + std::size_t(seed % 4096)) == w.content,
                           "the content comes back byte for byte\n" + fctx());
            }
            FUZZ_CHECK(form->query.size() == (query.empty() ? 0u : 1u), ctx());
        }
    }
    FUZZ_CHECK(fuzzing::openFdCount() == fdsBefore, "no descriptor outlives the form");
}

void checkRaw(fuzzing::Input& in) {
    std::string boundary(in.until('\n'));
    web::FormLimits limits;
    limits.maxMemory = std::size_t(in.upTo(256));
    limits.extraMemory = std::size_t(in.upTo(4096));
    limits.maxParts = 1 + std::size_t(in.upTo(20));
    limits.maxHeaderLines = 1 + std::size_t(in.upTo(20));
    limits.tempDir = tempDir();
    const std::uint64_t seed = in.upTo(0xffffffff);
    const std::string_view body = in.rest();
    web::Request req;
    req.headers.add("Content-Type", "multipart/form-data; boundary=" + fuzzing::quote(boundary));
    PieceBody pieces(body, seed, 1 + seed % 300);
    const int fdsBefore = fuzzing::openFdCount();
    {
        auto form = web::parseMultipartForm(req, pieces, limits);
        FUZZ_CHECK(dirEmpty(tempDir()), "temporary files have no name");
        if (form) {
            std::uint64_t inMemory = 0;
            for (const auto& f : form->files) {
                contentOf(f, 1 + std::size_t(seed % 97));
                if (f.inMemory()) inMemory += f.size();
                FUZZ_CHECK(!f.filename.empty() && (f.filename == "/" || f.filename.find('/') == std::string::npos),
                           "a file name is one component\nboundary: " + boundary + "\nbody: " + std::string(body));
            }
            FUZZ_CHECK(inMemory <= limits.maxMemory, "the memory allowance holds\nbody: " + std::string(body));
        }
    }
    FUZZ_CHECK(fuzzing::openFdCount() == fdsBefore, "no descriptor outlives the form");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    if (in.byte() % 4 == 0)
        checkRaw(in);
    else
        checkGenerated(in);
    return 0;
}
