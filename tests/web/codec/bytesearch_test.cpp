// The substring search against std::string_view::find, with the needle at
// every offset around the 64-byte steps and at both ends, and with near
// misses that match the first and last bytes only.
#include "web/codec/bytesearch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(FindBytes, AgreesWithFind) {
    std::mt19937 rng(7);
    for (std::size_t k : {1, 2, 3, 17, 44, 64, 65, 200}) {
        std::string needle(k, 'x');
        for (auto& c : needle) c = char('a' + rng() % 3);
        needle.front() = '\n';
        for (std::size_t n : {k - 1, k, k + 1, 63 + k, 64 + k, k + 200, k + 1000}) {
            // Haystacks of the needle's own bytes, so that near misses abound;
            // one without the needle put in, then one with it at each offset.
            for (std::size_t at = 0; at <= n + 1 - std::min(n + 1, k) + 1; ++at) {
                std::string hay(n, 'a');
                for (auto& c : hay) c = needle[rng() % k];
                if (at > 0 && at - 1 + k <= n) hay.replace(at - 1, k, needle);
                EXPECT_EQ(web::findBytes(hay, needle), std::string_view(hay).find(needle)) << k << " " << n << " " << at;
            }
        }
    }
    EXPECT_EQ(web::findBytes("abc", ""), 0u);
    EXPECT_EQ(web::findBytes("", "a"), std::string_view::npos);
}

TEST(FindBytes, FirstAndLastBytesAloneDoNotMatch) {
    const std::string needle = "\n--boundary7";
    std::string hay;
    for (int i = 0; i < 100; ++i) hay += "\n--boundarX7\n-xboundary7\n--boundary";
    EXPECT_EQ(web::findBytes(hay, needle), std::string_view::npos);
    hay += needle;
    EXPECT_EQ(web::findBytes(hay, needle), hay.size() - needle.size());
}

} // namespace
