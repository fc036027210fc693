// The multipart scanner, fed the same body in different pieces. The input is
// a boundary line, the header bounds, the lengths of the pieces and the body.
// Whatever the body, it tells the same in every way of feeding it:
//   - all at once;
//   - in the pieces the input chooses (a length of 0 is a run of one-byte
//     pieces), the scanner keeping what it needs between them;
//   - by a caller with a buffer of its own that asks for large pieces of
//     content, feeding again what was left untaken with the next piece
//     behind it, and everything once the body has ended;
// the same heads (fields and byte counts), the same content bytes of each
// part, the same part ends, the same end or the same failure. No way takes
// more than it was given, and a caller that keeps nothing is never told to
// feed bytes again.
#include "fuzzing.hpp"
#include "web/codec/multipart.hpp"

#include <algorithm>
#include <vector>

using fuzzing::show;

namespace {

using Kind = web::MultipartEvent::Kind;

struct Setup {
    std::string boundary;
    std::size_t maxHeaderLines;
    std::size_t maxHeaderBytes;
};

// Appends what an event tells to the record: heads with their fields and
// bytes, content between '<' and '>' (pieces joined), "end".
void record(const web::MultipartEvent& e, std::string& out, bool& inPart) {
    switch (e.kind) {
    case Kind::Head:
        FUZZ_CHECK(!inPart, "a head comes between parts");
        out += "head(" + std::to_string(e.headerBytes) + "){";
        for (auto [k, v] : e.headers.fields()) out.append(k).append(":").append(v).append("\n");
        out += "}<";
        inPart = true;
        break;
    case Kind::Content:
        FUZZ_CHECK(inPart && !e.content.empty(), "content is a part's, never empty");
        out.append(e.content);
        break;
    case Kind::PartEnd:
        FUZZ_CHECK(inPart, "a part ends after its head");
        out += ">";
        inPart = false;
        break;
    case Kind::End:
        out += "end";
        break;
    case Kind::NeedMore:
        break;
    }
}

web::MultipartScanner scanner(const Setup& s) {
    web::MultipartScanner sc(s.boundary, s.maxHeaderLines);
    sc.limitHeaderBytes(s.maxHeaderBytes);
    return sc;
}

// The scanner keeping what it needs: each piece fed until it is taken.
std::string inPieces(const Setup& setup, const std::vector<std::string_view>& pieces) {
    auto sc = scanner(setup);
    std::string out;
    bool inPart = false;
    for (std::string_view piece : pieces) {
        // A copy of its own, gone once taken: the scanner may keep no view
        // into it.
        std::vector<char> own(piece.begin(), piece.end());
        std::string_view rest(own.data(), own.size());
        while (!rest.empty()) {
            auto e = sc.feed(rest);
            if (!e) return out + "error: " + e.error();
            FUZZ_CHECK(e->used <= rest.size(), "no more is taken than was given");
            FUZZ_CHECK(e->kind != Kind::NeedMore || e->used == rest.size(), "asked for more, all was taken");
            FUZZ_CHECK(e->kind == Kind::NeedMore || e->used > 0 || e->kind == Kind::Content,
                       "an event takes bytes, but content from what was kept");
            record(*e, out, inPart);
            rest.remove_prefix(e->used);
        }
    }
    auto f = sc.finish();
    return f ? out : out + "error: " + f.error();
}

// A caller that keeps a buffer and wants content in pieces of minPiece.
std::string buffered(const Setup& setup, const std::vector<std::string_view>& pieces, std::size_t minPiece) {
    auto sc = scanner(setup);
    sc.wantPiecesOf(minPiece);
    std::string buf, out;
    bool inPart = false;
    std::size_t next = 0;
    bool ended = false;
    for (int steps = 0;; ++steps) {
        FUZZ_CHECK(steps < 1000000, "the scanner moves on");
        if (ended) sc.wantPiecesOf(0);
        auto e = sc.feed(buf);
        if (!e) return out + "error: " + e.error();
        FUZZ_CHECK(e->used <= buf.size(), "no more is taken than was given");
        record(*e, out, inPart);
        buf.erase(0, e->used);
        if (e->kind != Kind::NeedMore) continue;
        if (ended) {
            FUZZ_CHECK(buf.empty(), "at the end of the body everything is taken");
            break;
        }
        if (next == pieces.size())
            ended = true;
        else
            buf.append(pieces[next++]);
    }
    auto f = sc.finish();
    return f ? out : out + "error: " + f.error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    Setup setup;
    setup.boundary = std::string(in.until('\n')).substr(0, 70);
    if (setup.boundary.empty()) setup.boundary = "b";
    setup.maxHeaderLines = 1 + std::size_t(in.upTo(20));
    setup.maxHeaderBytes = in.byte() % 2 ? std::size_t(in.upTo(4096)) : std::size_t(1) << 20;
    const std::size_t minPiece = 1 + std::size_t(in.upTo(300));
    std::vector<std::size_t> lengths(std::size_t(in.upTo(8)));
    for (auto& n : lengths) n = in.byte();
    const std::string_view body = in.rest();

    std::vector<std::string_view> pieces;
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
        const std::size_t n = lengths.empty() ? body.size() : lengths[i % lengths.size()];
        if (n == 0) {
            for (std::size_t k = 0; k < 16 && at < body.size(); ++k, ++at) pieces.push_back(body.substr(at, 1));
            continue;
        }
        pieces.push_back(body.substr(at, n));
        at += std::min(n, body.size() - at);
    }

    const std::string whole = inPieces(setup, {body});
    const std::string split = inPieces(setup, pieces);
    auto ctx = [&] { return "boundary: " + show(setup.boundary) + "\nbody: " + show(body) + "\nwhole: " + show(whole); };
    FUZZ_CHECK(split == whole, "the pieces tell what the whole body tells\n" + ctx() + "\nsplit: " + show(split));
    const std::string bytes = inPieces(setup, [&] {
        std::vector<std::string_view> ones;
        for (std::size_t i = 0; i < body.size(); ++i) ones.push_back(body.substr(i, 1));
        return ones;
    }());
    FUZZ_CHECK(bytes == whole, "one byte at a time tells what the whole body tells\n" + ctx() + "\nbytes: " + show(bytes));
    const std::string kept = buffered(setup, pieces, minPiece);
    FUZZ_CHECK(kept == whole, "a caller wanting large pieces is told the same\n" + ctx() + "\nbuffered: " + show(kept));
    return 0;
}
