#include "http/formats/formmemory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <unistd.h>

namespace web {

namespace {

// The machine's memory, or the control group's limit where that is lower.
std::size_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    std::ifstream in("/sys/fs/cgroup/memory.max");
    std::string max;
    std::size_t group = 0;
    if (in >> max) {
        auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), group);
        if (ec == std::errc() && end == max.data() + max.size() && group > 0) memory = std::min(memory, group);
    }
    return memory;
}

} // namespace

FormMemory& FormMemory::process() {
    static FormMemory memory(std::max<std::size_t>(machineMemory() / 8, std::size_t(64) << 20));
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
