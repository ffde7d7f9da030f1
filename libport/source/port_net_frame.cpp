// port_net_frame.cpp - event records in the channel rings.
//
// The writer side (net_post_*: one record = the 3-byte event header and the
// body, all or nothing) and the reader side (port_net_recv).  A record is
// written in pieces straight from where its parts lie, after the free room
// has been checked, so no event is copied together first.  The two sides
// share the ring's positions without a common lock (see PORT_NET_CHANNEL):
// the writer publishes whole records by storing write_pos, the reader gives
// their bytes back by storing read_pos once it has copied them out, and
// neither ever waits for the other's copying.  The byte layouts are named
// in port_net_internal.h.
#include <cstring>

#include "port_net_internal.h"

namespace {

// A batch publishes its records once they hold this many bytes, so that the
// reader copies out the first events of a large receive while the writer
// still copies in the rest.
constexpr int kPublishBytes = 32768;

// The ring's positions as the two sides share them: write_pos is stored by
// the writer that holds post_lock and loaded by readers, read_pos stored by
// the reader that holds `lock` and loaded by the writer.
std::atomic_ref<int32_t> write_pos_of(PORT_RING &r) { return std::atomic_ref<int32_t>(r.write_pos); }
std::atomic_ref<int32_t> read_pos_of(PORT_RING &r) { return std::atomic_ref<int32_t>(r.read_pos); }

// The positions are those port_ring_read accepts.
bool positions_valid(const PORT_RING &r, int32_t read_pos, int32_t write_pos) {
  return r.data != nullptr && read_pos >= 0 && read_pos < r.size && write_pos >= 0 && write_pos <= r.size;
}

// Bytes the open batch can still write (one byte always stays free).
int batch_room(const PORT_NET_CHANNEL &ch) {
  const int size = ch.events.size;
  const int held = ch.post_write >= ch.post_read ? ch.post_write - ch.post_read : size + ch.post_write - ch.post_read;
  return size - 1 - held;
}

// Copies `len` bytes to the batch's write position, wrapping at the end as
// port_ring_write does (the position never stays at the very end).  The
// bytes lie in the free part of the ring, which no reader looks at.
void batch_copy(PORT_NET_CHANNEL &ch, const uint8_t *src, int len) {
  PORT_RING &r = ch.events;
  const int at = ch.post_write == r.size ? 0 : ch.post_write;  // a record filled by hand may end there
  const int to_end = r.size - at;
  if (len < to_end) {
    std::memcpy(r.data + at, src, static_cast<size_t>(len));
    ch.post_write = at + len;
    return;
  }
  std::memcpy(r.data + at, src, static_cast<size_t>(to_end));
  if (len > to_end) std::memcpy(r.data, src + to_end, static_cast<size_t>(len - to_end));
  ch.post_write = len - to_end;
}

// Looks at the reader's position again (it only moves on, making room).
// Acquire: the reader has finished copying out the bytes it gave back.
void refresh_read_pos(PORT_NET_CHANNEL &ch) { ch.post_read = read_pos_of(ch.events).load(std::memory_order_acquire); }

// Makes the batch's records so far visible to readers and wakes the hosts
// that wait for them (net_wake_for_events).  `queued` is raised after the
// records have become visible, so a host that finds it above 0 also finds
// the records; a waiter counts itself asleep before it looks at `queued`,
// and the wake looks at the sleepers after the raise, so an event either is
// seen by the waiter or finds it counted.
void publish(PORT_NET_CHANNEL &ch) {
  const int count = ch.unpublished;
  if (count == 0) return;
  write_pos_of(ch.events).store(ch.post_write, std::memory_order_release);
  ch.queued.fetch_add(count);
  refresh_read_pos(ch);
  ch.unpublished = 0;
  ch.unpublished_bytes = 0;
  net_wake_for_events(ch, count);
}

// Writes the pieces of one record when all of them fit; counts the outcome.
bool write_record(int chan, const uint8_t *const *parts, const int *lens, int count) {
  PORT_NET_CHANNEL &ch = net.channels[chan];
  if (ch.in_use.load(std::memory_order_relaxed) != 1 || ch.post_write < 0) return false;
  int total = 0;
  for (int i = 0; i < count; ++i) total += lens[i];
  if (total > batch_room(ch)) refresh_read_pos(ch);
  if (total > batch_room(ch)) {
    ch.stats.events_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (lens[i] > 0) batch_copy(ch, parts[i], lens[i]);
  }
  ch.stats.events_posted.fetch_add(1, std::memory_order_relaxed);
  ++ch.unpublished;
  ch.unpublished_bytes += total;
  if (ch.unpublished_bytes >= kPublishBytes) publish(ch);
  return true;
}

void put_event_header(uint8_t *h, int body_len) {
  h[0] = PORT_NET_MARK;
  h[1] = static_cast<uint8_t>(body_len);
  h[2] = static_cast<uint8_t>(body_len >> 8);
}

// The next frame of the run the reader stands in, as the TCP data event it
// gives (type, id, P, then the frame as received): its body length, or -4
// when the run is cut short or damaged.
int take_run_frame(PORT_NET_CHANNEL &ch, PORT_RING &view, uint8_t *buf) {
  uint8_t *frame = buf + kNetTcpFrame;
  if (ch.run_left < kNetFrameHeader || port_ring_read(&view, frame, kNetFrameHeader) != kNetFrameHeader) return -4;
  const int len = net_get_i16(frame + kNetFrameLength);
  if (frame[0] != PORT_NET_MARK || len <= 0 || len > kNetMaxFrame || kNetFrameHeader + len > ch.run_left ||
      port_ring_read(&view, buf + kNetTcpPayload, len) != len)
    return -4;
  buf[kNetEvType] = PORT_NET_EV_TCP_DATA;
  net_put_i32(buf + kNetEvConn, ch.run_conn);
  net_put_i32(buf + kNetTcpLength, len);
  ch.run_left -= kNetFrameHeader + len;
  return kNetTcpPayload + len;
}

// Lowers `queued` by the event just taken.  The frames of a run are counted
// and given back with its last frame, in one atomic step instead of one per
// frame: while frames of the run are left, `queued` is above 0 either way,
// so net_channel_has_event answers as it would have.  A run cut short ends
// with the ring emptied, which clears both counts.
void count_taken(PORT_NET_CHANNEL &ch) {
  if (ch.run_left > 0) {
    ++ch.run_taken;
    return;
  }
  ch.queued.fetch_sub(ch.run_taken + 1, std::memory_order_relaxed);
  ch.run_taken = 0;
}

// Takes the next record (or the next frame of a run) out of the ring into
// `buf`, as port_ring_read would find the ring with the published write
// position: the body length, 0 when the ring is empty, -2 damaged
// positions, -3 a bad record header, -4 a record cut short.  The caller
// holds `lock`; the bytes read are given back to the writer only once they
// have been copied.
int take_record(PORT_NET_CHANNEL &ch, void *into) {
  auto *buf = static_cast<uint8_t *>(into);
  PORT_RING view;  // field by field: write_pos is the one a writer stores meanwhile
  view.data = ch.events.data;
  view.size = ch.events.size;
  view.read_pos = ch.events.read_pos;
  view.write_pos = write_pos_of(ch.events).load(std::memory_order_acquire);
  int result;
  if (ch.run_left > 0) {
    result = take_run_frame(ch, view, buf);
  } else {
    uint8_t header[kNetRunHeader];
    const int got = port_ring_read(&view, header, kNetEventHeader);
    if (got <= 0) return got < 0 ? -2 : 0;
    const int body_len = header[1] | header[2] << 8;
    if (got < kNetEventHeader) {
      result = -3;
    } else if (header[0] == kNetRunMark) {
      const int rest = kNetRunHeader - kNetEventHeader;
      if (port_ring_read(&view, header + kNetEventHeader, rest) != rest) {
        result = -4;
      } else {
        ch.run_conn = net_get_i32(header + kNetRunConn);
        ch.run_left = net_get_i32(header + kNetRunBytes);
        result = take_run_frame(ch, view, buf);
      }
    } else if (header[0] != PORT_NET_MARK || body_len > PORT_NET_MAX_EVENT) {
      result = -3;
    } else if (port_ring_read(&view, buf, body_len) != body_len) {
      result = -4;  // the caller empties the ring
    } else {
      result = body_len;
    }
  }
  if (result < 0) ch.run_left = 0;
  read_pos_of(ch.events).store(view.read_pos, std::memory_order_release);
  if (result > 0) count_taken(ch);
  return result;
}

// Counts a record the batch's writer put in place, `bytes` long and giving
// `events` events, and moves the write position behind it.
void count_in_place(PORT_NET_CHANNEL &ch, int bytes, int events) {
  ch.post_write += bytes;
  ch.stats.events_posted.fetch_add(static_cast<uint64_t>(events), std::memory_order_relaxed);
  ch.unpublished += events;
  ch.unpublished_bytes += bytes;
  if (ch.unpublished_bytes >= kPublishBytes) publish(ch);
}

}  // namespace

bool net_post_event(int chan, const uint8_t *head, int head_len, const uint8_t *payload, int payload_len) {
  uint8_t header[kNetEventHeader];
  put_event_header(header, head_len + payload_len);
  const uint8_t *parts[3] = {header, head, payload};
  const int lens[3] = {kNetEventHeader, head_len, payload_len};
  return write_record(chan, parts, lens, 3);
}

// A ring whose positions are out of range is emptied, as port_net_recv would
// find it damaged; one without an area takes nothing (post_write -1).
//
// An empty ring starts again at its first byte.  A host that reads its
// channel empty between batches then has every batch written over the same
// bytes, still in the processor's cache, instead of walking through a ring
// of many megabytes and copying each event into memory it has not touched
// for a long time: at one connection with 16 messages of 4 KiB in flight
// those copies took a tenth off the rate.
//
// Only the writer moves write_pos, so it is read here without atomics; a
// ring that looks empty or damaged is looked at again under the readers'
// lock, which keeps any reader out while it is rewound.  A ring that holds
// events is written on without taking that lock.
bool net_post_begin(int chan, net_post_batch *batch) {
  PORT_NET_CHANNEL *found = net_channel(chan);
  if (found == nullptr) return false;
  PORT_NET_CHANNEL &ch = *found;
  os_lock_acquire(ch.post_lock);
  PORT_RING &r = ch.events;
  const auto needs_reset = [&] {
    const int32_t read_pos = read_pos_of(r).load(std::memory_order_acquire);
    return r.data != nullptr && (read_pos == r.write_pos || !positions_valid(r, read_pos, r.write_pos));
  };
  if (needs_reset()) {
    os_lock_acquire(ch.lock);
    if (needs_reset()) net_ring_empty(ch);
    os_lock_release(ch.lock);
  }
  ch.post_write = r.data != nullptr ? r.write_pos : -1;
  refresh_read_pos(ch);
  ch.unpublished = 0;
  ch.unpublished_bytes = 0;
  batch->index = chan - 1;
  return true;
}

// Room in one piece: from the write position to the end of the ring, or to
// the byte before the reader's position (one byte always stays free).
uint8_t *net_post_room(const net_post_batch *batch, int need) {
  PORT_NET_CHANNEL &ch = net.channels[batch->index];
  PORT_RING &r = ch.events;
  if (ch.in_use.load(std::memory_order_relaxed) != 1 || ch.post_write < 0 || ch.post_write >= r.size) return nullptr;
  refresh_read_pos(ch);
  const int w = ch.post_write;
  const int rd = ch.post_read;
  const int room = w >= rd ? r.size - w - (rd == 0 ? 1 : 0) : rd - w - 1;
  return room >= need ? r.data + w : nullptr;
}

void net_post_run(const net_post_batch *batch, int conn, int bytes, int frames) {
  PORT_NET_CHANNEL &ch = net.channels[batch->index];
  uint8_t *h = ch.events.data + ch.post_write;
  h[0] = kNetRunMark;
  net_put_i32(h + kNetRunConn, conn);
  net_put_i32(h + kNetRunBytes, bytes);
  count_in_place(ch, kNetRunHeader + bytes, frames);
}

void net_post_in_place(const net_post_batch *batch, int body_len) {
  PORT_NET_CHANNEL &ch = net.channels[batch->index];
  put_event_header(ch.events.data + ch.post_write, body_len);
  count_in_place(ch, kNetEventHeader + body_len, 1);
}

void net_ring_empty(PORT_NET_CHANNEL &ch) {
  port_ring_reset(&ch.events);
  ch.queued.store(0, std::memory_order_relaxed);
  ch.run_left = 0;
  ch.run_taken = 0;
}

void net_post_end(const net_post_batch *batch) {
  PORT_NET_CHANNEL &ch = net.channels[batch->index];
  publish(ch);
  os_lock_release(ch.post_lock);
}

void net_post_result(int conn, uint8_t type, int32_t value) {
  PORT_NET_CONN *c = net_conn(conn);
  net_post_batch batch;
  if (c == nullptr || !net_post_begin(c->channel.load(), &batch)) return;
  uint8_t body[kNetResultEventSize];
  body[kNetEvType] = type;
  net_put_i32(body + kNetEvConn, conn);
  net_put_i32(body + kNetEvValue, value);
  net_post_event(batch.index, body, sizeof body, nullptr, 0);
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

// The thread that takes an event is the channel's consumer until it finds
// the channel empty (see net_consumer_took): the replies it sends meanwhile
// are joined and leave together.
int port_net_recv(int chan, void *buf) {
  PORT_NET_CHANNEL *found = net_channel(chan);
  if (found == nullptr || buf == nullptr) return -1;
  PORT_NET_CHANNEL &ch = *found;
  if (ch.in_use.load(std::memory_order_acquire) != 1) return -1;
  os_lock_acquire(ch.lock);
  int result = take_record(ch, buf);
  os_lock_release(ch.lock);
  if (result == -4) {
    // Emptied under both locks, so that no open batch publishes into the
    // emptied ring with positions from before.
    os_lock_acquire(ch.post_lock);
    os_lock_acquire(ch.lock);
    net_ring_empty(ch);
    os_lock_release(ch.lock);
    os_lock_release(ch.post_lock);
    result = -3;
  }
  if (result > 0) {
    net_consumer_took(chan);
  } else if (result == 0) {
    net_consumer_done();  // the batch is over: what it joined goes out now
  }
  return result;
}
