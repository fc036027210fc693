// Temporary files that vanish with their descriptor: created without a name
// (O_TMPFILE) where the file system allows, else under a random name that is
// unlinked at once. Either way nothing is left behind once the descriptor is
// closed, even when the process is killed.
#pragma once

#include "web/base/fd.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace web {

// The system's temporary directory: $TMPDIR, else "/tmp".
std::string tempDir();

// A new empty temporary file in dir, open for reading and writing, mode 0600.
// Fails with "open DIR: reason".
std::expected<UniqueFd, std::string> createTempFile(std::string_view dir);
// The same by the named route alone (what file systems without O_TMPFILE get).
std::expected<UniqueFd, std::string> createNamedTempFile(std::string_view dir);

} // namespace web
