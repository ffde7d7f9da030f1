// port_crc_clmul.cpp - the folding path of CRC-32 on x86-64: carry-less
// multiplication (PCLMULQDQ, or VPCLMULQDQ on 256-bit lanes where the CPU
// has it and AVX2) folds the buffer 16 bytes at a time into a few lanes, the
// last 16-byte lane and the tail go through the portable tables.  Chosen at
// run time; on other targets crc32_fold_available() is false and nothing
// here runs.  The folding constants are computed at compile time from the
// polynomial, so no table of magic numbers has to be trusted.
#include "port_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace {

// x^n mod P in the plain (non-reflected) bit order, P = 0x104C11DB7.
constexpr uint32_t x_pow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return static_cast<uint32_t>(r);
}

// The multiplier that moves a 64-bit lane half by x^n: in the reflected
// order a carry-less product comes out one bit short, and the constant sits
// in the low 33 bits, so the stored value is x^(n-32) mod P reflected over
// 33 bits.
constexpr uint64_t fold_constant(unsigned n) {
  const uint32_t r = x_pow_mod(n - 32);
  uint64_t out = 0;
  for (int j = 0; j < 32; ++j)
    if (r >> j & 1u) out |= 1ull << (32 - j);
  return out;
}

// Moving a 16-byte lane forward by `bits`: its first half (the low qword,
// the higher powers) by bits + 64, its second half by bits.
struct fold_pair {
  uint64_t lo;
  uint64_t hi;
};
constexpr fold_pair fold_by(unsigned bits) { return {fold_constant(bits + 64), fold_constant(bits)}; }

constexpr fold_pair kFold128 = fold_by(128);
constexpr fold_pair kFold256 = fold_by(256);
constexpr fold_pair kFold384 = fold_by(384);
constexpr fold_pair kFold512 = fold_by(512);
constexpr fold_pair kFold768 = fold_by(768);
constexpr fold_pair kFold1024 = fold_by(1024);
static_assert(kFold128.lo == 0x1751997D0ull && kFold128.hi == 0x0CCAA009Eull,
              "the 128-bit folding constants of CRC-32");

constexpr size_t kMinFold = 64;      // below this the tables are as fast
constexpr size_t kMinWideFold = 256;  // below this the 128-bit lanes are as fast

__attribute__((target("sse2,pclmul"))) __m128i constants(fold_pair k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("sse2,pclmul"))) __m128i fold(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("sse2,pclmul"))) __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The register after the 16 bytes still held in `lane`, then the tail.
__attribute__((target("sse2,pclmul"))) uint32_t finish(__m128i lane, const uint8_t *p, size_t n) {
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(last), lane);
  return crc32_table_update(crc32_table_update(0, last, sizeof last), p, n);
}

// Four lanes of 16 bytes, 64 bytes per step, then down to one lane.
__attribute__((target("sse2,pclmul"))) uint32_t fold_128(uint32_t reg, const uint8_t *p, size_t n) {
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = constants(kFold512);
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load16(p));
    x1 = _mm_xor_si128(fold(x1, k512), load16(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load16(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load16(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, constants(kFold384)), fold(x1, constants(kFold256))),
                            _mm_xor_si128(fold(x2, constants(kFold128)), x3));
  const __m128i k128 = constants(kFold128);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load16(p));
    p += 16;
    n -= 16;
  }
  return finish(x, p, n);
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) __m256i wide_fold(__m256i lane, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lane, k, 0x00), _mm256_clmulepi64_epi128(lane, k, 0x11));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) __m256i wide_constants(fold_pair k) {
  return _mm256_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo),
                           static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) __m256i load32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Four 32-byte lanes (eight 16-byte ones), 128 bytes per step, then down to
// one 16-byte lane.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t fold_256(uint32_t reg, const uint8_t *p,
                                                                     size_t n) {
  __m256i y0 = _mm256_xor_si256(load32(p), _mm256_setr_epi32(static_cast<int>(reg), 0, 0, 0, 0, 0, 0, 0));
  __m256i y1 = load32(p + 32), y2 = load32(p + 64), y3 = load32(p + 96);
  p += 128;
  n -= 128;
  const __m256i k1024 = wide_constants(kFold1024);
  while (n >= 128) {
    y0 = _mm256_xor_si256(wide_fold(y0, k1024), load32(p));
    y1 = _mm256_xor_si256(wide_fold(y1, k1024), load32(p + 32));
    y2 = _mm256_xor_si256(wide_fold(y2, k1024), load32(p + 64));
    y3 = _mm256_xor_si256(wide_fold(y3, k1024), load32(p + 96));
    p += 128;
    n -= 128;
  }
  const __m256i k256 = wide_constants(kFold256);
  __m256i y = _mm256_xor_si256(
      _mm256_xor_si256(wide_fold(y0, wide_constants(kFold768)), wide_fold(y1, wide_constants(kFold512))),
      _mm256_xor_si256(wide_fold(y2, k256), y3));
  while (n >= 32) {
    y = _mm256_xor_si256(wide_fold(y, k256), load32(p));
    p += 32;
    n -= 32;
  }
  __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y), constants(kFold128)),
                            _mm256_extracti128_si256(y, 1));
  if (n >= 16) {
    x = _mm_xor_si128(fold(x, constants(kFold128)), load16(p));
    p += 16;
    n -= 16;
  }
  return finish(x, p, n);
}

struct cpu_paths {
  bool clmul;       // PCLMULQDQ
  bool wide_clmul;  // VPCLMULQDQ on 256-bit lanes, with AVX2
};

cpu_paths detect() {
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("pclmul");
  return {clmul, clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")};
}

const cpu_paths &paths() {
  static const cpu_paths found = detect();
  return found;
}

}  // namespace

bool crc32_fold_available() { return paths().clmul; }

uint32_t crc32_fold_update(uint32_t reg, const uint8_t *p, size_t n) {
  if (n >= kMinWideFold && paths().wide_clmul) return fold_256(reg, p, n);
  if (n >= kMinFold) return fold_128(reg, p, n);
  return crc32_table_update(reg, p, n);
}

#else

bool crc32_fold_available() { return false; }

uint32_t crc32_fold_update(uint32_t reg, const uint8_t *p, size_t n) { return crc32_table_update(reg, p, n); }

#endif
