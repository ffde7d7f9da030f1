// net_peer.cpp - the plain-socket peers of the connection manager's test
// fixtures (net_peer.h), over POSIX sockets.
#include "net_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace vt {

namespace {

bool wait_readable(int s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

uint16_t bound_port(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int raw_tcp_listen(uint16_t *port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    ::close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

int raw_tcp_connect(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int raw_accept(int listener, int timeout_ms) {
  if (!wait_readable(listener, timeout_ms)) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int raw_udp(uint16_t *port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  *port = bound_port(s);
  return s;
}

void raw_close(int s) {
  if (s >= 0) ::close(s);
}

bool raw_send_all(int s, const void *buf, size_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    const ssize_t n = ::send(s, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool raw_sendto(int s, const void *buf, size_t len, uint16_t port) {
  sockaddr_in a = loopback(port);
  return ::sendto(s, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == static_cast<ssize_t>(len);
}

bool raw_recv_exact(int s, void *buf, size_t len, int timeout_ms) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    if (!wait_readable(s, timeout_ms)) return false;
    const ssize_t n = ::recv(s, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int raw_recv_dgram(int s, void *buf, size_t cap, int timeout_ms, uint16_t *from_port) {
  if (!wait_readable(s, timeout_ms)) return -1;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(s, buf, cap, 0, reinterpret_cast<sockaddr *>(&from), &len);
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  return static_cast<int>(n);
}

bool raw_peer_closed(int s, int timeout_ms) {
  char c;
  return wait_readable(s, timeout_ms) && ::recv(s, &c, 1, 0) == 0;
}

int raw_recv(int s, void *buf, size_t cap) { return static_cast<int>(::recv(s, buf, cap, 0)); }

void raw_shutdown(int s) { ::shutdown(s, SHUT_RDWR); }

int open_socket_count() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

}  // namespace vt
