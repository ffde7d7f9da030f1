// test_cipher.cpp - the packet cipher: cipher text lengths, the exact
// stream layout and chaining against a block-by-block model with a seeded
// generator, round trips for every payload length, and the decipher's
// refusal table with what each refusal leaves in out and *outlen.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "port_internal.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const uint8_t kOtherKey[16] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::vector<uint8_t> encipher(const void *key, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(payload.size() + 17 + 8, 0xEE);
  int outlen = -5;
  const uint8_t none = 0;  // an empty payload still needs a valid pointer
  port_cipher_encrypt(key, payload.empty() ? &none : payload.data(), static_cast<int>(payload.size()), out.data(),
                      &outlen);
  EXPECT_EQ(out[static_cast<size_t>(outlen)], 0xEE) << "wrote past the cipher text";
  out.resize(static_cast<size_t>(outlen));
  return out;
}

// The model: 16 rounds of TEA on big-endian words and the chaining
// C = E(P ^ Cprev) ^ Xprev, written from the description of the format.
struct model {
  uint32_t k[4];
  explicit model(const uint8_t *key) {
    for (int i = 0; i < 4; ++i) k[i] = be(key + 4 * i);
  }
  static uint32_t be(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  }
  std::vector<uint8_t> encipher(const std::vector<uint8_t> &stream) const {
    std::vector<uint8_t> out(stream.size());
    uint8_t cprev[8] = {}, xprev[8] = {};
    for (size_t o = 0; o < stream.size(); o += 8) {
      uint8_t x[8];
      for (int j = 0; j < 8; ++j) x[j] = stream[o + j] ^ cprev[j];
      uint32_t y = be(x), z = be(x + 4), sum = 0;
      for (int r = 0; r < 16; ++r) {
        sum += 0x9E3779B9u;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      }
      for (int j = 0; j < 4; ++j) {
        out[o + j] = static_cast<uint8_t>(y >> (24 - 8 * j)) ^ xprev[j];
        out[o + 4 + j] = static_cast<uint8_t>(z >> (24 - 8 * j)) ^ xprev[4 + j];
      }
      std::memcpy(cprev, &out[o], 8);
      std::memcpy(xprev, x, 8);
    }
    return out;
  }
};

TEST(CipherEncrypt, TextLengthsFollowThePadCount) {
  struct Case {
    int payload, text;
  } cases[] = {{0, 16}, {1, 16}, {6, 16}, {7, 24}, {10, 24}, {25, 40}, {40, 56}, {1000, 1016}};
  for (const auto &c : cases)
    EXPECT_EQ(encipher(kKey, std::vector<uint8_t>(static_cast<size_t>(c.payload), 0x5A)).size(),
              static_cast<size_t>(c.text))
        << "payload " << c.payload;
}

// With the generator seeded, the draws are known: the text must be exactly
// the model's encipherment of header, padding, two bytes, payload, zeros.
TEST(CipherEncrypt, StreamLayoutAndChainingAreExact) {
  for (int n : {0, 5, 6, 7, 8, 13, 64, 250}) {
    const auto payload = random_bytes(static_cast<size_t>(n), static_cast<uint32_t>(n));
    rand_seed(1234);
    const auto text = encipher(kKey, payload);
    rand_seed(1234);
    const int pad = (8 - (n + 10) % 8) % 8;
    std::vector<uint8_t> stream;
    stream.push_back(static_cast<uint8_t>(((rand_next() % 0xFFFE) & 0xF8) | pad));
    for (int i = 0; i < pad + 2; ++i) stream.push_back(static_cast<uint8_t>(rand_next() % 0xFFFE));
    stream.insert(stream.end(), payload.begin(), payload.end());
    stream.insert(stream.end(), 7, 0);
    ASSERT_EQ(text, model(kKey).encipher(stream)) << "payload " << n;
  }
}

TEST(CipherEncrypt, EachCipherBlockDependsOnEveryBlockBefore) {
  auto payload = random_bytes(100, 3);
  rand_seed(9);
  const auto a = encipher(kKey, payload);
  payload[0] ^= 1;
  rand_seed(9);
  const auto b = encipher(kKey, payload);
  ASSERT_EQ(a.size(), b.size());
  for (size_t o = 8; o < a.size(); o += 8) EXPECT_NE(std::memcmp(&a[o], &b[o], 8), 0) << "block at " << o;
}

TEST(CipherEncrypt, NullPointerOrLengthOutOfRangeWritesNothing) {
  uint8_t in[4] = {}, out[32];
  std::memset(out, 0xEE, sizeof out);
  int outlen = 77;
  port_cipher_encrypt(nullptr, in, 4, out, &outlen);
  port_cipher_encrypt(kKey, nullptr, 4, out, &outlen);
  port_cipher_encrypt(kKey, in, 4, nullptr, &outlen);
  port_cipher_encrypt(kKey, in, -3, out, &outlen);
  port_cipher_encrypt(kKey, in, PORT_CIPHER_MAX_PAYLOAD + 1, out, &outlen);  // never read
  port_cipher_encrypt(kKey, in, 4, out, nullptr);
  EXPECT_EQ(outlen, 77);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

TEST(CipherDecrypt, EveryPayloadLengthRoundTrips) {
  for (size_t n = 0; n <= 400; ++n) {
    const auto payload = random_bytes(n, static_cast<uint32_t>(n));
    const auto text = encipher(kKey, payload);
    std::vector<uint8_t> out(n + 1, 0xEE);
    int outlen = static_cast<int>(n);  // exactly the room needed
    ASSERT_EQ(port_cipher_decrypt(kKey, text.data(), static_cast<int>(text.size()), out.data(), &outlen), 0);
    ASSERT_EQ(outlen, static_cast<int>(n));
    ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), payload) << n;
    ASSERT_EQ(out[n], 0xEE);
  }
}

TEST(CipherDecrypt, TwoEnciphermentsDifferAndBothDecipher) {
  const auto payload = random_bytes(30, 4);
  const auto a = encipher(kKey, payload);
  const auto b = encipher(kKey, payload);
  EXPECT_NE(a, b);
  for (const auto &text : {a, b}) {
    std::vector<uint8_t> out(64);
    int outlen = 64;
    ASSERT_EQ(port_cipher_decrypt(kKey, text.data(), static_cast<int>(text.size()), out.data(), &outlen), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outlen), payload);
  }
}

// Refusals that leave out untouched and *outlen unchanged.
TEST(CipherDecrypt, EarlyRefusalsTouchNothing) {
  const auto text = encipher(kKey, random_bytes(20, 5));  // 32 bytes, payload 20
  const int len = static_cast<int>(text.size());
  uint8_t out[64];
  struct Case {
    const char *what;
    const void *key;
    const void *in;
    int inlen;
    bool null_out, null_outlen;
    int room;
    int expected;
  } cases[] = {
      {"length not a multiple of 8", kKey, text.data(), len - 1, false, false, 64, -1},
      {"length below 16", kKey, text.data(), 8, false, false, 64, -1},
      {"length 0", kKey, text.data(), 0, false, false, 64, -1},
      {"negative length", kKey, text.data(), -16, false, false, 64, -1},
      {"null key", nullptr, text.data(), len, false, false, 64, -1},
      {"null in", kKey, nullptr, len, false, false, 64, -1},
      {"null out", kKey, text.data(), len, true, false, 64, -1},
      {"null outlen", kKey, text.data(), len, false, true, 64, -1},
      {"room one short", kKey, text.data(), len, false, false, 19, -2},
      {"no room", kKey, text.data(), len, false, false, 0, -2},
  };
  for (const auto &c : cases) {
    std::memset(out, 0xEE, sizeof out);
    int outlen = c.room;
    EXPECT_EQ(port_cipher_decrypt(c.key, c.in, c.inlen, c.null_out ? nullptr : out, c.null_outlen ? nullptr : &outlen),
              c.expected)
        << c.what;
    EXPECT_EQ(outlen, c.room) << c.what;
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE) << c.what;
  }
}

// A first block whose pad count is 7 makes a 16-byte text announce a
// payload of -1 bytes.
TEST(CipherDecrypt, NegativePayloadLengthIsRefused) {
  std::vector<uint8_t> stream(16, 0);
  stream[0] = 0x07;
  const auto text = model(kKey).encipher(stream);
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  int outlen = 16;
  EXPECT_EQ(port_cipher_decrypt(kKey, text.data(), 16, out, &outlen), -2);
  EXPECT_EQ(outlen, 16);
  EXPECT_EQ(out[0], 0xEE);
}

// Damage found at the trailing zeros: the payload bytes are written and
// counted, and the result says the text is bad.
TEST(CipherDecrypt, TrailingZeroCheckCatchesKeyDamageAndTruncation) {
  const auto payload = random_bytes(50, 6);
  const auto text = encipher(kKey, payload);  // 64 bytes, pad 4
  const int len = static_cast<int>(text.size());
  std::vector<uint8_t> out(128, 0xEE);
  int outlen = 128;

  EXPECT_EQ(port_cipher_decrypt(kOtherKey, text.data(), len, out.data(), &outlen), -3);
  // L follows the pad count of the wrong key's first block: 0 to 7.
  EXPECT_LE(outlen, len - 10);
  EXPECT_GE(outlen, len - 17);
  EXPECT_EQ(out[static_cast<size_t>(outlen)], 0xEE) << "wrote past L";

  auto damaged = text;
  damaged[static_cast<size_t>(len) - 1] ^= 0x40;
  outlen = 128;
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(port_cipher_decrypt(kKey, damaged.data(), len, out.data(), &outlen), -3);
  // The last block holds payload byte 49 (stream offset 56) and the zeros.
  EXPECT_EQ(outlen, 50);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 49),
            std::vector<uint8_t>(payload.begin(), payload.begin() + 49))
      << "payload before the damaged block";

  outlen = 128;
  EXPECT_EQ(port_cipher_decrypt(kKey, text.data(), len - 8, out.data(), &outlen), -3);
  EXPECT_EQ(outlen, 42);
}

TEST(CipherContext, InitSetKeyAndParams) {
  vt::HooksGuard hooks;
  os_hooks.time_now = [] { return int64_t{1700000000}; };
  uint8_t key[16];
  std::memcpy(key, kKey, 16);
  PORT_CIPHER ctx;
  std::memset(&ctx, 0, sizeof ctx);
  port_cipher_init(&ctx, key, 3, 250);
  EXPECT_EQ(std::memcmp(ctx.key, kKey, 16), 0);
  EXPECT_EQ(ctx.param1, 3);
  EXPECT_EQ(ctx.param2, 250);

  // Seeded from the clock: the same second gives the same draws, and the
  // record serves as the key.
  const auto payload = random_bytes(12, 7);
  const auto first = encipher(&ctx, payload);
  port_cipher_init(&ctx, key, 3, 250);
  EXPECT_EQ(encipher(&ctx, payload), first);

  for (int bad : {0, 15, 17, -16}) {
    port_cipher_set_key(&ctx, kOtherKey, bad);
    EXPECT_EQ(std::memcmp(ctx.key, kKey, 16), 0) << "keylen " << bad;
  }
  port_cipher_set_key(&ctx, kOtherKey, 16);
  EXPECT_EQ(std::memcmp(ctx.key, kOtherKey, 16), 0);
  port_cipher_set_params(&ctx, 9, 8);
  EXPECT_EQ(ctx.param1, 9);
  EXPECT_EQ(ctx.param2, 8);
}

// Several threads encipher and decipher at once, all drawing from the one
// generator while another thread reseeds it: every text must still decipher.
TEST(CipherConcurrent, ThreadsShareTheGenerator) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const auto payload = random_bytes(37 + static_cast<size_t>(t), static_cast<uint32_t>(t));
      for (int i = 0; i < 300; ++i) {
        uint8_t text[64 + 17], back[64];
        int len = 0, room = sizeof back;
        port_cipher_encrypt(kKey, payload.data(), static_cast<int>(payload.size()), text, &len);
        if (port_cipher_decrypt(kKey, text, len, back, &room) != 0 || room != static_cast<int>(payload.size()) ||
            std::memcmp(back, payload.data(), payload.size()) != 0)
          ++failures[static_cast<size_t>(t)];
      }
    });
  }
  PORT_CIPHER ctx;
  for (int i = 0; i < 50; ++i) port_cipher_init(&ctx, kKey, 0, 0);
  for (auto &th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
