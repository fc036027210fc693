// Byte counts in units of 1024, the unit chosen on the unrounded value.
#include "byte_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

TEST(FormatBytes, SizeTable) {
    constexpr std::int64_t K = 1024, M = K * K, G = M * K, T = G * K;
    struct Case {
        std::int64_t n;
        std::string text;
    };
    std::vector<Case> cases = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {-1, "-1 B"},
        {-5000, "-5000 B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},    // 1.25: halfway, to the even digit
        {1792, "1.8 KB"},    // 1.75: halfway, to the even digit
        {2304, "2.2 KB"},    // 2.25
        {1075, "1.0 KB"},    // 1.0498..
        {1076, "1.1 KB"},    // 1.0507..
        {M - 52, "1023.9 KB"},
        {M, "1.0 MB"},
        {M + M / 2, "1.5 MB"},
        {G - 1, "1024.0 MB"},
        {G, "1.0 GB"},
        {5 * G, "5.0 GB"},
        {T - 1, "1024.0 GB"},
        {T, "1.0 TB"},
        {T * 1024, "1024.0 TB"},
        {3 * T * 1024, "3072.0 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"}, // converts to 2^63
    };
    // Just under 1 MiB: rounds up to 1024.0 but stays in KB, the unit being
    // chosen on the unrounded value.
    for (std::int64_t n = M - 51; n <= M - 1; ++n) cases.push_back({n, "1024.0 KB"});
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << "n = " << c.n;
}
