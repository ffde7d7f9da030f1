// net_peer.h - fixtures for the connection manager tests: a started
// manager, connections opened and attached, loopback addresses, send
// records, event reading, plain sockets that play the peer when the bytes
// on the wire matter.  The two-process
// cases start their second process through child_process.h.
#ifndef VANTREL_NET_PEER_H
#define VANTREL_NET_PEER_H

#include <cstdint>
#include <string>
#include <vector>

#include "port_net_internal.h"
#include "vantrel.h"

namespace vt {

// Loopback address with `port` in host order (0: any port).
sockaddr_in loopback(uint16_t port = 0);
// Port (host order) a socket is bound to.
uint16_t bound_port(int sock);
// Port of a connection of the manager.
inline uint16_t conn_port(int conn) { return bound_port(port_net_get_socket(conn)); }

// Starts the manager on construction and stops it on destruction.
struct NetManager {
  struct Options {
    int max_conns = 64;
    int max_channels = 8;
    int table_slots = 0;
    int table_peers = 0;
    int ring_size = 1 << 20;
    int udp_keepalive = 30;
    int tcp_keepalive = 30;
  };
  NetManager() : NetManager(Options{}) {}
  explicit NetManager(const Options &o);
  ~NetManager();
  NetManager(const NetManager &) = delete;
  NetManager &operator=(const NetManager &) = delete;
  int result;  // port_net_init's result
};

// One event body.
struct NetEvent {
  std::vector<uint8_t> body;  // empty: no event came
  int type() const { return body.empty() ? 0 : body[0]; }
  int32_t conn() const { return i32(kNetEvConn); }
  int32_t i32(size_t at) const;
  uint32_t addr_at(size_t at) const;  // network order
  uint16_t port_at(size_t at) const;  // network order
  // Payload of a data event (from kNetTcpPayload or kNetUdpPayload).
  std::string payload() const;
};

// Opens a connection of `kind` and attaches it to `chan`: a TCP client
// takes no local address, every other kind an any-port loopback one.  Its
// id; 0, with a test failure that names the step, when either step fails.
int open_attached(int kind, int chan);

// Connection slots of the started manager that are not free.
int slots_in_use();

// Waits up to timeout_ms for the next event of `chan`.
NetEvent next_event(int chan, int timeout_ms = 3000);
// Waits for the next event of `type`, dropping others; empty on timeout.
NetEvent event_of_type(int chan, int type, int timeout_ms = 3000);
// True when no event arrives within `ms`.
bool no_event(int chan, int ms = 100);

// Send records.
std::vector<uint8_t> tcp_record(int conn, const std::string &payload);
std::vector<uint8_t> udp_record(int conn, const sockaddr_in &to, const std::string &payload);
inline int send_tcp(int conn, const std::string &payload) {
  std::vector<uint8_t> r = tcp_record(conn, payload);
  return port_net_send(r.data());
}
inline int send_udp(int conn, const sockaddr_in &to, const std::string &payload) {
  std::vector<uint8_t> r = udp_record(conn, to, payload);
  return port_net_send(r.data());
}

// Plain blocking sockets with time limits, the test's own peers.
int raw_tcp_listen(uint16_t *port);
int raw_tcp_connect(uint16_t port);
int raw_accept(int listener, int timeout_ms = 3000);  // -1 on timeout
int raw_udp(uint16_t *port);
void raw_close(int s);
bool raw_send_all(int s, const void *buf, size_t len);
bool raw_sendto(int s, const void *buf, size_t len, uint16_t port);
// Receives exactly `len` bytes; false on timeout, error or close.
bool raw_recv_exact(int s, void *buf, size_t len, int timeout_ms = 3000);
// Receives one datagram; its length, or -1 on timeout.  `from_port` may be null.
int raw_recv_dgram(int s, void *buf, size_t cap, int timeout_ms = 3000, uint16_t *from_port = nullptr);
// True when the TCP peer closed (recv gives 0) within timeout_ms.
bool raw_peer_closed(int s, int timeout_ms = 3000);
// One receive, blocking until something arrives: the byte count, 0 when
// the peer closed, -1 on failure (a reset included).
int raw_recv(int s, void *buf, size_t cap);
// Ends both directions of a TCP connection and keeps the socket open: the
// peer sees the close, the socket number stays taken until raw_close.
void raw_shutdown(int s);
// Sockets this process holds, and nothing else (the test runner and the
// sanitizers may open pipes and files of their own at any moment).
int open_socket_count();
// Frame bytes: marker, 16-bit little-endian length, payload.
std::string frame(int16_t len, const std::string &payload = "");

// A UDP endpoint of `kind` on channel `chan` whose peer is a plain socket
// of the test: send() gives the endpoint a datagram as it stands,
// send_frame() one data frame of `payload`.
struct UdpPair {
  int id = 0;
  int peer = -1;
  uint16_t peer_port = 0;
  sockaddr_in peer_addr{};
  UdpPair(int kind, int chan) {
    id = open_attached(kind, chan);
    peer = raw_udp(&peer_port);
    peer_addr = loopback(peer_port);
    port_net_add_peer(id, &peer_addr);
  }
  ~UdpPair() { raw_close(peer); }
  UdpPair(const UdpPair &) = delete;
  UdpPair &operator=(const UdpPair &) = delete;
  bool send(const std::string &dgram) const { return raw_sendto(peer, dgram.data(), dgram.size(), conn_port(id)); }
  bool send_frame(const std::string &payload) const {
    return send(frame(static_cast<int16_t>(payload.size()), payload));
  }
};

}  // namespace vt

#endif  // VANTREL_NET_PEER_H
