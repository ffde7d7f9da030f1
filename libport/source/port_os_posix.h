// port_os_posix.h - what the POSIX backend files share among themselves:
// the real calls behind the hooks table of port_os.h, which
// port_os_posix.cpp puts into the default table and the socket files
// define.  Included by port_os_posix*.cpp only.
#ifndef PORT_OS_POSIX_H
#define PORT_OS_POSIX_H

#if defined(_WIN32)
#error "port_os_posix.h is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os.h"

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
int posix_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms);

#endif  // PORT_OS_POSIX_H
