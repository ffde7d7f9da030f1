// port_crc_clmul.cpp - the folding path of CRC-32 on x86-64: carry-less
// multiplication (PCLMULQDQ, or VPCLMULQDQ on 256-bit lanes where the CPU
// has it and AVX2) folds the buffer 16 bytes at a time into a few lanes, a
// Barrett reduction turns the last lane into the register, and the tail of
// fewer than 16 bytes goes through the portable tables.  Chosen at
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

// floor(x^n / P), n <= 64, in the plain bit order (bit-serial long division).
constexpr uint64_t x_pow_div(unsigned n) {
  uint64_t window = 0, quotient = 0;
  for (int i = static_cast<int>(n); i >= 0; --i) {
    window = window << 1 | (i == static_cast<int>(n) ? 1u : 0u);
    if (window >> 32 & 1u) {
      window ^= 0x104C11DB7ull;
      quotient |= 1ull << i;
    }
  }
  return quotient;
}

// A polynomial of degree <= 32 as a carry-less multiplier in the reflected
// order: coefficient j goes to bit 32 - j.  A product with such a constant
// comes out shifted so that the halves line up whole (see below).
constexpr uint64_t reflect33(uint64_t poly) {
  uint64_t out = 0;
  for (int j = 0; j <= 32; ++j)
    if (poly >> j & 1u) out |= 1ull << (32 - j);
  return out;
}

// The multiplier that moves a 64-bit lane half by x^n: the carry-less
// product of two reflected halves comes out one bit short and the constant
// sits 31 bits up, so the stored value is x^(n-32) mod P.
constexpr uint64_t fold_constant(unsigned n) { return reflect33(x_pow_mod(n - 32)); }

// Barrett reduction of the last 64 bits: mu = floor(x^64 / P) and P itself.
constexpr uint64_t kBarrettMu = reflect33(x_pow_div(64));
constexpr uint64_t kBarrettPoly = reflect33(0x104C11DB7ull);
static_assert(kBarrettMu == 0x1F7011641ull && kBarrettPoly == 0x1DB710641ull, "the Barrett constants of CRC-32");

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
constexpr size_t kMinWideFold = 256;  // from here four 32-byte lanes fill

__attribute__((target("sse4.1,pclmul"))) __m128i constants(fold_pair k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("sse4.1,pclmul"))) __m128i fold(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("sse4.1,pclmul"))) __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The register after the 16 bytes still held in `lane` (value X), then the
// tail.  X * x^32 mod P in four dependent products, all in registers:
//   1. X * x^32 = H * x^96 + L * x^32 == H * (x^96 mod P) + L * x^32: 96 bits;
//   2. the top 32 of those times (x^64 mod P), plus the rest: 64 bits, A;
//   3. T1 = floor(A / x^32) * mu;  4. T2 = floor(T1 / x^32) * P;
// and A + T2 has the register in its low 32 coefficients.
__attribute__((target("sse4.1,pclmul"))) uint32_t finish(__m128i lane, const uint8_t *p, size_t n) {
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k96 = _mm_set_epi64x(0, static_cast<long long>(fold_constant(128)));
  const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(fold_constant(96)));
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrettPoly), static_cast<long long>(kBarrettMu));
  __m128i v = _mm_xor_si128(_mm_clmulepi64_si128(lane, k96, 0x00), _mm_srli_si128(lane, 8));
  v = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(v, low32), k64, 0x00), _mm_srli_si128(v, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(v, low32), barrett, 0x00);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x10);
  const uint32_t reg = static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(v, t), 1));
  return n == 0 ? reg : crc32_table_update(reg, p, n);
}

// Four lanes of 16 bytes, 64 bytes per step, then down to one lane.
__attribute__((target("sse4.1,pclmul"))) uint32_t fold_128(uint32_t reg, const uint8_t *p, size_t n) {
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

__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) __m256i wide_fold(__m256i lane, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lane, k, 0x00), _mm256_clmulepi64_epi128(lane, k, 0x11));
}

__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) __m256i wide_constants(fold_pair k) {
  return _mm256_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo),
                           static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) __m256i load32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// One 32-byte lane down to the register: 32 to 16 bytes, at most one more
// 16-byte block, then the reduction and the tail of fewer than 16 bytes.
__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) uint32_t finish_wide(__m256i y, const uint8_t *p,
                                                                        size_t n) {
  const __m128i k128 = constants(kFold128);
  __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y), k128), _mm256_extracti128_si256(y, 1));
  if (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load16(p));
    p += 16;
    n -= 16;
  }
  return finish(x, p, n);
}

// Four 32-byte lanes (eight 16-byte ones), 128 bytes per step, then down to
// one.
__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) uint32_t fold_256(uint32_t reg, const uint8_t *p,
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
  return finish_wide(y, p, n);
}

// Two 32-byte lanes for 64 to 255 bytes, where four would not fill: fewer
// multiplies than four 16-byte lanes for the same bytes.
__attribute__((target("avx2,sse4.1,pclmul,vpclmulqdq"))) uint32_t fold_256_short(uint32_t reg, const uint8_t *p,
                                                                           size_t n) {
  __m256i y0 = _mm256_xor_si256(load32(p), _mm256_setr_epi32(static_cast<int>(reg), 0, 0, 0, 0, 0, 0, 0));
  __m256i y1 = load32(p + 32);
  p += 64;
  n -= 64;
  const __m256i k512 = wide_constants(kFold512);
  while (n >= 64) {
    y0 = _mm256_xor_si256(wide_fold(y0, k512), load32(p));
    y1 = _mm256_xor_si256(wide_fold(y1, k512), load32(p + 32));
    p += 64;
    n -= 64;
  }
  const __m256i k256 = wide_constants(kFold256);
  __m256i y = _mm256_xor_si256(wide_fold(y0, k256), y1);
  if (n >= 32) {
    y = _mm256_xor_si256(wide_fold(y, k256), load32(p));
    p += 32;
    n -= 32;
  }
  return finish_wide(y, p, n);
}

struct cpu_paths {
  bool clmul;       // PCLMULQDQ
  bool wide_clmul;  // VPCLMULQDQ on 256-bit lanes, with AVX2
};

cpu_paths detect() {
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return {clmul, clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")};
}

// Found while the library loads.  Until then (a constructor elsewhere that
// runs first) it reads as all false: the table path, which is always right.
const cpu_paths g_paths = detect();

}  // namespace

bool crc32_fold_available() { return g_paths.clmul; }

uint32_t crc32_fold_narrow_update(uint32_t reg, const uint8_t *p, size_t n) {
  if (n >= kMinFold && g_paths.clmul) return fold_128(reg, p, n);
  return crc32_table_update(reg, p, n);
}

uint32_t crc32_fold_update(uint32_t reg, const uint8_t *p, size_t n) {
  if (n >= kMinFold && g_paths.wide_clmul) return n >= kMinWideFold ? fold_256(reg, p, n) : fold_256_short(reg, p, n);
  if (n >= kMinFold && g_paths.clmul) return fold_128(reg, p, n);
  return crc32_table_update(reg, p, n);
}

#else

bool crc32_fold_available() { return false; }

uint32_t crc32_fold_update(uint32_t reg, const uint8_t *p, size_t n) { return crc32_table_update(reg, p, n); }

uint32_t crc32_fold_narrow_update(uint32_t reg, const uint8_t *p, size_t n) { return crc32_table_update(reg, p, n); }

#endif
