/*
 * Checks how a Range header value and a file size become a list of byte ranges, an empty list
 * meaning the whole file, or one of two errors. A table of values drives the main test, which
 * calls parseRange once per row and compares either the error or the ranges. A separate test gives
 * lengths whose sum does not fit in 64 bits, and the last one fixes the error texts and the
 * Content-Range format. Ranges are a start and a length, while the header text names the first and
 * last byte, so expected values differ from the text by one.
 */
#include "web/codec/ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using web::ByteRange;
using web::RangeError;

struct Case {
    std::string value;
    std::uint64_t size;
    // Exactly one of: the ranges (empty: send it whole), or an error.
    std::vector<ByteRange> ranges;
    // When this is set the row's ranges are not looked at, so error rows leave them empty. An
    // empty list with no error is a different outcome: success, with the whole file to send.
    std::optional<RangeError> error;
};

// 5 * 2^30 is 5368709120, above 2^32, so offsets near its end do not fit in 32 bits. The ull
// suffix matters: 5 << 30 does not fit in a 32-bit int.
constexpr std::uint64_t kFiveGiB = 5ull << 30;

// Each row is the value, the size, the expected ranges and the expected error. "bytes=-3" on 10
// bytes starts at 10 - 3 = 7 and gives {7, 3}, and a suffix longer than the file is cut to {0,
// 10}. Lengths are added up over the ranges: "0-4,5-9" makes 10 and is kept, while "0-5,0-5" makes
// 12 and becomes the empty list.
const Case kCases[] = {
    // One range on a 10-byte file, and the positions around its ends.
    {"bytes=0-0", 10, {{0, 1}}, {}},
    {"bytes=0-1", 10, {{0, 2}}, {}},
    {"bytes=0-9", 10, {{0, 10}}, {}},
    {"bytes=0-10", 10, {{0, 10}}, {}},
    {"bytes=0-99", 10, {{0, 10}}, {}},
    {"bytes=9-9", 10, {{9, 1}}, {}},
    {"bytes=5-5", 10, {{5, 1}}, {}},
    {"bytes=5-", 10, {{5, 5}}, {}},
    {"bytes=9-", 10, {{9, 1}}, {}},
    {"bytes=0-", 10, {{0, 10}}, {}},
    {"bytes=-3", 10, {{7, 3}}, {}},
    {"bytes=-1", 10, {{9, 1}}, {}},
    {"bytes=-10", 10, {{0, 10}}, {}},
    {"bytes=-11", 10, {{0, 10}}, {}},
    // Starting at or past the end: no overlap.
    {"bytes=10-", 10, {}, RangeError::NoOverlap},
    {"bytes=10-10", 10, {}, RangeError::NoOverlap},
    {"bytes=11-20", 10, {}, RangeError::NoOverlap},
    {"bytes=-0", 10, {}, RangeError::NoOverlap},
    {"bytes=10-,20-", 10, {}, RangeError::NoOverlap},
    // ... unless another range overlaps.
    {"bytes=10-,0-1", 10, {{0, 2}}, {}},
    // An empty file is sent whole whatever is asked.
    {"bytes=10-", 0, {}, {}},
    {"bytes=0-", 0, {}, {}},
    {"bytes=0-0", 0, {}, {}},
    {"bytes=-5", 0, {}, {}},
    // Malformed values.
    {"items=0-1", 10, {}, RangeError::Invalid},
    {"Bytes=0-1", 10, {}, RangeError::Invalid},
    {"bytes 0-1", 10, {}, RangeError::Invalid},
    {" bytes=0-1", 10, {}, RangeError::Invalid},
    {"", 10, {}, RangeError::Invalid},
    {"bytes=5-2", 10, {}, RangeError::Invalid},
    {"bytes=5-4", 10, {}, RangeError::Invalid},
    {"bytes=20-5", 10, {}, RangeError::Invalid},
    {"bytes=5", 10, {}, RangeError::Invalid},
    {"bytes=-", 10, {}, RangeError::Invalid},
    {"bytes=--3", 10, {}, RangeError::Invalid},
    {"bytes=1-2-3", 10, {}, RangeError::Invalid},
    {"bytes=a-1", 10, {}, RangeError::Invalid},
    {"bytes=1-b", 10, {}, RangeError::Invalid},
    {"bytes=+1-2", 10, {}, RangeError::Invalid},
    {"bytes=-+3", 10, {}, RangeError::Invalid},
    {"bytes=0x1-2", 10, {}, RangeError::Invalid},
    {"bytes=1.5-2", 10, {}, RangeError::Invalid},
    {"bytes=0-1,x", 10, {}, RangeError::Invalid},
    {"bytes=10-,5-2", 10, {}, RangeError::Invalid},
    {"bytes=0-1;2-3", 10, {}, RangeError::Invalid},
    // Several ranges keep their order; overlapping ones are allowed.
    {"bytes=0-1,4-5", 10, {{0, 2}, {4, 2}}, {}},
    {"bytes=4-5,0-1", 10, {{4, 2}, {0, 2}}, {}},
    {"bytes=0-1,0-1", 10, {{0, 2}, {0, 2}}, {}},
    {"bytes=0-4,5-9", 10, {{0, 5}, {5, 5}}, {}},
    {"bytes=0-4,5-99", 10, {{0, 5}, {5, 5}}, {}},
    // More bytes than the file holds: sent whole.
    {"bytes=0-5,0-5", 10, {}, {}},
    {"bytes=0-,0-0", 10, {}, {}},
    {"bytes=-10,-1", 10, {}, {}},
    // Blanks, tabs, CR and LF around items and numbers; empty items.
    {"bytes=", 10, {}, {}},
    {"bytes=,,", 10, {}, {}},
    {"bytes= 0-1 ,\t4-5\r\n", 10, {{0, 2}, {4, 2}}, {}},
    {"bytes=0-1,,4-5,", 10, {{0, 2}, {4, 2}}, {}},
    {"bytes=1 - 2", 10, {{1, 2}}, {}},
    {"bytes=007-008", 10, {{7, 2}}, {}},
    // 64-bit sizes and the limit of 2^63-1.
    {"bytes=4294967296-4294967300", kFiveGiB, {{4294967296, 5}}, {}},
    {"bytes=-1", kFiveGiB, {{kFiveGiB - 1, 1}}, {}},
    {"bytes=5368709119-", kFiveGiB, {{kFiveGiB - 1, 1}}, {}},
    {"bytes=0-9223372036854775807", 10, {{0, 10}}, {}},
    {"bytes=-9223372036854775807", 10, {{0, 10}}, {}},
    {"bytes=9223372036854775807-", 10, {}, RangeError::NoOverlap},
    {"bytes=9223372036854775808-", 10, {}, RangeError::Invalid},
    {"bytes=0-9223372036854775808", 10, {}, RangeError::Invalid},
    {"bytes=-9223372036854775808", 10, {}, RangeError::Invalid},
    {"bytes=0-99999999999999999999999", 10, {}, RangeError::Invalid},
};

TEST(ParseRange, Table) {
    for (const auto& c : kCases) {
        // Names the row in a failure message; the trace lasts for one turn of the loop.
        SCOPED_TRACE("\"" + c.value + "\" on " + std::to_string(c.size) + " bytes");
        auto r = web::parseRange(c.value, c.size);
        if (c.error) {
            // This has to stop the test when a result is present, since error() may be called only
            // on a result that holds an error. The same holds the other way round for *r below.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << web::rangeErrorText(r.error());
            EXPECT_EQ(*r, c.ranges);
        }
    }
}

TEST(ParseRange, ManyRangesCannotOverflowTheSum) {
    // Each range is the whole file; their sum would wrap around 64 bits.
    std::string value = "bytes=0-";
    // With the size at 2^63-1, "0-" and the ten suffixes each cover the whole file, which makes
    // eleven ranges. Their 64-bit sum would wrap to 2^63-11, less than the size, so a plain
    // comparison after adding would take them as fitting and return eleven ranges instead of none.
    for (int i = 0; i < 10; ++i) value += ",-9223372036854775807";
    auto r = web::parseRange(value, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

TEST(ParseRange, Texts) {
    EXPECT_EQ(web::rangeErrorText(RangeError::Invalid), "invalid range");
    EXPECT_EQ(web::rangeErrorText(RangeError::NoOverlap), "invalid range: failed to overlap");
    EXPECT_EQ(web::contentRange({0, 1}, 10), "bytes 0-0/10");
    // The last byte is start + length - 1, here 7 + 3 - 1 = 9.
    EXPECT_EQ(web::contentRange({7, 3}, 10), "bytes 7-9/10");
    EXPECT_EQ(web::contentRange({4294967296, 5}, kFiveGiB), "bytes 4294967296-4294967300/5368709120");
}

} // namespace
