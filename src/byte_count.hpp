// Byte counts as people read them, in the listing and on the terminal.
#pragma once

#include <cstdint>
#include <string>

// A byte count in units of 1024 with one decimal ("1.5 KB"), or "N B".
std::string formatBytes(std::int64_t n);
