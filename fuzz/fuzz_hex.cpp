// fuzz_hex.cpp - port_hex_decode on arbitrary text and sizes: it must never
// write past size / 2 bytes nor read past the text's NUL, whatever the text
// says; and encoding any bytes must decode back to them.
// Input: two bytes of size (little-endian), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vantrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint16_t announced = static_cast<uint16_t>(data[0] | data[1] << 8);
  std::vector<char> text(data + 2, data + size);
  text.push_back('\0');
  // Exactly size / 2 bytes on the heap, so a write past them is caught.
  std::vector<uint8_t> out(announced / 2);
  const int rc = port_hex_decode(text.data(), announced, out.data());
  if (rc != (announced % 2 ? -1 : 0)) std::abort();

  const size_t n = size - 2 > 4096 ? 4096 : size - 2;
  if (n == 0) return 0;
  std::vector<char> encoded(2 * n + 1);
  if (port_hex_encode(data + 2, static_cast<uint16_t>(n), encoded.data()) != 0) std::abort();
  std::vector<uint8_t> back(n);
  if (port_hex_decode(encoded.data(), static_cast<uint16_t>(2 * n), back.data()) != 0) std::abort();
  if (std::memcmp(back.data(), data + 2, n) != 0) std::abort();
  return 0;
}
