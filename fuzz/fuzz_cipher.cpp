// fuzz_cipher.cpp - port_cipher_decrypt on arbitrary cipher texts, keys and
// rooms: no crash, no write past the room *outlen gives, and each result
// leaves *outlen as documented; the payload also round-trips through the
// encipher.  Input: 16 key bytes, 2 bytes of room, then the cipher text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vantrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 18 || size > 65536) return 0;
  const uint8_t *key = data;
  const int room = (data[16] | data[17] << 8) % 8192;
  const uint8_t *text = data + 18;
  const int len = static_cast<int>(size - 18);

  // Exactly `room` bytes on the heap, so a write past them is caught.
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(room)]);
  int outlen = room;
  const int rc = port_cipher_decrypt(key, text, len, out.get(), &outlen);
  switch (rc) {
    case 0:
    case -3:
      if (outlen < 0 || outlen > room || outlen < len - 17 || outlen > len - 10) std::abort();
      break;
    case -1:
    case -2:
      if (outlen != room) std::abort();
      break;
    default:
      std::abort();
  }

  std::vector<uint8_t> cipher(static_cast<size_t>(len) + 17);
  int cipher_len = -1;
  port_cipher_encrypt(key, text, len, cipher.data(), &cipher_len);
  if (cipher_len < len + 10 || cipher_len > len + 17 || cipher_len % 8 != 0) std::abort();
  std::vector<uint8_t> back(static_cast<size_t>(len) + 1);
  int back_len = len;
  if (port_cipher_decrypt(key, cipher.data(), cipher_len, back.data(), &back_len) != 0 || back_len != len)
    std::abort();
  if (len > 0 && std::memcmp(back.data(), text, static_cast<size_t>(len)) != 0) std::abort();
  return 0;
}
