// Lexical path helpers: no file system is consulted.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace web {

// Cleans a path lexically: runs of "/" become one, "." elements go, an
// element followed by ".." goes with it, ".." at the start of a rooted path
// goes, no trailing "/" but for the root; an empty result is ".".
std::string cleanPath(std::string_view path);
// a + "/" + b, cleaned; an empty a is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The last element: trailing slashes dropped, then what follows the last
// "/"; "/" for a path of slashes only, "." for an empty path.
std::string baseName(std::string_view path);

} // namespace web
