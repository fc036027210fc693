#include "web/serve/formmemory.hpp"

#include "web/base/machine.hpp"

#include <algorithm>
#include <malloc.h>

namespace web {

namespace {

// The bound for this process. It holds for the memory the process keeps from
// the system only if freed content goes back to it: the allocator keeps freed
// heap memory in the arena of the thread that used it, for that thread alone,
// so that loops whose forms took turns would each keep their own peak. Blocks
// of 256 KiB and more (the larger pieces of content) are given mappings of
// their own instead, returned when they are freed.
std::size_t processBound() {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return std::max<std::size_t>(machineMemory() / 8, std::size_t(64) << 20);
}

} // namespace

FormMemory& FormMemory::process() {
    static FormMemory memory(processBound());
    return memory;
}

bool FormMemory::take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

} // namespace web
