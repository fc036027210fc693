#include "byte_count.hpp"

#include <charconv>
#include <iterator>
#include <string_view>

std::string formatBytes(std::int64_t n) {
    char buf[64];
    if (n < 1024) {
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        std::string s(buf, r.ptr);
        s.append(" B");
        return s;
    }
    // Units of 1024, chosen on the unrounded value; TB takes everything above.
    static constexpr std::string_view units[] = {"KB", "MB", "GB", "TB"};
    double v = double(n) * 0x1p-10;
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v *= 0x1p-10;
        ++u;
    }
    // Correctly rounded to one decimal on the double's exact value, a tie to
    // the even digit; no locale.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    std::string s(buf, r.ptr);
    s.push_back(' ');
    s.append(units[u]);
    return s;
}
