// Quoted-printable decoding, with the input cut at every place.
#include "web/codec/quotedprintable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds one decoder in two calls, so a sequence split at the cut has to survive in its state until
// the second call. A cut equal to the size is valid and gives an empty second piece; a larger one
// makes substr throw. finish comes last, because input such as "end=" is settled when no more
// bytes can follow.
std::string decodeInPieces(const std::string& in, std::size_t cut) {
    web::QuotedPrintableDecoder d;
    std::string out;
    d.decode(std::string_view(in).substr(0, cut), out);
    d.decode(std::string_view(in).substr(cut), out);
    d.finish(out);
    return out;
}

TEST(QuotedPrintable, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"caf=C3=A9 =e2=82=ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"a=3Db=3d", "a=b="},
        {"soft =\r\nbreak", "soft break"},
        {"soft =\nbreak", "soft break"},
        {"padded soft = \t\r\nbreak", "padded soft break"},
        {"line one  \r\nline two\t\nend  ", "line one\r\nline two\nend"},
        {"inner  blanks stay", "inner  blanks stay"},
        {"bare\rCR  \rx", "bare\rCR  \rx"},
        {"bad =G1 =4 =\rx", "bad =G1 =4 =\rx"},
        {"= x", "= x"},
        {"end=", "end"},
        {"end=4", "end=4"},
        {"end\r", "end\r"},
        {"=00=FF", std::string("\0\xff", 2)},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        // For "a=3Db=3d" the cut at 2 parts "=" from its digits, and the cut at 3 parts the two
        // digits.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) EXPECT_EQ(decodeInPieces(in, cut), want) << in << " cut at " << cut;
        web::QuotedPrintableDecoder d;
        std::string out;
        for (char c : in) d.decode(std::string_view(&c, 1), out);
        d.finish(out);
        EXPECT_EQ(out, want) << in << " byte by byte";
    }
}

// A run of blanks too long to be line-end padding is passed on, not held.
TEST(QuotedPrintable, LongBlankRunsAreKept) {
    const std::string blanks(10000, ' ');
    // The cut falls inside the run: "a" and 4999 blanks come first, then 5001 blanks and "b".
    EXPECT_EQ(decodeInPieces("a" + blanks + "b", 5000), "a" + blanks + "b");
}

} // namespace
