// Substring search over large buffers, the hot loop of reading uploads: where
// the processor has AVX2, 128 positions at a time are tested for the needle's
// first and last bytes and only the rare candidates are compared in full;
// elsewhere memmem.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// The first position of needle in haystack, or std::string_view::npos. An
// empty needle is found at 0.
std::size_t findBytes(std::string_view haystack, std::string_view needle);

} // namespace web
