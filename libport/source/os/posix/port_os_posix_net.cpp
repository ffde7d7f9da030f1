// port_os_posix_net.cpp - POSIX backend of the platform calls that only the
// connection manager uses: TCP_NODELAY and the vectored send (port_os.h,
// "sockets"), the batch receive and send (port_os.h, "batch receive and
// send") and the readiness sets (port_os.h, "readiness sets and wakeups").
//
// Results are the system call's, in the vocabulary of port_os.h.  The
// poller is an epoll instance in level-triggered mode; another epoll set
// can watch it.  Datagrams are received in batches with recvmmsg and sent
// in batches with sendmmsg.
#if defined(_WIN32)
#error "port_os_posix_net.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>

int os_sock_set_nodelay(int s) {
  const int on = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int posix_sock_sendv(int s, const os_iovec *parts, int count) {
  if (count < 0 || count > OS_SENDV_MAX) {
    errno = EINVAL;
    return -1;
  }
  iovec iov[OS_SENDV_MAX];
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void *>(parts[i].data);  // sendmsg only reads them
    iov[i].iov_len = static_cast<size_t>(parts[i].len);
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  return static_cast<int>(posix_restarted([&] { return ::sendmsg(s, &msg, MSG_NOSIGNAL); }));
}

// ------------------------------------------------------------ poller ----

struct os_poller {
  int fd;              // the epoll instance
  epoll_event *ready;  // room for one wait's events
  int capacity;
};

namespace {

uint32_t epoll_mask(short events) {
  return ((events & OS_POLL_IN) != 0 ? EPOLLIN : 0u) | ((events & OS_POLL_OUT) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

os_poller *os_poller_create(int capacity) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *p = new (std::nothrow) os_poller{fd, new (std::nothrow) epoll_event[capacity > 0 ? capacity : 1],
                                         capacity > 0 ? capacity : 1};
  if (p == nullptr || p->ready == nullptr) {
    ::close(fd);
    if (p != nullptr) delete p;
    return nullptr;
  }
  return p;
}

void os_poller_destroy(os_poller *p) {
  ::close(p->fd);
  delete[] p->ready;
  delete p;
}

int posix_poller_set(os_poller *p, int sock, short events, uint64_t key) {
  epoll_event ev{};
  ev.events = epoll_mask(events);
  ev.data.u64 = key;
  if (epoll_ctl(p->fd, EPOLL_CTL_MOD, sock, &ev) == 0) return 0;
  if (errno != ENOENT) return -1;
  return epoll_ctl(p->fd, EPOLL_CTL_ADD, sock, &ev) == 0 ? 0 : -1;
}

void os_poller_remove(os_poller *p, int sock) {
  epoll_event ev{};
  epoll_ctl(p->fd, EPOLL_CTL_DEL, sock, &ev);
}

int posix_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  if (max > p->capacity) max = p->capacity;
  const int n = posix_restarted_wait(timeout_ms, [&](int ms) { return epoll_wait(p->fd, p->ready, max, ms); });
  for (int i = 0; i < n; ++i) {
    const uint32_t r = p->ready[i].events;
    out[i].key = p->ready[i].data.u64;
    out[i].revents = static_cast<short>(((r & EPOLLIN) != 0 ? OS_POLL_IN : 0) | ((r & EPOLLOUT) != 0 ? OS_POLL_OUT : 0) |
                                        ((r & EPOLLERR) != 0 ? OS_POLL_ERR : 0) |
                                        ((r & EPOLLHUP) != 0 ? OS_POLL_HUP : 0));
  }
  return n;
}

int os_poller_handle(const os_poller *p) { return p->fd; }

// ------------------------------------------------------------ datagrams ----

namespace {

// The system's records of one batch: datagram i lies in (or comes from)
// iov[i] and names its peer in addrs[i].
struct dgram_batch {
  mmsghdr msgs[OS_RECV_BATCH_MAX > OS_SEND_BATCH_MAX ? OS_RECV_BATCH_MAX : OS_SEND_BATCH_MAX];
  iovec iov[sizeof msgs / sizeof(mmsghdr)];
  sockaddr_in addrs[sizeof msgs / sizeof(mmsghdr)];

  // Points the first `count` records at the datagrams: their room to
  // receive into, or their `len` bytes to send (`contents`), and their
  // peers' addresses.
  void point_at(const os_dgram *dgrams, int count, bool contents) {
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      iov[i].iov_base = dgrams[i].data;
      iov[i].iov_len = static_cast<size_t>(contents ? dgrams[i].len : dgrams[i].cap);
      addrs[i] = sockaddr_in{};
      addrs[i].sin_family = AF_INET;
      addrs[i].sin_addr.s_addr = dgrams[i].addr;
      addrs[i].sin_port = dgrams[i].port;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
  }
};

}  // namespace

int posix_sock_recv_batch(int s, os_dgram *dgrams, int count) {
  if (count < 1 || count > OS_RECV_BATCH_MAX) {
    errno = EINVAL;
    return -1;
  }
  dgram_batch b;
  b.point_at(dgrams, count, false);
  const int n =
      posix_restarted([&] { return ::recvmmsg(s, b.msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr); });
  for (int i = 0; i < n; ++i) {
    dgrams[i].len = static_cast<int>(b.msgs[i].msg_len);
    dgrams[i].addr = b.addrs[i].sin_addr.s_addr;
    dgrams[i].port = b.addrs[i].sin_port;
  }
  return n;
}

int os_sock_send_batch_max() { return OS_SEND_BATCH_MAX; }

int posix_sock_send_batch(int s, const os_dgram *dgrams, int count) {
  if (count < 1 || count > OS_SEND_BATCH_MAX) {
    errno = EINVAL;
    return -1;
  }
  dgram_batch b;
  b.point_at(dgrams, count, true);
  return posix_restarted([&] { return ::sendmmsg(s, b.msgs, static_cast<unsigned>(count), MSG_NOSIGNAL); });
}
