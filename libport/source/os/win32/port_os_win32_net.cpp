// port_os_win32_net.cpp - Win32 backend of the platform calls that only the
// connection manager uses: TCP_NODELAY and the vectored send (port_os.h,
// "sockets"), the batch receive and send (port_os.h, "batch receive and
// send") and the readiness sets (port_os.h, "readiness sets and wakeups").
//
// Windows has no epoll: the poller keeps its own table of watched sockets
// and waits with os_poll (select over sets of any size).  The table has a
// lock of its own, because application threads take sockets out while the
// I/O thread waits; the wait itself runs on a copy, outside the lock.
#if !defined(_WIN32)
#error "port_os_win32_net.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <new>
#include <vector>

int os_sock_set_nodelay(int s) {
  const BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(static_cast<unsigned>(s)), IPPROTO_TCP, TCP_NODELAY,
                    reinterpret_cast<const char *>(&on), sizeof on) == 0
             ? 0
             : -1;
}

int win32_sock_sendv(int s, const os_iovec *parts, int count) {
  if (count < 0 || count > OS_SENDV_MAX) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSABUF bufs[OS_SENDV_MAX];
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char *>(const_cast<void *>(parts[i].data));  // WSASend only reads them
    bufs[i].len = static_cast<ULONG>(parts[i].len);
  }
  DWORD sent = 0;
  if (WSASend(static_cast<SOCKET>(static_cast<unsigned>(s)), bufs, static_cast<DWORD>(count), &sent, 0, nullptr,
              nullptr) != 0)
    return -1;
  return static_cast<int>(sent);
}

// ------------------------------------------------------------ poller ----

namespace {

struct watched {
  int sock;       // the socket
  short events;   // OS_POLL_IN / OS_POLL_OUT asked for
  uint64_t key;   // the caller's key
};

bool is_socket(int s) {
  int type = 0;
  int len = sizeof type;
  return getsockopt(static_cast<SOCKET>(static_cast<unsigned>(s)), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                    &len) == 0;
}

}  // namespace

struct os_poller {
  std::mutex lock;
  std::vector<watched> table;  // guarded by lock; one entry per socket
  std::vector<os_pollfd> fds;  // the wait's copy of the table; I/O thread only
};

os_poller *os_poller_create(int capacity) {
  auto *p = new (std::nothrow) os_poller;
  if (p != nullptr) p->table.reserve(capacity > 0 ? static_cast<size_t>(capacity) : 1u);
  return p;
}

void os_poller_destroy(os_poller *p) { delete p; }

int win32_poller_set(os_poller *p, int sock, short events, uint64_t key) {
  if (sock < 0) return -1;
  const std::lock_guard<std::mutex> hold(p->lock);
  for (watched &w : p->table) {
    if (w.sock == sock) {
      w.events = events;
      w.key = key;
      return 0;
    }
  }
  p->table.push_back({sock, events, key});
  return 0;
}

void os_poller_remove(os_poller *p, int sock) {
  const std::lock_guard<std::mutex> hold(p->lock);
  for (size_t i = 0; i < p->table.size(); ++i) {
    if (p->table[i].sock == sock) {
      p->table[i] = p->table.back();
      p->table.pop_back();
      return;
    }
  }
}

// Readiness is reported under the key the socket has when the wait ends; a
// socket taken out meanwhile is not reported, and one that was closed
// without being taken out leaves the table here, as a closed descriptor
// leaves an epoll set.
int win32_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  {
    const std::lock_guard<std::mutex> hold(p->lock);
    p->fds.clear();
    for (const watched &w : p->table) p->fds.push_back({w.sock, w.events, 0});
  }
  // The real wait, not the hook: a test that swaps os_poll or
  // os_poller_wait sees each wait once, as on POSIX.
  const int rc = win32_poll(p->fds.data(), p->fds.size(), timeout_ms);
  if (rc <= 0) return rc;
  const std::lock_guard<std::mutex> hold(p->lock);
  int n = 0;
  for (const os_pollfd &f : p->fds) {
    if (f.revents == 0 || n >= max) continue;
    for (size_t i = 0; i < p->table.size(); ++i) {
      if (p->table[i].sock != f.sock) continue;
      if ((f.revents & OS_POLL_ERR) != 0 && !is_socket(f.sock)) {
        p->table[i] = p->table.back();
        p->table.pop_back();
      } else {
        out[n++] = {p->table[i].key, f.revents};
      }
      break;
    }
  }
  return n;
}

// A select-based poller cannot be watched by another one.
int os_poller_handle(const os_poller *) { return -1; }

// Winsock has no call for several datagrams: one datagram per call.
int win32_sock_recv_batch(int s, os_dgram *dgrams, int count) {
  if (count < 1) return 0;
  sockaddr_in from{};
  int from_len = sizeof from;
  const int n = ::recvfrom(static_cast<SOCKET>(static_cast<unsigned>(s)), static_cast<char *>(dgrams[0].data),
                           dgrams[0].cap, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) return -1;
  dgrams[0].len = n;
  dgrams[0].addr = from.sin_addr.s_addr;
  dgrams[0].port = from.sin_port;
  return 1;
}

// Nor for sending several: one sendto per call, as a send of each datagram
// on its own would be.
int os_sock_send_batch_max() { return 1; }

int win32_sock_send_batch(int s, const os_dgram *dgrams, int count) {
  if (count < 1) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dgrams[0].addr;
  to.sin_port = dgrams[0].port;
  const int n = ::sendto(static_cast<SOCKET>(static_cast<unsigned>(s)), static_cast<const char *>(dgrams[0].data),
                         dgrams[0].len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  return n < 0 ? -1 : 1;
}
