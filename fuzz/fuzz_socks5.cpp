// fuzz_socks5.cpp - the SOCKS5 proxy's answers as a hostile proxy could
// send them, fed to the open and connect paths and to the parsers.
//
// Input: byte 0 picks the connection kind (and the parser step), byte 1 how
// many bytes each receive hands out; the rest is everything the proxy says.
// The socket hooks stand in for the proxy on this thread only: connects
// succeed, sends are swallowed, receives hand out the input and then report
// the proxy gone.  Real sockets are made, bound to loopback and closed, so
// a socket left open on any failure path shows up as a growing count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "port_internal.h"
#include "port_net_internal.h"

namespace {

thread_local bool feeding = false;  // only the fuzzing thread talks to the fake proxy
const uint8_t *feed = nullptr;
size_t feed_left = 0;
int feed_piece = 1;

int fake_recv(int s, void *buf, int len, int flags) {
  if (!feeding) return os_default_hooks.sock_recv(s, buf, len, flags);
  size_t n = static_cast<size_t>(len);
  if (n > static_cast<size_t>(feed_piece)) n = static_cast<size_t>(feed_piece);
  if (n > feed_left) n = feed_left;
  std::memcpy(buf, feed, n);
  feed += n;
  feed_left -= n;
  return static_cast<int>(n);
}

int fake_send(int s, const void *buf, int len, int flags) {
  return feeding ? len : os_default_hooks.sock_send(s, buf, len, flags);
}

int fake_connect(int s, const void *addr, int addrlen) {
  return feeding ? 0 : os_default_hooks.sock_connect(s, addr, addrlen);
}

int socket_count() {
  int count = 0;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

int chan = 0;
int baseline_sockets = 0;

void start_once() {
  if (chan != 0) return;
  os_hooks.sock_recv = fake_recv;
  os_hooks.sock_send = fake_send;
  os_hooks.sock_connect = fake_connect;
  PORT_NET_PROXY direct{};
  if (port_net_init(8, 1, 1, 2, 1 << 16, 30, 30, 0, 0, direct) != 0) std::abort();
  chan = port_net_channel_alloc();
  baseline_sockets = socket_count();
}

sockaddr_in loopback_any() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = os_inet_addr("127.0.0.1");
  return a;
}

// The parsers alone: an answer read in pieces as the open reads it.
void judge_directly(int step, int piece, const uint8_t *sent, size_t sent_len) {
  uint8_t answer[kSocks5BufSize] = {};
  int got = 0;
  size_t taken = 0;
  for (;;) {
    const int want = socks5_answer_length(step, answer, got);
    if (want > kSocks5BufSize) std::abort();
    if (got >= want || taken >= sent_len) break;
    size_t n = static_cast<size_t>(want - got);
    if (n > static_cast<size_t>(piece)) n = static_cast<size_t>(piece);
    if (n > sent_len - taken) n = sent_len - taken;
    std::memcpy(answer + got, sent + taken, n);
    got += static_cast<int>(n);
    taken += n;
  }
  socks5_verdict verdict;
  if (socks5_judge(step, answer, got, os_inet_addr("127.0.0.1"), &verdict)) {
    if (got < socks5_answer_length(step, answer, got)) std::abort();
    if (step == kSocks5StepAssociate && (verdict.relay_addr == 0 || verdict.relay_port == 0)) std::abort();
    if (step == kSocks5StepMethod && verdict.method != 0x00 && verdict.method != 0x02) std::abort();
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  const int offset = net_socks5_udp_unwrap(sent, static_cast<int>(sent_len), &addr, &port);
  if (offset != -1 && (offset != kNetProxyHeader || sent_len < static_cast<size_t>(offset) + 3)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  start_once();
  const int kind = 1 + data[0] % 6;
  feed_piece = 1 + data[1] % 16;
  judge_directly(data[0] % 4, feed_piece, data + 2, size - 2);

  feed = data + 2;
  feed_left = size - 2;
  feeding = true;
  const sockaddr_in local = loopback_any();
  sockaddr_in proxy = loopback_any();
  proxy.sin_port = 1;
  const int id = port_net_open_proxy(kind, &local, &proxy, "fuzzuser", "fuzzpass");
  if (id != 0) {
    if (kind == PORT_NET_TCP_CLIENT) {
      sockaddr_in target = loopback_any();
      target.sin_port = 9;
      port_net_attach(id, chan);
      const int rc = port_net_connect(id, &target);
      if (rc != 1 && rc != -1) std::abort();
    }
    port_net_close(id);
  }
  feeding = false;

  uint8_t event[PORT_NET_MAX_EVENT];
  while (port_net_recv(chan, event) > 0) {
  }
  if (socket_count() > baseline_sockets) std::abort();  // a socket of a failed or closed attempt stayed open
  return 0;
}
