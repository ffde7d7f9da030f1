// port_net_frame.cpp - event records in the channel rings.
//
// The writer side (net_post_*: one record = the 3-byte event header and the
// body, all or nothing) and the reader side (port_net_recv).  A record is
// written in pieces straight from where its parts lie, after the free room
// has been checked, so no event is copied together first.  The byte layouts
// of frames and send records are used in port_net_io.cpp and
// port_net_open.cpp.
#include <cstddef>
#include <cstring>

#include "port_net_internal.h"

static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket addresses are 16 bytes");
// The proxy record is passed by value to port_net_init, so its layout is
// part of the binary interface on every pointer width.
static_assert(offsetof(PORT_NET_PROXY, addr) == 0, "proxy record: addr first");
static_assert(offsetof(PORT_NET_PROXY, kind) == 16, "proxy record: kind after the 16-byte address");
static_assert(offsetof(PORT_NET_PROXY, user) == 20, "proxy record: user after kind");
static_assert(offsetof(PORT_NET_PROXY, pass) == 40, "proxy record: pass after the 20-byte user");
static_assert(sizeof(PORT_NET_PROXY) == 60, "proxy record: 60 bytes, no padding");
static_assert(PORT_NET_MAX_EVENT >= 12 + PORT_NET_RAW_READ, "a raw receive fits one event body");

namespace {

constexpr int kEventHeader = 3;

// Bytes the ring can still take (one byte always stays free).
int ring_room(const PORT_RING &r) {
  const int held = r.write_pos >= r.read_pos ? r.write_pos - r.read_pos : r.size + r.write_pos - r.read_pos;
  return r.size - 1 - held;
}

// Writes the pieces of one record when all of them fit; counts the outcome.
bool write_record(int chan, const uint8_t *const *parts, const int *lens, int count) {
  PORT_NET_CHANNEL &ch = net.channels[chan];
  if (ch.in_use.load(std::memory_order_relaxed) != 1) return false;
  int total = 0;
  for (int i = 0; i < count; ++i) total += lens[i];
  if (total > ring_room(ch.events)) {
    ch.stats.events_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (lens[i] > 0 && port_ring_write(&ch.events, parts[i], lens[i]) != 0) {
      port_ring_reset(&ch.events);  // positions out of range: a record cut short must not stay
      ch.queued.store(0, std::memory_order_relaxed);
      ch.unpublished = 0;
      ch.stats.events_dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  ch.stats.events_posted.fetch_add(1, std::memory_order_relaxed);
  ++ch.unpublished;  // counted in `queued` when the batch ends (net_post_end)
  return true;
}

void put_event_header(uint8_t *h, int body_len) {
  h[0] = PORT_NET_MARK;
  h[1] = static_cast<uint8_t>(body_len);
  h[2] = static_cast<uint8_t>(body_len >> 8);
}

}  // namespace

bool net_post_event(int chan, const uint8_t *header, const uint8_t *body, int len) {
  const uint8_t *parts[2] = {header, body};
  const int lens[2] = {kEventHeader, len};
  return write_record(chan, parts, lens, 2);
}

bool net_post_event2(int chan, const uint8_t *head, int head_len, const uint8_t *payload, int payload_len) {
  uint8_t header[kEventHeader];
  put_event_header(header, head_len + payload_len);
  const uint8_t *parts[3] = {header, head, payload};
  const int lens[3] = {kEventHeader, head_len, payload_len};
  return write_record(chan, parts, lens, 3);
}

bool net_post_begin(int chan, net_post_batch *batch) {
  if (net.channels == nullptr || chan < 1 || chan > net.max_channels) return false;
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  port_mutex_lock(ch.lock);
  batch->index = chan - 1;
  batch->was_empty = port_ring_is_empty(&ch.events) == 1;
  return true;
}

// The batch's events are announced in `queued` only now, just before the
// lock is let go: a reader that watches `queued` then finds the lock free
// instead of blocking on it while the rest of the batch is written.
void net_post_end(const net_post_batch *batch) {
  PORT_NET_CHANNEL &ch = net.channels[batch->index];
  const bool filled = batch->was_empty && port_ring_has_data(&ch.events) == 1;
  if (ch.unpublished > 0) ch.queued.fetch_add(ch.unpublished, std::memory_order_release);
  ch.unpublished = 0;
  port_mutex_unlock(ch.lock);
  if (filled && ch.waiters.load() > 0) os_sem_post(ch.signal);
}

void net_post_result(int conn, uint8_t type, int32_t value) {
  PORT_NET_CONN *c = net_conn(conn);
  net_post_batch batch;
  if (c == nullptr || !net_post_begin(c->channel.load(), &batch)) return;
  uint8_t body[9];
  body[0] = type;
  net_put_i32(body + 1, conn);
  net_put_i32(body + 5, value);
  net_post_event2(batch.index, body, sizeof body, nullptr, 0);
  net_post_end(&batch);
}

void net_put_addr(uint8_t *p, uint32_t addr, uint16_t port) {
  std::memcpy(p, &addr, 4);
  std::memcpy(p + 4, &port, 2);
}

void net_get_addr(const uint8_t *p, uint32_t *addr, uint16_t *port) {
  std::memcpy(addr, p, 4);
  std::memcpy(port, p + 4, 2);
}

int port_net_recv(int chan, void *buf) {
  if (net.channels == nullptr || chan < 1 || chan > net.max_channels || buf == nullptr) return -1;
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  if (ch.in_use.load(std::memory_order_acquire) != 1) return -1;
  port_mutex_lock(ch.lock);
  uint8_t header[kEventHeader];
  int result;
  const int got = port_ring_read(&ch.events, header, kEventHeader);
  if (got < 0) {
    result = -2;
  } else if (got == 0) {
    result = 0;
  } else if (got < kEventHeader) {
    result = -3;
  } else {
    const int body_len = header[1] | header[2] << 8;
    if (header[0] != PORT_NET_MARK || body_len > PORT_NET_MAX_EVENT) {
      result = -3;
    } else if (port_ring_read(&ch.events, buf, body_len) != body_len) {
      port_ring_reset(&ch.events);
      ch.queued.store(0, std::memory_order_relaxed);
      result = -3;
    } else {
      ch.queued.fetch_sub(1, std::memory_order_relaxed);
      result = body_len;
    }
  }
  port_mutex_unlock(ch.lock);
  if (result == 0) net_flush_deferred(chan);  // the batch is over: what it coalesced goes out now
  return result;
}
