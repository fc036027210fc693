#include "web/codec/bytesearch.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace web {

namespace {

std::size_t viaMemmem(const char* h, std::size_t n, const char* nd, std::size_t k) {
    const void* hit = ::memmem(h, n, nd, k);
    return hit ? std::size_t(static_cast<const char*>(hit) - h) : std::string_view::npos;
}

#if defined(__x86_64__)
// Needles of two bytes or more. Each step tests the 128 positions i..i+127:
// the first needle byte at each, and the last byte k-1 further on; only where
// both match are the bytes between compared. Since the first byte of the
// delimiters searched for occurs nowhere else in them, candidates that match
// far are far apart and the whole search stays linear.
__attribute__((target("avx2"))) inline __m256i candidates(const char* p, std::size_t k, __m256i first, __m256i last) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

__attribute__((target("avx2"))) std::size_t viaAvx2(const char* h, std::size_t n, const char* nd, std::size_t k) {
    const __m256i first = _mm256_set1_epi8(nd[0]);
    const __m256i last = _mm256_set1_epi8(nd[k - 1]);
    const std::size_t positions = n - k + 1;
    std::size_t i = 0;
    for (; i + 128 <= positions; i += 128) {
        const char* p = h + i;
        const __m256i c[4] = {candidates(p, k, first, last), candidates(p + 32, k, first, last),
                              candidates(p + 64, k, first, last), candidates(p + 96, k, first, last)};
        const __m256i any = _mm256_or_si256(_mm256_or_si256(c[0], c[1]), _mm256_or_si256(c[2], c[3]));
        if (__builtin_expect(_mm256_testz_si256(any, any), 1)) continue;
        for (std::size_t b = 0; b < 4; ++b) {
            for (unsigned m = unsigned(_mm256_movemask_epi8(c[b])); m; m &= m - 1) {
                std::size_t at = b * 32 + std::size_t(__builtin_ctz(m));
                if (std::memcmp(p + at + 1, nd + 1, k - 2) == 0) return i + at;
            }
        }
    }
    std::size_t rest = viaMemmem(h + i, n - i, nd, k);
    return rest == std::string_view::npos ? rest : i + rest;
}

const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

} // namespace

std::size_t findBytes(std::string_view haystack, std::string_view needle) {
    const std::size_t k = needle.size();
    if (k == 0) return 0;
    if (haystack.size() < k) return std::string_view::npos;
#if defined(__x86_64__)
    if (k >= 2 && haveAvx2) return viaAvx2(haystack.data(), haystack.size(), needle.data(), k);
#endif
    return viaMemmem(haystack.data(), haystack.size(), needle.data(), k);
}

} // namespace web
