/*
 * Finds the first place where one byte string occurs in another and gives its offset, or npos.
 * findBytes settles the empty and the overlong needle, then takes the AVX2 search where the
 * processor has it and memmem otherwise. The AVX2 search also hands memmem the last positions,
 * those that don't fill a step of 64.
 */
#include "http/bytesearch.hpp"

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
// Needles of two bytes or more. Each step tests the 64 positions i..i+63: the
// first needle byte at each, and the last byte k-1 further on; where both
// match, the bytes between are compared.
__attribute__((target("avx2"))) std::size_t viaAvx2(const char* h, std::size_t n, const char* nd, std::size_t k) {
    const __m256i first = _mm256_set1_epi8(nd[0]);
    const __m256i last = _mm256_set1_epi8(nd[k - 1]);
    // Offsets at which the needle still fits: n = 100 and k = 5 give 96, so one step covers 0..63
    // and memmem gets the rest. The loop bound also keeps the loads at q + 32 inside the haystack.
    const std::size_t positions = n - k + 1;
    std::size_t i = 0;
    for (; i + 64 <= positions; i += 64) {
        const char* p = h + i;
        const char* q = p + k - 1;
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
        unsigned m0 = unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, last))));
        unsigned m1 = unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, last))));
        unsigned long long m = m0 | (static_cast<unsigned long long>(m1) << 32);
        while (m) {
            std::size_t j = std::size_t(__builtin_ctzll(m));
            // Bits are taken lowest first, so the first hit is the leftmost. For k = 2 nothing
            // lies between the two tested bytes, and the zero-length compare succeeds.
            if (std::memcmp(p + j + 1, nd + 1, k - 2) == 0) return i + j;
            m &= m - 1;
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
