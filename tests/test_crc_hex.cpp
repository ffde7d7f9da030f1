// test_crc_hex.cpp - CRC-32 and the hexadecimal codec: known check values,
// the running value across pieces, the folding path against the tables on
// every length and alignment, a cross-check against zlib's crc32 where the
// system has it, and the strtoul pair rules of the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "port_internal.h"
#include "vantrel.h"

namespace {

// The CRC straight from its definition, one bit at a time.
uint32_t crc_by_bits(uint32_t crc, const uint8_t *p, size_t n) {
  uint32_t r = ~crc;
  for (size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int b = 0; b < 8; ++b) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
  }
  return ~r;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

uint32_t crc_of(const std::string &s) { return port_crc32(0, s.data(), static_cast<int>(s.size())); }

TEST(Crc32, KnownCheckValues) {
  struct Case {
    const char *text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto &c : cases) EXPECT_EQ(crc_of(c.text), c.crc) << c.text;
  // 1 MiB of zero bytes exercises the widest folding lanes.
  std::vector<uint8_t> zeros(1 << 20);
  EXPECT_EQ(port_crc32(0, zeros.data(), static_cast<int>(zeros.size())),
            crc_by_bits(0, zeros.data(), zeros.size()));
}

TEST(Crc32, UnusableArgumentsReturnTheRunningValue) {
  const uint8_t data[4] = {1, 2, 3, 4};
  for (uint32_t crc : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
    EXPECT_EQ(port_crc32(crc, nullptr, 100), crc);
    EXPECT_EQ(port_crc32(crc, data, 0), crc);
    EXPECT_EQ(port_crc32(crc, data, -1), crc);
  }
}

TEST(Crc32, PiecesChainToTheWholeBuffer) {
  const auto buf = random_bytes(700, 1);
  const uint32_t whole = port_crc32(0, buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(whole, crc_by_bits(0, buf.data(), buf.size()));
  for (size_t split = 0; split <= buf.size(); ++split) {
    uint32_t crc = port_crc32(0, buf.data(), static_cast<int>(split));
    crc = port_crc32(crc, buf.data() + split, static_cast<int>(buf.size() - split));
    ASSERT_EQ(crc, whole) << "split at " << split;
  }
}

// The folding paths (the widest lanes the CPU has, and 128-bit lanes alone)
// against the tables: every length up to 4 KiB plus some, at every
// alignment within 16 bytes, from random registers.
TEST(Crc32, FoldingPathMatchesTablesOnEveryLengthAndAlignment) {
  if (!crc32_fold_available()) GTEST_SKIP() << "no carry-less multiply on this CPU";
  const auto buf = random_bytes(4096 + 600 + 16, 2);
  std::mt19937 gen(3);
  for (size_t len = 0; len <= 4096 + 600; ++len) {
    for (size_t offset = 0; offset < 16; ++offset) {
      const uint32_t reg = static_cast<uint32_t>(gen());
      const uint32_t tables = crc32_table_update(reg, buf.data() + offset, len);
      ASSERT_EQ(crc32_fold_update(reg, buf.data() + offset, len), tables) << "length " << len << " offset " << offset;
      ASSERT_EQ(crc32_fold_narrow_update(reg, buf.data() + offset, len), tables)
          << "128-bit lanes, length " << len << " offset " << offset;
    }
  }
}

// Odd lengths and an odd start reach every step of the sixteen-byte loop
// and the byte loop after it.
TEST(Crc32, TablesMatchTheBitwiseDefinition) {
  const auto buf = random_bytes(301, 4);
  for (size_t len = 0; len <= 300; ++len)
    ASSERT_EQ(~crc32_table_update(~0u, buf.data() + 1, len), crc_by_bits(0, buf.data() + 1, len)) << len;
}

// zlib's crc32 is the reference the field uses; loaded at run time so that
// the library's tests need no link against it.
TEST(Crc32, AgreesWithZlibOnRandomData) {
#if defined(_WIN32)
  GTEST_SKIP() << "zlib is looked up on POSIX systems only";
#else
  void *zlib = dlopen("libz.so.1", RTLD_NOW);
  if (zlib == nullptr) GTEST_SKIP() << "libz.so.1 not installed";
  using zlib_crc32_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
  auto zlib_crc32 = reinterpret_cast<zlib_crc32_fn>(dlsym(zlib, "crc32"));
  ASSERT_NE(zlib_crc32, nullptr);
  std::mt19937 gen(5);
  for (int round = 0; round < 400; ++round) {
    const size_t len = gen() % (round < 200 ? 300 : 70000);
    const auto buf = random_bytes(len, static_cast<uint32_t>(round));
    const uint32_t start = round % 2 ? static_cast<uint32_t>(gen()) : 0u;
    ASSERT_EQ(port_crc32(start, buf.data(), static_cast<int>(len)),
              static_cast<uint32_t>(zlib_crc32(start, buf.data(), static_cast<unsigned>(len))))
        << "length " << len;
  }
  dlclose(zlib);
#endif
}

TEST(HexEncode, WritesUppercasePairsAndOneNul) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *text;
  } cases[] = {
      {{'a', 'b', 'c'}, "616263"},
      {{0x00, 0x0F, 0xA0}, "000FA0"},
      {{0xFF}, "FF"},
      {{0x09, 0xBC, 0xDE, 0x10}, "09BCDE10"},
  };
  for (const auto &c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(port_hex_encode(c.bytes.data(), static_cast<uint16_t>(c.bytes.size()), out), 0);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[2 * c.bytes.size() + 1], '#') << "wrote past the NUL";
  }
}

TEST(HexEncode, RefusalsWriteNothing) {
  const uint8_t data[2] = {1, 2};
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(port_hex_encode(data, 0, out), -1);
  EXPECT_EQ(port_hex_encode(nullptr, 2, out), -1);
  EXPECT_EQ(port_hex_encode(data, 2, nullptr), -1);
  EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#'));
}

TEST(HexEncode, RoundTripsEveryByteValue) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<char> text(513);
  ASSERT_EQ(port_hex_encode(all.data(), 256, text.data()), 0);
  std::vector<uint8_t> back(256);
  ASSERT_EQ(port_hex_decode(text.data(), 512, back.data()), 0);
  EXPECT_EQ(back, all);
}

struct DecodeCase {
  const char *text;
  uint16_t size;
  std::vector<uint8_t> expected;  // the first size / 2 bytes of out
};

TEST(HexDecode, PairsShortTextsAndOddSizes) {
  const DecodeCase cases[] = {
      {"616263", 6, {'a', 'b', 'c'}},
      {"0a0B", 4, {0x0A, 0x0B}},
      {"abc", 4, {0xAB, 0x00}},  // the last, unpaired "c" is ignored
      {"", 4, {0, 0}},
      {"A", 4, {0, 0}},
      {"F", 0, {}},
      {" F-1+2zz0x", 10, {0x0F, 0xFF, 0x02, 0x00, 0x00}},
      {"4G\t7", 4, {0x04, 0x07}},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(port_hex_decode(c.text, c.size, out), 0) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.size / 2), c.expected) << c.text;
    EXPECT_EQ(out[c.size / 2], 0xEE) << "wrote past size / 2 for " << c.text;
  }
}

TEST(HexDecode, OddSizeIsRefusedUntouched) {
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(port_hex_decode("0102", 5, out), -1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[3], 9);
}

// A text longer than the caller announced stops at size characters.
TEST(HexDecode, LongTextNeverWritesPastHalfTheSize) {
  const std::string text(60, '7');
  uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(port_hex_decode(text.c_str(), 20, out), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0x77);
  EXPECT_EQ(out[10], 0xEE);
  ASSERT_EQ(port_hex_decode(text.c_str(), 60, out), 0);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], 0x77);
  EXPECT_EQ(out[30], 0xEE);
}

// Every pair of characters against the C runtime's own strtoul on the same
// two characters, which is what each pair is defined to mean.
TEST(HexDecode, EveryPairMatchesStrtoul) {
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      const char pair[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
      uint8_t out = 0xEE;
      ASSERT_EQ(port_hex_decode(pair, 2, &out), 0);
      ASSERT_EQ(out, static_cast<uint8_t>(std::strtoul(pair, nullptr, 16))) << "pair " << a << "," << b;
    }
  }
}

}  // namespace
