// port_os_win32_net.cpp - Win32 backend of the platform calls that only the
// connection manager uses (port_os.h, "connection manager").
//
// Results are the system call's, in the vocabulary of port_os.h.
#if !defined(_WIN32)
#error "port_os_win32_net.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os.h"

#include <winsock2.h>

int os_sock_set_nodelay(int s) {
  const BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                    sizeof on) == 0
             ? 0
             : -1;
}

// ------------------------------------------------------------ poller ----
// Windows has no kernel-kept set for sockets that select understands, so the
// poller keeps the entries itself and builds the select sets for each wait
// (at most FD_SETSIZE sockets, which the build raises to 1024 + 1).

#include <new>

struct os_poller {
  struct entry {
    int sock;
    short events;
    uint64_t key;
  };
  entry *entries;
  int count;
  int capacity;
};

os_poller *os_poller_create(int capacity) {
  if (capacity < 1) capacity = 1;
  auto *p = new (std::nothrow) os_poller{new (std::nothrow) os_poller::entry[capacity], 0, capacity};
  if (p != nullptr && p->entries == nullptr) {
    delete p;
    p = nullptr;
  }
  return p;
}

void os_poller_destroy(os_poller *p) {
  delete[] p->entries;
  delete p;
}

int os_poller_set(os_poller *p, int sock, short events, uint64_t key) {
  for (int i = 0; i < p->count; ++i) {
    if (p->entries[i].sock != sock) continue;
    p->entries[i].events = events;
    p->entries[i].key = key;
    return 0;
  }
  if (p->count == p->capacity) return -1;
  p->entries[p->count++] = {sock, events, key};
  return 0;
}

void os_poller_remove(os_poller *p, int sock) {
  for (int i = 0; i < p->count; ++i) {
    if (p->entries[i].sock != sock) continue;
    p->entries[i] = p->entries[--p->count];
    return;
  }
}

int os_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  for (int i = 0; i < p->count; ++i) {
    const SOCKET s = static_cast<SOCKET>(p->entries[i].sock);
    if ((p->entries[i].events & OS_POLL_IN) != 0) FD_SET(s, &rd);
    if ((p->entries[i].events & OS_POLL_OUT) != 0) FD_SET(s, &wr);
    FD_SET(s, &ex);
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (p->count == 0) {
    Sleep(static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int rc = select(0, &rd, &wr, &ex, &tv);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  int n = 0;
  for (int i = 0; i < p->count && n < max; ++i) {
    const SOCKET s = static_cast<SOCKET>(p->entries[i].sock);
    const short r = static_cast<short>((FD_ISSET(s, &rd) ? OS_POLL_IN : 0) | (FD_ISSET(s, &wr) ? OS_POLL_OUT : 0) |
                                       (FD_ISSET(s, &ex) ? OS_POLL_ERR : 0));
    if (r != 0) out[n++] = {p->entries[i].key, r};
  }
  return n;
}
