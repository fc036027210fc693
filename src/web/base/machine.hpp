// What the machine gives the process, for bounds chosen from it.
#pragma once

#include <cstddef>

namespace web {

// The machine's memory in bytes, or the memory limit of the control group
// the process runs in where that is lower (version 2, else version 1).
std::size_t machineMemory();

} // namespace web
