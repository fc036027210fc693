// The multipart scanner: a table of bodies and what they hold, each fed
// whole, one byte at a time and in random splits, which must all tell the
// same: the same heads, the same content bytes, the same end or failure.
// Content handed out of a large piece is a view into that piece.
#include "web/codec/multipart.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Kind = web::MultipartEvent::Kind;

// What a body holds, as one line: "head(N){name: value;...}" for a head of
// N bytes, the content of a part between '<' and '>', "end" after the
// closing delimiter, and "error: TEXT" for a failure (of the body or at its
// end). Content pieces are joined: how the body was split never shows.
std::string scanPieces(const std::vector<std::string_view>& pieces, std::string_view boundary = "B0und",
                       std::size_t maxHeaderLines = 10000, std::size_t maxHeaderBytes = 1u << 20) {
    web::MultipartScanner s(boundary, maxHeaderLines);
    s.limitHeaderBytes(maxHeaderBytes);
    std::string out;
    bool inContent = false;
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            auto e = s.feed(piece);
            if (!e) return out + "error: " + e.error();
            if (e->used > piece.size()) return out + "used past the piece";
            switch (e->kind) {
            case Kind::Head:
                out += "head(" + std::to_string(e->headerBytes) + "){";
                for (auto [k, v] : e->headers.fields()) out.append(k).append(": ").append(v).append(";");
                out += "}<";
                inContent = true;
                break;
            case Kind::Content:
                if (!inContent || e->content.empty()) return out + "content outside a part";
                out.append(e->content);
                break;
            case Kind::PartEnd:
                if (!inContent) return out + "part end outside a part";
                out += ">";
                inContent = false;
                break;
            case Kind::End:
                out += "end";
                break;
            case Kind::NeedMore:
                if (e->used != piece.size()) return out + "need more with bytes untaken";
                break;
            }
            piece.remove_prefix(e->used);
        }
    }
    auto f = s.finish();
    if (!f) out += "error: " + f.error();
    return out;
}

std::vector<std::string_view> split(std::string_view body, std::size_t piece) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < body.size(); i += piece) out.push_back(body.substr(i, piece));
    return out;
}

const std::string kHead = "Content-Disposition: form-data; name=\"f\"\r\n";
const std::string kHeadSeen = "head(44){Content-Disposition: form-data; name=\"f\";}";

struct Case {
    const char* what;
    std::string body;
    std::string events;
};

std::vector<Case> cases() {
    const std::string bin("\0\r\n-\r\n--B0un\r\n--B0unx\xff", 21);
    return {
        {"one part", "--B0und\r\n" + kHead + "\r\nhello\r\n--B0und--\r\n", kHeadSeen + "<hello>end"},
        {"parts in order, binary content",
         "--B0und\r\n" + kHead + "\r\n" + bin + "\r\n--B0und\r\nX: 1\r\n\r\n\r\n--B0und--",
         kHeadSeen + "<" + bin + ">head(8){X: 1;}<>end"},
        {"preamble and epilogue dropped",
         "this is the preamble --B0und, not at a line start\r\n--B0und\r\n" + kHead + "\r\nbody\r\n--B0und--\r\nepilogue\r\n--B0und\r\n" +
             kHead + "\r\nignored\r\n",
         kHeadSeen + "<body>end"},
        {"bare LF line ends and padding after the boundary",
         "--B0und \t\nA: b\n\none\ntwo\n--B0und\t\nC: d\r\n\r\nthree\n--B0und--",
         "head(6){A: b;}<one\ntwo>head(8){C: d;}<three>end"},
        {"near-delimiters are content",
         "--B0und\r\n" + kHead + "\r\n--B0und\r\n-B0und\n-\r\r\n--B0un\r\n--\r\nx--B0und\r\r\n--B0und--\r\n",
         kHeadSeen + "<--B0und\r\n-B0und\n-\r\r\n--B0un\r\n--\r\nx--B0und\r>end"},
        {"folded lines, blanks trimmed, empty values",
         "--B0und\r\nA:  one \r\n two\r\n\t\r\n three\r\nB:\r\n\r\nz\r\n--B0und--",
         "head(33){A: one two three;B: ;}<z>end"},
        {"no headers at all", "--B0und\r\n\r\nz\r\n--B0und--", "head(2){}<z>end"},

        {"empty body", "", "error: multipart: unexpected end of body"},
        {"no delimiter at all", "just text\r\n", "error: multipart: unexpected end of body"},
        {"no closing delimiter", "--B0und\r\n" + kHead + "\r\nhello", kHeadSeen + "<error: multipart: unexpected end of body"},
        {"ends after the boundary", "--B0und\r\n" + kHead + "\r\nhello\r\n--B0und",
         kHeadSeen + "<hello>error: multipart: unexpected end of body"},
        {"ends after one dash", "--B0und\r\n" + kHead + "\r\nx\r\n--B0und-", kHeadSeen + "<x>error: multipart: malformed boundary line"},
        {"ends after a blank", "--B0und ", "error: multipart: unexpected end of body"},
        {"ends after a CR", "--B0und\r", "error: multipart: unexpected end of body"},
        {"ends in the headers", "--B0und\r\nContent-Disposition: form-data", "error: multipart: unexpected end of body"},
        {"header line without a colon", "--B0und\r\nno colon here\r\n\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed part header line"},
        {"header line with an empty name", "--B0und\r\n: v\r\n\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed part header line"},
        {"fold before any header", "--B0und\r\n folded\r\n" + kHead + "\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed part header line"},
        {"junk after a boundary", "--B0und\r\n" + kHead + "\r\nx\r\n--B0und junk\r\n\r\n--B0und--\r\n",
         kHeadSeen + "<x>error: multipart: malformed boundary line"},
        {"boundary run on", "--B0undary\r\n" + kHead + "\r\nx\r\n--B0und--\r\n", "error: multipart: malformed boundary line"},
        {"one dash then other", "--B0und-x\r\n", "error: multipart: malformed boundary line"},
        {"dashes after padding", "--B0und --\r\n", "error: multipart: malformed boundary line"},
        {"CR without LF", "--B0und\rX: 1\r\n\r\n", "error: multipart: malformed boundary line"},
    };
}

TEST(MultipartScanner, WholeOneByteAtATimeAndRandomSplits) {
    std::mt19937 rng(7);
    for (const auto& c : cases()) {
        EXPECT_EQ(scanPieces({c.body}), c.events) << c.what << ", whole";
        EXPECT_EQ(scanPieces(split(c.body, 1)), c.events) << c.what << ", one byte at a time";
        for (int round = 0; round < 50; ++round) {
            std::vector<std::string_view> pieces;
            std::string_view rest = c.body;
            while (!rest.empty()) {
                std::size_t n = 1 + rng() % 12;
                pieces.push_back(rest.substr(0, n));
                rest.remove_prefix(std::min(n, rest.size()));
            }
            ASSERT_EQ(scanPieces(pieces), c.events) << c.what << ", random split " << round;
        }
    }
}

// The header bounds: lines of one part, and the block's bytes (line ends
// and the blank line included), each split at every place.
TEST(MultipartScanner, HeaderBounds) {
    const std::string twoLines = "--B0und\r\nA: 1\r\nB: 2\r\n\r\nx\r\n--B0und--";
    const std::string tooLarge = "error: multipart: message too large";
    struct Bound {
        std::size_t lines, bytes;
        std::string events;
    } bounds[] = {
        {2, 14, "head(14){A: 1;B: 2;}<x>end"},
        {1, 14, tooLarge},
        {2, 13, tooLarge},
    };
    for (const auto& b : bounds)
        for (std::size_t piece : {1u, 3u, 100u})
            EXPECT_EQ(scanPieces(split(twoLines, piece), "B0und", b.lines, b.bytes), b.events)
                << b.lines << " lines, " << b.bytes << " bytes, pieces of " << piece;
    // A line longer than the bound fails before its end is seen: the bytes
    // a client sends in one line are bounded too.
    web::MultipartScanner s("B0und");
    s.limitHeaderBytes(100);
    ASSERT_TRUE(s.feed("--B0und\r\n"));
    auto e = s.feed(std::string(101, 'a'));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), tooLarge.substr(7));
    EXPECT_FALSE(s.feed("more")) << "a failure is final";
}

TEST(MultipartScanner, BoundaryLongerThanThePieces) {
    const std::string boundary(3000, 'q');
    const std::string content(5000, 'q');
    const std::string body = "--" + boundary + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    for (std::size_t piece : {1u, 999u, 4096u, 1u << 20})
        EXPECT_EQ(scanPieces(split(body, piece), boundary), "head(2){}<" + content + ">end") << piece;
}

// Content of a large piece is handed out as a view into it: not copied.
TEST(MultipartScanner, ContentIsAViewOfThePiece) {
    const std::string content(100000, 'c');
    const std::string body = "--B0und\r\n\r\n" + content + "\r\n--B0und--";
    web::MultipartScanner s("B0und");
    std::string_view rest = body;
    std::size_t viewed = 0, total = 0;
    for (;;) {
        auto e = s.feed(rest);
        ASSERT_TRUE(e) << e.error();
        if (e->kind == Kind::Content) {
            total += e->content.size();
            if (e->content.data() >= body.data() && e->content.data() + e->content.size() <= body.data() + body.size())
                viewed += e->content.size();
        }
        rest.remove_prefix(e->used);
        if (e->kind == Kind::End) break;
        ASSERT_NE(e->kind, Kind::NeedMore);
    }
    EXPECT_EQ(total, content.size());
    EXPECT_EQ(viewed, content.size());
}

// A caller with a buffer of its own may ask for large pieces: short content
// is left in its buffer, to come again with more behind it.
TEST(MultipartScanner, LargePiecesLeaveShortContentUntaken) {
    web::MultipartScanner s("B0und");
    s.wantPiecesOf(1000);
    std::string buf = "--B0und\r\n\r\n" + std::string(500, 'a');
    auto e = s.feed(buf);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Kind::Head);
    buf.erase(0, e->used);
    e = s.feed(buf);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::NeedMore);
    EXPECT_EQ(e->used, 0u) << "short content stays with the caller";
    buf += std::string(1000, 'a') + "\r\n--B0und--";
    std::string got;
    for (;;) {
        e = s.feed(buf);
        ASSERT_TRUE(e) << e.error();
        if (e->kind == Kind::Content) got.append(e->content);
        buf.erase(0, e->used);
        if (e->kind == Kind::End) break;
        ASSERT_NE(e->kind, Kind::NeedMore);
    }
    EXPECT_EQ(got, std::string(1500, 'a'));
    EXPECT_TRUE(s.finish());
}

} // namespace
