// port_os_posix_net.cpp - POSIX backend of the platform calls that only the
// connection manager uses: TCP_NODELAY and the vectored send (port_os.h,
// "sockets"), the batch receive and send (port_os.h, "batch receive and
// send") and the readiness sets (port_os.h, "readiness sets and wakeups").
//
// Results are the system call's, in the vocabulary of port_os.h.  The
// poller is an epoll instance in level-triggered mode; another epoll set
// can watch it.  Datagrams are received in batches with recvmmsg and sent
// in batches with sendmmsg, where the datagrams to one peer of one length
// go as one segmented send (UDP_SEGMENT) that the system cuts into them.
#if defined(_WIN32)
#error "port_os_posix_net.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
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

// Segmented sends.  A run of datagrams to one peer, all of one length but
// perhaps the last, leaves as one message with UDP_SEGMENT (Linux 4.18):
// the system builds, routes and hands down one buffer and cuts it into
// exactly the datagrams that would have left one by one, as a network card
// that segments does in hardware.  Pinned, 64 peers with 16 datagrams of
// 64 B in flight on one endpoint: 3.4 us of CPU per datagram echoed
// against 5.1 us with one message per datagram (rate 1.4 times), the
// rest being the receive side's work.  A datagram above kSegmentMax is
// never joined (a segment must fit the path's packets, and 1472 bytes fill
// an Ethernet frame), nor is a run past a datagram's 65507 bytes.
constexpr int kSegmentMax = 1472;
constexpr int kSegmentedMax = 65507;

// 1 when the system segments, 0 when it has no such option (ENOPROTOOPT
// from a kernel before 4.18), -1 not known yet.
std::atomic<int> segmenting{-1};

bool system_segments(int s) {
  const int known = segmenting.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &size, &len) == 0) {
    segmenting.store(1, std::memory_order_relaxed);
    return true;
  }
  if (errno == ENOPROTOOPT) segmenting.store(0, std::memory_order_relaxed);
  return false;
}

// Datagrams from d[0] on that leave as one segmented message: those to the
// first one's peer with its length, up to one shorter one that ends them,
// within the limits of one message.
int segment_run(const os_dgram *d, int count) {
  const int seg = d[0].len;
  if (seg <= 0 || seg > kSegmentMax) return 1;
  int total = seg, n = 1;
  while (n < count && d[n].addr == d[0].addr && d[n].port == d[0].port && d[n].len > 0 && d[n].len <= seg &&
         total + d[n].len <= kSegmentedMax) {
    total += d[n].len;
    if (d[n++].len < seg) break;
  }
  return n;
}

// A segmented message the system would not take: the path's packets are
// smaller than a segment, or the socket or route cannot segment (no
// checksums, a transform).  Its datagrams then leave one message each.
bool segmenting_refused(int error) { return error == EINVAL || error == EIO || error == EMSGSIZE; }

// The system's records of one batch: datagram i lies in (or comes from)
// iov[i]; message m names its peer in addrs[m].  A receive has one message
// per datagram; a send one per run of datagrams it segments.
struct dgram_batch {
  mmsghdr msgs[OS_RECV_BATCH_MAX > OS_SEND_BATCH_MAX ? OS_RECV_BATCH_MAX : OS_SEND_BATCH_MAX];
  iovec iov[sizeof msgs / sizeof(mmsghdr)];
  sockaddr_in addrs[sizeof msgs / sizeof(mmsghdr)];
  alignas(cmsghdr) unsigned char segment[sizeof msgs / sizeof(mmsghdr)][CMSG_SPACE(sizeof(uint16_t))];
  int first[sizeof msgs / sizeof(mmsghdr) + 1];  // send: the first datagram of each message, then `count`

  void address(int m, uint32_t addr, uint16_t port) {
    addrs[m] = sockaddr_in{};
    addrs[m].sin_family = AF_INET;
    addrs[m].sin_addr.s_addr = addr;
    addrs[m].sin_port = port;
    msgs[m].msg_hdr.msg_name = &addrs[m];
    msgs[m].msg_hdr.msg_namelen = sizeof addrs[m];
  }

  // Points the first `count` records at the datagrams' room to receive into.
  void point_at(os_dgram *dgrams, int count) {
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      iov[i].iov_base = dgrams[i].data;
      iov[i].iov_len = static_cast<size_t>(dgrams[i].cap);
      address(i, 0, 0);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Points the messages at the `len` bytes of the datagrams to send, each
  // run of them one segmented message when `segments`: how many messages.
  int point_at_runs(const os_dgram *dgrams, int count, bool segments) {
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    int m = 0;
    for (int i = 0; i < count; ++m) {
      const int n = segments ? segment_run(dgrams + i, count - i) : 1;
      for (int k = i; k < i + n; ++k) {
        iov[k].iov_base = dgrams[k].data;
        iov[k].iov_len = static_cast<size_t>(dgrams[k].len);
      }
      msghdr &h = msgs[m].msg_hdr;
      address(m, dgrams[i].addr, dgrams[i].port);
      h.msg_iov = &iov[i];
      h.msg_iovlen = static_cast<size_t>(n);
      if (n > 1) {
        h.msg_control = segment[m];
        h.msg_controllen = sizeof segment[m];
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(dgrams[i].len);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      first[m] = i;
      i += n;
    }
    first[m] = count;
    return m;
  }
};

}  // namespace

int posix_sock_recv_batch(int s, os_dgram *dgrams, int count) {
  if (count < 1 || count > OS_RECV_BATCH_MAX) {
    errno = EINVAL;
    return -1;
  }
  dgram_batch b;
  b.point_at(dgrams, count);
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
  const auto send = [&](bool segments) {
    const int messages = b.point_at_runs(dgrams, count, segments);
    return posix_restarted([&] { return ::sendmmsg(s, b.msgs, static_cast<unsigned>(messages), MSG_NOSIGNAL); });
  };
  const bool segments = system_segments(s);
  int n = send(segments);
  if (n < 0 && segments && b.first[1] > 1 && segmenting_refused(errno)) n = send(false);
  return n > 0 ? b.first[n] : n;
}
