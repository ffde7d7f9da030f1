// port_net_table.cpp - the connection manager's start and stop, its two
// tables and the calls on them.
//
// Owns the process-wide state: the connection slots (all allocated at start),
// the channels with their rings, locks and wait signals, the proxy settings,
// claiming a free slot, and port_net_get_stats beyond the numbered table.
// Opening and closing connections are in port_net_open.cpp, events in
// port_net_frame.cpp, the I/O thread in port_net_io.cpp, port_net_wait in
// port_net_wait.cpp.
#include <cstdint>
#include <cstring>
#include <new>

#include "port_net_internal.h"

net_state net;

namespace {

void copy_text(char (&dst)[20], const char *src) {
  std::memset(dst, 0, sizeof dst);
  if (src != nullptr) std::strncpy(dst, src, sizeof dst - 1);  // cut at 19 characters
}

// Bytes of a slot record with `peer_count` peer entries, in 64 bits so that
// no peer count can wrap it.
uint64_t slot_bytes(int peer_count) {
  return sizeof(PORT_NET_CONN) + sizeof(PORT_NET_PEER) * static_cast<uint64_t>(peer_count);
}

// A free slot record, or nullptr when the heap refuses it.  The buffers are
// left as the heap gives them (cleared when the slot is claimed), so that
// slots never used cost no touched memory.
PORT_NET_CONN *make_slot(int peer_count) {
  void *mem = heap_try_alloc(slot_bytes(peer_count), false);
  if (mem == nullptr) return nullptr;
  auto *c = new (mem) PORT_NET_CONN;  // the atomics start at zero, the buffers are not written
  c->rx_len = 0;
  c->proxy_mode = kNetProxyDirect;
  c->proxy_sock = 0;
  std::memset(&c->relay, 0, sizeof c->relay);
  c->peers = new (static_cast<uint8_t *>(mem) + sizeof(PORT_NET_CONN)) PORT_NET_PEER[peer_count]();
  c->peer_count = peer_count;
  c->state.store(PORT_NET_FREE);
  c->sock.store(-1);
  return c;
}

// Everything of a slot back to zero bytes (the peer entries included), as a
// fresh claim finds it, except tx_buf: it holds nothing while tx_len is 0,
// and left alone its pages are touched only as far as the slot's joins
// reach.  The socket stays -1 (none) until the claim fills it: a late send
// by a host that still uses the closed id then fails on no descriptor
// instead of writing to descriptor 0.  Only done on a free slot, which the
// I/O thread does not touch.
void clear_slot(PORT_NET_CONN *c) {
  c->kind.store(0, std::memory_order_relaxed);
  c->sock.store(-1, std::memory_order_relaxed);
  c->channel.store(0, std::memory_order_relaxed);
  c->rx_len = 0;
  c->tx_len.store(0, std::memory_order_relaxed);
  std::memset(c->rx_buf, 0, sizeof c->rx_buf);
  c->udp_code.store(0, std::memory_order_relaxed);
  c->tx_blocked.store(0, std::memory_order_relaxed);
  c->tx_dgrams = 0;
  c->proxy_mode = kNetProxyDirect;
  c->proxy_sock = 0;
  std::memset(&c->relay, 0, sizeof c->relay);
  for (int i = 0; i < c->peer_count; ++i) {
    PORT_NET_PEER &p = c->peers[i];
    p.last_recv.store(0, std::memory_order_relaxed);
    p.last_send.store(0, std::memory_order_relaxed);
    p.addr.store(0, std::memory_order_relaxed);
    p.port.store(0, std::memory_order_relaxed);
  }
}

void reset_stats(net_channel_stats &s) {
  s.events_posted.store(0, std::memory_order_relaxed);
  s.events_dropped.store(0, std::memory_order_relaxed);
  s.bytes_received.store(0, std::memory_order_relaxed);
  s.bytes_sent.store(0, std::memory_order_relaxed);
  s.conns_accepted.store(0, std::memory_order_relaxed);
  s.peers_lost.store(0, std::memory_order_relaxed);
  s.accepts_refused.store(0, std::memory_order_relaxed);
  s.sends_failed.store(0, std::memory_order_relaxed);
}

void destroy_lock(os_lock *&lock) {
  sync_lock_free(lock);
  lock = nullptr;
}

// Releases everything a start made (also a start that failed half-way:
// every pointer not yet made is null).  The I/O thread has ended.
void release_all() {
  if (net.conns != nullptr) {
    for (int id = 1; id <= net.max_conns; ++id) port_net_close(id);
    for (int id = 1; id <= net.max_conns; ++id) port_free(net.conns[id - 1]);
    port_free(net.conns);
    net.conns = nullptr;
  }
  if (net.channels != nullptr) {
    for (int i = 0; i < net.max_channels; ++i) {
      PORT_NET_CHANNEL &ch = net.channels[i];
      if (ch.events.data != nullptr) port_ring_free(&ch.events);
      destroy_lock(ch.lock);
      destroy_lock(ch.post_lock);
      if (ch.signal != nullptr) os_sem_destroy(ch.signal);
      if (os_poller *p = ch.poller.load()) os_poller_destroy(p);
      if (ch.host_wakeup != nullptr) os_wakeup_destroy(ch.host_wakeup);
      net_rx_area_free(ch.area);
      ch.~PORT_NET_CHANNEL();
    }
    port_free(net.channel_mem);
    net.channel_mem = nullptr;
    net.channels = nullptr;
  }
  destroy_lock(net.conn_lock);
  destroy_lock(net.chan_lock);
  if (net.poller != nullptr) os_poller_destroy(net.poller);
  net.poller = nullptr;
  if (net.wakeup != nullptr) os_wakeup_destroy(net.wakeup);
  net.wakeup = nullptr;
  if (net.spare_sock != -1) os_sock_close(net.spare_sock);
  net.spare_sock = -1;
  net_io_state_free(net.io_state);
  net.io_state = nullptr;
  net.top_conn.store(0);
}

bool sizes_possible(int max_conns, int max_channels, int table_slots, int table_peers, int ring_size) {
  if (max_conns < 1 || max_conns > kNetMaxConns || max_channels < 1 || ring_size < 1) return false;
  if (table_slots < 0 || table_slots > max_conns) return false;
  return table_slots == 0 || table_peers >= 1;
}

// The channel table with room to start on a cache line: their counters keep
// lines of their own.  False when the heap refuses it.
bool make_channels() {
  constexpr size_t kAlign = alignof(PORT_NET_CHANNEL);
  net.channel_mem = heap_try_alloc(sizeof(PORT_NET_CHANNEL) * static_cast<uint64_t>(net.max_channels) + kAlign, false);
  if (net.channel_mem == nullptr) return false;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(net.channel_mem) + kAlign - 1) & ~(uintptr_t{kAlign} - 1);
  net.channels = reinterpret_cast<PORT_NET_CHANNEL *>(at);
  for (int i = 0; i < net.max_channels; ++i) new (&net.channels[i]) PORT_NET_CHANNEL();
  return true;
}

bool make_channel_parts(PORT_NET_CHANNEL &ch) {
  if (!ring_try_init(&ch.events, net.ring_size)) return false;
  ch.lock = sync_lock_try_create();
  ch.post_lock = sync_lock_try_create();
  ch.signal = os_sem_create(0);
  return ch.lock != nullptr && ch.post_lock != nullptr && ch.signal != nullptr;
}

// The I/O thread, on a record and buffers of our own so that a refused
// block fails the start instead of ending the process.
bool start_io_thread() {
  net.io_state = net_io_state_make();
  if (net.io_state == nullptr) return false;
  auto *record = static_cast<PORT_THREAD *>(heap_try_alloc(sizeof(PORT_THREAD), false));
  if (record == nullptr) return false;
  net.io_thread = port_thread_create(0, record, net_io_thread, net.io_state);
  if (net.io_thread == nullptr) port_free(record);
  return net.io_thread != nullptr;
}

// Makes the tables, locks, rings and the thread; false at the first failure
// (a size past what one block can hold, a refused allocation or OS object).
// Every block comes from heap_try_alloc, so a refusal fails the start rather
// than ending the process.  `sockets_up` is set once the sockets layer has
// started, so that a failed start can take that back too.
bool start_all(bool &sockets_up) {
  net.spare_sock = -1;
  net.conns = static_cast<PORT_NET_CONN **>(
      heap_try_alloc(sizeof(PORT_NET_CONN *) * static_cast<uint64_t>(net.max_conns), true));
  if (net.conns == nullptr || !make_channels()) return false;
  if (port_net_startup() != 0) return false;
  sockets_up = true;
  net.spare_sock = net_open_spare();  // taken before the thread starts, so a start leaves its sockets in place
  net.conn_lock = sync_lock_try_create();
  net.chan_lock = sync_lock_try_create();
  net.wakeup = os_wakeup_create();
  net.poller = os_poller_create(net.max_conns + 1);
  if (net.conn_lock == nullptr || net.chan_lock == nullptr || net.wakeup == nullptr || net.poller == nullptr)
    return false;
  if (os_poller_set(net.poller, os_wakeup_socket(net.wakeup), OS_POLL_IN, kNetWakeKey) != 0) return false;
  for (int id = 1; id <= net.max_conns; ++id) {
    net.conns[id - 1] = make_slot(id <= net.table_slots ? net.table_peers : 1);
    if (net.conns[id - 1] == nullptr) return false;
  }
  for (int i = 0; i < net.max_channels; ++i) {
    if (!make_channel_parts(net.channels[i])) return false;
  }
  net.stop.store(0);
  net.io_wake_by.store(0);
  net.started = os_time_now();
  return start_io_thread();
}

PORT_NET_CHANNEL *channel_in_use(int chan) {
  PORT_NET_CHANNEL *ch = net_channel(chan);
  return ch != nullptr && ch->in_use.load(std::memory_order_acquire) == 1 ? ch : nullptr;
}

// Lowest free slot of the class for `kind`, cleared: its id, or 0.  The
// caller holds conn_lock, fills the slot and then stores its state.
int claim_slot(int kind) {
  int first, last;
  if (kind == PORT_NET_UDP_SERVER) {
    first = 1;
    last = net.table_slots;
  } else if (kind >= PORT_NET_TCP_LISTEN_RAW && kind <= PORT_NET_TCP_ACCEPTED) {
    first = net.table_slots + 1;
    last = net.max_conns;
  } else {
    return 0;
  }
  if (net.conns == nullptr) return 0;
  for (int id = first; id <= last; ++id) {
    PORT_NET_CONN *c = net.conns[id - 1];
    if (c->state.load(std::memory_order_acquire) != PORT_NET_FREE) continue;
    clear_slot(c);
    return id;
  }
  return 0;
}

void raise_top(int id) {
  int top = net.top_conn.load();
  while (top < id && !net.top_conn.compare_exchange_weak(top, id)) {
  }
}

}  // namespace

// ---------------------------------------------------------- internals ----

PORT_NET_CONN *net_conn(int conn) {
  if (net.conns == nullptr || conn < 1 || conn > net.max_conns) return nullptr;
  return net.conns[conn - 1];
}

int net_open_slot(const net_slot_fill &fill) {
  os_lock_acquire(net.conn_lock);
  const int id = claim_slot(fill.kind);
  if (id == 0) {
    os_lock_release(net.conn_lock);
    return 0;
  }
  PORT_NET_CONN *c = net.conns[id - 1];
  c->kind.store(fill.kind, std::memory_order_relaxed);
  c->sock.store(fill.sock, std::memory_order_relaxed);
  c->channel.store(fill.channel, std::memory_order_relaxed);
  c->proxy_mode = fill.proxy_mode;
  c->proxy_sock = fill.proxy_sock;
  c->relay = fill.relay;
  c->state.store(fill.kind == PORT_NET_TCP_CLIENT ? PORT_NET_CREATED : PORT_NET_OPEN, std::memory_order_release);
  raise_top(id);
  net_note_change();
  os_lock_release(net.conn_lock);
  if (net_is_tcp_stream(fill.kind)) port_net_add_peer(id, nullptr);
  return id;
}

void net_wake_io() {
  net_note_change();
  if (net.wakeup != nullptr) os_wakeup_signal(net.wakeup);
}

// ---------------------------------------------------------- start, stop ----

int port_net_init(int max_conns, int max_channels, int table_slots, int table_peers, int ring_size,
                  int udp_keepalive, int tcp_keepalive, int /*reserved1*/, int /*reserved2*/, PORT_NET_PROXY proxy) {
  if (net.ref_count != 0) {
    ++net.ref_count;
    return 0;
  }
  if (!sizes_possible(max_conns, max_channels, table_slots, table_peers, ring_size)) return -1;
  net.max_conns = max_conns;
  net.max_channels = max_channels;
  net.table_slots = table_slots;
  net.table_peers = table_slots > 0 ? table_peers : 0;
  net.ring_size = ring_size;
  net.udp_keepalive = udp_keepalive;
  net.tcp_keepalive = tcp_keepalive;
  net.check_period = tcp_keepalive / 3 - 1;
  if (net.check_period < 1) net.check_period = 1;
  port_net_set_proxy(proxy.kind, proxy.addr, proxy.user, proxy.pass);
  net.top_conn.store(0);
  bool sockets_up = false;
  if (!start_all(sockets_up)) {
    net.io_thread = nullptr;
    release_all();
    if (sockets_up) port_net_cleanup();
    return -1;
  }
  net.ref_count = 1;
  return 0;
}

void port_net_shutdown(void) {
  if (net.ref_count <= 0) return;
  if (--net.ref_count > 0) return;
  net.stop.store(1);
  net_wake_io();
  port_thread_join(net.io_thread);
  port_free(net.io_thread);
  net.io_thread = nullptr;
  // The closes send what is still joined, and the sockets layer stops after them.
  release_all();
  port_net_cleanup();
}

int port_net_ref_count(void) { return net.ref_count; }

void port_net_set_proxy(int kind, sockaddr_in addr, const char *user, const char *pass) {
  net.proxy.kind = kind;
  net.proxy.addr = addr;
  copy_text(net.proxy.user, user);
  copy_text(net.proxy.pass, pass);
}

int port_net_set_flag(int value) {
  net.net_option = value;
  return 0;
}

// ---------------------------------------------------------- channels ----

int port_net_channel_alloc(void) {
  if (net.channels == nullptr) return 0;
  os_lock_acquire(net.chan_lock);
  int found = 0;
  for (int i = 0; i < net.max_channels && found == 0; ++i) {
    PORT_NET_CHANNEL &ch = net.channels[i];
    if (ch.in_use.load(std::memory_order_relaxed) != 0) continue;
    net_channel_make_poller(ch);
    os_lock_acquire(ch.post_lock);
    os_lock_acquire(ch.lock);
    net_ring_empty(ch);
    reset_stats(ch.stats);
    ch.in_use.store(1, std::memory_order_release);
    os_lock_release(ch.lock);
    os_lock_release(ch.post_lock);
    found = i + 1;
  }
  os_lock_release(net.chan_lock);
  return found;
}

int port_net_channel_free(int chan) {
  PORT_NET_CHANNEL *ch = channel_in_use(chan);
  if (ch == nullptr) return -1;
  os_lock_acquire(ch->post_lock);  // no batch is open while the ring is emptied
  os_lock_acquire(ch->lock);
  const bool was_in_use = ch->in_use.exchange(0) == 1;
  ch->epoch.fetch_add(1);
  net_ring_empty(*ch);
  os_lock_release(ch->lock);
  os_lock_release(ch->post_lock);
  // Every host inside the wait on the channel leaves it: the one that reads
  // its sockets, and every sleeper.
  if (ch->reader.load() == kNetReaderHost) os_wakeup_signal(ch->host_wakeup);
  net_wake_sleepers(*ch, INT32_MAX);
  return was_in_use ? 0 : -1;
}

int port_net_attach(int conn, int chan) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || c->state.load() == PORT_NET_FREE || channel_in_use(chan) == nullptr) return -1;
  c->channel.store(chan);
  net_wake_io();
  return 0;
}

int port_net_get_socket(int conn) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || c->state.load() == PORT_NET_FREE) return -1;
  return c->sock.load();
}

// ---------------------------------------------------------- counters ----

int port_net_get_stats(int chan, PORT_NET_STATS *out) {
  PORT_NET_CHANNEL *ch = channel_in_use(chan);
  if (ch == nullptr || out == nullptr) return -1;
  const net_channel_stats &s = ch->stats;
  out->events_posted = s.events_posted.load(std::memory_order_relaxed);
  out->events_dropped = s.events_dropped.load(std::memory_order_relaxed);
  out->bytes_received = s.bytes_received.load(std::memory_order_relaxed);
  out->bytes_sent = s.bytes_sent.load(std::memory_order_relaxed);
  out->conns_accepted = s.conns_accepted.load(std::memory_order_relaxed);
  out->peers_lost = s.peers_lost.load(std::memory_order_relaxed);
  out->accepts_refused = s.accepts_refused.load(std::memory_order_relaxed);
  out->sends_failed = s.sends_failed.load(std::memory_order_relaxed);
  return 0;
}
