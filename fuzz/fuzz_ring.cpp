// fuzz_ring.cpp - the byte ring buffer against a simple model.
//
// The input is a program: the first byte picks the ring size, then each
// step is an operation byte and a length byte (write, read, reset, or a
// fresh ring).  Every result, every byte read and the emptiness tests are
// checked against a deque of the bytes the ring should hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "vantrel.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Model {
  PORT_RING ring{};
  std::deque<uint8_t> held;
  uint8_t next_byte = 0;

  void start(int size) {
    port_ring_init(&ring, size);
    held.clear();
  }
  void write(int len) {
    std::vector<uint8_t> src(static_cast<size_t>(len > 0 ? len : 1));
    for (auto &b : src) b = next_byte++;
    const int rc = port_ring_write(&ring, src.data(), len);
    const int free_bytes = ring.size - 1 - static_cast<int>(held.size());
    if (len <= 0) {
      check(rc == -1);
    } else if (len > free_bytes) {
      check(rc == -3);
    } else {
      check(rc == 0);
      held.insert(held.end(), src.begin(), src.end());
    }
  }
  void read(int len) {
    std::vector<uint8_t> dst(static_cast<size_t>(len > 0 ? len : 1));
    const int rc = port_ring_read(&ring, dst.data(), len);
    if (len <= 0) {
      check(rc == -1);
      return;
    }
    const int expect = len < static_cast<int>(held.size()) ? len : static_cast<int>(held.size());
    check(rc == expect);
    for (int i = 0; i < rc; ++i) {
      check(dst[static_cast<size_t>(i)] == held.front());
      held.pop_front();
    }
  }
  void check_positions() const {
    check(ring.read_pos >= 0 && ring.read_pos < ring.size);
    check(ring.write_pos >= 0 && ring.write_pos < ring.size);
    check(port_ring_is_empty(&ring) == (held.empty() ? 1 : 0));
    check(port_ring_has_data(&ring) == (held.empty() ? 0 : 1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Model m;
  m.start(data[0] % 200 + 1);
  for (size_t i = 1; i + 1 < size; i += 2) {
    // Lengths run a little past the ring's size and include 0 and negatives.
    const int len = static_cast<int>(data[i + 1]) - 8;
    switch (data[i] % 8) {
      case 0: case 1: case 2: m.write(len); break;
      case 3: case 4: case 5: m.read(len); break;
      case 6:
        port_ring_reset(&m.ring);
        m.held.clear();
        break;
      default:
        port_ring_free(&m.ring);
        m.start(data[i + 1] % 200 + 1);
        break;
    }
    m.check_positions();
  }
  port_ring_free(&m.ring);
  return 0;
}
