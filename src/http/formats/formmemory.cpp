#include "http/formats/formmemory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace web {

namespace {

// A limit read from a control group's file: a number of bytes, else none.
std::size_t groupLimit(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::size_t limit = 0;
    if (!(in >> text)) return 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    return ec == std::errc() && end == text.data() + text.size() ? limit : 0;
}

// The machine's memory, or the memory limit of the control group the
// process is in where that is lower (version 2, else version 1).
std::size_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        std::size_t limit = 0;
        if (line.starts_with("0::"))
            limit = groupLimit("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
        else if (auto at = line.find(":memory:"); at != std::string::npos)
            limit = groupLimit("/sys/fs/cgroup/memory" + line.substr(at + 8) + "/memory.limit_in_bytes");
        if (limit > 0) memory = std::min(memory, limit);
    }
    return memory;
}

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
