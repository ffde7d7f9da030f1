// port_net_open.cpp - the application side of the connection manager:
// open, connect, send, address query, close, and the peer entries.
//
// All of it runs on the calling thread.  A send goes straight to the socket
// from the caller's record (behind joined bytes, in one vectored send, or
// behind joined datagrams, in one batch send), unless the caller is its
// channel's consumer and joins it (see port_net_internal.h); what a stream
// socket does not take waits in tx_buf and the I/O thread is woken to send
// it.
// Receiving and connect completion happen on the I/O thread
// (port_net_io.cpp); the SOCKS5 paths are behind the seam in
// port_net_internal.h.
#include <cstring>

#include "port_net_internal.h"

namespace {

constexpr int kListenBacklog = 5;
constexpr int kUdpReceiveBuffer = 1 << 20;  // room for bursts while the I/O thread is busy elsewhere
constexpr int kTxLockSpins = 2048;          // pauses on a held tx lock before the thread yields

int fail_with(int s) {
  port_closesocket(s);
  return -1;
}

int make_tcp() {
  const int s = port_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == -1) return -1;
  os_sock_set_nodelay(s);  // frames go out as they are sent; accepted sockets get it as well
  return port_set_nonblocking(s) == 0 ? s : fail_with(s);
}

// A direct connection of `kind` around socket `s`; closes `s` and gives 0
// when no slot of the class is free.
int open_direct_slot(int kind, int s) {
  const int id = net_open_slot({.kind = kind, .sock = s});
  if (id == 0) port_closesocket(s);
  return id;
}

// The connection of a send record, when it may send.
PORT_NET_CONN *sender_of(const uint8_t *msg) {
  if (msg == nullptr) return nullptr;
  PORT_NET_CONN *c = net_conn(net_get_i32(msg + kNetEvConn));
  if (c == nullptr || c->state.load(std::memory_order_acquire) != PORT_NET_OPEN ||
      c->channel.load(std::memory_order_relaxed) == 0)
    return nullptr;
  return c;
}

void count_sent(const PORT_NET_CONN *c, int n) {
  if (n > 0)
    net_count(c->channel.load(std::memory_order_relaxed), &net_channel_stats::bytes_sent, static_cast<uint64_t>(n));
}

// What the calling thread has joined: the channel whose events it takes,
// and the connections whose tx_buf it started to fill since it took the
// first of them.  A connection may be listed twice (another thread sent
// its joined bytes meanwhile and this one joined again); sending an empty
// tx_buf does nothing.
struct net_consumer {
  int chan = 0;   // channel id whose consumer the thread is; 0 none
  int count = 0;  // entries of `joined`
  int32_t joined[kNetMaxConns];
};
thread_local net_consumer t_consumer;

// True when the calling thread is the consumer of the connection's channel
// and more of its events wait, so that its message may wait for the end of
// the batch (the reply to the batch's last event takes the joined bytes
// with it), and the thread has room to note one more connection.
bool may_join(const PORT_NET_CONN *c) {
  const int chan = c->channel.load(std::memory_order_relaxed);
  return chan != 0 && chan == t_consumer.chan && t_consumer.count < kNetMaxConns &&
         net_channel_has_event(*net_channel(chan));
}

// Notes that the caller joined the first bytes into slot `conn`'s tx_buf;
// the I/O thread looks at them too, for a caller that stops before it
// sends them.
void note_joined(int conn) {
  t_consumer.joined[t_consumer.count++] = conn;
  net_note_change();
}

// Joined stream bytes wait for the end of their batch up to kNetJoinLimit
// (port_net_internal.h); a message that would take them past it leaves at
// once with what is joined before it, straight from the caller's record.
// Unrefused bytes in tx_buf never pass the limit, so they and one more
// message always fit whatever part of them the socket refuses.
static_assert(kNetJoinLimit + kNetSendMaxRaw <= kNetTxSize, "tx_buf holds joined bytes and a message");

// Sends what tx_buf holds and then `len` bytes from `extra` (none when
// `len` is 0) with one call, so the new bytes are not copied behind the held
// ones first.  What the socket refuses stays in tx_buf, in order, and blocks
// further sends; with `keep_on_error` false a hard error drops everything
// (the receive side reports the broken connection).  The caller holds the
// tx lock and has checked that the rest fits.
void send_held_then(PORT_NET_CONN *c, const uint8_t *extra, int len, bool keep_on_error) {
  const int held = c->tx_len.load(std::memory_order_relaxed);
  if (held + len <= 0) return;
  const int s = c->sock.load(std::memory_order_relaxed);
  int n;
  if (held > 0 && len > 0) {
    const os_iovec parts[2] = {{c->tx_buf, held}, {extra, len}};
    n = os_sock_sendv(s, parts, 2);
  } else {
    n = held > 0 ? port_send(s, c->tx_buf, held) : port_send(s, extra, len);
  }
  if (n < 0 && !keep_on_error && !os_sock_error_would_block(os_sock_last_error())) {
    c->tx_len.store(0, std::memory_order_release);
    return;
  }
  const int sent = n > 0 ? n : 0;
  if (sent > 0) {
    c->peers[0].last_send.store(net_now(), std::memory_order_relaxed);
    count_sent(c, sent);
  }
  int rest = 0;
  if (sent < held) {
    rest = held - sent;
    if (sent > 0) std::memmove(c->tx_buf, c->tx_buf + sent, static_cast<size_t>(rest));
    if (len > 0) std::memcpy(c->tx_buf + rest, extra, static_cast<size_t>(len));
    rest += len;
  } else if (sent - held < len) {
    rest = len - (sent - held);
    std::memcpy(c->tx_buf, extra + (sent - held), static_cast<size_t>(rest));
  }
  c->tx_len.store(rest, std::memory_order_release);
  c->tx_blocked.store(rest > 0 ? 1 : 0, std::memory_order_relaxed);
  if (rest > 0) net_wake_io();  // the I/O thread sends the rest once the socket is writable
}

// Sends `len` bytes on TCP connection `conn`.  The channel's consumer joins
// them in tx_buf while the joined bytes stay within kNetJoinLimit;
// otherwise they leave at once, behind what was joined, straight from the
// caller's record.  What the socket does not take waits for the I/O
// thread.  0, or -2 when a refused rest still waits (nothing sent).
int send_stream(int conn, PORT_NET_CONN *c, const uint8_t *bytes, int len) {
  net_tx_lock(c);
  if (c->tx_blocked.load(std::memory_order_relaxed) != 0) {
    net_tx_unlock(c);
    return -2;
  }
  const int held = c->tx_len.load(std::memory_order_relaxed);
  if (held + len <= kNetJoinLimit && may_join(c)) {
    std::memcpy(c->tx_buf + held, bytes, static_cast<size_t>(len));
    c->tx_len.store(held + len, std::memory_order_release);
    if (held == 0) note_joined(conn);
  } else {
    send_held_then(c, bytes, len, false);
  }
  net_tx_unlock(c);
  return 0;
}

// Joined datagrams lie in tx_buf one after the other, each behind a record
// of its destination and length.
constexpr int kDgramAddr = 0;                         // address and port, as net_put_addr writes them
constexpr int kDgramLen = kDgramAddr + kNetAddrSize;  // datagram bytes, 16 bits little-endian
constexpr int kDgramHead = kDgramLen + 2;             // bytes of the record
static_assert(kNetDgramSize <= 0xFFFF, "a datagram's length fits its record");

// True when the endpoint's datagrams may be joined: it sends directly, and
// the platform sends a batch with one system call.
bool joins_datagrams(const PORT_NET_CONN *c) {
  return c->proxy_mode == kNetProxyDirect && os_sock_send_batch_max() > 1;
}

// The joined datagrams of slot `c` as the platform's records, pointing into
// tx_buf: how many.  The caller holds the tx lock.
int joined_datagrams(PORT_NET_CONN *c, os_dgram *out) {
  const int held = c->tx_len.load(std::memory_order_relaxed);
  int count = 0;
  for (int at = 0; at < held && count < kNetDgramJoinMax; ++count) {
    const uint8_t *r = c->tx_buf + at;
    out[count] = os_dgram{};
    net_get_addr(r + kDgramAddr, &out[count].addr, &out[count].port);
    out[count].len = r[kDgramLen] | r[kDgramLen + 1] << 8;
    out[count].data = c->tx_buf + at + kDgramHead;
    at += kDgramHead + out[count].len;
  }
  return count;
}

// Sends the joined datagrams, then `extra` when not null, in order, with
// one batch send; tx_buf is empty afterwards.  The
// refused joined datagrams count in the channel's sends_failed
// (port_net_send has reported them sent).  The result is `extra`'s: its
// length, or -1 with os_sock_last_error() telling why.  The caller holds
// the tx lock.
int send_datagrams(PORT_NET_CONN *c, const os_dgram *extra) {
  os_dgram batch[kNetDgramBatchMax];
  int count = joined_datagrams(c, batch);
  if (extra != nullptr) batch[count++] = *extra;
  const net_dgram_tally t = net_send_dgrams(c->sock.load(std::memory_order_relaxed), batch, count);
  const bool extra_refused = extra != nullptr && !t.last_sent;
  const int refused = t.refused - (extra_refused ? 1 : 0);  // the extra one is reported by its own result
  c->tx_len.store(0, std::memory_order_release);
  c->tx_dgrams = 0;
  count_sent(c, t.bytes);
  if (refused > 0)
    net_count(c->channel.load(std::memory_order_relaxed), &net_channel_stats::sends_failed,
              static_cast<uint64_t>(refused));
  if (extra_refused) {
    os_sock_set_last_error(t.last_error);
    return -1;
  }
  return extra != nullptr ? extra->len : 0;
}

// Sends a datagram of `len` bytes at `frame` from joining endpoint `conn`.
// The channel's consumer joins it while the batch has room; otherwise it
// leaves at once, with the datagrams joined before it.  The result is what
// its direct send gives.
int send_datagram(int conn, PORT_NET_CONN *c, uint32_t addr, uint16_t port, uint8_t *frame, int len) {
  const bool joining = may_join(c);
  if (!joining && c->tx_len.load(std::memory_order_acquire) == 0) {
    const int n = net_udp_send_frame(c, addr, port, frame, len);
    count_sent(c, n);
    return n;
  }
  net_tx_lock(c);
  const int held = c->tx_len.load(std::memory_order_relaxed);
  int result;
  if (joining && held + kDgramHead + len <= kNetDgramJoinBytes && c->tx_dgrams + 1 < kNetDgramJoinMax) {
    uint8_t *r = c->tx_buf + held;
    net_put_addr(r + kDgramAddr, addr, port);
    r[kDgramLen] = static_cast<uint8_t>(len);
    r[kDgramLen + 1] = static_cast<uint8_t>(len >> 8);
    std::memcpy(r + kDgramHead, frame, static_cast<size_t>(len));
    ++c->tx_dgrams;
    c->tx_len.store(held + kDgramHead + len, std::memory_order_release);
    if (held == 0) note_joined(conn);
    result = len;
  } else {
    os_dgram d{};
    d.data = frame;
    d.len = len;
    d.addr = addr;
    d.port = port;
    result = send_datagrams(c, &d);
  }
  net_tx_unlock(c);
  return result;
}

// Sends what the calling thread joined into slot `conn`, if the slot still
// has it: a close on another thread may have taken the socket, and the slot
// may even hold a new connection, whose joined bytes then leave early.
void flush_joined(int conn) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || c->tx_len.load(std::memory_order_acquire) == 0) return;
  net_tx_lock(c);
  if (c->state.load() == PORT_NET_OPEN && c->tx_blocked.load(std::memory_order_relaxed) == 0)
    net_tx_flush_locked(c, false);
  net_tx_unlock(c);
}

bool same_peer(const PORT_NET_PEER &p, const sockaddr_in *peer) {
  return p.addr.load() == peer->sin_addr.s_addr && p.port.load() == peer->sin_port;
}

void store_peer(PORT_NET_PEER &p, const sockaddr_in *peer) {
  const int32_t now = net_now();
  p.last_recv.store(now, std::memory_order_relaxed);
  p.last_send.store(now, std::memory_order_relaxed);
  p.port.store(peer->sin_port, std::memory_order_relaxed);
  p.addr.store(peer->sin_addr.s_addr, std::memory_order_release);  // the I/O thread watches it from now on
}

// Lowers top_conn past the free and closing slots at the top.  Done under
// conn_lock, which every claim holds while it sets the new slot's state and
// raises top_conn: a claim of the top slot itself leaves top_conn as it is,
// so without the lock a close could step below the slot just claimed.
void lower_top() {
  os_lock_acquire(net.conn_lock);
  int top = net.top_conn.load();
  while (top > 0) {
    const int state = net.conns[top - 1]->state.load();
    if (state != PORT_NET_FREE && state != PORT_NET_CLOSING) break;
    --top;
  }
  net.top_conn.store(top);
  os_lock_release(net.conn_lock);
}

}  // namespace

void net_tx_lock(PORT_NET_CONN *c) {
  // Held only around a copy and one send or receive, so spinning usually
  // ends it.  The spinner only reads the word until it looks free, leaving
  // the line to the holder; after some tens of microseconds it yields.
  int spins = 0;
  while (!net_tx_trylock(c)) {
    while (c->tx_lock.load(std::memory_order_relaxed) != 0) {
      if (++spins == kTxLockSpins) {
        os_sleep_ms(0);
        spins = 0;
      }
      cpu_pause();
    }
  }
}

bool net_tx_trylock(PORT_NET_CONN *c) { return c->tx_lock.exchange(1, std::memory_order_acquire) == 0; }

void net_tx_unlock(PORT_NET_CONN *c) { c->tx_lock.store(0, std::memory_order_release); }

void net_tx_flush_locked(PORT_NET_CONN *c, bool keep_on_error) {
  if (net_is_udp(c->kind.load(std::memory_order_relaxed))) {
    send_datagrams(c, nullptr);
  } else {
    send_held_then(c, nullptr, 0, keep_on_error);
  }
}

void net_tx_send_locked(PORT_NET_CONN *c, const uint8_t *bytes, int len) { send_held_then(c, bytes, len, false); }

void net_consumer_took(int chan) {
  if (t_consumer.chan == chan) return;
  net_consumer_done();
  t_consumer.chan = chan;
}

void net_consumer_done() {
  for (int i = 0; i < t_consumer.count; ++i) flush_joined(t_consumer.joined[i]);
  t_consumer.count = 0;
  t_consumer.chan = 0;
}

net_dgram_tally net_send_dgrams(int s, const os_dgram *dgrams, int count) {
  net_dgram_tally t{};
  int i = 0;
  while (i < count) {
    const int n = os_sock_send_batch(s, dgrams + i, count - i);
    if (n > 0) {
      for (int k = i; k < i + n; ++k) t.bytes += dgrams[k].len;
      i += n;
      t.last_sent = i == count;
      continue;
    }
    t.last_error = os_sock_last_error();
    const int lost = os_sock_error_would_block(t.last_error) ? count - i : 1;
    t.refused += lost;
    i += lost;
    t.last_sent = false;
  }
  return t;
}

int net_make_listener(const sockaddr_in *local) {
  const int s = make_tcp();
  if (s == -1) return -1;
  os_sock_set_reuseaddr(s);
  if (local == nullptr || port_bind(s, local, sizeof(sockaddr_in)) != 0) return fail_with(s);
  return os_sock_listen(s, kListenBacklog) == 0 ? s : fail_with(s);
}

int net_make_udp(const sockaddr_in *local) {
  const int s = port_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == -1) return -1;
  if (port_set_nonblocking(s) != 0) return fail_with(s);
  // Address reuse only for a port the caller names.  For port 0 it would let
  // the system hand out a port that another process's reusable socket
  // already holds, and that process would then get this endpoint's
  // datagrams; such a port is kept for this socket alone.
  if (local != nullptr && local->sin_port != 0) {
    os_sock_set_reuseaddr(s);
  } else {
    os_sock_set_exclusive(s);
  }
  os_sock_set_buffer_sizes(s, 0, kUdpReceiveBuffer);
  if (local == nullptr || port_bind(s, local, sizeof(sockaddr_in)) != 0) return fail_with(s);
  return s;
}

// ---------------------------------------------------------- open ----

int port_net_open(int kind, const sockaddr_in *local) {
  switch (net.proxy.kind) {
    case kNetProxyDirect:
      return port_net_open_direct(kind, local);
    case kNetProxySocks5:
      return port_net_open_proxy(kind, local, &net.proxy.addr, net.proxy.user, net.proxy.pass);
    default:
      return -1;
  }
}

int port_net_open_direct(int kind, const sockaddr_in *local) {
  if (net.ref_count == 0) return 0;
  int s;
  switch (kind) {
    case PORT_NET_TCP_LISTEN_RAW:
    case PORT_NET_TCP_LISTEN:
      s = net_make_listener(local);
      break;
    case PORT_NET_TCP_CLIENT:
      s = make_tcp();
      break;
    case PORT_NET_UDP_PEER:
    case PORT_NET_UDP_SERVER:
    case PORT_NET_UDP_CLIENT:
      s = net_make_udp(local);
      break;
    default:
      return 0;
  }
  return s == -1 ? 0 : open_direct_slot(kind, s);
}

int port_net_connect(int conn, const sockaddr_in *addr) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || addr == nullptr || c->state.load() != PORT_NET_CREATED || c->channel.load() == 0) return -1;
  if (c->proxy_mode == kNetProxySocks5) return net_socks5_connect(conn, addr);
  if (os_sock_connect(c->sock.load(), addr, sizeof(sockaddr_in)) == 0) {
    c->state.store(PORT_NET_OPEN);
    net_wake_io();
    return 1;
  }
  const int err = os_sock_last_error();
  if (!os_sock_error_in_progress(err) && !os_sock_error_would_block(err)) return -1;
  c->state.store(PORT_NET_CONNECTING);
  net_wake_io();
  return 0;
}

// ---------------------------------------------------------- send ----

int port_net_send(void *msg) {
  auto *m = static_cast<uint8_t *>(msg);
  PORT_NET_CONN *c = sender_of(m);
  if (c == nullptr) return -1;
  const int conn = net_get_i32(m + kNetEvConn);
  const int kind = c->kind.load(std::memory_order_relaxed);
  if (kind == PORT_NET_TCP_CLIENT || kind == PORT_NET_TCP_ACCEPTED) {
    const int len = net_get_i16(m + kNetTcpLength);
    if (len < 0 || len > kNetSendMaxFramed) return -1;
    c->peers[0].last_send.store(net_now(), std::memory_order_relaxed);
    net_put_frame_header(m + kNetTcpFrame, static_cast<int16_t>(len));
    return send_stream(conn, c, m + kNetTcpFrame, kNetFrameHeader + len);
  }
  if (kind == PORT_NET_TCP_ACCEPTED_RAW) {
    const int len = net_get_i32(m + kNetTcpLength);
    if (len < 0 || len > kNetSendMaxRaw) return -1;
    if (c->tx_blocked.load(std::memory_order_relaxed) != 0) return -2;
    c->peers[0].last_send.store(net_now(), std::memory_order_relaxed);
    return send_stream(conn, c, m + kNetTcpPayload, len);
  }
  if (net_is_udp(kind)) {
    uint32_t addr;
    uint16_t port;
    net_get_addr(m + kNetUdpAddr, &addr, &port);
    const int len = net_get_i16(m + kNetUdpLength);
    if (len < 0 || len > kNetSendMaxUdp) return -1;
    net_put_frame_header(m + kNetUdpFrame, static_cast<int16_t>(len));
    if (joins_datagrams(c)) return send_datagram(conn, c, addr, port, m + kNetUdpFrame, kNetFrameHeader + len);
    const int n = net_udp_send_frame(c, addr, port, m + kNetUdpFrame, kNetFrameHeader + len);
    count_sent(c, n);
    return n;
  }
  return -1;
}

int port_net_query_addr(int conn, const sockaddr_in *to) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || to == nullptr || c->state.load() != PORT_NET_OPEN || c->channel.load() == 0 ||
      !net_is_udp(c->kind.load()))
    return -1;
  uint8_t frame[kNetFrameHeader];
  net_put_frame_header(frame, static_cast<int16_t>(PORT_NET_CTL_ADDR_QUERY));
  net_udp_send_frame(c, to->sin_addr.s_addr, to->sin_port, frame, sizeof frame);
  return 0;
}

// ---------------------------------------------------------- close ----

int port_net_close(int conn) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || c->state.load() == PORT_NET_FREE) return -1;
  c->state.store(PORT_NET_CLOSING);
  while (c->io_busy.load() != 0) os_sleep_ms(0);  // a serving thread lets go within one socket's work
  // Under the tx lock no other thread is sending from tx_buf on this socket
  // (a drain flushing joined bytes), and none can once the socket is gone.
  // Bytes that were only joined, not refused, are sent first: they were
  // accepted by port_net_send.  What the socket refuses now is lost, as
  // refused bytes are with any close.
  net_tx_lock(c);
  if (c->tx_len.load() > 0 && c->tx_blocked.load() == 0 && c->sock.load() != -1) net_tx_flush_locked(c, false);
  const int s = c->sock.exchange(-1);
  c->tx_len.store(0);
  c->tx_dgrams = 0;
  if (s != -1) {
    if (net.poller != nullptr) os_poller_remove(net.poller, s);  // before the number can be reused
    if (PORT_NET_CHANNEL *in_chan = net_channel(c->rx_poll_chan.exchange(0)))
      os_poller_remove(in_chan->poller.load(), s);
    port_closesocket(s);
  }
  net_tx_unlock(c);
  if (c->proxy_mode == kNetProxySocks5) net_socks5_close_control(c);
  c->generation.fetch_add(1);
  c->state.store(PORT_NET_FREE);
  lower_top();
  net_note_change();
  return 0;
}

// ---------------------------------------------------------- peers ----

int port_net_add_peer(int conn, const sockaddr_in *peer) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr) return -1;
  const int kind = c->kind.load();
  if (net_is_tcp_stream(kind)) {
    const int32_t now = net_now();
    c->peers[0].last_recv.store(now);
    c->peers[0].last_send.store(now);
    c->peers[0].addr.store(0xFFFFFFFFu);
    return 0;
  }
  if (c->state.load() != PORT_NET_OPEN || c->channel.load() == 0) return -1;
  if (kind == PORT_NET_UDP_SERVER) {
    if (peer == nullptr || peer->sin_addr.s_addr == 0) return -1;
    for (int i = 0; i < c->peer_count; ++i) {
      if (same_peer(c->peers[i], peer)) return 0;
    }
    for (int i = 0; i < c->peer_count; ++i) {
      if (c->peers[i].addr.load() != 0) continue;
      store_peer(c->peers[i], peer);
      return 0;
    }
    return -2;
  }
  if ((kind != PORT_NET_UDP_PEER && kind != PORT_NET_UDP_CLIENT) || peer == nullptr || peer->sin_addr.s_addr == 0)
    return -1;
  if (c->peers[0].addr.load() != 0) return 0;
  store_peer(c->peers[0], peer);
  return 0;
}

int port_net_remove_peer(int conn, const sockaddr_in *peer) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr || c->state.load() != PORT_NET_OPEN) return -1;
  const int kind = c->kind.load();
  if (net_is_udp(kind)) {
    if (peer == nullptr) return -1;
    if (kind == PORT_NET_UDP_SERVER) {
      for (int i = 0; i < c->peer_count; ++i) {
        if (c->peers[i].addr.load() == 0 || !same_peer(c->peers[i], peer)) continue;
        c->peers[i].addr.store(0);
        return 0;
      }
      return -2;
    }
    if (c->peers[0].addr.load() == 0 || !same_peer(c->peers[0], peer)) return -3;
    c->peers[0].addr.store(0);
    return 0;
  }
  if (net_is_tcp_stream(kind)) {
    c->peers[0].addr.store(0);
    return 0;
  }
  return -3;
}
