// port_cipher.cpp - the padded chained packet cipher (port_cipher_*): a
// header byte with the pad count, random padding, the payload and seven zero
// bytes, enciphered as 8-byte blocks with 16-round TEA on big-endian words
// and chained so that each cipher block depends on every block before it.
// The random bytes come from the library's generator (port_random.cpp),
// which port_cipher_init seeds from the clock; they are not secret.
#include "port_internal.h"
#include "port_os.h"

#include <cstring>

namespace {

constexpr int kCipherRounds = 16;
constexpr int kBlock = 8;
constexpr int kTrailingZeros = 7;
constexpr int kRandomAfterPad = 2;
constexpr int kMinText = 16;  // an empty payload: 1 + 6 + 2 + 7 bytes
constexpr int kPadMask = 0x07;

void load_key(const void *key, uint32_t k[4]) {
  const auto *p = static_cast<const uint8_t *>(key);
  for (int i = 0; i < 4; ++i) k[i] = bytes_load_be32(p + 4 * i);
}

// The 0 to 7 pad bytes that make payload + 10 a multiple of 8.
int pad_count(int payload) { return (kBlock - (payload + 10) % kBlock) % kBlock; }

uint8_t random_byte() { return static_cast<uint8_t>(rand_next() % 0xFFFE); }

// The chaining state carried from block to block: the previous cipher block
// and the previous input to the block step, as big-endian word pairs.
struct chain {
  uint32_t c[2] = {0, 0};  // previous cipher block
  uint32_t x[2] = {0, 0};  // previous step input
};

// C = E(X) ^ Xprev with X = P ^ Cprev.
void encipher_block(chain &st, const uint32_t k[4], const uint8_t *plain, uint8_t *out) {
  const uint32_t x0 = bytes_load_be32(plain) ^ st.c[0];
  const uint32_t x1 = bytes_load_be32(plain + 4) ^ st.c[1];
  uint32_t y = x0, z = x1;
  tea_encipher_words(y, z, k, kCipherRounds);
  st.c[0] = y ^ st.x[0];
  st.c[1] = z ^ st.x[1];
  st.x[0] = x0;
  st.x[1] = x1;
  bytes_store_be32(out, st.c[0]);
  bytes_store_be32(out + 4, st.c[1]);
}

// X = D(C ^ Xprev), P = X ^ Cprev; the cipher block is read before the
// plain block is written.
void decipher_block(chain &st, const uint32_t k[4], const uint8_t *cipher, uint8_t *plain) {
  const uint32_t c0 = bytes_load_be32(cipher);
  const uint32_t c1 = bytes_load_be32(cipher + 4);
  uint32_t y = c0 ^ st.x[0], z = c1 ^ st.x[1];
  tea_decipher_words(y, z, k, kCipherRounds);
  bytes_store_be32(plain, y ^ st.c[0]);
  bytes_store_be32(plain + 4, z ^ st.c[1]);
  st.x[0] = y;
  st.x[1] = z;
  st.c[0] = c0;
  st.c[1] = c1;
}

// Where the payload lies in the plain stream: after `head` bytes (header,
// padding, two random bytes), `payload` bytes long, then the zeros.
struct layout {
  int head;
  int payload;
  bool inside_payload(int offset) const { return offset >= head && offset + kBlock <= head + payload; }
};

// The part of [from, to) that block offset .. offset+7 covers, relative to
// the block: empty when begin >= end.
struct span {
  int begin, end;
};
span overlap(int offset, int from, int to) {
  const int b = from > offset ? from - offset : 0;
  const int e = to < offset + kBlock ? to - offset : kBlock;
  return {b, e};
}

// Plain stream bytes offset .. offset+7 of a block that is not wholly payload.
void gather_block(const layout &lay, const uint8_t *head, const uint8_t *payload, int offset,
                  uint8_t block[kBlock]) {
  std::memset(block, 0, kBlock);
  const span h = overlap(offset, 0, lay.head);
  if (h.begin < h.end) std::memcpy(block + h.begin, head + offset + h.begin, static_cast<size_t>(h.end - h.begin));
  const span p = overlap(offset, lay.head, lay.head + lay.payload);
  if (p.begin < p.end)
    std::memcpy(block + p.begin, payload + (offset + p.begin - lay.head), static_cast<size_t>(p.end - p.begin));
}

// Hands out the payload bytes of a block that is not wholly payload and
// checks its trailing bytes: false when one of them is not zero.
bool scatter_block(const layout &lay, const uint8_t block[kBlock], int offset, uint8_t *payload) {
  const span p = overlap(offset, lay.head, lay.head + lay.payload);
  if (p.begin < p.end)
    std::memcpy(payload + (offset + p.begin - lay.head), block + p.begin, static_cast<size_t>(p.end - p.begin));
  const span z = overlap(offset, lay.head + lay.payload, lay.head + lay.payload + kTrailingZeros);
  uint8_t bits = 0;
  for (int j = z.begin; j < z.end; ++j) bits |= block[j];
  return bits == 0;
}

}  // namespace

// A negative inlen has no stream, and one whose cipher text would not fit an
// int cannot be counted in *outlen: both return like a null pointer, instead
// of indexing the header with a negative pad count or overflowing the length.
void port_cipher_encrypt(const void *key, const void *in, int inlen, void *out, int *outlen) {
  if (key == nullptr || in == nullptr || out == nullptr || outlen == nullptr) return;
  if (inlen < 0 || inlen > PORT_CIPHER_MAX_PAYLOAD) return;
  const int pad = pad_count(inlen);
  const auto *src = static_cast<const uint8_t *>(in);
  auto *dst = static_cast<uint8_t *>(out);
  uint32_t k[4];
  load_key(key, k);
  *outlen = 0;

  // The random draws in stream order: header (low bits replaced by the pad
  // count), the padding, the two bytes after it.
  uint8_t head[1 + kPadMask + kRandomAfterPad];
  head[0] = static_cast<uint8_t>((random_byte() & ~kPadMask) | pad);
  for (int i = 1; i < 1 + pad + kRandomAfterPad; ++i) head[i] = random_byte();
  const layout lay{1 + pad + kRandomAfterPad, inlen};
  const int total = lay.head + inlen + kTrailingZeros;

  chain st;
  for (int offset = 0; offset < total; offset += kBlock) {
    if (lay.inside_payload(offset)) {
      encipher_block(st, k, src + (offset - lay.head), dst + offset);
    } else {
      uint8_t block[kBlock];
      gather_block(lay, head, src, offset, block);
      encipher_block(st, k, block, dst + offset);
    }
    *outlen += kBlock;
  }
}

// Results: 0 success; -1 bad length or null pointer and -2 payload too long
// for the room or negative (out and *outlen untouched); -3 a trailing byte
// is not zero (the payload is written and *outlen holds its length).
int port_cipher_decrypt(const void *key, const void *in, int inlen, void *out, int *outlen) {
  if (inlen % kBlock != 0 || inlen < kMinText) return -1;
  if (key == nullptr || in == nullptr || out == nullptr || outlen == nullptr) return -1;
  const auto *src = static_cast<const uint8_t *>(in);
  auto *dst = static_cast<uint8_t *>(out);
  uint32_t k[4];
  load_key(key, k);

  chain st;
  uint8_t first[kBlock];
  decipher_block(st, k, src, first);
  const int pad = first[0] & kPadMask;
  const int payload = inlen - pad - 10;
  if (*outlen < payload || payload < 0) return -2;
  *outlen = payload;

  const layout lay{1 + pad + kRandomAfterPad, payload};
  if (!scatter_block(lay, first, 0, dst)) return -3;
  for (int offset = kBlock; offset < inlen; offset += kBlock) {
    if (lay.inside_payload(offset)) {
      decipher_block(st, k, src + offset, dst + (offset - lay.head));
    } else {
      uint8_t block[kBlock];
      decipher_block(st, k, src + offset, block);
      if (!scatter_block(lay, block, offset, dst)) return -3;
    }
  }
  return 0;
}

void port_cipher_init(PORT_CIPHER *ctx, const void *key, uint8_t param1, uint8_t param2) {
  ctx->param1 = param1;
  ctx->param2 = param2;
  std::memcpy(ctx->key, key, sizeof ctx->key);
  rand_seed(static_cast<uint32_t>(os_time_now()));
}

void port_cipher_set_key(PORT_CIPHER *ctx, const void *key, int keylen) {
  if (keylen == static_cast<int>(sizeof ctx->key)) std::memcpy(ctx->key, key, sizeof ctx->key);
}

void port_cipher_set_params(PORT_CIPHER *ctx, uint8_t param1, uint8_t param2) {
  ctx->param1 = param1;
  ctx->param2 = param2;
}
