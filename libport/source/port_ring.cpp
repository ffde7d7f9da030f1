// port_ring.cpp - the byte ring buffer.
//
// A fixed area with a reader and a writer position; writes are all or
// nothing, reads take what is there up to what is asked, and each is at most
// two block copies.  One byte always stays free so that equal positions mean
// empty.  No lock and no allocation after port_ring_init: the connection
// manager (and any host sharing a ring) serialises the calls.
#include "port_internal.h"
#include "port_os.h"

#include <cstring>

namespace {

// The ranges differ on purpose: write_pos may stand at the end of the area
// (a record filled by hand), read_pos may not.
bool positions_valid(const PORT_RING *ring) {
  return ring->read_pos >= 0 && ring->read_pos < ring->size && ring->write_pos >= 0 &&
         ring->write_pos <= ring->size;
}

void copy_in(PORT_RING *ring, int32_t at, const uint8_t *src, int32_t len) {
  if (len > 0) std::memcpy(ring->data + at, src, static_cast<size_t>(len));
}

void copy_out(uint8_t *dst, const PORT_RING *ring, int32_t at, int32_t len) {
  if (len > 0) std::memcpy(dst, ring->data + at, static_cast<size_t>(len));
}

}  // namespace

bool ring_try_init(PORT_RING *ring, int size) {
  ring->read_pos = 0;
  ring->write_pos = 0;
  ring->data = static_cast<uint8_t *>(heap_try_alloc(static_cast<uint64_t>(size), true));
  ring->size = ring->data != nullptr ? size : 0;
  return ring->data != nullptr;
}

void port_ring_init(PORT_RING *ring, int size) {
  if (size <= 0) {
    // A bad size must not end the host through the exhaustion path: the
    // ring gets no area and every read and write answers -2.
    ring->read_pos = 0;
    ring->write_pos = 0;
    ring->data = nullptr;
    ring->size = 0;
    return;
  }
  if (!ring_try_init(ring, size)) os_out_of_memory(static_cast<size_t>(size));
}

void port_ring_free(PORT_RING *ring) { port_free(ring->data); }

int port_ring_write(PORT_RING *ring, const void *src, int len) {
  if (src == nullptr || len <= 0) return -1;
  if (!positions_valid(ring)) return -2;
  const auto *bytes = static_cast<const uint8_t *>(src);
  const int32_t rd = ring->read_pos;
  const int32_t wr = ring->write_pos;
  const int32_t size = ring->size;

  if (rd > wr) {  // the free room lies between the writer and the reader
    if (len > rd - wr - 1) return -3;
    copy_in(ring, wr, bytes, len);
    ring->write_pos = wr + len;
    return 0;
  }
  const int32_t to_end = size - wr;
  if (to_end > len) {  // fits before the end of the area
    copy_in(ring, wr, bytes, len);
    ring->write_pos = wr + len;
    return 0;
  }
  // Reaches or passes the end: the tail (possibly empty) goes to the start.
  // The free room rd + size - wr - 1, summed so that no step passes the int
  // range for areas above 1 GiB.
  if (len > size - wr + rd - 1) return -3;
  const int32_t tail = len - to_end;
  copy_in(ring, wr, bytes, to_end);
  copy_in(ring, 0, bytes + to_end, tail);
  ring->write_pos = tail;
  return 0;
}

int port_ring_read(PORT_RING *ring, void *dst, int len) {
  if (dst == nullptr || len <= 0) return -1;
  if (!positions_valid(ring)) return -2;
  auto *out = static_cast<uint8_t *>(dst);
  const int32_t rd = ring->read_pos;
  const int32_t wr = ring->write_pos;
  const int32_t size = ring->size;

  if (rd == wr) return 0;
  if (rd < wr) {  // held bytes are contiguous
    const int32_t held = wr - rd;
    const int32_t take = held > len ? len : held;
    copy_out(out, ring, rd, take);
    ring->read_pos = rd + take;
    return take;
  }
  // rd > wr: held bytes run to the end of the area, then on from its start
  // (size + wr - rd, summed so that no step passes the int range).
  const int32_t held = size - rd + wr;
  const int32_t to_end = size - rd;
  if (held > len) {
    if (to_end >= len) {
      copy_out(out, ring, rd, len);
      // (rd + len) modulo size; rd + len never passes size here, so a
      // comparison does it without a division.
      ring->read_pos = rd + len == size ? 0 : rd + len;
    } else {
      copy_out(out, ring, rd, to_end);
      copy_out(out + to_end, ring, 0, len - to_end);
      ring->read_pos = len - to_end;
    }
    return len;
  }
  copy_out(out, ring, rd, to_end);
  copy_out(out + to_end, ring, 0, wr);
  ring->read_pos = wr;
  return held;
}

int port_ring_is_empty(const PORT_RING *ring) { return ring->read_pos == ring->write_pos ? 1 : 0; }

int port_ring_has_data(const PORT_RING *ring) { return ring->read_pos != ring->write_pos ? 1 : 0; }

void port_ring_reset(PORT_RING *ring) {
  ring->write_pos = 0;
  ring->read_pos = 0;
}
