// port_crc_hex.cpp - CRC-32 (port_crc32) and the hexadecimal codec
// (port_hex_encode, port_hex_decode).
//
// The CRC is the reflected 0xEDB88320 one of ZIP and Ethernet.  Its fixed
// byte table lives here; the portable path reads sixteen bytes per step
// through tables derived from it at compile time, and port_crc32 hands long
// buffers to the carry-less-multiply path of port_crc_clmul.cpp when the CPU
// has one (it falls back to the tables itself).  The hex decoder reproduces, pair by pair, what the C runtime's
// strtoul in base 16 makes of two characters, without calling it.
#include "port_internal.h"

#include <array>
#include <cstring>

namespace {

// Entry i is the register after eight reflected shift steps from i.
constexpr uint32_t kCrcTable[256] = {
    0x00000000u, 0x77073096u, 0xEE0E612Cu, 0x990951BAu, 0x076DC419u, 0x706AF48Fu,
    0xE963A535u, 0x9E6495A3u, 0x0EDB8832u, 0x79DCB8A4u, 0xE0D5E91Eu, 0x97D2D988u,
    0x09B64C2Bu, 0x7EB17CBDu, 0xE7B82D07u, 0x90BF1D91u, 0x1DB71064u, 0x6AB020F2u,
    0xF3B97148u, 0x84BE41DEu, 0x1ADAD47Du, 0x6DDDE4EBu, 0xF4D4B551u, 0x83D385C7u,
    0x136C9856u, 0x646BA8C0u, 0xFD62F97Au, 0x8A65C9ECu, 0x14015C4Fu, 0x63066CD9u,
    0xFA0F3D63u, 0x8D080DF5u, 0x3B6E20C8u, 0x4C69105Eu, 0xD56041E4u, 0xA2677172u,
    0x3C03E4D1u, 0x4B04D447u, 0xD20D85FDu, 0xA50AB56Bu, 0x35B5A8FAu, 0x42B2986Cu,
    0xDBBBC9D6u, 0xACBCF940u, 0x32D86CE3u, 0x45DF5C75u, 0xDCD60DCFu, 0xABD13D59u,
    0x26D930ACu, 0x51DE003Au, 0xC8D75180u, 0xBFD06116u, 0x21B4F4B5u, 0x56B3C423u,
    0xCFBA9599u, 0xB8BDA50Fu, 0x2802B89Eu, 0x5F058808u, 0xC60CD9B2u, 0xB10BE924u,
    0x2F6F7C87u, 0x58684C11u, 0xC1611DABu, 0xB6662D3Du, 0x76DC4190u, 0x01DB7106u,
    0x98D220BCu, 0xEFD5102Au, 0x71B18589u, 0x06B6B51Fu, 0x9FBFE4A5u, 0xE8B8D433u,
    0x7807C9A2u, 0x0F00F934u, 0x9609A88Eu, 0xE10E9818u, 0x7F6A0DBBu, 0x086D3D2Du,
    0x91646C97u, 0xE6635C01u, 0x6B6B51F4u, 0x1C6C6162u, 0x856530D8u, 0xF262004Eu,
    0x6C0695EDu, 0x1B01A57Bu, 0x8208F4C1u, 0xF50FC457u, 0x65B0D9C6u, 0x12B7E950u,
    0x8BBEB8EAu, 0xFCB9887Cu, 0x62DD1DDFu, 0x15DA2D49u, 0x8CD37CF3u, 0xFBD44C65u,
    0x4DB26158u, 0x3AB551CEu, 0xA3BC0074u, 0xD4BB30E2u, 0x4ADFA541u, 0x3DD895D7u,
    0xA4D1C46Du, 0xD3D6F4FBu, 0x4369E96Au, 0x346ED9FCu, 0xAD678846u, 0xDA60B8D0u,
    0x44042D73u, 0x33031DE5u, 0xAA0A4C5Fu, 0xDD0D7CC9u, 0x5005713Cu, 0x270241AAu,
    0xBE0B1010u, 0xC90C2086u, 0x5768B525u, 0x206F85B3u, 0xB966D409u, 0xCE61E49Fu,
    0x5EDEF90Eu, 0x29D9C998u, 0xB0D09822u, 0xC7D7A8B4u, 0x59B33D17u, 0x2EB40D81u,
    0xB7BD5C3Bu, 0xC0BA6CADu, 0xEDB88320u, 0x9ABFB3B6u, 0x03B6E20Cu, 0x74B1D29Au,
    0xEAD54739u, 0x9DD277AFu, 0x04DB2615u, 0x73DC1683u, 0xE3630B12u, 0x94643B84u,
    0x0D6D6A3Eu, 0x7A6A5AA8u, 0xE40ECF0Bu, 0x9309FF9Du, 0x0A00AE27u, 0x7D079EB1u,
    0xF00F9344u, 0x8708A3D2u, 0x1E01F268u, 0x6906C2FEu, 0xF762575Du, 0x806567CBu,
    0x196C3671u, 0x6E6B06E7u, 0xFED41B76u, 0x89D32BE0u, 0x10DA7A5Au, 0x67DD4ACCu,
    0xF9B9DF6Fu, 0x8EBEEFF9u, 0x17B7BE43u, 0x60B08ED5u, 0xD6D6A3E8u, 0xA1D1937Eu,
    0x38D8C2C4u, 0x4FDFF252u, 0xD1BB67F1u, 0xA6BC5767u, 0x3FB506DDu, 0x48B2364Bu,
    0xD80D2BDAu, 0xAF0A1B4Cu, 0x36034AF6u, 0x41047A60u, 0xDF60EFC3u, 0xA867DF55u,
    0x316E8EEFu, 0x4669BE79u, 0xCB61B38Cu, 0xBC66831Au, 0x256FD2A0u, 0x5268E236u,
    0xCC0C7795u, 0xBB0B4703u, 0x220216B9u, 0x5505262Fu, 0xC5BA3BBEu, 0xB2BD0B28u,
    0x2BB45A92u, 0x5CB36A04u, 0xC2D7FFA7u, 0xB5D0CF31u, 0x2CD99E8Bu, 0x5BDEAE1Du,
    0x9B64C2B0u, 0xEC63F226u, 0x756AA39Cu, 0x026D930Au, 0x9C0906A9u, 0xEB0E363Fu,
    0x72076785u, 0x05005713u, 0x95BF4A82u, 0xE2B87A14u, 0x7BB12BAEu, 0x0CB61B38u,
    0x92D28E9Bu, 0xE5D5BE0Du, 0x7CDCEFB7u, 0x0BDBDF21u, 0x86D3D2D4u, 0xF1D4E242u,
    0x68DDB3F8u, 0x1FDA836Eu, 0x81BE16CDu, 0xF6B9265Bu, 0x6FB077E1u, 0x18B74777u,
    0x88085AE6u, 0xFF0F6A70u, 0x66063BCAu, 0x11010B5Cu, 0x8F659EFFu, 0xF862AE69u,
    0x616BFFD3u, 0x166CCF45u, 0xA00AE278u, 0xD70DD2EEu, 0x4E048354u, 0x3903B3C2u,
    0xA7672661u, 0xD06016F7u, 0x4969474Du, 0x3E6E77DBu, 0xAED16A4Au, 0xD9D65ADCu,
    0x40DF0B66u, 0x37D83BF0u, 0xA9BCAE53u, 0xDEBB9EC5u, 0x47B2CF7Fu, 0x30B5FFE9u,
    0xBDBDF21Cu, 0xCABAC28Au, 0x53B39330u, 0x24B4A3A6u, 0xBAD03605u, 0xCDD70693u,
    0x54DE5729u, 0x23D967BFu, 0xB3667A2Eu, 0xC4614AB8u, 0x5D681B02u, 0x2A6F2B94u,
    0xB40BBE37u, 0xC30C8EA1u, 0x5A05DF1Bu, 0x2D02EF8Du,
};

constexpr int kSlices = 16;  // bytes per step of the portable loop

// kSlice[j][i]: the register contribution of byte value i followed by j zero
// bytes, so that sixteen independent lookups replace sixteen dependent ones.
constexpr std::array<std::array<uint32_t, 256>, kSlices> make_slices() {
  std::array<std::array<uint32_t, 256>, kSlices> t{};
  for (int i = 0; i < 256; ++i) t[0][i] = kCrcTable[i];
  for (int j = 1; j < kSlices; ++j)
    for (int i = 0; i < 256; ++i) t[j][i] = (t[j - 1][i] >> 8) ^ kCrcTable[t[j - 1][i] & 0xFF];
  return t;
}
constexpr auto kSlice = make_slices();

uint32_t crc_byte(uint32_t reg, uint8_t b) { return kCrcTable[(reg ^ b) & 0xFF] ^ (reg >> 8); }

// Balanced XORs keep the chain from the register to the next one short.
uint32_t crc_word(int slice, uint32_t w) {
  return (kSlice[slice + 3][w & 0xFF] ^ kSlice[slice + 2][(w >> 8) & 0xFF]) ^
         (kSlice[slice + 1][(w >> 16) & 0xFF] ^ kSlice[slice][w >> 24]);
}

// Sixteen bytes as four little-endian words, the register already XORed
// into the first.
uint32_t crc_16(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return (crc_word(8, w1) ^ crc_word(4, w2) ^ crc_word(0, w3)) ^ crc_word(12, w0);
}

// Uppercase digits of every byte value, two per entry.
constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = digits[i >> 4];
    t[2 * i + 1] = digits[i & 15];
  }
  return t;
}
constexpr auto kHexPairs = make_hex_pairs();

constexpr int kNotDigit = -1;

constexpr std::array<int8_t, 256> make_digit_values() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = kNotDigit;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<int8_t>(10 + i);
    t['a' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr auto kDigit = make_digit_values();

int digit_of(char c) { return kDigit[static_cast<uint8_t>(c)]; }

// The white space that strtoul skips in the "C" locale.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What strtoul(base 16) gives for the two-character text "ab", low 8 bits:
// two digits give their value, a digit before a non-digit that digit alone;
// a blank or a sign may stand before one digit ("-1" is 0xFF); anything else
// converts nothing and gives 0.  ("0x" is a lone "0": no digit follows the
// prefix.)
uint8_t pair_value(char a, char b) {
  int hi = digit_of(a);
  int lo = digit_of(b);
  if (hi != kNotDigit) return static_cast<uint8_t>(lo != kNotDigit ? hi * 16 + lo : hi);
  if (lo == kNotDigit) return 0;
  if (is_c_space(a) || a == '+') return static_cast<uint8_t>(lo);
  if (a == '-') return static_cast<uint8_t>(-lo);
  return 0;
}

}  // namespace

uint32_t crc32_table_update(uint32_t reg, const uint8_t *p, size_t n) {
  while (n >= kSlices) {
    reg = crc_16(bytes_load_le32(p) ^ reg, bytes_load_le32(p + 4), bytes_load_le32(p + 8), bytes_load_le32(p + 12));
    p += kSlices;
    n -= kSlices;
  }
  while (n-- > 0) reg = crc_byte(reg, *p++);
  return reg;
}

uint32_t port_crc32(uint32_t crc, const void *data, int len) {
  if (data == nullptr || len <= 0) return crc;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t n = static_cast<size_t>(len);
  uint32_t reg = crc ^ 0xFFFFFFFFu;
  return crc32_fold_update(reg, p, n) ^ 0xFFFFFFFFu;
}

int port_hex_encode(const void *data, uint16_t len, char *out) {
  if (data == nullptr || len == 0 || out == nullptr) return -1;
  const auto *src = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < len; ++i) std::memcpy(out + 2 * i, &kHexPairs[2 * src[i]], 2);
  out[2 * static_cast<size_t>(len)] = '\0';
  return 0;
}

// Reads at most `size` characters of `text` (never past its NUL), so a text
// longer than the caller announced cannot push the writes past size / 2.
int port_hex_decode(const char *text, uint16_t size, void *out) {
  if (size % 2 != 0) return -1;
  auto *dst = static_cast<uint8_t *>(out);
  const size_t pairs = size / 2;
  if (pairs == 0) return 0;  // nothing to clear: `out` may even be null
  std::memset(dst, 0, pairs);
  for (size_t k = 0; k < pairs; ++k) {
    const char a = text[2 * k];
    if (a == '\0') break;
    const char b = text[2 * k + 1];
    if (b == '\0') break;
    dst[k] = pair_value(a, b);
  }
  return 0;
}
