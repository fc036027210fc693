// JSON strings from any bytes: escapes where JSON needs them, UTF-8 kept
// whole, and every byte that is not part of a valid sequence replaced.
#include "web/codec/json.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(JsonString, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"photo.jpg", R"("photo.jpg")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"/<>&'", R"("/<>&'")"},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},     // two-byte sequences
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                // U+20AC
        {"\xf0\x9f\x93\xb7", "\"\xf0\x9f\x93\xb7\""},        // U+1F4F7
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},        // U+10FFFF, the last
        {"\xff", R"("\ufffd")"},                             // never in UTF-8
        {"\x80", R"("\ufffd")"},                             // a lone continuation
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                   // overlong "/"
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},         // overlong, three bytes
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},         // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // beyond U+10FFFF
        {"\xe2\x82", R"("\ufffd\ufffd")"},                   // cut short at the end
        {"\xc3(", R"("\ufffd(")"},                           // cut short by ASCII
    };
    for (const auto& c : cases) {
        std::string out;
        web::appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}
