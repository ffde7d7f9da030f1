// port_net_io.cpp - the I/O thread: one thread serves every connection.
//
// Each cycle: the keepalive pass when its period is due, bringing the
// poller's entries up to date (only changed ones cost a call), one readiness
// wait of 10 ms at most (the wakeup cuts it short when a host attaches,
// connects or leaves refused bytes to send; a wait that fails is a pause of
// as long, so the loop never spins), then, in id order, accepts,
// reads, frame cutting, connect completion and flushing.  A readable socket
// is drained (up to a few large receives), and the events cut from one
// receive are posted as one batch of the channel (port_net_frame.cpp), which
// readers see in pieces of about 32 KiB while it is written.  Sending the
// application's messages is port_net_open.cpp's; coalesced bytes left
// waiting a whole cycle are sent from here.
#include <algorithm>
#include <cstring>

#include "port_net_internal.h"

namespace {

constexpr int kWaitMs = 10;
constexpr int kReadsPerCycle = 16;    // raw receives per readable socket and cycle
constexpr int kStreamRead = 81920;    // one framed receive: a whole batch of pipelined 4 KiB frames
constexpr int kStreamReadsPerCycle = 4;  // framed receives per readable socket and cycle
constexpr int kDatagramsPerCycle = 64;
constexpr int kAcceptsPerCycle = 16;
constexpr uint64_t kAcceptRestMs = 100;  // a listener the system has no resources for is not watched this long
constexpr int kRawHead = 12;          // event body bytes in front of a raw payload
constexpr uint64_t kCoalesceMaxMs = 2;  // longest wait of coalesced bytes whose channel's reader lags

constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kNotRead = -2;  // locked_recv: the socket was not read (a sender held it)

// What the poller holds for one connection slot.
struct watch {
  uint32_t gen;       // the slot's generation when it was entered
  short events;       // OS_POLL_IN / OS_POLL_OUT asked for; 0 = not entered
  uint64_t coalesced_since;  // 1 + the millisecond coalesced bytes were first seen; 0 = none
  uint64_t rest_until;       // a listener is not watched before this millisecond (see accept_new)
};

struct io_state {
  os_poller_event *ready;  // room for one wait's events
  int ready_cap;
  watch *watches;          // one per slot, by id - 1
  int watch_top;           // highest id that may have an entry
  uint8_t *raw_body;       // event body of one raw receive
  uint8_t *stream;         // a framed connection's held bytes and one receive behind them
  uint8_t *dgram;          // one received datagram
};

uint64_t make_key(int id, uint32_t gen) { return static_cast<uint64_t>(gen) << 32 | static_cast<uint32_t>(id); }

// Sets the state from `from` to `to` unless port_net_close got there first.
bool move_state(PORT_NET_CONN *c, int from, int to) { return c->state.compare_exchange_strong(from, to); }

// What slot `c` in `state` asks of its socket this cycle: 0 when it is not served.
short wanted_events(const PORT_NET_CONN *c, int state) {
  if (c->channel.load(std::memory_order_relaxed) == 0) return 0;
  if (state == PORT_NET_CONNECTING) return OS_POLL_OUT;
  if (state != PORT_NET_OPEN) return 0;
  if (net_is_tcp_stream(c->kind.load(std::memory_order_relaxed)) && c->tx_blocked.load(std::memory_order_relaxed) != 0)
    return OS_POLL_IN | OS_POLL_OUT;
  return OS_POLL_IN;
}

// A sender that holds the tx lock is sending this very moment; the bytes
// are looked at again in the next cycle.
void flush(PORT_NET_CONN *c) {
  if (!net_tx_trylock(c)) return;
  net_tx_flush_locked(c, true);
  net_tx_unlock(c);
}

// True when the I/O thread should send the coalesced bytes of slot `c`
// now: they were there at an earlier cycle already, and their channel holds
// no unread events (the sender's batch ended without its reader finding the
// channel empty) or they have waited kCoalesceMaxMs (a reader that lags).
bool coalesced_due(const PORT_NET_CONN *c, watch &w, uint64_t now_ms) {
  const bool waiting = c->state.load(std::memory_order_acquire) == PORT_NET_OPEN &&
                       c->tx_len.load(std::memory_order_relaxed) > 0 &&
                       c->tx_blocked.load(std::memory_order_relaxed) == 0;
  if (!waiting) {
    w.coalesced_since = 0;
    return false;
  }
  if (w.coalesced_since == 0) {
    w.coalesced_since = now_ms + 1;  // first seen this cycle (0 means none)
    return false;
  }
  const int chan = c->channel.load(std::memory_order_relaxed);
  const bool reader_done =
      chan < 1 || chan > net.max_channels || net.channels[chan - 1].queued.load(std::memory_order_relaxed) == 0;
  return reader_done || now_ms + 1 - w.coalesced_since >= kCoalesceMaxMs;
}

// What the poller should hold for slot `c` in `state`: nothing for a
// listener at rest.
short watched_events(const PORT_NET_CONN *c, const watch &w, int state, uint64_t now_ms) {
  return now_ms < w.rest_until ? 0 : wanted_events(c, state);
}

// True when the poller's entry for slot `c` is current.  Read without
// holding the slot, so a change seen here is looked at again with io_busy
// raised.
bool watch_current(const PORT_NET_CONN *c, const watch &w, uint64_t now_ms) {
  const int state = c->state.load(std::memory_order_acquire);
  const uint32_t gen = c->generation.load(std::memory_order_relaxed);
  if (w.gen != gen && (w.events != 0 || w.rest_until != 0)) return false;  // closed since: a new connection's slot
  const short events =
      state == PORT_NET_FREE || state == PORT_NET_CLOSING ? w.events : watched_events(c, w, state, now_ms);
  return events == w.events;
}

// Brings the poller's entry for slot `id` up to date and sends coalesced
// bytes that are due.  The slot is held with io_busy, so its socket cannot
// be closed meanwhile; a slot that was closed since its entry was made has
// had the entry taken out by port_net_close.
void update_watch(io_state &io, int id, uint64_t now_ms) {
  PORT_NET_CONN *c = net.conns[id - 1];
  watch &w = io.watches[id - 1];
  const bool due = coalesced_due(c, w, now_ms);
  if (!due && watch_current(c, w, now_ms)) return;
  c->io_busy.store(1);
  const int state = c->state.load();
  const uint32_t gen = c->generation.load();
  if (w.gen != gen) {
    w.events = 0;
    w.rest_until = 0;
  }
  if (due && state == PORT_NET_OPEN) {
    flush(c);
    w.coalesced_since = 0;
  }
  if (state != PORT_NET_FREE && state != PORT_NET_CLOSING) {
    const short events = watched_events(c, w, state, now_ms);
    const int sock = c->sock.load(std::memory_order_relaxed);
    if (events != w.events && sock >= 0) {
      if (events == 0) {
        os_poller_remove(net.poller, sock);
        w.events = 0;
      } else if (os_poller_set(net.poller, sock, events, make_key(id, gen)) == 0) {
        w.events = events;
        w.gen = gen;
      }
    }
  }
  c->io_busy.store(0);
}

// The readiness sets of this cycle: every attached connection that is open
// or connecting is watched for what it needs; the poller hears of changes only.
void update_watches(io_state &io) {
  const int top = std::max(net.top_conn.load(), io.watch_top);
  const uint64_t now_ms = os_monotonic_ms();
  int highest = 0;
  for (int id = 1; id <= top && id <= net.max_conns; ++id) {
    update_watch(io, id, now_ms);
    if (io.watches[id - 1].events != 0) highest = id;
  }
  io.watch_top = highest;
}

void post_closed(int id, PORT_NET_CONN *c, int received) {
  if (!move_state(c, PORT_NET_OPEN, PORT_NET_BROKEN)) return;
  net_post_result(id, received == 0 ? PORT_NET_EV_CLOSED : PORT_NET_EV_ERROR, 0);
}

// The closing rule: true when the receive ended the connection.
bool receive_ended(int id, PORT_NET_CONN *c, int received) {
  if (received > 0) return false;
  if (received < 0 && os_sock_error_would_block(os_sock_last_error())) return true;
  post_closed(id, c, received);
  return true;
}

void count_received(PORT_NET_CONN *c, int n) {
  const int chan = c->channel.load(std::memory_order_relaxed);
  if (chan >= 1 && chan <= net.max_channels)
    net.channels[chan - 1].stats.bytes_received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// A receive on a TCP socket holds the slot's tx lock, so that it never runs
// in the kernel beside a send of the host on the same socket: the two would
// contend for the socket's lock there, and the one that loses sleeps until
// the other is done, which costs both of them a wake-up.  Held here, the
// loser spins for a few microseconds instead.  The first receive of a
// cycle may be put off (`may_defer`) while a send is under way, so the
// thread serves other sockets first; later ones stop the cycle's reading
// and leave the rest to the next cycle.
int locked_recv(PORT_NET_CONN *c, int s, uint8_t *into, int len, int attempt, bool may_defer, bool &deferred) {
  if (attempt == 0 && !may_defer) {
    net_tx_lock(c);
  } else if (!net_tx_trylock(c)) {
    deferred = attempt == 0;
    return kNotRead;
  }
  const int n = os_sock_recv(s, into, len, 0);
  net_tx_unlock(c);
  return n;
}

// Reads a framed connection in large pieces: the partial frame held in
// rx_buf goes in front of one receive of up to kStreamRead bytes in the
// thread's stream area, frames are cut from there, and only the partial
// frame at the end goes back into rx_buf.  True when the reading was put
// off (nothing read) because a send held the socket.
bool read_framed(int id, PORT_NET_CONN *c, int s, uint8_t *stream, bool may_defer) {
  bool deferred = false;
  for (int i = 0; i < kStreamReadsPerCycle; ++i) {
    const int held = c->rx_len;
    if (held > 0) std::memcpy(stream, c->rx_buf, static_cast<size_t>(held));
    const int n = locked_recv(c, s, stream + held, kStreamRead, i, may_defer, deferred);
    if (n == kNotRead) return deferred;
    if (receive_ended(id, c, n)) return false;
    c->peers[0].last_recv.store(net_now(), std::memory_order_relaxed);
    count_received(c, n);
    const int used = net_cut_stream(id, c, stream, held + n);
    c->rx_len = held + n - used;
    if (c->rx_len > 0) std::memcpy(c->rx_buf, stream + used, static_cast<size_t>(c->rx_len));
    if (n < kStreamRead) return false;  // the socket had no more than this
  }
  return false;
}

bool read_raw(int id, PORT_NET_CONN *c, int s, uint8_t *body, bool may_defer) {
  bool deferred = false;
  for (int i = 0; i < kReadsPerCycle; ++i) {
    const int n = locked_recv(c, s, body + kRawHead, PORT_NET_RAW_READ, i, may_defer, deferred);
    if (n == kNotRead) return deferred;
    if (receive_ended(id, c, n)) return false;
    c->peers[0].last_recv.store(net_now(), std::memory_order_relaxed);
    count_received(c, n);
    body[0] = PORT_NET_EV_TCP_DATA;
    net_put_i32(body + 1, id);
    net_put_i32(body + 5, n);
    std::memset(body + 9, 0, 3);
    net_post_batch batch;
    if (net_post_begin(c->channel.load(std::memory_order_relaxed), &batch)) {
      net_post_event2(batch.index, body, kRawHead + n, nullptr, 0);
      net_post_end(&batch);
    }
    if (n < PORT_NET_RAW_READ) return false;
  }
  return false;
}

void read_udp(int id, int s, uint8_t *dgram) {
  for (int i = 0; i < kDatagramsPerCycle; ++i) {
    sockaddr_in from{};
    int from_len = sizeof from;
    const int n = port_recvfrom(s, dgram, PORT_NET_DGRAM_SIZE, 0, &from, &from_len);
    if (n <= 0) return;
    net_udp_datagram(id, dgram, n, from.sin_addr.s_addr, from.sin_port);
  }
}

void count_refused(int chan) {
  if (chan >= 1 && chan <= net.max_channels)
    net.channels[chan - 1].stats.accepts_refused.fetch_add(1, std::memory_order_relaxed);
}

// Closes an accepted connection at once: its client sees the close instead
// of waiting for an answer that never comes.  Counted first, so that the
// count is there by the time the client learns of the close.
void refuse(int fd, int chan) {
  count_refused(chan);
  port_closesocket(fd);
}

// The system had no resources for the next pending connection, most often
// no descriptor left in the process.  The listener stays readable while the
// connection waits, so it would be tried again on every cycle while its
// client hangs: the spare descriptor is given up for a moment to take the
// connection and close it.  False when that did not work either.
bool refuse_without_resources(int s, int chan) {
  if (net.spare_sock == -1) net.spare_sock = net_open_spare();
  if (net.spare_sock == -1) return false;
  os_sock_close(net.spare_sock);
  const int fd = os_sock_accept(s, nullptr, nullptr);
  if (fd != -1) refuse(fd, chan);
  net.spare_sock = net_open_spare();
  return fd != -1;
}

// Posts PORT_NET_EV_ACCEPT for connection `id` into the listener's
// channel; false when the channel had no room for it (or is free).
bool post_accept(int chan, int listener_id, int id, const sockaddr_in &peer) {
  uint8_t body[15];
  body[0] = PORT_NET_EV_ACCEPT;
  net_put_i32(body + 1, listener_id);
  net_put_i32(body + 5, id);
  net_put_addr(body + 9, peer.sin_addr.s_addr, peer.sin_port);
  net_post_batch batch;
  if (!net_post_begin(chan, &batch)) return false;
  const bool posted = net_post_event2(batch.index, body, sizeof body, nullptr, 0);
  if (posted) net.channels[batch.index].stats.conns_accepted.fetch_add(1, std::memory_order_relaxed);
  net_post_end(&batch);
  return posted;
}

// A connection the host cannot learn of (no free slot, no room for its
// event) is refused: it would otherwise hold a slot and a descriptor until
// shutdown.  A listener the system cannot serve at all rests for a while.
void accept_new(io_state &io, int listener_id, PORT_NET_CONN *listener, int s) {
  const int kind = listener->kind.load() == PORT_NET_TCP_LISTEN_RAW ? PORT_NET_TCP_ACCEPTED_RAW : PORT_NET_TCP_ACCEPTED;
  const int chan = listener->channel.load();
  for (int i = 0; i < kAcceptsPerCycle; ++i) {
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    const int fd = os_sock_accept(s, &peer, &peer_len);
    if (fd == -1) {
      if (!os_sock_error_out_of_resources(os_sock_last_error())) return;
      if (refuse_without_resources(s, chan)) continue;
      io.watches[listener_id - 1].rest_until = os_monotonic_ms() + kAcceptRestMs;
      return;
    }
    port_mutex_lock(net.conn_lock);
    const int id = net_claim_slot(kind);
    if (id == 0 || port_set_nonblocking(fd) != 0) {
      port_mutex_unlock(net.conn_lock);
      refuse(fd, chan);
      continue;
    }
    os_sock_set_nodelay(fd);
    PORT_NET_CONN *c = net.conns[id - 1];
    c->channel.store(chan, std::memory_order_relaxed);
    c->kind.store(kind, std::memory_order_relaxed);
    c->sock.store(fd, std::memory_order_relaxed);
    c->state.store(PORT_NET_OPEN, std::memory_order_release);
    net_raise_top(id);
    port_mutex_unlock(net.conn_lock);
    port_net_add_peer(id, nullptr);
    if (!post_accept(chan, listener_id, id, peer)) {
      count_refused(chan);
      port_net_close(id);
    }
  }
}

void finish_connect(int id, PORT_NET_CONN *c, int s, short ready) {
  const bool ok = (ready & OS_POLL_OUT) != 0 && os_sock_pending_error(s) == 0;
  if (!move_state(c, PORT_NET_CONNECTING, ok ? PORT_NET_OPEN : PORT_NET_BROKEN)) return;
  net_post_result(id, PORT_NET_EV_CONNECT, ok ? 0 : -1);
}

// Serves one ready socket.  io_busy is raised before the state is read, so
// that port_net_close (which sets CLOSING and then waits for io_busy to
// fall) never closes the socket under the thread's feet.  False when a TCP
// stream's reading was put off (see locked_recv); the caller serves the
// event again later in the cycle with `may_defer` false.
bool serve(const os_poller_event &ev, io_state &b, bool may_defer) {
  bool deferred = false;
  const int id = static_cast<int>(ev.key & 0xFFFFFFFFu);
  if (id < 1 || id > net.max_conns) return true;
  PORT_NET_CONN *c = net.conns[id - 1];
  c->io_busy.store(1);
  const int state = c->state.load();
  const int s = c->sock.load();
  const bool same = c->generation.load() == static_cast<uint32_t>(ev.key >> 32);  // not closed since it was watched
  if (same && state == PORT_NET_CONNECTING) {
    finish_connect(id, c, s, ev.revents);
  } else if (same && state == PORT_NET_OPEN) {
    const int kind = c->kind.load();
    const bool readable = (ev.revents & (OS_POLL_IN | OS_POLL_ERR | OS_POLL_HUP)) != 0;
    if (kind == PORT_NET_TCP_LISTEN_RAW || kind == PORT_NET_TCP_LISTEN) {
      if (readable) accept_new(b, id, c, s);
    } else {
      if (readable) {
        if (kind == PORT_NET_TCP_ACCEPTED_RAW) {
          deferred = read_raw(id, c, s, b.raw_body, may_defer);
        } else if (net_is_udp(kind)) {
          read_udp(id, s, b.dgram);
        } else {
          deferred = read_framed(id, c, s, b.stream, may_defer);
        }
      }
      if (!deferred && (ev.revents & OS_POLL_OUT) != 0) flush(c);
    }
  }
  c->io_busy.store(0);
  return !deferred;
}

void keepalive_if_due(int64_t &last_pass) {
  const int64_t now = os_time_now();
  if (now - last_pass >= net.check_period || now - last_pass <= -net.check_period) {
    last_pass = now;
    net_keepalive_pass();
  }
}

// Cuts the whole frames at the front of `buf` (len bytes, at most what
// rx_buf holds) and posts them into the open batch, taking the channel's
// lock at the first frame.  The bytes used: everything when the bytes are
// garbage (a wrong marker or a length above the largest frame), else up to
// the partial frame at the end.
int cut_held(int conn, PORT_NET_CONN *c, const uint8_t *buf, int len, net_post_batch &batch, bool &locked) {
  int pos = 0;
  while (len - pos >= 3) {
    const uint8_t *f = buf + pos;
    const int frame_len = net_get_i16(f + 1);
    if (f[0] != PORT_NET_MARK || frame_len > PORT_NET_MAX_FRAME) return len;  // garbage: all held is dropped
    if (frame_len <= 0) {  // keepalive or another control frame
      pos += 3;
      continue;
    }
    if (len - pos < frame_len + 3) break;
    if (!locked) locked = net_post_begin(c->channel.load(std::memory_order_relaxed), &batch);
    if (locked) {
      // The body is type, id, P and then the frame as received: its header
      // fills the three bytes without meaning, the payload follows.
      uint8_t head[9];
      head[0] = PORT_NET_EV_TCP_DATA;
      net_put_i32(head + 1, conn);
      net_put_i32(head + 5, frame_len);
      net_post_event2(batch.index, head, sizeof head, f, frame_len + 3);
    }
    pos += frame_len + 3;
  }
  return pos;
}

}  // namespace

// The bytes are cut as successive fills of rx_buf would hold them (what is
// left of one fill, topped up to PORT_NET_RX_SIZE bytes), so garbage drops
// exactly what a receive buffer of that size would have held.  Every frame
// of the call goes into the channel under one hold of its lock.
int net_cut_stream(int conn, PORT_NET_CONN *c, const uint8_t *buf, int total) {
  net_post_batch batch{};
  bool locked = false;
  int pos = 0;
  for (;;) {
    const int end = std::min(total, pos + PORT_NET_RX_SIZE);
    pos += cut_held(conn, c, buf + pos, end - pos, batch, locked);
    if (end == total) break;
  }
  if (locked) net_post_end(&batch);
  return pos;
}

void net_cut_frames(int conn, PORT_NET_CONN *c) {
  const int used = net_cut_stream(conn, c, c->rx_buf, c->rx_len);
  c->rx_len -= used;
  if (used > 0 && c->rx_len > 0) std::memmove(c->rx_buf, c->rx_buf + used, static_cast<size_t>(c->rx_len));
}

void net_udp_datagram(int conn, const uint8_t *dgram, int len, uint32_t from_addr, uint16_t from_port) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr) return;
  const uint8_t *frame = dgram;
  int size = len;
  uint32_t addr = from_addr;
  uint16_t port = from_port;
  if (c->proxy_mode == 1) {
    const int offset = net_socks5_udp_unwrap(dgram, len, &addr, &port);
    if (offset < 0) return;
    frame += offset;
    size -= offset;
  }
  if (size < 3 || frame[0] != PORT_NET_MARK) return;
  const int frame_len = net_get_i16(frame + 1);
  if (frame_len <= 0) {
    net_udp_control(conn, c, frame, size, addr, port);
    return;
  }
  if (size != frame_len + 3) return;
  uint8_t head[15];
  head[0] = PORT_NET_EV_UDP_DATA;
  net_put_i32(head + 1, conn);
  net_put_addr(head + 5, addr, port);
  net_put_i32(head + 11, frame_len);
  net_post_batch batch;
  if (!net_post_begin(c->channel.load(std::memory_order_relaxed), &batch)) return;
  net.channels[batch.index].stats.bytes_received.fetch_add(static_cast<uint64_t>(frame_len), std::memory_order_relaxed);
  net_post_event2(batch.index, head, sizeof head, frame, size);
  net_post_end(&batch);
}

uint32_t net_io_thread(void *) {
  io_state io{};
  io.ready_cap = net.max_conns + 1;
  io.ready = static_cast<os_poller_event *>(
      port_malloc(__FILE__, __LINE__, static_cast<int>(sizeof(os_poller_event)) * io.ready_cap));
  io.watches = static_cast<watch *>(port_malloc(__FILE__, __LINE__, static_cast<int>(sizeof(watch)) * net.max_conns));
  std::memset(io.watches, 0, sizeof(watch) * static_cast<size_t>(net.max_conns));
  io.raw_body = static_cast<uint8_t *>(port_malloc(__FILE__, __LINE__, kRawHead + PORT_NET_RAW_READ));
  io.stream = static_cast<uint8_t *>(port_malloc(__FILE__, __LINE__, PORT_NET_RX_SIZE + kStreamRead));
  io.dgram = static_cast<uint8_t *>(port_malloc(__FILE__, __LINE__, PORT_NET_DGRAM_SIZE));
  int64_t last_pass = net.started;
  while (net.stop.load() == 0) {
    keepalive_if_due(last_pass);
    update_watches(io);
    const int n = os_poller_wait(net.poller, io.ready, io.ready_cap, kWaitMs);
    if (n < 0) {
      os_sleep_ms(kWaitMs);
      continue;
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) woken = woken || io.ready[i].key == kWakeKey;
    if (woken) os_wakeup_drain(net.wakeup);
    if (n <= 0) continue;
    std::sort(io.ready, io.ready + n, [](const os_poller_event &a, const os_poller_event &b) {
      return (a.key & 0xFFFFFFFFu) < (b.key & 0xFFFFFFFFu);  // connections in id order
    });
    // Sockets whose host was sending are served after the others; their
    // events are moved to the front of the array as they are found.
    int put_off = 0;
    for (int i = 0; i < n; ++i) {
      if (io.ready[i].key != kWakeKey && !serve(io.ready[i], io, true)) io.ready[put_off++] = io.ready[i];
    }
    for (int i = 0; i < put_off; ++i) serve(io.ready[i], io, false);
  }
  port_free(io.ready);
  port_free(io.watches);
  port_free(io.raw_body);
  port_free(io.stream);
  port_free(io.dgram);
  return 0;
}
