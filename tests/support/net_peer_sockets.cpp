// net_peer_sockets.cpp - the plain-socket peers of the connection manager's
// test fixtures (net_peer.h), written once for every platform over the
// platform layer's real calls (os_default_hooks): a fault that a test
// injects through os_hooks reaches the library and never the test's own
// peers.  What the platform layer does not offer (ending a connection both
// ways, counting the process's sockets) is in net_peer.cpp (POSIX) and
// net_peer_win32.cpp (Windows).
#include <cstdint>

#include "net_peer.h"
#include "port_os.h"

namespace vt {

namespace {

// The test's own sockets hold one start-up of the sockets layer for the
// whole process, beside whatever the library starts and stops.
int new_socket(int type) {
  static const int started = os_net_startup();
  (void)started;
  return os_default_hooks.sock_open(AF_INET, type, 0);
}

// Binds to a loopback port of the system's choice.
bool bind_loopback(int s) {
  sockaddr_in a = loopback(0);
  return os_sock_bind(s, &a, sizeof a) == 0;
}

bool wait_readable(int s, int timeout_ms) {
  os_pollfd p{s, OS_POLL_IN, 0};
  return os_default_hooks.poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

uint16_t bound_port(int s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (os_sock_getsockname(s, &a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int raw_tcp_listen(uint16_t *port) {
  const int s = new_socket(SOCK_STREAM);
  if (!bind_loopback(s) || os_sock_listen(s, 64) != 0) {
    raw_close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

int raw_tcp_connect(uint16_t port) {
  const int s = new_socket(SOCK_STREAM);
  sockaddr_in a = loopback(port);
  if (os_default_hooks.sock_connect(s, &a, sizeof a) != 0) {
    raw_close(s);
    return -1;
  }
  return s;
}

int raw_accept(int listener, int timeout_ms) {
  if (!wait_readable(listener, timeout_ms)) return -1;
  return os_default_hooks.sock_accept(listener, nullptr, nullptr);
}

int raw_udp(uint16_t *port) {
  const int s = new_socket(SOCK_DGRAM);
  if (!bind_loopback(s)) {
    raw_close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

void raw_close(int s) {
  if (s >= 0) os_sock_close(s);
}

bool raw_send_all(int s, const void *buf, size_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    const int n = os_default_hooks.sock_send(s, p, static_cast<int>(len), 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool raw_sendto(int s, const void *buf, size_t len, uint16_t port) {
  sockaddr_in a = loopback(port);
  return os_default_hooks.sock_sendto(s, buf, static_cast<int>(len), 0, &a, sizeof a) == static_cast<int>(len);
}

bool raw_recv_exact(int s, void *buf, size_t len, int timeout_ms) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    if (!wait_readable(s, timeout_ms)) return false;
    const int n = raw_recv(s, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int raw_recv_dgram(int s, void *buf, size_t cap, int timeout_ms, uint16_t *from_port) {
  if (!wait_readable(s, timeout_ms)) return -1;
  sockaddr_in from{};
  int len = sizeof from;
  const int n = os_default_hooks.sock_recvfrom(s, buf, static_cast<int>(cap), 0, &from, &len);
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  return n;
}

bool raw_peer_closed(int s, int timeout_ms) {
  char c;
  return wait_readable(s, timeout_ms) && raw_recv(s, &c, 1) == 0;
}

int raw_recv(int s, void *buf, size_t cap) { return os_default_hooks.sock_recv(s, buf, static_cast<int>(cap), 0); }

}  // namespace vt
