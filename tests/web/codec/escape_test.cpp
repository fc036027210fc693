// Query escaping and HTML escaping, byte by byte.
#include "web/codec/escape.hpp"
#include "web/codec/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string in;
    std::string out;
};

} // namespace

TEST(QueryEscape, Table) {
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a+b"},
        {"  ", "++"},
        {"+", "%2B"},
        {"%", "%25"},
        {"&=?#/", "%26%3D%3F%23%2F"},
        {"'\"<>", "%27%22%3C%3E"},
        {std::string("\0\x01\n\x7f", 4), "%00%01%0A%7F"},
        {"\xc3\xa9", "%C3%A9"},           // each byte of a multi-byte character
        {"\xf0\x9f\x93\xb7", "%F0%9F%93%B7"},
        {"\xff\x80", "%FF%80"},           // not UTF-8
        {"!$(),*:;@[]\\^`{|}", "%21%24%28%29%2C%2A%3A%3B%40%5B%5D%5C%5E%60%7B%7C%7D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::queryEscape(c.in), c.out) << c.in;
        // For a fragment, a blank alone differs.
        std::string fragment;
        web::appendPercentEscape(fragment, c.in);
        std::string want = c.out;
        for (std::size_t at; (at = want.find('+')) != std::string::npos;) want.replace(at, 1, "%20");
        EXPECT_EQ(fragment, want) << c.in;
    }
}

// Every byte survives escaping and the query decoding, and what is written
// into a link needs no escaping inside an HTML attribute.
TEST(QueryEscape, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    const std::string escaped = web::queryEscape(all);
    for (char c : escaped) EXPECT_EQ(std::string("&'\"<> ").find(c), std::string::npos) << int(c);
    auto back = web::unescape(escaped, web::Unescape::Query);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, all);
    auto q = web::parseQuery("name=" + escaped);
    EXPECT_FALSE(q.error);
    EXPECT_EQ(web::queryValue(q.values, "name"), all);
}

TEST(HtmlEscape, Table) {
    const Case cases[] = {
        {"", ""},
        {"plain name.txt", "plain name.txt"},
        {"&", "&amp;"},
        {"'", "&#39;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&#34;"},
        {"&amp;", "&amp;amp;"}, // one pass: a replacement is never escaped again
        {"a<b>&'\"c", "a&lt;b&gt;&amp;&#39;&#34;c"},
        {"\xc3\xa9\xff+% \n", "\xc3\xa9\xff+% \n"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(web::htmlEscape(c.in), c.out) << c.in;
}
