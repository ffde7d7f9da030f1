// fuzz_net_frame.cpp - the framed TCP cutter fed arbitrary byte streams in
// arbitrary pieces, both as it cuts a receive into the thread's area and as
// it cuts one made straight into the channel's ring.
//
// Input: bytes 0 and 1 seed the piece lengths (1 to 4096 bytes each); the
// rest is the stream.  Each piece lands in the receive buffer of a client
// slot that the I/O thread does not serve (it never connects), exactly as a
// receive would put it there, and is cut; the same piece lands in the ring
// of a second channel behind the partial frame a second slot holds, and is
// cut in place into a run.  Every event that comes out must be a whole data
// event whose payload length matches its body, and the two channels must
// give the same events.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port_net_internal.h"

namespace {

int chan = 0, conn = 0;          // cut in the area
int run_chan = 0, run_conn = 0;  // cut in place in the ring
std::vector<uint8_t> body(PORT_NET_MAX_EVENT), run_body(PORT_NET_MAX_EVENT);

// One event of `from`, checked whole: its body length, 0 when none is left.
int whole_event(int from, int of_conn, std::vector<uint8_t> &into) {
  const int n = port_net_recv(from, into.data());
  if (n != 0 && (n < 12 || into[0] != PORT_NET_EV_TCP_DATA || net_get_i32(into.data() + 5) != n - 12 ||
                 n - 12 > 16384 || net_get_i32(into.data() + 1) != of_conn))
    std::abort();
  return n;
}

void check_events() {
  for (;;) {
    const int n = whole_event(chan, conn, body);
    if (whole_event(run_chan, run_conn, run_body) != n) std::abort();
    if (n == 0) return;
    if (std::memcmp(body.data() + 5, run_body.data() + 5, static_cast<size_t>(n - 5)) != 0) std::abort();
  }
}

// The piece as a receive straight into the ring takes it: behind what the
// slot holds, cut in place, the whole frames posted as one run.
void cut_in_place(PORT_NET_CONN *c, const uint8_t *piece, int len) {
  net_post_batch batch;
  if (!net_post_begin(run_chan, &batch)) std::abort();
  uint8_t *room = net_post_room(&batch, kNetRunHeader + c->rx_len + len);
  if (room == nullptr) std::abort();  // the ring is emptied after every piece
  uint8_t *into = room + kNetRunHeader;
  std::memcpy(into, c->rx_buf, static_cast<size_t>(c->rx_len));
  std::memcpy(into + c->rx_len, piece, static_cast<size_t>(len));
  const int total = c->rx_len + len;
  int kept_bytes = 0, kept_frames = 0;
  const int used = net_keep_frames(into, total, &kept_bytes, &kept_frames);
  c->rx_len = total - used;
  std::memcpy(c->rx_buf, into + used, static_cast<size_t>(c->rx_len));
  if (kept_frames > 0) net_post_run(&batch, run_conn, kept_bytes, kept_frames);
  net_post_end(&batch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  PORT_NET_PROXY proxy{};
  if (port_net_init(4, 2, 0, 0, 1 << 20, 30, 30, 0, 0, proxy) != 0) std::abort();
  chan = port_net_channel_alloc();
  conn = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
  run_chan = port_net_channel_alloc();
  run_conn = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
  if (chan == 0 || conn == 0 || port_net_attach(conn, chan) != 0) std::abort();
  if (run_chan == 0 || run_conn == 0 || port_net_attach(run_conn, run_chan) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  PORT_NET_CONN *c = net_conn(conn);
  PORT_NET_CONN *run = net_conn(run_conn);
  c->rx_len = 0;
  run->rx_len = 0;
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
    net_cut_frames(conn, c);
    cut_in_place(run, data + at, static_cast<int>(piece));
    at += piece;
    if (c->rx_len < 0 || c->rx_len >= kNetRxSize || run->rx_len != c->rx_len) std::abort();
    check_events();
  }
  return 0;
}
