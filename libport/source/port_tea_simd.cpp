// port_tea_simd.cpp - 32-round TEA on many independent blocks at once: four
// blocks per 128-bit SSE2 register (the x86-64 baseline) or eight per AVX2
// register (chosen at run time), each interleaved with further groups so
// that the dependent round steps of one group hide behind another's.  The
// y and z words of the blocks are split into two registers on load and
// merged back on store.  Other targets answer 0 blocks and the portable
// loop of port_tea.cpp does all the work.
#include "port_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace {

constexpr int kRounds = 32;
constexpr size_t kSseLanes = 4;
constexpr size_t kAvxLanes = 8;
constexpr int kSseGroups = 4;  // 16 blocks in flight
constexpr int kAvxGroups = 2;  // 16 blocks in flight

// One half-round of TEA on every lane: ((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb).
#define TEA_MIX(P, XOR, v, s, ka, kb) \
  XOR(XOR(P##_add_epi32(P##_slli_epi32(v, 4), ka), P##_add_epi32(v, s)), P##_add_epi32(P##_srli_epi32(v, 5), kb))

// ---------------------------------------------------------------- SSE2 ----
// Blocks b .. b+3 as y0..y3 and z0..z3, and back.
inline void split4(const uint8_t *p, __m128i &y, __m128i &z) {
  const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
  y = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  z = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

inline void merge4(uint8_t *p, __m128i y, __m128i z) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi32(y, z));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), _mm_unpackhi_epi32(y, z));
}

template <int G>
void sse2_groups(bool decipher, const uint8_t *src, uint8_t *dst, const uint32_t k[4]) {
  const __m128i k0 = _mm_set1_epi32(static_cast<int>(k[0])), k1 = _mm_set1_epi32(static_cast<int>(k[1]));
  const __m128i k2 = _mm_set1_epi32(static_cast<int>(k[2])), k3 = _mm_set1_epi32(static_cast<int>(k[3]));
  __m128i y[G], z[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) split4(src + 32 * g, y[g], z[g]);
  if (!decipher) {
    uint32_t sum = 0;
    for (int r = 0; r < kRounds; ++r) {
      sum += kTeaDelta;
      const __m128i s = _mm_set1_epi32(static_cast<int>(sum));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        y[g] = _mm_add_epi32(y[g], TEA_MIX(_mm, _mm_xor_si128, z[g], s, k0, k1));
        z[g] = _mm_add_epi32(z[g], TEA_MIX(_mm, _mm_xor_si128, y[g], s, k2, k3));
      }
    }
  } else {
    uint32_t sum = kTeaDelta * kRounds;
    for (int r = 0; r < kRounds; ++r) {
      const __m128i s = _mm_set1_epi32(static_cast<int>(sum));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        z[g] = _mm_sub_epi32(z[g], TEA_MIX(_mm, _mm_xor_si128, y[g], s, k2, k3));
        y[g] = _mm_sub_epi32(y[g], TEA_MIX(_mm, _mm_xor_si128, z[g], s, k0, k1));
      }
      sum -= kTeaDelta;
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) merge4(dst + 32 * g, y[g], z[g]);
}

// ---------------------------------------------------------------- AVX2 ----
// Within each 128-bit half the same split as above; the halves keep their
// blocks, so merging undoes the split without a cross-lane permute.
__attribute__((target("avx2"))) inline void split8(const uint8_t *p, __m256i &y, __m256i &z) {
  const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
  const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)));
  y = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  z = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

__attribute__((target("avx2"))) inline void merge8(uint8_t *p, __m256i y, __m256i z) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_unpacklo_epi32(y, z));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), _mm256_unpackhi_epi32(y, z));
}

template <int G>
__attribute__((target("avx2"))) void avx2_groups(bool decipher, const uint8_t *src, uint8_t *dst,
                                                  const uint32_t k[4]) {
  const __m256i k0 = _mm256_set1_epi32(static_cast<int>(k[0])), k1 = _mm256_set1_epi32(static_cast<int>(k[1]));
  const __m256i k2 = _mm256_set1_epi32(static_cast<int>(k[2])), k3 = _mm256_set1_epi32(static_cast<int>(k[3]));
  __m256i y[G], z[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) split8(src + 64 * g, y[g], z[g]);
  if (!decipher) {
    uint32_t sum = 0;
    for (int r = 0; r < kRounds; ++r) {
      sum += kTeaDelta;
      const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        y[g] = _mm256_add_epi32(y[g], TEA_MIX(_mm256, _mm256_xor_si256, z[g], s, k0, k1));
        z[g] = _mm256_add_epi32(z[g], TEA_MIX(_mm256, _mm256_xor_si256, y[g], s, k2, k3));
      }
    }
  } else {
    uint32_t sum = kTeaDelta * kRounds;
    for (int r = 0; r < kRounds; ++r) {
      const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        z[g] = _mm256_sub_epi32(z[g], TEA_MIX(_mm256, _mm256_xor_si256, y[g], s, k2, k3));
        y[g] = _mm256_sub_epi32(y[g], TEA_MIX(_mm256, _mm256_xor_si256, z[g], s, k0, k1));
      }
      sum -= kTeaDelta;
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) merge8(dst + 64 * g, y[g], z[g]);
}
#undef TEA_MIX

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

size_t tea_blocks_sse2(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks, const uint32_t k[4]) {
  constexpr size_t step = kSseLanes * kSseGroups;
  size_t done = 0;
  for (; blocks - done >= step; done += step) sse2_groups<kSseGroups>(decipher, src + 8 * done, dst + 8 * done, k);
  for (; blocks - done >= kSseLanes; done += kSseLanes) sse2_groups<1>(decipher, src + 8 * done, dst + 8 * done, k);
  return done;
}

size_t tea_blocks_avx2(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks, const uint32_t k[4]) {
  if (!tea_avx2_available()) return 0;
  constexpr size_t step = kAvxLanes * kAvxGroups;
  size_t done = 0;
  for (; blocks - done >= step; done += step) avx2_groups<kAvxGroups>(decipher, src + 8 * done, dst + 8 * done, k);
  for (; blocks - done >= kAvxLanes; done += kAvxLanes) avx2_groups<1>(decipher, src + 8 * done, dst + 8 * done, k);
  return done;
}

bool tea_avx2_available() {
  static const bool found = detect_avx2();
  return found;
}

#else

size_t tea_blocks_sse2(bool, const uint8_t *, uint8_t *, size_t, const uint32_t *) { return 0; }
size_t tea_blocks_avx2(bool, const uint8_t *, uint8_t *, size_t, const uint32_t *) { return 0; }
bool tea_avx2_available() { return false; }

#endif
