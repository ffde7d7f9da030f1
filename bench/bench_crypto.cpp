// bench_crypto.cpp - the cryptography and checksum paths beside their
// references, in one run, ending with one table of speeds and same-run
// ratios: CRC-32 (the library, its table path alone, zlib's crc32,
// libdeflate_crc32, a plain byte loop and memcpy as the ceiling), TEA ECB
// on 65535-byte buffers (the library with AVX2, SSE2 alone, a scalar
// reference) and the packet cipher (the library and a straightforward
// scalar version of the same chaining, in cycles per block).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "port_internal.h"
#include "vantrel.h"

namespace {

// The seed is fixed, so each run and each path sees the same bytes. A shorter buffer is a prefix
// of a longer one, because the generator starts afresh on every call.
std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ------------------------------------------------------------ references ----

// The plain byte loop: one table lookup per byte, one dependent step each.
struct byte_loop_crc {
  uint32_t table[256];
  byte_loop_crc() {
    // Builds the reflected CRC-32 table. The term 0u - (r & 1u) is all ones when the low bit is
    // set and zero otherwise, so the polynomial goes in without a branch. Entry 128 shifts down to
    // 1 in seven steps, and the eighth turns it into 0xEDB88320.
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int b = 0; b < 8; ++b) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
      table[i] = r;
    }
  }
  // Takes and returns a finished CRC, with the inversions inside. A run therefore starts from 0,
  // an earlier result can be passed back in to continue, and n = 0 returns crc unchanged.
  uint32_t operator()(uint32_t crc, const uint8_t *p, size_t n) const {
    uint32_t r = ~crc;
    while (n--) r = table[(r ^ *p++) & 0xFF] ^ (r >> 8);
    return ~r;
  }
};
// The constructor fills the table during static initialisation, so no timed loop pays for it.
const byte_loop_crc g_byte_loop;

// memcpy allows a read at any alignment. The word comes out in host order, which is little-endian
// on x86; the packet cipher below swaps it where it needs big-endian.
uint32_t le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// TEA as published, one block after another.
void tea_reference(const uint8_t *src, uint8_t *dst, size_t len, const uint8_t *key, bool decipher) {
  const uint32_t k0 = le32(key), k1 = le32(key + 4), k2 = le32(key + 8), k3 = le32(key + 12);
  // Whole blocks only. A length of 65535 gives 8191 blocks and leaves 7 bytes to the loop after
  // this one.
  for (size_t o = 0; o + 8 <= len; o += 8) {
    uint32_t y = le32(src + o), z = le32(src + o + 4);
    if (!decipher) {
      uint32_t sum = 0;
      for (int r = 0; r < 32; ++r) {
        sum += 0x9E3779B9u;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
      }
    } else {
      // Deciphering starts from the sum that enciphering ends with: 32 * 0x9E3779B9 modulo 2^32 is
      // 0xC6EF3720.
      uint32_t sum = 0xC6EF3720u;
      for (int r = 0; r < 32; ++r) {
        // The round is undone backwards: z changed last, so it is restored first, from the y it
        // was computed with. The sum steps down only after both halves have used it.
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= 0x9E3779B9u;
      }
    }
    std::memcpy(dst + o, &y, 4);
    std::memcpy(dst + o + 4, &z, 4);
  }
  // The tail is XORed with the first key bytes, the same operation in both directions. For 65535
  // bytes, j runs from 65528 to 65534 and uses key[0] to key[6].
  for (size_t j = len / 8 * 8; j < len; ++j) dst[j] = src[j] ^ key[j % 8];
}

// The packet cipher written the straightforward way: a working block filled
// byte after byte, big-endian words through byte swaps, the same chaining.
struct reference_cipher {
  uint32_t k[4];
  // Chaining state: cprev is the previous ciphertext block, xprev the previous block as it stood
  // at the input of the rounds. Both start at zero, so an object serves one message in one
  // direction.
  uint8_t cprev[8] = {}, xprev[8] = {};
  explicit reference_cipher(const uint8_t *key) {
    for (int i = 0; i < 4; ++i) k[i] = __builtin_bswap32(le32(key + 4 * i));
  }
  // Transforms one block in place and advances the chain, so blocks must come in order and exactly
  // once. Enciphering computes x = plain ^ cprev and cipher = E(x) ^ xprev; deciphering recovers x
  // = D(cipher ^ xprev) and then plain = x ^ cprev.
  void step(uint8_t *block, bool decipher) {
    uint8_t x[8];
    if (!decipher)
      for (int j = 0; j < 8; ++j) x[j] = block[j] ^ cprev[j];
    else
      for (int j = 0; j < 8; ++j) x[j] = block[j] ^ xprev[j];
    uint32_t y = __builtin_bswap32(le32(x)), z = __builtin_bswap32(le32(x + 4));
    if (!decipher) {
      uint32_t sum = 0;
      for (int r = 0; r < 16; ++r) {
        sum += 0x9E3779B9u;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      }
    } else {
      // Sixteen rounds here against the 32 of tea_reference, so the final sum is 16 * 0x9E3779B9
      // modulo 2^32, or 0xE3779B90.
      uint32_t sum = 0xE3779B90u;
      for (int r = 0; r < 16; ++r) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= 0x9E3779B9u;
      }
    }
    y = __builtin_bswap32(y);
    z = __builtin_bswap32(z);
    uint8_t e[8];
    std::memcpy(e, &y, 4);
    std::memcpy(e + 4, &z, 4);
    if (!decipher) {
      // The output needs the old xprev, so both chain blocks are replaced only after this loop.
      for (int j = 0; j < 8; ++j) block[j] = e[j] ^ xprev[j];
      std::memcpy(cprev, block, 8);
      std::memcpy(xprev, x, 8);
    } else {
      // The ciphertext is saved before block is overwritten with plaintext, because the next block
      // needs it as cprev.
      uint8_t c[8];
      std::memcpy(c, block, 8);
      for (int j = 0; j < 8; ++j) block[j] = e[j] ^ cprev[j];
      std::memcpy(xprev, e, 8);
      std::memcpy(cprev, c, 8);
    }
  }
};

// Writes one header byte, pad + 2 random bytes, the payload and seven zeros, and returns the total
// n + pad + 10. That is at most n + 17, which is the room out must have.
int reference_encrypt(const uint8_t *key, const uint8_t *in, int n, uint8_t *out) {
  reference_cipher rc(key);
  // Brings the total to a multiple of 8. For n = 64, 74 % 8 is 2, so pad is 6 and the output 80
  // bytes. The outer % 8 turns a pad of 8 into 0, which keeps it within three bits.
  const int pad = (8 - (n + 10) % 8) % 8;
  uint8_t block[8];
  int fill = 0, written = 0;
  // Collects bytes and enciphers whenever eight are there. Since the total is a multiple of 8, the
  // last put empties the block and nothing needs flushing.
  auto put = [&](uint8_t b) {
    block[fill++] = b;
    if (fill == 8) {
      rc.step(block, false);
      std::memcpy(out + written, block, 8);
      written += 8;
      fill = 0;
    }
  };
  // The low three bits carry pad to the decipherer; the upper five are random and ignored there.
  put(static_cast<uint8_t>((rand_next() & 0xF8) | pad));
  for (int i = 0; i < pad + 2; ++i) put(static_cast<uint8_t>(rand_next()));
  for (int i = 0; i < n; ++i) put(in[i]);
  for (int i = 0; i < 7; ++i) put(0);
  return written;
}

// Returns the payload length, or -3 when one of the seven closing bytes is not zero. The length
// must be that of a complete message, in whole blocks; out receives the payload alone.
int reference_decrypt(const uint8_t *key, const uint8_t *in, int len, uint8_t *out) {
  reference_cipher rc(key);
  uint8_t block[8];
  // The first block is deciphered ahead of the loop because its first byte holds pad, from which
  // the payload's length and position follow. The loop then skips the step for offset 0, as a
  // second one would upset the chain.
  std::memcpy(block, in, 8);
  rc.step(block, true);
  const int pad = block[0] & 7, payload = len - pad - 10;
  int pos = 0;
  for (int o = 0; o < len; o += 8) {
    if (o > 0) {
      std::memcpy(block, in + o, 8);
      rc.step(block, true);
    }
    for (int j = 0; j < 8; ++j, ++pos) {
      // Payload index of this byte, after the header, two random bytes and the padding. With len =
      // 80 and pad = 6 the payload covers positions 9 to 72, and positions 73 to 79 must be zero.
      // Negative values are the skipped front.
      const int at = pos - 3 - pad;
      if (at >= 0 && at < payload)
        out[at] = block[j];
      else if (at >= payload && block[j] != 0)
        return -3;
    }
  }
  return payload;
}

// --------------------------------------------------------------- registry ----

struct entry {
  std::string group;   // row of the summary
  std::string column;  // column of the summary
  double bytes;        // bytes per iteration
};
// Kept apart from the map, which would sort the summary rows by name.
std::vector<std::string> g_order;  // names in registration order
std::map<std::string, entry> g_entries;
// Filled by SummaryReporter under the same "group/column" names. A benchmark that was filtered out
// has no entry, and its row is dropped.
std::map<std::string, double> g_ns_per_iter;

// Registers one path of a group for both the benchmark library and the summary. The group and
// column pair must be unique, since it is the key of both maps. The stored copy of fn keeps the
// captured shared buffers alive until main runs the benchmarks.
void add(const std::string &group, const std::string &column, size_t bytes, std::function<void(benchmark::State &)> fn) {
  const std::string name = group + "/" + column;
  g_entries[name] = {group, column, static_cast<double>(bytes)};
  g_order.push_back(name);
  // Five repetitions: the summary reads their median, which a busy
  // neighbour on a shared machine disturbs less than a single run.
  benchmark::RegisterBenchmark(name.c_str(), [fn, bytes](benchmark::State &state) {
    // The body must finish its loop first: the iteration count used for the byte total is complete
    // only then.
    fn(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  })->Repetitions(5)->ReportAggregatesOnly(true);
}

void register_crc(size_t size, const char *label) {
  auto buf = std::make_shared<std::vector<uint8_t>>(random_bytes(size));
  // The copy's destination sits 256 bytes into its block: with both blocks
  // from the heap their addresses can differ by a few bytes modulo 4 KiB,
  // where the string-move copy of some CPUs slows to a crawl, and the
  // ceiling would then be no ceiling.
  auto dst = std::make_shared<std::vector<uint8_t>>(size + 512);
  const std::string g = std::string("crc32 ") + label;
  const int n = static_cast<int>(size);
  // Each loop holds the data pointer in a local, so the memory clobber of
  // DoNotOptimize does not add two dependent loads to every call.
  add(g, "vantrel", size, [buf, n](benchmark::State &st) {
    const uint8_t *data = buf->data();
    for (auto _ : st) benchmark::DoNotOptimize(port_crc32(0, data, n));
  });
  add(g, "tables", size, [buf, size](benchmark::State &st) {
    const uint8_t *data = buf->data();
    // This call works on the bare CRC register, so the opening and closing inversions are done
    // here.
    for (auto _ : st) benchmark::DoNotOptimize(~crc32_table_update(~0u, data, size));
  });
  add(g, "zlib", size, [buf, n](benchmark::State &st) {
    const uint8_t *data = buf->data();
    for (auto _ : st) benchmark::DoNotOptimize(crc32(0, data, static_cast<uInt>(n)));
  });
  add(g, "libdeflate", size, [buf, size](benchmark::State &st) {
    const uint8_t *data = buf->data();
    for (auto _ : st) benchmark::DoNotOptimize(libdeflate_crc32(0, data, size));
  });
  add(g, "byte loop", size, [buf, size](benchmark::State &st) {
    const uint8_t *data = buf->data();
    for (auto _ : st) benchmark::DoNotOptimize(g_byte_loop(0, data, size));
  });
  add(g, "memcpy", size, [buf, dst, size](benchmark::State &st) {
    for (auto _ : st) {
      std::memcpy(dst->data() + 256, buf->data(), size);
      // Makes the compiler treat the copied bytes as read, so that it cannot drop the copy.
      benchmark::ClobberMemory();
    }
  });
}

void register_tea() {
  constexpr size_t kLen = 65535;
  auto src = std::make_shared<std::vector<uint8_t>>(random_bytes(kLen));
  auto dst = std::make_shared<std::vector<uint8_t>>(kLen);
  // Both directions read the same random bytes. ECB deciphering accepts any input, so no
  // ciphertext has to be prepared.
  for (bool decipher : {false, true}) {
    const std::string g = decipher ? "tea ecb decipher 65535" : "tea ecb encipher 65535";
    add(g, "vantrel", kLen, [src, dst, decipher](benchmark::State &st) {
      for (auto _ : st) {
        if (decipher)
          port_tea_decrypt(src->data(), static_cast<uint16_t>(kLen), dst->data(), kKey);
        else
          port_tea_encrypt(src->data(), static_cast<uint16_t>(kLen), dst->data(), kKey);
        benchmark::ClobberMemory();
      }
    });
    add(g, "sse2 only", kLen, [src, dst, decipher](benchmark::State &st) {
      uint32_t k[4];
      // The block functions take key words rather than bytes, loaded as in tea_reference and once,
      // outside the timed loop.
      for (int i = 0; i < 4; ++i) k[i] = le32(kKey + 4 * i);
      for (auto _ : st) {
        const size_t blocks = kLen / 8;
        // The return value is the number of blocks done; the scalar call takes up the rest, 8 *
        // done bytes into both buffers.
        const size_t done = tea_blocks_sse2(decipher, src->data(), dst->data(), blocks, k);
        tea_blocks_scalar(decipher, src->data() + 8 * done, dst->data() + 8 * done, blocks - done, k);
        benchmark::ClobberMemory();
      }
    });
    add(g, "scalar reference", kLen, [src, dst, decipher](benchmark::State &st) {
      for (auto _ : st) {
        tea_reference(src->data(), dst->data(), kLen, kKey, decipher);
        benchmark::ClobberMemory();
      }
    });
  }
}

void register_cipher(int size, const char *label) {
  auto payload = std::make_shared<std::vector<uint8_t>>(random_bytes(static_cast<size_t>(size)));
  // Room for the longest message: ten fixed bytes and up to seven of padding.
  auto text = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size) + 17);
  auto back = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  int text_len = 0;
  // Enciphered once at registration, so both decipher paths work on the same valid message. The
  // resize below trims text to its exact length, which they pass on as the input size.
  port_cipher_encrypt(kKey, payload->data(), size, text->data(), &text_len);
  text->resize(static_cast<size_t>(text_len));
  // Speeds count message bytes, not payload, in both directions: a 64-byte payload counts as 80
  // bytes, ten blocks. The cycles per block in the summary rely on this.
  const size_t bytes = static_cast<size_t>(text_len);
  add(std::string("cipher encipher ") + label, "vantrel", bytes, [payload, size](benchmark::State &st) {
    std::vector<uint8_t> out(static_cast<size_t>(size) + 17);
    int len = 0;
    for (auto _ : st) {
      port_cipher_encrypt(kKey, payload->data(), size, out.data(), &len);
      benchmark::ClobberMemory();
    }
  });
  add(std::string("cipher encipher ") + label, "reference", bytes, [payload, size](benchmark::State &st) {
    std::vector<uint8_t> out(static_cast<size_t>(size) + 17);
    for (auto _ : st) {
      benchmark::DoNotOptimize(reference_encrypt(kKey, payload->data(), size, out.data()));
      benchmark::ClobberMemory();
    }
  });
  add(std::string("cipher decipher ") + label, "vantrel", bytes, [text, back, size](benchmark::State &st) {
    for (auto _ : st) {
      // Goes in as the room in back and comes out as the payload length, so it is set again for
      // every call.
      int len = size;
      benchmark::DoNotOptimize(
          port_cipher_decrypt(kKey, text->data(), static_cast<int>(text->size()), back->data(), &len));
      benchmark::ClobberMemory();
    }
  });
  add(std::string("cipher decipher ") + label, "reference", bytes, [text, back](benchmark::State &st) {
    for (auto _ : st) {
      benchmark::DoNotOptimize(reference_decrypt(kKey, text->data(), static_cast<int>(text->size()), back->data()));
      benchmark::ClobberMemory();
    }
  });
}

// ---------------------------------------------------------------- summary ----

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Prints the usual console lines and keeps the medians for the closing table.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // function_name leaves out the repetitions suffix, so it equals the name given to add. The
    // adjusted time is per iteration in the run's own unit and is stored in nanoseconds.
    for (const auto &r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        g_ns_per_iter[r.run_name.function_name] = r.GetAdjustedRealTime() * time_unit_in_ns(r.time_unit);
  }
  // Called after the last benchmark, so a row can be compared with paths that ran after it.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ghz = benchmark::CPUInfo::Get().cycles_per_second / 1e9;
    std::printf("\nSummary (bytes/ns, medians of 5 repetitions in this run; cycles at the nominal %.2f GHz)\n", ghz);
    std::printf("%-26s %-18s %10s  %s\n", "case", "path", "bytes/ns", "same-run ratios");
    for (const auto &name : g_order) {
      const entry &e = g_entries[name];
      const double speed = speed_of(e.group, e.column);
      if (speed <= 0) continue;
      std::string notes;
      // Ratios appear on the library's paths alone; above 1 means faster than the reference named.
      // References that did not run are skipped, which also avoids dividing by zero.
      if (e.column == "vantrel" || e.column == "tables" || e.column == "sse2 only") {
        for (const auto &ref : references(e.group)) {
          const double other = speed_of(e.group, ref);
          if (other <= 0) continue;
          char part[48];
          std::snprintf(part, sizeof part, " %.2fx %s", speed / other, ref.c_str());
          notes += part;
        }
      }
      if (e.group.rfind("cipher", 0) == 0) {
        char part[48];
        // 8 / speed is nanoseconds per block. At 0.5 bytes/ns and 3 GHz that is 16 ns, or 48
        // cycles.
        std::snprintf(part, sizeof part, " %.0f cycles/block", 8.0 / speed * ghz);
        notes += part;
      }
      std::printf("%-26s %-18s %10.3f %s\n", e.group.c_str(), e.column.c_str(), speed, notes.c_str());
    }
  }

 private:
  // Bytes per nanosecond, or 0 when no median was recorded; callers take 0 as "not measured".
  static double speed_of(const std::string &group, const std::string &column) {
    const auto it = g_ns_per_iter.find(group + "/" + column);
    if (it == g_ns_per_iter.end() || it->second <= 0) return 0;
    return g_entries[group + "/" + column].bytes / it->second;
  }
  static double time_unit_in_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  // The references each path of a group is compared with.
  static std::vector<std::string> references(const std::string &group) {
    if (group.rfind("crc32", 0) == 0) return {"libdeflate", "zlib", "byte loop"};
    if (group.rfind("tea", 0) == 0) return {"scalar reference"};
    return {"reference"};
  }
};

}  // namespace

// The references must compute what the library computes, or their speeds
// mean nothing.
bool references_agree() {
  const auto data = random_bytes(5000);
  bool ok = g_byte_loop(0, data.data(), data.size()) == port_crc32(0, data.data(), 5000) &&
            libdeflate_crc32(0, data.data(), data.size()) == port_crc32(0, data.data(), 5000);
  std::vector<uint8_t> a(5000), b(5000);
  // 4999 bytes are 624 blocks and a tail of 7, so both parts of the TEA format are compared. The
  // last byte of a and b stays zero in both.
  port_tea_encrypt(data.data(), 4999, a.data(), kKey);
  tea_reference(data.data(), b.data(), 4999, kKey, false);
  ok = ok && a == b;
  std::vector<uint8_t> text(5017), back(5000);
  // Messages contain random bytes, so two ciphertexts cannot be compared directly. Instead each
  // side deciphers what the other enciphered. A payload of 4990 needs no padding and gives 5000
  // bytes.
  const int len = reference_encrypt(kKey, data.data(), 4990, text.data());
  int room = 5000;
  ok = ok && port_cipher_decrypt(kKey, text.data(), len, back.data(), &room) == 0 && room == 4990 &&
       std::memcmp(back.data(), data.data(), 4990) == 0;
  // room now receives the ciphertext length, which the reference then takes as its input size.
  port_cipher_encrypt(kKey, data.data(), 4990, text.data(), &room);
  ok = ok && reference_decrypt(kKey, text.data(), room, back.data()) == 4990 &&
       std::memcmp(back.data(), data.data(), 4990) == 0;
  return ok;
}

int main(int argc, char **argv) {
  if (!references_agree()) {
    std::fprintf(stderr, "a reference disagrees with the library; fix the benchmark before reading its numbers\n");
    return 1;
  }
  // The order of these calls is the order of the summary rows.
  register_crc(64, "64 B");
  register_crc(1024, "1 KiB");
  register_crc(64 * 1024, "64 KiB");
  register_crc(1024 * 1024, "1 MiB");
  register_tea();
  register_cipher(64, "64 B");
  register_cipher(1024, "1 KiB");
  register_cipher(16 * 1024, "16 KiB");
  // Removes the flags it recognises from argc and argv, so the options below are built from what
  // remains.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter(bench::console_options(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
