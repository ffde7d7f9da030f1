// port_tea.cpp - 32-round TEA on little-endian words: one block
// (port_tea_encrypt_block, port_tea_decrypt_block) and a buffer of
// independent blocks with the tail XORed with the key (port_tea_encrypt,
// port_tea_decrypt).  The buffer calls hand runs of blocks to the SIMD lanes
// of port_tea_simd.cpp when the CPU has them; the results are the same.
// No state, no allocation, no chaining between blocks.
#include "port_internal.h"

namespace {

constexpr int kTeaRounds = 32;
constexpr size_t kBlock = 8;

void load_key(const void *key, uint32_t k[4]) {
  const auto *p = static_cast<const uint8_t *>(key);
  for (int i = 0; i < 4; ++i) k[i] = bytes_load_le32(p + 4 * i);
}

// Both words are read before either is written, so in may equal out.
void one_block(bool decipher, const uint8_t *in, uint8_t *out, const uint32_t k[4]) {
  uint32_t y = bytes_load_le32(in);
  uint32_t z = bytes_load_le32(in + 4);
  if (decipher)
    tea_decipher_words(y, z, k, kTeaRounds);
  else
    tea_encipher_words(y, z, k, kTeaRounds);
  bytes_store_le32(out, y);
  bytes_store_le32(out + 4, z);
}

int run_buffer(bool decipher, const void *src, uint16_t len, void *dst, const void *key) {
  if (src == nullptr) return -1;
  const auto *in = static_cast<const uint8_t *>(src);
  auto *out = static_cast<uint8_t *>(dst);
  uint32_t k[4];
  load_key(key, k);
  const size_t blocks = len / kBlock;
  size_t done = 0;
  if (tea_avx2_available()) done = tea_blocks_avx2(decipher, in, out, blocks, k);
  done += tea_blocks_sse2(decipher, in + done * kBlock, out + done * kBlock, blocks - done, k);
  tea_blocks_scalar(decipher, in + done * kBlock, out + done * kBlock, blocks - done, k);
  // The tail is its own inverse, so both directions treat it alike.
  const auto *key_bytes = static_cast<const uint8_t *>(key);
  for (size_t j = 0; j < len % kBlock; ++j)
    out[blocks * kBlock + j] = static_cast<uint8_t>(in[blocks * kBlock + j] ^ key_bytes[j]);
  return 0;
}

}  // namespace

void tea_blocks_scalar(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks,
                       const uint32_t k[4]) {
  for (size_t i = 0; i < blocks; ++i) one_block(decipher, src + i * kBlock, dst + i * kBlock, k);
}

void port_tea_encrypt_block(const void *in, void *out, const void *key) {
  uint32_t k[4];
  load_key(key, k);
  one_block(false, static_cast<const uint8_t *>(in), static_cast<uint8_t *>(out), k);
}

void port_tea_decrypt_block(const void *in, void *out, const void *key) {
  uint32_t k[4];
  load_key(key, k);
  one_block(true, static_cast<const uint8_t *>(in), static_cast<uint8_t *>(out), k);
}

int port_tea_encrypt(const void *src, uint16_t len, void *dst, const void *key) {
  return run_buffer(false, src, len, dst, key);
}

int port_tea_decrypt(const void *src, uint16_t len, void *dst, const void *key) {
  return run_buffer(true, src, len, dst, key);
}
