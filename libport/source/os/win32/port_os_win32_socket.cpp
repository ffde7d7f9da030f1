// port_os_win32_socket.cpp - Win32 backend of the platform layer: Windows
// Sockets 2.2 and the readiness wait os_poll (select).  The poller, the
// wakeup and closing are in port_os_win32_iocp.cpp; accepts and datagram
// receives on a socket in a poller are handed out from there.
//
// Results are the system call's.  A SOCKET is carried in an int: on 32-bit
// Windows both are 32 bits wide and INVALID_SOCKET reads as -1.  Nothing
// here needs SIGPIPE handling; Windows has no such signal.
#if !defined(_WIN32)
#error "port_os_win32_socket.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>
#include <vector>

static_assert(FD_SETSIZE == 1024, "socket sets hold 1024 sockets (FD_SETSIZE is a compile definition)");

namespace {

SOCKET sock(int s) { return static_cast<SOCKET>(static_cast<unsigned>(s)); }

int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

}  // namespace

// ------------------------------------------------------------- sockets ----

int win32_sock_send(int s, const void *buf, int len, int flags) {
  const os_iovec part{buf, len};
  int held = -1;
  if (flags == 0 && win32_stream_send(s, &part, 1, &held)) return held;
  return ::send(sock(s), static_cast<const char *>(buf), len, flags);
}

int win32_sock_recv(int s, void *buf, int len, int flags) {
  return ::recv(sock(s), static_cast<char *>(buf), len, flags);
}

int win32_sock_accept(int s, void *addr, int *addrlen) {
  int pooled = -1;
  if (win32_pooled_accept(s, addr, addrlen, &pooled)) return pooled;
  return as_int(::accept(sock(s), static_cast<sockaddr *>(addr), addrlen));
}

int win32_sock_connect(int s, const void *addr, int addrlen) {
  return ::connect(sock(s), static_cast<const sockaddr *>(addr), addrlen);
}

int win32_sock_open(int af, int type, int protocol) { return as_int(::socket(af, type, protocol)); }

int os_sock_bind(int s, const void *addr, int addrlen) {
  return ::bind(sock(s), static_cast<const sockaddr *>(addr), addrlen);
}

int os_sock_listen(int s, int backlog) { return ::listen(sock(s), backlog); }

int win32_sock_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen) {
  return ::sendto(sock(s), static_cast<const char *>(buf), len, flags, static_cast<const sockaddr *>(to), tolen);
}

int win32_sock_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen) {
  int pooled = -1;
  if (flags == 0 && win32_pooled_recvfrom(s, buf, len, from, fromlen, &pooled)) return pooled;
  return ::recvfrom(sock(s), static_cast<char *>(buf), len, flags, static_cast<sockaddr *>(from), fromlen);
}

int os_sock_getsockname(int s, void *addr, int *addrlen) {
  return ::getsockname(sock(s), static_cast<sockaddr *>(addr), addrlen);
}

int os_sock_set_nonblocking(int s) {
  u_long on = 1;
  return ::ioctlsocket(sock(s), FIONBIO, &on) == 0 ? 0 : -1;
}

int os_sock_set_blocking(int s) {
  u_long off = 0;
  return ::ioctlsocket(sock(s), FIONBIO, &off) == 0 ? 0 : -1;
}

int os_sock_set_reuseaddr(int s) {
  const BOOL on = TRUE;
  return setsockopt(sock(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on) == 0 ? 0
                                                                                                          : -1;
}

int os_sock_set_exclusive(int s) {
  const BOOL on = TRUE;
  return setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on) == 0
             ? 0
             : -1;
}

int os_sock_set_buffer_sizes(int s, int send_bytes, int recv_bytes) {
  if (send_bytes > 0 &&
      setsockopt(sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&send_bytes), sizeof send_bytes) != 0)
    return -1;
  if (recv_bytes > 0 &&
      setsockopt(sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&recv_bytes), sizeof recv_bytes) != 0)
    return -1;
  return 0;
}


int os_sock_pending_error(int s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) return WSAGetLastError();
  return err;
}

int os_sock_last_error() { return WSAGetLastError(); }

void os_sock_set_last_error(int err) { WSASetLastError(err); }

// 10035: the call would have had to wait.
bool os_sock_error_would_block(int err) { return err == WSAEWOULDBLOCK; }

// A non-blocking connect that has started reports WSAEWOULDBLOCK on Windows.
bool os_sock_error_in_progress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

bool os_sock_error_out_of_resources(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

uint32_t os_inet_addr(const char *text) { return static_cast<uint32_t>(::inet_addr(text)); }

// Version 2.2 exactly.  A layer that grants another version is given back
// at once and the start-up reports WSAVERNOTSUPPORTED: reporting success
// there would leave the caller with a sockets layer that is not started.
int os_net_startup() {
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) return rc;
  if (LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2) return 0;
  WSACleanup();
  return WSAVERNOTSUPPORTED;
}

int os_net_cleanup() { return WSACleanup() == 0 ? 0 : -1; }

// ------------------------------------------------------ readiness wait ----

namespace {

// A socket set of any size.  Winsock reads fd_count and that many entries,
// so a set larger than FD_SETSIZE is the fd_set header followed by more
// entries; the storage is a vector of SOCKETs whose first slot holds the
// header's count (fd_array follows one SOCKET in, on 32 and 64 bits alike).
class socket_set {
 public:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_array follows one SOCKET-sized count");

  explicit socket_set(size_t capacity) : words_(1 + std::max<size_t>(capacity, FD_SETSIZE), 0) {}
  void add(SOCKET s) {
    fd_set *set = get();
    set->fd_array[set->fd_count++] = s;
  }
  bool empty() { return get()->fd_count == 0; }
  // After select the set holds only the ready sockets, usually few.
  bool has(SOCKET s) {
    const fd_set *set = get();
    for (u_int i = 0; i < set->fd_count; ++i) {
      if (set->fd_array[i] == s) return true;
    }
    return false;
  }
  fd_set *get() { return reinterpret_cast<fd_set *>(words_.data()); }

 private:
  std::vector<SOCKET> words_;
};

}  // namespace

namespace {

bool is_socket(SOCKET s) {
  int type = 0;
  int len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0;
}

// select refuses the whole call when one entry is not a socket (closed
// meanwhile); like poll's POLLNVAL, those entries alone are reported, as
// OS_POLL_ERR.
int report_non_sockets(os_pollfd *fds, size_t count) {
  int bad = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].sock >= 0 && !is_socket(sock(fds[i].sock))) {
      fds[i].revents = OS_POLL_ERR;
      ++bad;
    }
  }
  return bad > 0 ? bad : -1;
}

}  // namespace

// select with three sets: read (OS_POLL_IN), write (OS_POLL_OUT) and the
// exception set, where a failed non-blocking connect shows (OS_POLL_ERR).
int win32_poll(os_pollfd *fds, size_t count, int timeout_ms) {
  socket_set readable(count), writable(count), failed(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].sock < 0) continue;
    const SOCKET s = sock(fds[i].sock);
    if ((fds[i].events & OS_POLL_IN) != 0) readable.add(s);
    if ((fds[i].events & OS_POLL_OUT) != 0) writable.add(s);
    failed.add(s);
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  timeval *limit = timeout_ms < 0 ? nullptr : &tv;
  // select refuses three empty sets; a wait on nothing is a sleep.
  if (failed.empty()) {
    if (timeout_ms != 0) Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int rc = ::select(0, readable.get(), writable.get(), failed.get(), limit);
  if (rc == SOCKET_ERROR) return WSAGetLastError() == WSAENOTSOCK ? report_non_sockets(fds, count) : -1;
  if (rc == 0) return 0;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].sock < 0) continue;
    const SOCKET s = sock(fds[i].sock);
    short r = 0;
    if ((fds[i].events & OS_POLL_IN) != 0 && readable.has(s)) r |= OS_POLL_IN;
    if ((fds[i].events & OS_POLL_OUT) != 0 && writable.has(s)) r |= OS_POLL_OUT;
    if (failed.has(s)) r |= OS_POLL_ERR;
    fds[i].revents = r;
    if (r != 0) ++ready;
  }
  return ready;
}
