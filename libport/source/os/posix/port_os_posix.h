// port_os_posix.h - what the POSIX backend files share among themselves:
// the real calls behind the hooks table of port_os.h, which
// port_os_posix.cpp puts into the default table and the socket files
// define, and the helpers by which every call keeps the interrupted-call
// rule of port_os.h.  Included by port_os_posix*.cpp only.
#ifndef PORT_OS_POSIX_H
#define PORT_OS_POSIX_H

#if defined(_WIN32)
#error "os/posix is the POSIX backend; build os/win32 on Windows"
#elif !defined(__linux__)
#error "os/posix needs Linux: futex words (mutexes, semaphores), epoll and eventfd (the connection manager's poller and wakeup), accept4, recvmmsg, sendmmsg and UDP_SEGMENT; a port to another system replaces those calls in os/posix/ and nothing else"
#endif

#include "port_os.h"

#include <errno.h>
#include <time.h>

#include <cstdint>

// Makes `call` (returning a negative value and errno on failure) again
// while a signal handler interrupts it.
template <typename Call>
auto posix_restarted(Call call) -> decltype(call()) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The same for a wait of `timeout_ms` (-1 no limit): `wait(ms)` is made
// again with what is left of the time, so that signals neither cut the wait
// short nor make it longer.
template <typename Wait>
int posix_restarted_wait(int timeout_ms, Wait wait) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int left = timeout_ms;
  for (;;) {
    const int rc = wait(left);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeout_ms <= 0) continue;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
  }
}

// port_os_posix_socket.cpp
int posix_sock_open(int af, int type, int protocol);
int posix_sock_connect(int s, const void *addr, int addrlen);
int posix_sock_accept(int s, void *addr, int *addrlen);
int posix_sock_send(int s, const void *buf, int len, int flags);
int posix_sock_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen);
int posix_sock_recv(int s, void *buf, int len, int flags);
int posix_sock_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen);
int posix_poll(os_pollfd *fds, size_t count, int timeout_ms);

// port_os_posix_net.cpp
int posix_sock_sendv(int s, const os_iovec *parts, int count);
int posix_poller_set(os_poller *p, int sock, short events, uint64_t key);
int posix_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms);
int posix_sock_recv_batch(int s, os_dgram *dgrams, int count);
int posix_sock_send_batch(int s, const os_dgram *dgrams, int count);

#endif  // PORT_OS_POSIX_H
