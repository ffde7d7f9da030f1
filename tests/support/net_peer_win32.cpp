// net_peer_win32.cpp - the Windows form of the connection manager's test
// fixtures (net_peer.h): the same helpers over Windows Sockets, which the
// test's own sockets start once for the process.
#if !defined(_WIN32)
#error "net_peer_win32.cpp is the Windows form of net_peer.cpp"
#endif

#include "net_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vt {

namespace {

SOCKET sock(int s) { return static_cast<SOCKET>(static_cast<unsigned>(s)); }

int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// The test's own sockets hold one start-up of the sockets layer for the
// whole process, beside whatever the library starts and stops.
void ensure_sockets_layer() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool wait_readable(int s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(s), &readable);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &tv) == 1;
}

int new_socket(int type) {
  ensure_sockets_layer();
  return as_int(::socket(AF_INET, type, 0));
}

}  // namespace

uint16_t bound_port(int s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int raw_tcp_listen(uint16_t *port) {
  const int s = new_socket(SOCK_STREAM);
  sockaddr_in a = loopback(0);
  if (::bind(sock(s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(sock(s), 64) != 0) {
    raw_close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

int raw_tcp_connect(uint16_t port) {
  const int s = new_socket(SOCK_STREAM);
  sockaddr_in a = loopback(port);
  if (::connect(sock(s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    raw_close(s);
    return -1;
  }
  return s;
}

int raw_accept(int listener, int timeout_ms) {
  if (!wait_readable(listener, timeout_ms)) return -1;
  return as_int(::accept(sock(listener), nullptr, nullptr));
}

int raw_udp(uint16_t *port) {
  const int s = new_socket(SOCK_DGRAM);
  sockaddr_in a = loopback(0);
  if (::bind(sock(s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    raw_close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

void raw_close(int s) {
  if (s >= 0) ::closesocket(sock(s));
}

bool raw_send_all(int s, const void *buf, size_t len) {
  const auto *p = static_cast<const char *>(buf);
  while (len > 0) {
    const int n = ::send(sock(s), p, static_cast<int>(len), 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool raw_sendto(int s, const void *buf, size_t len, uint16_t port) {
  sockaddr_in a = loopback(port);
  return ::sendto(sock(s), static_cast<const char *>(buf), static_cast<int>(len), 0, reinterpret_cast<sockaddr *>(&a),
                  sizeof a) == static_cast<int>(len);
}

bool raw_recv_exact(int s, void *buf, size_t len, int timeout_ms) {
  auto *p = static_cast<char *>(buf);
  while (len > 0) {
    if (!wait_readable(s, timeout_ms)) return false;
    const int n = ::recv(sock(s), p, static_cast<int>(len), 0);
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
  const int n = ::recvfrom(sock(s), static_cast<char *>(buf), static_cast<int>(cap), 0,
                           reinterpret_cast<sockaddr *>(&from), &len);
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  return n;
}

bool raw_peer_closed(int s, int timeout_ms) {
  char c;
  return wait_readable(s, timeout_ms) && ::recv(sock(s), &c, 1, 0) == 0;
}

int raw_recv(int s, void *buf, size_t cap) {
  return ::recv(sock(s), static_cast<char *>(buf), static_cast<int>(cap), 0);
}

void raw_shutdown(int s) { ::shutdown(sock(s), SD_BOTH); }

// Windows lists no handles to a process, and wine does not count them:
// every handle value up to far beyond what a test program holds is asked
// for its socket type, which only a socket has (and which, unlike the
// pending error, asking leaves as it is).  Values are multiples of 4.
int open_socket_count() {
  constexpr uintptr_t kHandleValuesAsked = 0x10000;
  int count = 0;
  for (uintptr_t h = 4; h < kHandleValuesAsked; h += 4) {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0) ++count;
  }
  return count;
}

}  // namespace vt
