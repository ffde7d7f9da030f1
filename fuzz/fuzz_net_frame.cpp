// fuzz_net_frame.cpp - the framed TCP cutter fed arbitrary byte streams in
// arbitrary pieces.
//
// Input: bytes 0 and 1 seed the piece lengths (1 to 4096 bytes each); the
// rest is the stream.  Each piece lands in the receive buffer of a client
// slot that the I/O thread does not serve (it never connects), exactly as a
// receive would put it there, and is cut; every event that comes out must
// be a whole data event whose payload length matches its body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port_net_internal.h"

namespace {

int chan = 0;
int conn = 0;
std::vector<uint8_t> body(PORT_NET_MAX_EVENT);

void check_events() {
  for (int n; (n = port_net_recv(chan, body.data())) != 0;) {
    if (n < 12 || body[0] != PORT_NET_EV_TCP_DATA || net_get_i32(body.data() + 5) != n - 12 || n - 12 > 16384 ||
        net_get_i32(body.data() + 1) != conn)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  PORT_NET_PROXY proxy{};
  if (port_net_init(4, 1, 0, 0, 1 << 20, 30, 30, 0, 0, proxy) != 0) std::abort();
  chan = port_net_channel_alloc();
  conn = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
  if (chan == 0 || conn == 0 || port_net_attach(conn, chan) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  PORT_NET_CONN *c = net_conn(conn);
  c->rx_len = 0;
  uint32_t seed = static_cast<uint32_t>(data[0] | data[1] << 8) | 1u;
  size_t at = 2;
  while (at < size) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    size_t piece = 1 + seed % 4096;
    const size_t room = static_cast<size_t>(kNetRxSize - c->rx_len);
    if (piece > room) piece = room;
    if (piece > size - at) piece = size - at;
    if (piece == 0) std::abort();  // a whole frame always fits: the buffer can never be full here
    std::memcpy(c->rx_buf + c->rx_len, data + at, piece);
    c->rx_len += static_cast<int>(piece);
    at += piece;
    net_cut_frames(conn, c);
    if (c->rx_len < 0 || c->rx_len >= kNetRxSize) std::abort();
    check_events();
  }
  return 0;
}
