// The "Range" request header: which bytes of a representation a client asks
// for. The parser is a pure function of the header's value and the size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0; // never 0 in a parsed range

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
    Invalid,   // the value breaks the grammar: "invalid range"
    NoOverlap, // no range touches a non-empty representation
};

// Parses "bytes=first-last, first-, -suffix, ..." against size bytes, with
// three outcomes:
//   - the ranges to send, in the order asked; none means "send it whole" (no
//     header, only empty items, an empty representation, or ranges whose
//     lengths add up to more than the size);
//   - RangeError::Invalid: no "bytes=", an item without "-", a number that is
//     not decimal or is past 2^63-1, last before first;
//   - RangeError::NoOverlap: every range starts at or past the end.
// Items are trimmed of blanks, tabs, CR and LF, and empty ones skipped; a last
// position past the end is cut to the last byte; a suffix longer than the
// representation means all of it.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value, std::uint64_t size);

// "invalid range" or "invalid range: failed to overlap".
std::string_view rangeErrorText(RangeError e);

// "bytes FIRST-LAST/SIZE" for a parsed range.
std::string contentRange(const ByteRange& r, std::uint64_t size);

} // namespace web
