// fuzz_net_udp.cpp - the UDP datagram handler fed arbitrary datagrams: data
// frames and control frames, for every UDP kind, directly and through the
// proxy's relay header.
//
// Input: byte 0 picks the endpoint (kinds 4, 5, 6, each opened directly and
// once more marked as opened through the proxy); the rest is one datagram.
// Its sender is always a loopback socket of this program, which is also
// every endpoint's peer and the proxy relay, so answers stay on this machine
// and are read away.  Events that come out must be well-formed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port_net_internal.h"

namespace {

constexpr int kEndpoints = 6;
int chan = 0;
int ids[kEndpoints];
int sink = -1;
sockaddr_in sink_addr{};
std::vector<uint8_t> body(PORT_NET_MAX_EVENT);

void check_events() {
  for (int n; (n = port_net_recv(chan, body.data())) != 0;) {
    if (n < 0) std::abort();
    switch (body[0]) {
      case PORT_NET_EV_UDP_DATA:
        if (n < 18 || net_get_i32(body.data() + 11) != n - 18 || body[15] != PORT_NET_MARK) std::abort();
        break;
      case PORT_NET_EV_ADDR:
        if (n != 14 || body[5] != PORT_NET_MARK) std::abort();
        break;
      case PORT_NET_EV_PEER_LOST:
        if (n != 11) std::abort();
        break;
      default:
        std::abort();
    }
  }
}

void drain_sink() {
  uint8_t buf[64];
  while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  PORT_NET_PROXY proxy{};
  if (port_net_init(16, 1, 2, 3, 1 << 20, 30, 30, 0, 0, proxy) != 0) std::abort();
  chan = port_net_channel_alloc();
  sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sink_addr.sin_family = AF_INET;
  sink_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sink_addr;
  if (::bind(sink, reinterpret_cast<sockaddr *>(&sink_addr), sizeof sink_addr) != 0 ||
      ::getsockname(sink, reinterpret_cast<sockaddr *>(&sink_addr), &len) != 0)
    std::abort();
  const int kinds[kEndpoints] = {PORT_NET_UDP_PEER,   PORT_NET_UDP_SERVER, PORT_NET_UDP_CLIENT,
                                 PORT_NET_UDP_PEER,   PORT_NET_UDP_SERVER, PORT_NET_UDP_CLIENT};
  sockaddr_in local = sink_addr;
  local.sin_port = 0;
  for (int i = 0; i < kEndpoints; ++i) {
    ids[i] = port_net_open_direct(kinds[i], &local);
    if (ids[i] == 0 || port_net_attach(ids[i], chan) != 0 || port_net_add_peer(ids[i], &sink_addr) != 0) std::abort();
    if (i >= 3) {  // as if opened through the proxy, whose relay is the sink
      PORT_NET_CONN *c = net_conn(ids[i]);
      c->proxy_mode = kNetProxySocks5;
      c->relay = sink_addr;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int id = ids[data[0] % kEndpoints];
  net_udp_datagram(id, data + 1, static_cast<int>(size - 1), sink_addr.sin_addr.s_addr, sink_addr.sin_port);
  check_events();
  drain_sink();
  return 0;
}
