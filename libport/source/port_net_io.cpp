// port_net_io.cpp - serving the sockets: the I/O thread, and the round of
// service that a reading host makes on its channel's poller.
//
// Each cycle of the I/O thread: the keepalive pass when its period is due,
// bringing the pollers' entries up to date (only changed ones cost a call),
// one readiness wait (10 ms at most, less while a channel's host is away
// and the channel comes back to the I/O thread sooner; the wakeup cuts it
// short when a host attaches, connects or leaves refused bytes to send; a
// wait that fails is a pause of as long, so the loop never spins), then
// accepts, reads, frame cutting, connect completion and flushing.  A
// channel's data sockets sit in a poller of its own, one entry of the I/O
// thread's set: whoever the channel's reader word names reads them
// (port_net_wait.cpp), the I/O thread one round per readiness while the
// channel is its own.  A readable socket is drained (up to a few large
// receives, datagrams in batches), and the events cut from one receive are
// posted as one batch of the channel (port_net_frame.cpp).  Sending the
// application's messages is port_net_open.cpp's; joined bytes left waiting
// are sent from here.
#include <algorithm>
#include <cstring>

#include "port_net_internal.h"

namespace {

// Ready sockets one round on a channel's poller serves at most; the others
// stay ready and come first in the next round (the poller reports them
// again in turn).  A round answers the events of a few sockets while their
// bytes are still in the processor's cache, and its host is back in its
// wait long before the I/O thread would take the channel; each round
// costs one readiness wait and the reader's moves, so a round of too few
// sockets pays them for few events, and one of too many holds back the
// replies to its first sockets until it has read the last.  Serving every
// ready socket of 64 connections with 16 messages in flight (1024 events a
// round) took the host past kNetHostAwayMs on each batch and cost 0.8 us
// of CPU per round trip at 64 B (0.57-1.03).  Pinned, medians of three or
// four runs: 64 connections on one host, 4 sockets 0.65 us (64 B; 1.58 us
// at 4 KiB), 8 0.58-0.62 (1.52), 16 0.47-0.50 (1.41), 32 within the
// spread of 16; 16 connections on each of 4 channels, 4 sockets 0.53 us,
// 8 0.51 with a p99 of 0.94 times libuv's, 16 0.50 with a p99 of 1.1 to
// 1.2 times libuv's (a round then holds every connection of the channel).
constexpr int kRoundSockets = 8;

}  // namespace

// The buffers one serving thread reads into: the I/O thread has one set, a
// channel's serving host another.
struct net_rx_area {
  os_poller_event ready[kRoundSockets];  // one round's events of a channel poller
  uint8_t *raw_body;       // event body of one raw receive
  uint8_t *stream;         // a framed connection's held bytes and one receive behind them
  uint8_t *dgram_mem;      // the datagrams of one batch receive
  os_dgram dgrams[16];     // their places: datagrams per batch receive
};

// What the pollers hold for one connection slot.
struct net_watch {
  uint32_t gen;       // the slot's generation when it was entered
  short events;       // OS_POLL_IN / OS_POLL_OUT asked of the I/O thread's set; 0 = not entered
  int32_t in_chan;    // channel id whose poller holds the socket for OS_POLL_IN; 0 = none
  uint64_t coalesced_since;  // 1 + the millisecond coalesced bytes were first seen; 0 = none
  uint64_t rest_until;       // a listener is not watched before this millisecond (see accept_new)
};

// The I/O thread's own state: made before it starts, freed after it ends.
struct net_io_state {
  os_poller_event *ready;  // room for one wait's events of the I/O thread's set
  int ready_cap;
  net_rx_area *area;       // buffers for serving sockets
  net_watch *watches;      // one per slot, by id - 1
  int watch_top;           // highest id that may have an entry
  uint32_t seen_changes;   // net.slot_changes at the last look at the slots
  bool look_again;         // the last look left joined bytes or a resting listener to look at
  short *chan_entry;       // per channel index: what its poller's entry in the set asks for (-1 not entered)
};

namespace {

constexpr int kWaitMs = 10;
constexpr int kReadsPerCycle = 16;    // raw receives per readable socket and cycle
constexpr int kStreamRead = 81920;    // one framed receive: a whole batch of pipelined 4 KiB frames
constexpr int kStreamReadsPerCycle = 4;  // framed receives per readable socket and cycle
constexpr int kDatagramsPerCycle = 64;
constexpr int kDatagramBatch = static_cast<int>(sizeof net_rx_area::dgrams / sizeof(os_dgram));  // per batch receive
constexpr int kAcceptsPerCycle = 16;
constexpr uint64_t kAcceptRestMs = 100;  // a listener the system has no resources for is not watched this long

// Poller keys: a slot's id and generation, a channel's poller, a wakeup.
constexpr uint64_t kChannelKey = uint64_t{1} << 63;
constexpr uint32_t kGenMask = 0x7FFFFFFFu;  // generation bits a slot's key carries

uint64_t make_key(int id, uint32_t gen) {
  return static_cast<uint64_t>(gen & kGenMask) << 32 | static_cast<uint32_t>(id);
}
bool key_is_channel(uint64_t key) { return key != kNetWakeKey && (key & kChannelKey) != 0; }
uint64_t channel_key(int index) { return kChannelKey | static_cast<uint32_t>(index); }
// The low half of a key: a slot's id or a channel's index.
int key_index(uint64_t key) { return static_cast<int>(key & 0xFFFFFFFFu); }

// Sets the state from `from` to `to` unless port_net_close got there first.
bool move_state(PORT_NET_CONN *c, int from, int to) {
  if (!c->state.compare_exchange_strong(from, to)) return false;
  net_note_change();
  return true;
}

os_poller *channel_poller(int chan) {
  const PORT_NET_CHANNEL *ch = net_channel(chan);
  return ch != nullptr ? ch->poller.load(std::memory_order_acquire) : nullptr;
}

bool rx_trylock(PORT_NET_CONN *c) { return c->rx_lock.exchange(1, std::memory_order_acquire) == 0; }
void rx_unlock(PORT_NET_CONN *c) { c->rx_lock.store(0, std::memory_order_release); }

// Where slot `c` in `state` wants its socket watched this cycle.
struct wanted {
  short events;     // of the I/O thread's set
  int32_t in_chan;  // channel whose poller watches it for OS_POLL_IN
};

wanted wanted_watch(const PORT_NET_CONN *c, int state) {
  const int chan = c->channel.load(std::memory_order_relaxed);
  if (chan == 0) return {0, 0};
  if (state == PORT_NET_CONNECTING) return {OS_POLL_OUT, 0};
  if (state != PORT_NET_OPEN) return {0, 0};
  const int kind = c->kind.load(std::memory_order_relaxed);
  if (kind == PORT_NET_TCP_LISTEN_RAW || kind == PORT_NET_TCP_LISTEN) return {OS_POLL_IN, 0};
  const short out =
      net_is_tcp_stream(kind) && c->tx_blocked.load(std::memory_order_relaxed) != 0 ? short{OS_POLL_OUT} : short{0};
  if (channel_poller(chan) != nullptr) return {out, chan};
  return {static_cast<short>(OS_POLL_IN | out), 0};
}

// A sender that holds the tx lock is sending this very moment; the bytes
// are looked at again in the next cycle.
void flush(PORT_NET_CONN *c) {
  if (!net_tx_trylock(c)) return;
  net_tx_flush_locked(c, true);
  net_tx_unlock(c);
}

// True when the I/O thread should send the joined bytes of slot `c` now:
// it saw them at an earlier cycle already and they have waited
// kNetJoinMaxMs since (their thread stopped between two events of its
// channel, without finding it empty).
bool coalesced_due(const PORT_NET_CONN *c, net_watch &w, uint64_t now_ms) {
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
  return now_ms + 1 - w.coalesced_since >= kNetJoinMaxMs;
}

// Where the pollers should watch slot `c` in `state`: nowhere for a
// listener at rest.
wanted watched(const PORT_NET_CONN *c, const net_watch &w, int state, uint64_t now_ms) {
  return now_ms < w.rest_until ? wanted{0, 0} : wanted_watch(c, state);
}

// True when the pollers' entries for slot `c` are current.  Read without
// holding the slot, so a change seen here is looked at again with io_busy
// raised.
bool watch_current(const PORT_NET_CONN *c, const net_watch &w, uint64_t now_ms) {
  const int state = c->state.load(std::memory_order_acquire);
  const uint32_t gen = c->generation.load(std::memory_order_relaxed);
  if (w.gen != gen && (w.events != 0 || w.in_chan != 0 || w.rest_until != 0)) return false;  // closed since
  if (state == PORT_NET_FREE || state == PORT_NET_CLOSING) return true;
  const wanted want = watched(c, w, state, now_ms);
  return want.events == w.events && want.in_chan == w.in_chan;
}

// Brings the I/O thread's entry for the socket of slot `c` to `events`.
void set_io_entry(net_watch &w, int id, uint32_t gen, int sock, short events) {
  if (events == w.events) return;
  if (events == 0) {
    os_poller_remove(net.poller, sock);
    w.events = 0;
  } else if (os_poller_set(net.poller, sock, events, make_key(id, gen)) == 0) {
    w.events = events;
    w.gen = gen;
  }
}

// Moves the socket of slot `c` into the poller of channel `chan` (0: none).
void set_channel_entry(PORT_NET_CONN *c, net_watch &w, int id, uint32_t gen, int sock, int32_t chan) {
  if (chan == w.in_chan) return;
  if (w.in_chan != 0) {
    c->rx_poll_chan.store(0);
    os_poller_remove(channel_poller(w.in_chan), sock);
    w.in_chan = 0;
  }
  os_poller *p = channel_poller(chan);
  if (p != nullptr && os_poller_set(p, sock, OS_POLL_IN, make_key(id, gen)) == 0) {
    c->rx_poll_chan.store(chan);
    w.in_chan = chan;
    w.gen = gen;
  }
}

// Brings the pollers' entries for slot `id` up to date and sends coalesced
// bytes that are due.  The slot is held with io_busy, so its socket cannot
// be closed meanwhile; a slot that was closed since its entries were made
// has had them taken out by port_net_close.
void update_watch(net_io_state &io, int id, uint64_t now_ms) {
  PORT_NET_CONN *c = net.conns[id - 1];
  net_watch &w = io.watches[id - 1];
  const bool due = coalesced_due(c, w, now_ms);
  if (!due && watch_current(c, w, now_ms)) return;
  net_busy_enter(c);
  const int state = c->state.load();
  const uint32_t gen = c->generation.load();
  if (w.gen != gen) {  // closed since: a new connection's slot
    w.events = 0;
    w.in_chan = 0;
    w.rest_until = 0;
  }
  if (due && state == PORT_NET_OPEN) {
    flush(c);
    w.coalesced_since = 0;
  }
  const int sock = c->sock.load(std::memory_order_relaxed);
  if (state != PORT_NET_FREE && state != PORT_NET_CLOSING && sock >= 0) {
    const wanted want = watched(c, w, state, now_ms);
    set_io_entry(w, id, gen, sock, want.events);
    set_channel_entry(c, w, id, gen, sock, want.in_chan);
  }
  net_busy_leave(c);
}

// Enters or changes the entry of channel `index`'s poller in the I/O
// thread's set: watched (OS_POLL_IN) while the channel is the I/O thread's,
// else entered but not watched.  False when the system refused the change,
// which is tried again at the next cycle.
bool set_channel_watch(net_io_state &io, int index, short events) {
  if (io.chan_entry[index] == events) return true;
  const int handle = os_poller_handle(net.channels[index].poller.load(std::memory_order_acquire));
  if (os_poller_set(net.poller, handle, events, channel_key(index)) != 0) return false;
  io.chan_entry[index] = events;
  return true;
}

// Takes back a channel whose host has been away for more than
// kNetHostAwayMs (whole milliseconds of the clock apart, so at least that
// long and less than a millisecond more), and watches the channels that are
// the I/O thread's.  The wait this cycle may take: up to the moment the
// next away channel is due, or a host that comes and goes could leave.
int update_channels(net_io_state &io, uint64_t now_ms) {
  uint64_t wait = kWaitMs;
  for (int i = 0; i < net.max_channels; ++i) {
    PORT_NET_CHANNEL &ch = net.channels[i];
    if (ch.poller.load(std::memory_order_acquire) == nullptr) continue;
    int32_t reader = ch.reader.load();
    if (reader == kNetReaderAway) {
      // Read after `away`, so never older than the leave that set it.
      const uint64_t due = ch.left_ms.load(std::memory_order_relaxed) + kNetHostAwayMs + 1;
      if (now_ms >= due) {
        if (ch.reader.compare_exchange_strong(reader, kNetReaderIo)) reader = kNetReaderIo;
      } else {
        wait = std::min(wait, due - now_ms);
      }
    } else if (reader == kNetReaderHost && now_ms < ch.left_ms.load(std::memory_order_relaxed) + kWaitMs) {
      // Its host comes and goes (it left within the last full wait): looking
      // again by the time a leave now would fall due spares every leave the
      // wakeup of net_io_note_away.  Without it, a host answering one message
      // at a time woke the I/O thread at nearly every leave.
      wait = std::min<uint64_t>(wait, kNetHostAwayMs + 1);
    }
    set_channel_watch(io, i, reader == kNetReaderIo ? short{OS_POLL_IN} : short{0});
  }
  return static_cast<int>(wait);
}

// The readiness sets of this cycle: every attached connection that is open
// or connecting is watched for what it needs; the pollers hear of changes
// only.
// Nothing to look at while no slot changed since the last look and that
// look left nothing waiting: an idle manager's cycle does not walk 1024
// slots.
void update_watches(net_io_state &io, uint64_t now_ms) {
  const uint32_t changes = net.slot_changes.load(std::memory_order_acquire);
  if (changes == io.seen_changes && !io.look_again) return;
  io.seen_changes = changes;
  io.look_again = false;
  const int top = std::max(net.top_conn.load(), io.watch_top);
  int highest = 0;
  for (int id = 1; id <= top && id <= net.max_conns; ++id) {
    update_watch(io, id, now_ms);
    const net_watch &w = io.watches[id - 1];
    if (w.events != 0 || w.in_chan != 0) highest = id;
    if (w.coalesced_since != 0 || w.rest_until > now_ms) io.look_again = true;
  }
  io.watch_top = highest;
}

// The I/O thread is woken to take the broken socket out of the pollers,
// where it would stay ready.
void post_closed(int id, PORT_NET_CONN *c, int received) {
  if (!move_state(c, PORT_NET_OPEN, PORT_NET_BROKEN)) return;
  net_post_result(id, received == 0 ? PORT_NET_EV_CLOSED : PORT_NET_EV_ERROR, 0);
  net_wake_io();
}

// The closing rule: true when the receive ended the connection.
bool receive_ended(int id, PORT_NET_CONN *c, int received) {
  if (received > 0) return false;
  if (received < 0 && os_sock_error_would_block(os_sock_last_error())) return true;
  post_closed(id, c, received);
  return true;
}

void count_received(const PORT_NET_CONN *c, int n) {
  net_count(c->channel.load(std::memory_order_relaxed), &net_channel_stats::bytes_received, static_cast<uint64_t>(n));
}

// A receive straight into the channel's ring: the batch is open (its lock
// held through the receive, which does not wait) and `room` is where the
// record goes.  Null `room`: the ring has no room in one piece, and the
// receive goes to the thread's area as before.
struct in_place {
  net_post_batch batch{};
  bool open = false;
  uint8_t *room = nullptr;

  in_place(const PORT_NET_CONN *c, int need) {
    open = net_post_begin(c->channel.load(std::memory_order_relaxed), &batch);
    if (open) room = net_post_room(&batch, need);
    if (room == nullptr) close();
  }
  ~in_place() { close(); }
  in_place(const in_place &) = delete;
  in_place &operator=(const in_place &) = delete;
  void close() {
    if (open) net_post_end(&batch);
    open = false;
  }
};

// Reads a framed connection in large pieces: the partial frame held in
// rx_buf, then one receive of up to kStreamRead bytes behind it, go
// straight into the channel's ring behind a run record's header where it
// has the room (else into the thread's stream area); the whole data frames
// are cut there (in place: only a control frame or garbage makes the frames
// behind it move) and only the partial frame at the end goes back into
// rx_buf.  So a received byte is copied once before the host takes it.
void read_framed(int id, PORT_NET_CONN *c, int s, uint8_t *stream) {
  for (int i = 0; i < kStreamReadsPerCycle; ++i) {
    const int held = c->rx_len;
    in_place ring(c, kNetRunHeader + held + kStreamRead);
    uint8_t *into = ring.room != nullptr ? ring.room + kNetRunHeader : stream;
    if (held > 0) std::memcpy(into, c->rx_buf, static_cast<size_t>(held));
    const int n = os_sock_recv(s, into + held, kStreamRead, 0);
    if (n <= 0) {
      ring.close();  // before the closed event is posted
      receive_ended(id, c, n);
      return;
    }
    c->peers[0].last_recv.store(net_now(), std::memory_order_relaxed);
    count_received(c, n);
    int kept_bytes = 0, kept_frames = 0;
    const int used = ring.room != nullptr ? net_keep_frames(into, held + n, &kept_bytes, &kept_frames)
                                          : net_cut_stream(id, c, stream, held + n);
    // The partial frame is taken out before the run is published: the
    // bytes behind the run are free for the next writer from then on.
    c->rx_len = held + n - used;
    if (c->rx_len > 0) std::memcpy(c->rx_buf, into + used, static_cast<size_t>(c->rx_len));
    if (kept_frames > 0) net_post_run(&ring.batch, id, kept_bytes, kept_frames);
    ring.close();
    if (n < kStreamRead) return;  // the socket had no more than this
  }
}

// A raw receive is one event: it goes straight into the ring behind the
// event's head where the ring has the room.
void read_raw(int id, PORT_NET_CONN *c, int s, uint8_t *area_body) {
  for (int i = 0; i < kReadsPerCycle; ++i) {
    in_place ring(c, kNetEventHeader + kNetTcpPayload + kNetRawRead);
    uint8_t *body = ring.room != nullptr ? ring.room + kNetEventHeader : area_body;
    const int n = os_sock_recv(s, body + kNetTcpPayload, kNetRawRead, 0);
    if (n <= 0) {
      ring.close();
      receive_ended(id, c, n);
      return;
    }
    c->peers[0].last_recv.store(net_now(), std::memory_order_relaxed);
    count_received(c, n);
    body[kNetEvType] = PORT_NET_EV_TCP_DATA;
    net_put_i32(body + kNetEvConn, id);
    net_put_i32(body + kNetTcpLength, n);
    std::memset(body + kNetTcpFrame, 0, kNetFrameHeader);
    if (ring.room != nullptr) {
      net_post_in_place(&ring.batch, kNetTcpPayload + n);
    } else {
      net_post_batch batch;
      if (net_post_begin(c->channel.load(std::memory_order_relaxed), &batch)) {
        net_post_event(batch.index, body, kNetTcpPayload + n, nullptr, 0);
        net_post_end(&batch);
      }
    }
    if (n < kNetRawRead) return;
  }
}

// The batch of posts that the data frames of received datagrams go into,
// opened at the first of them.
struct udp_posts {
  net_post_batch batch{};
  bool open = false;

  void close() {
    if (open) net_post_end(&batch);
    open = false;
  }
};

// Handles one received datagram of slot `c` (id `conn`) by the UDP rules: a
// data frame whose length matches the datagram is posted into `posts`; a
// control frame is handled by its own rules once the posts so far are
// published (an answer event comes after the data that came before it);
// anything else is dropped.
void take_datagram(int conn, PORT_NET_CONN *c, const uint8_t *dgram, int len, uint32_t addr, uint16_t port,
                   udp_posts &posts) {
  const uint8_t *frame = dgram;
  int size = len;
  if (c->proxy_mode == kNetProxySocks5) {
    const int offset = net_socks5_udp_unwrap(dgram, len, &addr, &port);
    if (offset < 0) return;
    frame += offset;
    size -= offset;
  }
  if (size < kNetFrameHeader || frame[0] != PORT_NET_MARK) return;
  const int frame_len = net_get_i16(frame + kNetFrameLength);
  if (frame_len <= 0) {
    posts.close();
    net_udp_control(conn, c, frame, size, addr, port);
    return;
  }
  if (size != kNetFrameHeader + frame_len) return;
  if (!posts.open) posts.open = net_post_begin(c->channel.load(std::memory_order_relaxed), &posts.batch);
  if (!posts.open) return;
  uint8_t head[kNetUdpFrame];
  head[kNetEvType] = PORT_NET_EV_UDP_DATA;
  net_put_i32(head + kNetEvConn, conn);
  net_put_addr(head + kNetUdpAddr, addr, port);
  net_put_i32(head + kNetUdpLength, frame_len);
  net.channels[posts.batch.index].stats.bytes_received.fetch_add(static_cast<uint64_t>(frame_len),
                                                                 std::memory_order_relaxed);
  net_post_event(posts.batch.index, head, sizeof head, frame, size);
}

// Datagrams are taken in batches; the data events of one batch receive are
// posted as one batch of the channel, so that the reader's lock is taken and
// a waiting host woken once per batch rather than per datagram.
void read_udp(int id, PORT_NET_CONN *c, int s, net_rx_area &a) {
  for (int got = 0; got < kDatagramsPerCycle;) {
    const int n = os_sock_recv_batch(s, a.dgrams, kDatagramBatch);
    if (n <= 0) return;
    udp_posts posts;
    for (int i = 0; i < n; ++i) {
      const os_dgram &d = a.dgrams[i];
      take_datagram(id, c, static_cast<const uint8_t *>(d.data), d.len, d.addr, d.port, posts);
    }
    posts.close();
    if (n < kDatagramBatch) return;
    got += n;
  }
}

void count_refused(int chan) { net_count(chan, &net_channel_stats::accepts_refused, 1); }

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
  uint8_t body[kNetAcceptEventSize];
  body[kNetEvType] = PORT_NET_EV_ACCEPT;
  net_put_i32(body + kNetEvConn, listener_id);
  net_put_i32(body + kNetAcceptId, id);
  net_put_addr(body + kNetAcceptAddr, peer.sin_addr.s_addr, peer.sin_port);
  net_post_batch batch;
  if (!net_post_begin(chan, &batch)) return false;
  const bool posted = net_post_event(batch.index, body, sizeof body, nullptr, 0);
  if (posted) net.channels[batch.index].stats.conns_accepted.fetch_add(1, std::memory_order_relaxed);
  net_post_end(&batch);
  return posted;
}

// A connection the host cannot learn of (no free slot, no room for its
// event) is refused: it would otherwise hold a slot and a descriptor until
// shutdown.  A listener the system cannot serve at all rests for a while.
void accept_new(net_io_state &io, int listener_id, PORT_NET_CONN *listener, int s) {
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
      io.look_again = true;  // to take it out now, and watch it again after the rest
      return;
    }
    if (port_set_nonblocking(fd) != 0) {
      refuse(fd, chan);
      continue;
    }
    os_sock_set_nodelay(fd);
    const int id = net_open_slot({.kind = kind, .sock = fd, .channel = chan});
    if (id == 0) {
      refuse(fd, chan);
      continue;
    }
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

// Reads a ready socket unless another thread reads it at this moment (a
// reader of the channel it was attached to before, or the I/O thread
// finishing a round it began before a host took the channel); that thread
// drains it.
void read_ready(int id, PORT_NET_CONN *c, int s, int kind, net_rx_area &a) {
  if (!rx_trylock(c)) return;
  if (kind == PORT_NET_TCP_ACCEPTED_RAW) {
    read_raw(id, c, s, a.raw_body);
  } else if (net_is_udp(kind)) {
    read_udp(id, c, s, a);
  } else {
    read_framed(id, c, s, a.stream);
  }
  rx_unlock(c);
}

// Serves one ready socket.  io_busy is raised before the state is read, so
// that port_net_close (which sets CLOSING and then waits for io_busy to
// fall) never closes the socket under the thread's feet.
void serve(const os_poller_event &ev, net_rx_area &a, net_io_state *io) {
  const int id = key_index(ev.key);
  if (id < 1 || id > net.max_conns) return;
  PORT_NET_CONN *c = net.conns[id - 1];
  net_busy_enter(c);
  const int state = c->state.load();
  const int s = c->sock.load();
  const bool same = make_key(id, c->generation.load()) == ev.key;  // not closed since it was watched
  if (same && state == PORT_NET_CONNECTING) {
    finish_connect(id, c, s, ev.revents);
  } else if (same && state == PORT_NET_OPEN) {
    const int kind = c->kind.load();
    const bool readable = (ev.revents & (OS_POLL_IN | OS_POLL_ERR | OS_POLL_HUP)) != 0;
    if (kind == PORT_NET_TCP_LISTEN_RAW || kind == PORT_NET_TCP_LISTEN) {
      if (readable && io != nullptr) accept_new(*io, id, c, s);
    } else {
      if (readable) read_ready(id, c, s, kind, a);
      if ((ev.revents & OS_POLL_OUT) != 0) flush(c);
    }
  }
  net_busy_leave(c);
}

// Serves the ready sockets of one wait in id order, draining `wakeup` when
// it is among them.  `io` is the I/O thread's state when it serves
// (listeners are in its own set only), null for a host.
void serve_ready(os_poller_event *ready, int n, net_rx_area &a, os_wakeup *wakeup, net_io_state *io) {
  std::sort(ready, ready + n,
            [](const os_poller_event &x, const os_poller_event &y) { return key_index(x.key) < key_index(y.key); });
  for (int i = 0; i < n; ++i) {
    if (ready[i].key == kNetWakeKey) {
      if (wakeup != nullptr) os_wakeup_drain(wakeup);
    } else {
      serve(ready[i], a, io);
    }
  }
}

// A ready channel poller: one round of service while the channel is the
// I/O thread's.  A host that took it since makes the readiness the host's:
// the entry is then left unwatched until the I/O thread takes the channel
// back, so the I/O thread wakes once per take-over, not per readiness.  A
// round begun just before a host took the channel ends as it would have;
// the slots' rx locks keep each socket's reads one at a time.  False when
// the system refused to stop watching the entry: it stays ready while the
// host reads, and the I/O thread pauses rather than wake on it again and
// again.
bool serve_channel(net_io_state &io, int index) {
  PORT_NET_CHANNEL &ch = net.channels[index];
  if (ch.reader.load() != kNetReaderIo) return set_channel_watch(io, index, 0);
  net_rx_area &a = *io.area;
  const int n = os_poller_wait(ch.poller.load(std::memory_order_acquire), a.ready, kRoundSockets, 0);
  if (n > 0) serve_ready(a.ready, n, a, ch.host_wakeup, &io);
  return true;
}

void keepalive_if_due(int64_t &last_pass) {
  const int64_t now = os_time_now();
  if (now - last_pass >= net.check_period || now - last_pass <= -net.check_period) {
    last_pass = now;
    net_keepalive_pass();
  }
}

// Cuts the whole frames at the front of `buf` (len bytes, at most what
// rx_buf holds) and hands each data frame (header and payload) to
// `take(frame, frame_bytes)`.  The bytes used: everything when the bytes
// are garbage (a wrong marker or a length above the largest frame), else up
// to the partial frame at the end.  Control frames (keepalives) are passed
// over.
template <typename Take>
int cut_held(const uint8_t *buf, int len, Take &&take) {
  int pos = 0;
  while (len - pos >= kNetFrameHeader) {
    const uint8_t *f = buf + pos;
    const int frame_len = net_get_i16(f + kNetFrameLength);
    if (f[0] != PORT_NET_MARK || frame_len > kNetMaxFrame) return len;  // garbage: all held is dropped
    if (frame_len <= 0) {  // keepalive or another control frame
      pos += kNetFrameHeader;
      continue;
    }
    if (len - pos < kNetFrameHeader + frame_len) break;
    take(f, kNetFrameHeader + frame_len);
    pos += kNetFrameHeader + frame_len;
  }
  return pos;
}

// The bytes are cut as successive fills of rx_buf would hold them (what is
// left of one fill, topped up to kNetRxSize bytes), so garbage drops
// exactly what a receive buffer of that size would have held.
template <typename Take>
int cut_fills(const uint8_t *buf, int total, Take &&take) {
  int pos = 0;
  for (;;) {
    const int end = std::min(total, pos + kNetRxSize);
    pos += cut_held(buf + pos, end - pos, take);
    if (end == total) return pos;
  }
}

}  // namespace

// Every frame of the call goes into the channel under one hold of its
// lock, taken at the first frame.  The body is type, id, P and then the
// frame as received: its header fills the three bytes without meaning, the
// payload follows.
int net_cut_stream(int conn, PORT_NET_CONN *c, const uint8_t *buf, int total) {
  net_post_batch batch{};
  bool locked = false;
  const int used = cut_fills(buf, total, [&](const uint8_t *frame, int bytes) {
    if (!locked) locked = net_post_begin(c->channel.load(std::memory_order_relaxed), &batch);
    if (!locked) return;
    uint8_t head[kNetTcpFrame];
    head[kNetEvType] = PORT_NET_EV_TCP_DATA;
    net_put_i32(head + kNetEvConn, conn);
    net_put_i32(head + kNetTcpLength, bytes - kNetFrameHeader);
    net_post_event(batch.index, head, sizeof head, frame, bytes);
  });
  if (locked) net_post_end(&batch);
  return used;
}

// Frames only move down (the kept bytes never pass the cut), and only
// behind a control frame or garbage that was left out.
int net_keep_frames(uint8_t *buf, int total, int *kept_bytes, int *kept_frames) {
  int kept = 0, frames = 0;
  const int used = cut_fills(buf, total, [&](const uint8_t *frame, int bytes) {
    if (frame != buf + kept) std::memmove(buf + kept, frame, static_cast<size_t>(bytes));
    kept += bytes;
    ++frames;
  });
  *kept_bytes = kept;
  *kept_frames = frames;
  return used;
}

void net_cut_frames(int conn, PORT_NET_CONN *c) {
  const int used = net_cut_stream(conn, c, c->rx_buf, c->rx_len);
  c->rx_len -= used;
  if (used > 0 && c->rx_len > 0) std::memmove(c->rx_buf, c->rx_buf + used, static_cast<size_t>(c->rx_len));
}

void net_udp_datagram(int conn, const uint8_t *dgram, int len, uint32_t from_addr, uint16_t from_port) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr) return;
  udp_posts posts;
  take_datagram(conn, c, dgram, len, from_addr, from_port, posts);
  posts.close();
}

namespace {

// The serving buffers come from heap_try_alloc: a refusal fails a start or
// leaves a channel to the I/O thread, and never ends the host's process.
void *allocate(size_t bytes) { return heap_try_alloc(bytes, false); }

}  // namespace

net_rx_area *net_rx_area_make() {
  auto *a = static_cast<net_rx_area *>(heap_try_alloc(sizeof(net_rx_area), true));
  if (a == nullptr) return nullptr;
  a->raw_body = static_cast<uint8_t *>(allocate(kNetTcpPayload + kNetRawRead));
  a->stream = static_cast<uint8_t *>(allocate(kNetRxSize + kStreamRead));
  a->dgram_mem = static_cast<uint8_t *>(allocate(static_cast<size_t>(kNetDgramSize) * kDatagramBatch));
  if (a->raw_body == nullptr || a->stream == nullptr || a->dgram_mem == nullptr) {
    net_rx_area_free(a);
    return nullptr;
  }
  for (int i = 0; i < kDatagramBatch; ++i) {
    a->dgrams[i] = os_dgram{};
    a->dgrams[i].data = a->dgram_mem + static_cast<size_t>(kNetDgramSize) * static_cast<size_t>(i);
    a->dgrams[i].cap = kNetDgramSize;
  }
  return a;
}


// Awake once its wait has ended: the events of its own round are the
// host's to see before it sleeps again, and signalling its wakeup for them
// would cost a write now and, at its next wait, a round that only drains it.
bool net_serve_round(PORT_NET_CHANNEL &ch, os_poller *p, net_rx_area &a, int ms) {
  const int n = os_poller_wait(p, a.ready, kRoundSockets, ms);
  if (ms > 0) ch.host_asleep.store(0);
  if (n > 0) serve_ready(a.ready, n, a, ch.host_wakeup, nullptr);
  return n >= 0;
}

// Where the platform's poller cannot be watched by another, the channel
// gets none and the I/O thread keeps every socket in its own set.
void net_channel_make_poller(PORT_NET_CHANNEL &ch) {
  if (ch.poller.load(std::memory_order_relaxed) != nullptr) return;
  os_poller *p = os_poller_create(net.max_conns + 1);
  if (p == nullptr) return;
  os_wakeup *w = os_poller_handle(p) >= 0 ? os_wakeup_create() : nullptr;
  if (w == nullptr || os_poller_set(p, os_wakeup_socket(w), OS_POLL_IN, kNetWakeKey) != 0) {
    if (w != nullptr) os_wakeup_destroy(w);
    os_poller_destroy(p);
    return;
  }
  ch.host_wakeup = w;
  ch.poller.store(p, std::memory_order_release);
}

void net_rx_area_free(net_rx_area *a) {
  if (a == nullptr) return;
  port_free(a->raw_body);
  port_free(a->stream);
  port_free(a->dgram_mem);
  port_free(a);
}

// The channel falls due to the I/O thread kNetHostAwayMs after the leave
// (update_channels).  The I/O thread stores when its wait ends before it
// looks at the reader words, and the host stores `away` before it looks at
// that (both sequentially consistent): either the I/O thread sees the
// channel away and cuts its wait, or the host sees the wait and wakes it.
// Without this, a wait begun while the host held the channel, whose entry
// the I/O thread no longer watches then, left it unread for up to kWaitMs.
void net_io_note_away(uint64_t left_ms) {
  if (net.io_wake_by.load() > left_ms + kNetHostAwayMs + 1 && net.wakeup != nullptr) os_wakeup_signal(net.wakeup);
}

uint32_t net_io_thread(void *arg) {
  net_io_state &io = *static_cast<net_io_state *>(arg);
  int64_t last_pass = net.started;
  while (net.stop.load() == 0) {
    keepalive_if_due(last_pass);
    const uint64_t now_ms = os_monotonic_ms();
    net.io_wake_by.store(now_ms + kWaitMs);
    const int wait_ms = update_channels(io, now_ms);
    net.io_wake_by.store(now_ms + static_cast<uint64_t>(wait_ms));
    update_watches(io, now_ms);
    const int n = os_poller_wait(net.poller, io.ready, io.ready_cap, wait_ms);
    if (n < 0) {
      os_sleep_ms(kWaitMs);
      continue;
    }
    if (n <= 0) continue;
    // Channel pollers first, then the sockets of the I/O thread's own set.
    int own = 0;
    bool refused = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = io.ready[i].key;
      if (key == kNetWakeKey) {
        os_wakeup_drain(net.wakeup);
      } else if (key_is_channel(key)) {
        if (!serve_channel(io, key_index(key))) refused = true;
      } else {
        io.ready[own++] = io.ready[i];
      }
    }
    serve_ready(io.ready, own, *io.area, nullptr, &io);
    if (refused) os_sleep_ms(kWaitMs);
  }
  return 0;
}

net_io_state *net_io_state_make() {
  auto *io = static_cast<net_io_state *>(heap_try_alloc(sizeof(net_io_state), true));
  if (io == nullptr) return nullptr;
  io->ready_cap = net.max_conns + net.max_channels + 1;
  io->ready = static_cast<os_poller_event *>(allocate(sizeof(os_poller_event) * static_cast<size_t>(io->ready_cap)));
  io->area = net_rx_area_make();
  io->watches = static_cast<net_watch *>(heap_try_alloc(sizeof(net_watch) * static_cast<uint64_t>(net.max_conns), true));
  io->chan_entry = static_cast<short *>(allocate(sizeof(short) * static_cast<size_t>(net.max_channels)));
  if (io->ready == nullptr || io->area == nullptr || io->watches == nullptr || io->chan_entry == nullptr) {
    net_io_state_free(io);
    return nullptr;
  }
  for (int i = 0; i < net.max_channels; ++i) io->chan_entry[i] = -1;
  return io;
}

void net_io_state_free(net_io_state *io) {
  if (io == nullptr) return;
  port_free(io->ready);
  net_rx_area_free(io->area);
  port_free(io->watches);
  port_free(io->chan_entry);
  port_free(io);
}
