/*
 * Starts from physical pages times page size, then lowers that to the smallest control group limit
 * found through the lines of /proc/self/cgroup.
 */
#include "web/base/machine.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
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
    // The whole word must be a number: "max", which version 2 writes for no limit, fails to parse
    // and gives 0, as a missing file does.
    return ec == std::errc() && end == text.data() + text.size() ? limit : 0;
}

} // namespace

std::size_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        std::size_t limit = 0;
        // In "0::/a" the path starts at 3; in "5:memory:/a" it follows the 8 characters of
        // ":memory:".
        if (line.starts_with("0::"))
            limit = groupLimit("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
        else if (auto at = line.find(":memory:"); at != std::string::npos)
            limit = groupLimit("/sys/fs/cgroup/memory" + line.substr(at + 8) + "/memory.limit_in_bytes");
        // A limit of 0 means none was found, and min would take it for the lowest.
        if (limit > 0) memory = std::min(memory, limit);
    }
    return memory;
}

} // namespace web
