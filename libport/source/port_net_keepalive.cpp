// port_net_keepalive.cpp - noticing peers that went away, on the I/O thread.
//
// The periodic pass (TCP client keepalives, idle accepted connections, lost
// UDP peers, kind-6 keepalives) and the rules by which UDP control frames
// are answered: keepalives, peer index codes, address query and answer.
// UDP data frames are not signs of life; only control frames are.
#include "port_net_internal.h"

namespace {

bool same_peer(const PORT_NET_PEER &p, uint32_t addr, uint16_t port) {
  const uint32_t held = p.addr.load(std::memory_order_acquire);
  return held != 0 && held == addr && p.port.load(std::memory_order_relaxed) == port;
}

void touch(PORT_NET_PEER &p, int32_t now) {
  p.last_send.store(now, std::memory_order_relaxed);
  p.last_recv.store(now, std::memory_order_relaxed);
}

void reply_code(PORT_NET_CONN *c, uint32_t addr, uint16_t port, int code) {
  uint8_t frame[kNetFrameHeader];
  net_put_frame_header(frame, static_cast<int16_t>(code));
  net_udp_send_frame(c, addr, port, frame, sizeof frame);
}

// Posts PORT_NET_EV_PEER_LOST for entry `p` and frees it.
void lose_peer(int id, PORT_NET_CONN *c, PORT_NET_PEER &p) {
  uint8_t body[kNetLostEventSize];
  body[kNetEvType] = PORT_NET_EV_PEER_LOST;
  net_put_i32(body + kNetEvConn, id);
  net_put_addr(body + kNetLostAddr, p.addr.load(std::memory_order_relaxed), p.port.load(std::memory_order_relaxed));
  p.addr.store(0, std::memory_order_release);
  net_post_batch batch;
  if (!net_post_begin(c->channel.load(std::memory_order_relaxed), &batch)) return;
  net.channels[batch.index].stats.peers_lost.fetch_add(1, std::memory_order_relaxed);
  net_post_event(batch.index, body, sizeof body, nullptr, 0);
  net_post_end(&batch);
}

bool silent_too_long(const PORT_NET_PEER &p, int64_t now) {
  return now - p.last_recv.load(std::memory_order_relaxed) > 5 * static_cast<int64_t>(net.udp_keepalive);
}

void check_slot(int id, PORT_NET_CONN *c, int64_t now) {
  const int64_t t = net.tcp_keepalive;
  PORT_NET_PEER &p0 = c->peers[0];
  switch (c->kind.load(std::memory_order_relaxed)) {
    case PORT_NET_TCP_CLIENT:
      // A keepalive written while a message waits in tx_buf, or while a
      // sender is writing one, would land inside that message on the stream:
      // it goes out only under the tx lock with tx_buf empty.  What the
      // socket does not take of it waits in tx_buf like the rest of a
      // message, so the frame reaches the peer whole.
      if (p0.addr.load() != 0 && now - p0.last_send.load() >= t && now - p0.last_recv.load() >= t &&
          net_tx_trylock(c)) {
        if (c->tx_len.load(std::memory_order_relaxed) == 0) {
          p0.last_send.store(net_now());
          uint8_t frame[kNetFrameHeader];
          net_put_frame_header(frame, PORT_NET_CTL_KEEPALIVE);
          net_tx_send_locked(c, frame, sizeof frame);
        }
        net_tx_unlock(c);
      }
      break;
    case PORT_NET_TCP_ACCEPTED_RAW:
    case PORT_NET_TCP_ACCEPTED:
      if (p0.addr.load() != 0 && now - p0.last_send.load() > 2 * t && now - p0.last_recv.load() > 2 * t) {
        int open = PORT_NET_OPEN;
        if (c->state.compare_exchange_strong(open, PORT_NET_BROKEN)) net_post_result(id, PORT_NET_EV_IDLE, 0);
      }
      break;
    case PORT_NET_UDP_PEER:
      if (p0.addr.load() != 0 && silent_too_long(p0, now)) lose_peer(id, c, p0);
      break;
    case PORT_NET_UDP_CLIENT:
      if (p0.addr.load() == 0) break;
      if (silent_too_long(p0, now)) {
        lose_peer(id, c, p0);
      } else if (now - p0.last_send.load() >= net.udp_keepalive) {
        p0.last_send.store(net_now());
        reply_code(c, p0.addr.load(), p0.port.load(), c->udp_code.load());
      }
      break;
    case PORT_NET_UDP_SERVER:
      for (int i = 0; i < c->peer_count; ++i) {
        if (c->peers[i].addr.load() != 0 && silent_too_long(c->peers[i], now)) lose_peer(id, c, c->peers[i]);
      }
      break;
    default:
      break;
  }
}

}  // namespace

int net_udp_send_frame(PORT_NET_CONN *c, uint32_t addr, uint16_t port, const uint8_t *frame, int len) {
  if (c->proxy_mode == kNetProxySocks5) return net_socks5_udp_send(c, addr, port, frame, len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  return port_sendto(c->sock.load(std::memory_order_relaxed), frame, len, 0, &to, sizeof to);
}

void net_keepalive_pass() {
  const int64_t now = os_time_now();
  const int top = net.top_conn.load();
  for (int id = 1; id <= top && id <= net.max_conns; ++id) {
    PORT_NET_CONN *c = net.conns[id - 1];
    net_busy_enter(c);
    if (c->state.load() == PORT_NET_OPEN && c->channel.load() != 0) check_slot(id, c, now);
    net_busy_leave(c);
  }
}

void net_udp_control(int conn, PORT_NET_CONN *c, const uint8_t *frame, int n, uint32_t addr, uint16_t port) {
  const int code = net_get_i16(frame + kNetFrameLength);
  const int kind = c->kind.load(std::memory_order_relaxed);
  const int32_t now = net_now();
  if (code == PORT_NET_CTL_ADDR_QUERY && n == kNetFrameHeader) {
    uint8_t answer[kNetAddrAnswerSize];
    net_put_frame_header(answer, PORT_NET_CTL_ADDR_ANSWER);
    net_put_addr(answer + kNetFrameHeader, addr, port);
    net_udp_send_frame(c, addr, port, answer, sizeof answer);
  } else if (code == PORT_NET_CTL_ADDR_ANSWER && n == kNetAddrAnswerSize) {
    uint8_t head[kNetAddrFrame];
    head[kNetEvType] = PORT_NET_EV_ADDR;
    net_put_i32(head + kNetEvConn, conn);
    net_post_batch batch;
    if (!net_post_begin(c->channel.load(std::memory_order_relaxed), &batch)) return;
    net_post_event(batch.index, head, sizeof head, frame, kNetAddrAnswerSize);
    net_post_end(&batch);
  } else if (kind == PORT_NET_UDP_CLIENT && n == kNetFrameHeader) {
    if (!same_peer(c->peers[0], addr, port)) return;
    c->peers[0].last_recv.store(now, std::memory_order_relaxed);
    c->udp_code.store(static_cast<int16_t>(code), std::memory_order_relaxed);
  } else if (kind == PORT_NET_UDP_PEER && n == kNetFrameHeader) {
    if (!same_peer(c->peers[0], addr, port)) return;
    touch(c->peers[0], now);
    reply_code(c, addr, port, PORT_NET_CTL_KEEPALIVE);
  } else if (kind == PORT_NET_UDP_SERVER && code == 0 && n == kNetFrameHeader) {
    for (int i = 0; i < c->peer_count; ++i) {
      if (!same_peer(c->peers[i], addr, port)) continue;
      touch(c->peers[i], now);
      reply_code(c, addr, port, -(i + 1));
      return;
    }
  } else if (kind == PORT_NET_UDP_SERVER && n == kNetFrameHeader && -code >= 1 && -code <= c->peer_count) {
    PORT_NET_PEER &p = c->peers[-code - 1];
    if (!same_peer(p, addr, port)) return;
    touch(p, now);
    reply_code(c, addr, port, code);
  }
}
