// net_peer_events.cpp - the connection manager's test fixtures that use
// only the library (net_peer.h): loopback addresses, frame bytes, the
// started manager, event reading and the send records.  The plain-socket
// peers are in net_peer_sockets.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"

namespace vt {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

NetManager::NetManager(const Options &o) {
  PORT_NET_PROXY proxy{};
  result = port_net_init(o.max_conns, o.max_channels, o.table_slots, o.table_peers, o.ring_size, o.udp_keepalive,
                         o.tcp_keepalive, 0, 0, proxy);
}

NetManager::~NetManager() {
  while (port_net_ref_count() > 0) port_net_shutdown();
}

int open_attached(int kind, int chan) {
  sockaddr_in local = loopback(0);
  const int id = port_net_open(kind, kind == PORT_NET_TCP_CLIENT ? nullptr : &local);
  if (id <= 0) {
    ADD_FAILURE() << "port_net_open of kind " << kind << " gave " << id;
    return 0;
  }
  const int attached = port_net_attach(id, chan);
  if (attached != 0) {
    ADD_FAILURE() << "port_net_attach(" << id << ", " << chan << ") gave " << attached;
    port_net_close(id);
    return 0;
  }
  return id;
}

int slots_in_use() {
  int n = 0;
  for (int id = 1; id <= net.max_conns; ++id) n += net.conns[id - 1]->state.load() != PORT_NET_FREE;
  return n;
}

int32_t NetEvent::i32(size_t at) const {
  if (body.size() < at + 4) return 0;
  return static_cast<int32_t>(body[at] | body[at + 1] << 8 | body[at + 2] << 16 | static_cast<uint32_t>(body[at + 3]) << 24);
}

uint32_t NetEvent::addr_at(size_t at) const {
  uint32_t a = 0;
  if (body.size() >= at + 4) std::memcpy(&a, body.data() + at, 4);
  return a;
}

uint16_t NetEvent::port_at(size_t at) const {
  uint16_t p = 0;
  if (body.size() >= at + 2) std::memcpy(&p, body.data() + at, 2);
  return p;
}

std::string NetEvent::payload() const {
  const size_t at = type() == PORT_NET_EV_UDP_DATA ? kNetUdpPayload : kNetTcpPayload;
  if (body.size() < at) return {};
  return std::string(body.begin() + static_cast<long>(at), body.end());
}

NetEvent next_event(int chan, int timeout_ms) {
  static thread_local std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  NetEvent e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int n = port_net_recv(chan, buf.data());
    if (n > 0) {
      e.body.assign(buf.begin(), buf.begin() + n);
      return e;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (n < 0 || left <= 0) return e;
    port_net_wait(chan, static_cast<int>(left));
  }
}

NetEvent event_of_type(int chan, int type, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    NetEvent e = next_event(chan, static_cast<int>(left));
    if (e.body.empty() || e.type() == type) return e;
  }
}

bool no_event(int chan, int ms) { return next_event(chan, ms).body.empty(); }

namespace {

// A send record's 32-bit fields are little-endian whatever the host's order.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> tcp_record(int conn, const std::string &payload) {
  std::vector<uint8_t> r(kNetTcpPayload + payload.size());
  r[kNetEvType] = PORT_NET_EV_TCP_DATA;
  put_le32(&r[kNetEvConn], static_cast<uint32_t>(conn));
  put_le32(&r[kNetTcpLength], static_cast<uint32_t>(payload.size()));
  std::memcpy(r.data() + kNetTcpPayload, payload.data(), payload.size());
  return r;
}

std::vector<uint8_t> udp_record(int conn, const sockaddr_in &to, const std::string &payload) {
  std::vector<uint8_t> r(kNetUdpPayload + payload.size());
  r[kNetEvType] = PORT_NET_EV_UDP_DATA;
  put_le32(&r[kNetEvConn], static_cast<uint32_t>(conn));
  put_le32(&r[kNetUdpLength], static_cast<uint32_t>(payload.size()));
  std::memcpy(r.data() + kNetUdpAddr, &to.sin_addr.s_addr, 4);
  std::memcpy(r.data() + kNetUdpPort, &to.sin_port, 2);
  std::memcpy(r.data() + kNetUdpPayload, payload.data(), payload.size());
  return r;
}

std::string frame(int16_t len, const std::string &payload) {
  std::string f(3, '\0');
  f[0] = static_cast<char>(0xFE);
  f[1] = static_cast<char>(static_cast<uint16_t>(len) & 0xFF);
  f[2] = static_cast<char>(static_cast<uint16_t>(len) >> 8);
  return f + payload;
}

}  // namespace vt
