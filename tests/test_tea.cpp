// test_tea.cpp - 32-round TEA: the published chained test vectors (words
// loaded little-endian), block and buffer round trips, the tail XOR and the
// 16-bit length, and the SIMD lanes against the one-block loop on every
// length up to 4 KiB, misaligned and in place.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "port_internal.h"
#include "vantrel.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

void put_words(uint8_t *p, const uint32_t *w, int count) {
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) p[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
}

uint32_t word_at(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The published TEA vectors: six words, all zero at first; step n enciphers
// words n, n+1 under words n+2..n+5 in place and appends word n, so the
// window slides one word per step.  The six words of the window after steps
// 1, 2, 4, ..., 64, then deciphering back down to all zeros.
TEST(TeaBlock, PublishedChainedVectors) {
  struct Row {
    int step;
    uint32_t words[6];
  } rows[] = {
      {1, {0x41ea3a0a, 0x94baa940, 0, 0, 0, 0}},
      {2, {0x4e8e7829, 0x7d8236d8, 0, 0, 0, 0x41ea3a0a}},
      {4, {0xb84e28af, 0xb6b62088, 0, 0x41ea3a0a, 0x4e8e7829, 0xc88ba95e}},
      {8, {0x5ddf75d9, 0x7a4ce68f, 0xb84e28af, 0xa0a47295, 0xed650698, 0x1024eea0}},
      {16, {0x4ec5d2e2, 0x5ada1d89, 0xa9c3801a, 0x32a1e654, 0x08b63bb9, 0x21410574}},
      {32, {0x7d2c6c57, 0x7a6adb4d, 0x69c53e0f, 0x60388ada, 0xdf70a1f5, 0xd9cb4e09}},
      {64, {0x2bb0f1b3, 0xc023ed11, 0x5c60bff2, 0x7072d01c, 0x4513c5eb, 0x8f3a38ab}},
  };
  uint8_t pz[4 * 80] = {};
  const Row *row = rows;
  for (int n = 1; n <= 64; ++n) {
    uint8_t *v = pz + 4 * n;
    port_tea_encrypt_block(v, v, v + 8);
    if (n == row->step) {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(word_at(v + 4 * i), row->words[i]) << "step " << n << " word " << i;
      ++row;
    }
    std::memcpy(v + 24, v, 4);
  }
  for (int n = 64; n >= 1; --n) {
    uint8_t *v = pz + 4 * n;
    std::memcpy(v, v + 24, 4);
    port_tea_decrypt_block(v, v, v + 8);
  }
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(word_at(pz + 4 * i), 0u) << "word " << i;
}

TEST(TeaBlock, RoundTripsInPlaceAndIntoAnotherBuffer) {
  const uint32_t words[2] = {0x01234567, 0x89ABCDEF};
  uint8_t plain[8], cipher[8], back[8];
  put_words(plain, words, 2);
  port_tea_encrypt_block(plain, cipher, kKey);
  EXPECT_NE(std::memcmp(plain, cipher, 8), 0);
  port_tea_decrypt_block(cipher, back, kKey);
  EXPECT_EQ(std::memcmp(plain, back, 8), 0);
  uint8_t same[8];
  std::memcpy(same, plain, 8);
  port_tea_encrypt_block(same, same, kKey);
  EXPECT_EQ(std::memcmp(same, cipher, 8), 0);
  port_tea_decrypt_block(same, same, kKey);
  EXPECT_EQ(std::memcmp(same, plain, 8), 0);
}

TEST(TeaBuffer, BlocksAreIndependentAndTheTailIsKeyXor) {
  auto plain = random_bytes(29, 1);
  std::memcpy(plain.data() + 16, plain.data(), 8);  // blocks 0 and 2 equal
  std::vector<uint8_t> cipher(29);
  ASSERT_EQ(port_tea_encrypt(plain.data(), 29, cipher.data(), kKey), 0);
  for (int b = 0; b < 3; ++b) {
    uint8_t one[8];
    port_tea_encrypt_block(plain.data() + 8 * b, one, kKey);
    EXPECT_EQ(std::memcmp(one, cipher.data() + 8 * b, 8), 0) << "block " << b;
  }
  EXPECT_EQ(std::memcmp(cipher.data(), cipher.data() + 16, 8), 0);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(cipher[24 + j], plain[24 + j] ^ kKey[j]) << "tail byte " << j;
}

TEST(TeaBuffer, ShortBuffersAreOnlyXoredWithTheKey) {
  for (uint16_t len = 1; len < 8; ++len) {
    const auto plain = random_bytes(len, len);
    uint8_t out[8] = {};
    ASSERT_EQ(port_tea_decrypt(plain.data(), len, out, kKey), 0);
    for (int j = 0; j < len; ++j) EXPECT_EQ(out[j], plain[j] ^ kKey[j]);
  }
}

TEST(TeaBuffer, NullSourceAndEmptyLengthWriteNothing) {
  uint8_t src[16] = {1}, dst[16];
  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(port_tea_encrypt(nullptr, 16, dst, kKey), -1);
  EXPECT_EQ(port_tea_decrypt(nullptr, 16, dst, kKey), -1);
  EXPECT_EQ(port_tea_encrypt(src, 0, dst, kKey), 0);
  for (uint8_t b : dst) EXPECT_EQ(b, 0xEE);
}

// Only the low 16 bits of a wider length count: 2^16 is 0, 2^16 + 8 is 8.
TEST(TeaBuffer, LengthCountsItsLow16BitsOnly) {
  const auto plain = random_bytes(16, 7);
  uint8_t dst[16];
  std::memset(dst, 0xEE, sizeof dst);
  const int wide_zero = 1 << 16;
  const int wide_eight = (1 << 16) + 8;
  ASSERT_EQ(port_tea_encrypt(plain.data(), static_cast<uint16_t>(wide_zero), dst, kKey), 0);
  EXPECT_EQ(dst[0], 0xEE);
  ASSERT_EQ(port_tea_encrypt(plain.data(), static_cast<uint16_t>(wide_eight), dst, kKey), 0);
  uint8_t one[8];
  port_tea_encrypt_block(plain.data(), one, kKey);
  EXPECT_EQ(std::memcmp(one, dst, 8), 0);
  EXPECT_EQ(dst[8], 0xEE);
}

// Every length from 0 to 4 KiB and a bit, at four misalignments, in place
// and not: the buffer calls (SIMD lanes and tail) against the one-block
// loop, and back again.
TEST(TeaBuffer, EveryLengthMatchesTheBlockLoopAndRoundTrips) {
  const auto plain = random_bytes(4200 + 8, 11);
  std::vector<uint8_t> out(4200 + 8), ref(4200 + 8), back(4200 + 8);
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = word_at(kKey + 4 * i);
  for (size_t len = 0; len <= 4200; ++len) {
    const size_t offset = len % 4;
    const uint8_t *src = plain.data() + offset;
    ASSERT_EQ(port_tea_encrypt(src, static_cast<uint16_t>(len), out.data() + 3 - offset, kKey), 0);
    tea_blocks_scalar(false, src, ref.data(), len / 8, k);
    for (size_t j = len / 8 * 8; j < len; ++j) ref[j] = src[j] ^ kKey[j % 8];
    ASSERT_EQ(std::memcmp(out.data() + 3 - offset, ref.data(), len), 0) << "length " << len;
    std::memcpy(back.data() + offset, out.data() + 3 - offset, len);
    ASSERT_EQ(port_tea_decrypt(back.data() + offset, static_cast<uint16_t>(len), back.data() + offset, kKey), 0);
    ASSERT_EQ(std::memcmp(back.data() + offset, src, len), 0) << "length " << len;
  }
}

// Each SIMD width on its own (the buffer calls pick only the widest).
TEST(TeaLanes, EachWidthMatchesTheBlockLoop) {
  const auto plain = random_bytes(8 * 600 + 5, 12);
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = word_at(kKey + 4 * i);
  struct Width {
    const char *name;
    size_t (*run)(bool, const uint8_t *, uint8_t *, size_t, const uint32_t *);
    size_t lanes;
    bool available;
  } widths[] = {
      {"sse2", tea_blocks_sse2, 4, true},
      {"avx2", tea_blocks_avx2, 8, tea_avx2_available()},
  };
  std::vector<uint8_t> out(8 * 600), ref(8 * 600);
  for (const auto &w : widths) {
    if (!w.available) continue;
    for (bool decipher : {false, true}) {
      for (size_t blocks = 0; blocks <= 600; ++blocks) {
        const uint8_t *src = plain.data() + blocks % 5;
        const size_t done = w.run(decipher, src, out.data(), blocks, k);
        if (blocks >= w.lanes && done == 0) GTEST_SKIP() << w.name << " not on this target";
        ASSERT_EQ(done, blocks / w.lanes * w.lanes) << w.name;
        tea_blocks_scalar(decipher, src, ref.data(), done, k);
        ASSERT_EQ(std::memcmp(out.data(), ref.data(), 8 * done), 0) << w.name << " blocks " << blocks;
      }
    }
  }
}

}  // namespace
