// A QR code as a terminal shows it: half blocks in the colours that escape
// sequences set, read back into pixels and decoded by zbarimg.
#pragma once

#include "support/testing.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What a terminal shows: one row of pixels per half of a text row, true for
// black. Each line is one text row; at its end the colours must be reset,
// so that nothing after the code is painted.
struct Picture {
    std::vector<std::vector<bool>> pixels;
    std::size_t widestLine = 0; // in columns
};

// The picture that the text draws, or what in it no black-on-white drawing
// of half blocks would hold.
std::expected<Picture, std::string> showOnTerminal(std::string_view text);

// The picture as a PBM file in dir, each pixel 8 × 8, decoded by zbarimg:
// the text it holds, or what went wrong.
std::string decodePicture(const Picture& pic, const TempDir& dir);

// What a terminal shows of a program's output (\r\n as the terminal writes
// newlines): the text that the QR code among its lines holds (lines without
// an escape sequence are text, not the code), or what went wrong.
std::string decodeShownCode(std::string shown, const TempDir& dir);

} // namespace testing_support
