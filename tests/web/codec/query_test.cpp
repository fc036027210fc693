// Query parsing and percent-decoding.
#include "web/codec/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The text is split at "&", then at the first "=", and only then decoded. That is why %26 can
// stand inside a value: "name=a+b%26c" is one pair with the value "a b&c". Decoding happens once,
// so %2541 gives "%41" and not "A". Empty pairs between "&" signs are skipped, but "=v" is kept
// with an empty name.
TEST(ParseQuery, Table) {
    struct Case {
        std::string raw;
        web::QueryValues values;
        // Empty when every pair was good.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"name=a.txt", {{"name", "a.txt"}}, {}},
        {"name=a+b%26c", {{"name", "a b&c"}}, {}},
        {"name=1%2B1", {{"name", "1+1"}}, {}},
        {"name=%2541", {{"name", "%41"}}, {}},
        {"name=%c3%A9", {{"name", "\xc3\xa9"}}, {}},
        {"name=%00", {{"name", std::string(1, '\0')}}, {}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {}},
        {"&a=1&&b=&", {{"a", "1"}, {"b", ""}}, {}},
        {"flag", {{"flag", ""}}, {}},
        {"a==b", {{"a", "=b"}}, {}},
        {"=v", {{"", "v"}}, {}},
        {"%6Eame=x", {{"name", "x"}}, {}},
        {"a+b=c+d", {{"a b", "c d"}}, {}},
        // A pair holding ";" or a malformed escape is dropped; the first
        // failure is kept and the other pairs still count.
        {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
        {"a=%zz&b=2", {{"b", "2"}}, "invalid URL escape \"%zz\""},
        {"b=2&a=%4", {{"b", "2"}}, "invalid URL escape \"%4\""},
        {"a=%", {}, "invalid URL escape \"%\""},
        {"%g1=x", {}, "invalid URL escape \"%g1\""},
        {"a=%1g&b;&c=%", {}, "invalid URL escape \"%1g\""},
        {"x;=1&a=%zz", {}, "invalid semicolon separator in query"},
    };
    // Values and error are compared for each row, because a failure does not clear the pairs that
    // parsed.
    for (const auto& c : cases) {
        auto q = web::parseQuery(c.raw);
        EXPECT_EQ(q.values, c.values) << c.raw;
        EXPECT_EQ(q.error, c.error) << c.raw;
    }
}

// A missing name gives an empty string, the same as a name present without a value, so callers
// that need the difference must look in the values themselves.
TEST(ParseQuery, QueryValueTakesTheFirst) {
    auto q = web::parseQuery("name=one&x=2&name=two");
    EXPECT_EQ(web::queryValue(q.values, "name"), "one");
    EXPECT_EQ(web::queryValue(q.values, "x"), "2");
    EXPECT_EQ(web::queryValue(q.values, "missing"), "");
}

// The mode matters only for "+", which becomes a blank in a query and stays as it is in a path
// segment. %2F decodes to a slash in a segment too, so a path has to be split before its segments
// are decoded. The failure text quotes at most three characters from the bad percent sign: "%x41"
// reports "%x4".
TEST(Unescape, Table) {
    using web::Unescape;
    struct Case {
        std::string in;
        Unescape mode;
        std::string out; // the decoded text, or the failure's text
        bool ok;
    };
    const Case cases[] = {
        {"a+b", Unescape::Query, "a b", true},
        {"a+b", Unescape::PathSegment, "a+b", true},
        {"%2B", Unescape::Query, "+", true},
        {"%2F%2f", Unescape::PathSegment, "//", true},
        {"%41%42c", Unescape::Query, "ABc", true},
        {"100%25", Unescape::Query, "100%", true},
        {"", Unescape::Query, "", true},
        {"%", Unescape::Query, "invalid URL escape \"%\"", false},
        {"ab%4", Unescape::PathSegment, "invalid URL escape \"%4\"", false},
        {"%zz", Unescape::Query, "invalid URL escape \"%zz\"", false},
        {"%x41", Unescape::Query, "invalid URL escape \"%x4\"", false},
        {"%%41", Unescape::Query, "invalid URL escape \"%%4\"", false},
    };
    for (const auto& c : cases) {
        auto r = web::unescape(c.in, c.mode);
        // Must stop on a mismatch, since the next line reads the value or the error according to
        // c.ok.
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
    }
}
