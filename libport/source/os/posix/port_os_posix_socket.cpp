// port_os_posix_socket.cpp - POSIX backend of the platform layer: sockets,
// the readiness wait (poll, so socket numbers have no upper limit) and the
// wakeup of a readiness set (an eventfd).
//
// Results are the system call's; the sends add MSG_NOSIGNAL so that a peer
// that has gone away never raises SIGPIPE in the host process.  Every call
// that can wait keeps the interrupted-call rule of port_os.h.
#if defined(_WIN32)
#error "port_os_posix_socket.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

// ------------------------------------------------------------- sockets ----

int posix_sock_send(int s, const void *buf, int len, int flags) {
  return static_cast<int>(
      posix_restarted([&] { return ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL); }));
}

int posix_sock_recv(int s, void *buf, int len, int flags) {
  return static_cast<int>(posix_restarted([&] { return ::recv(s, buf, static_cast<size_t>(len), flags); }));
}

int posix_sock_accept(int s, void *addr, int *addrlen) {
  socklen_t len = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
  const int fd = posix_restarted(
      [&] { return ::accept4(s, static_cast<sockaddr *>(addr), addrlen != nullptr ? &len : nullptr, SOCK_CLOEXEC); });
  if (fd >= 0 && addrlen != nullptr) *addrlen = static_cast<int>(len);
  return fd;
}

// A blocking connect that a signal interrupts goes on in the system (made
// again it would only fail with EALREADY): its end is waited for, and its
// outcome read from the socket's pending error.
int posix_sock_connect(int s, const void *addr, int addrlen) {
  if (::connect(s, static_cast<const sockaddr *>(addr), static_cast<socklen_t>(addrlen)) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p{s, POLLOUT, 0};
  if (posix_restarted_wait(-1, [&](int ms) { return ::poll(&p, 1, ms); }) < 0) return -1;
  const int err = os_sock_pending_error(s);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int posix_sock_open(int af, int type, int protocol) { return ::socket(af, type | SOCK_CLOEXEC, protocol); }

int os_sock_close(int s) { return ::close(s); }

int os_sock_bind(int s, const void *addr, int addrlen) {
  return ::bind(s, static_cast<const sockaddr *>(addr), static_cast<socklen_t>(addrlen));
}

int os_sock_listen(int s, int backlog) { return ::listen(s, backlog); }

int posix_sock_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen) {
  return static_cast<int>(posix_restarted([&] {
    return ::sendto(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, static_cast<const sockaddr *>(to),
                    static_cast<socklen_t>(tolen));
  }));
}

int posix_sock_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen) {
  socklen_t flen = fromlen != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
  const int n = static_cast<int>(posix_restarted([&] {
    return ::recvfrom(s, buf, static_cast<size_t>(len), flags, static_cast<sockaddr *>(from),
                      fromlen != nullptr ? &flen : nullptr);
  }));
  if (n >= 0 && fromlen != nullptr) *fromlen = static_cast<int>(flen);
  return n;
}

int os_sock_getsockname(int s, void *addr, int *addrlen) {
  socklen_t len = static_cast<socklen_t>(*addrlen);
  const int rc = ::getsockname(s, static_cast<sockaddr *>(addr), &len);
  if (rc == 0) *addrlen = static_cast<int>(len);
  return rc;
}

int os_sock_set_nonblocking(int s) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int os_sock_set_blocking(int s) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : -1;
}

int os_sock_set_reuseaddr(int s) {
  const int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : -1;
}

int os_sock_set_exclusive(int) { return 0; }

int os_sock_set_buffer_sizes(int s, int send_bytes, int recv_bytes) {
  if (send_bytes > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) return -1;
  if (recv_bytes > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes) != 0) return -1;
  return 0;
}


int os_sock_pending_error(int s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int os_sock_last_error() { return errno; }

void os_sock_set_last_error(int err) { errno = err; }

bool os_sock_error_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool os_sock_error_in_progress(int err) { return err == EINPROGRESS || err == EAGAIN; }

bool os_sock_error_out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

uint32_t os_inet_addr(const char *text) { return static_cast<uint32_t>(::inet_addr(text)); }

// POSIX sockets need no start-up or clean-up.
int os_net_startup() { return 0; }

int os_net_cleanup() { return 0; }

// ---------------------------------------------- readiness wait, wakeup ----

int posix_poll(os_pollfd *fds, size_t count, int timeout_ms) {
  // Small sets (the common case) stay on the stack.
  constexpr size_t kStackFds = 64;
  pollfd stack_fds[kStackFds];
  std::vector<pollfd> heap_fds;
  pollfd *pfds = stack_fds;
  if (count > kStackFds) {
    heap_fds.resize(count);
    pfds = heap_fds.data();
  }
  for (size_t i = 0; i < count; ++i) {
    pfds[i].fd = fds[i].sock;
    pfds[i].events = static_cast<short>(((fds[i].events & OS_POLL_IN) != 0 ? POLLIN : 0) |
                                        ((fds[i].events & OS_POLL_OUT) != 0 ? POLLOUT : 0));
    pfds[i].revents = 0;
  }
  const int rc = posix_restarted_wait(timeout_ms, [&](int ms) { return ::poll(pfds, static_cast<nfds_t>(count), ms); });
  if (rc < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const short r = pfds[i].revents;
    fds[i].revents = static_cast<short>(((r & POLLIN) != 0 ? OS_POLL_IN : 0) | ((r & POLLOUT) != 0 ? OS_POLL_OUT : 0) |
                                        ((r & (POLLERR | POLLNVAL)) != 0 ? OS_POLL_ERR : 0) |
                                        ((r & POLLHUP) != 0 ? OS_POLL_HUP : 0));
  }
  return rc;
}

struct os_wakeup {
  int fd;
  std::atomic<bool> signalled{false};  // skips the write while a wake is pending
};

os_wakeup *os_wakeup_create() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *w = new (std::nothrow) os_wakeup;
  if (w == nullptr) {
    ::close(fd);
    return nullptr;
  }
  w->fd = fd;
  return w;
}

void os_wakeup_destroy(os_wakeup *w) {
  ::close(w->fd);
  delete w;
}

void os_wakeup_signal(os_wakeup *w) {
  if (w->signalled.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(w->fd, &one, sizeof one);
}

// The read comes first and the flag is cleared after it: a signal that
// lands before the clear was already seen (its work is visible to the
// caller through the exchange), and one that lands after it writes again.
// Clearing first would let the read swallow a racing signal's write while
// its flag stays set, and every later signal would then skip the write.
void os_wakeup_drain(os_wakeup *w) {
  uint64_t value;
  [[maybe_unused]] const ssize_t n = ::read(w->fd, &value, sizeof value);
  w->signalled.exchange(false, std::memory_order_acq_rel);
}

int os_wakeup_socket(const os_wakeup *w) { return w->fd; }
