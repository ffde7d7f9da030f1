// port_os_win32.h - what the Win32 backend files share among themselves:
// the real calls behind the hooks table of port_os.h, which
// port_os_win32.cpp puts into the default table and the socket files
// define.  Included by port_os_win32*.cpp only.
#ifndef PORT_OS_WIN32_H
#define PORT_OS_WIN32_H

#if !defined(_WIN32)
#error "port_os_win32.h is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os.h"

// port_os_win32_socket.cpp
int win32_sock_open(int af, int type, int protocol);
int win32_sock_connect(int s, const void *addr, int addrlen);
int win32_sock_accept(int s, void *addr, int *addrlen);
int win32_sock_send(int s, const void *buf, int len, int flags);
int win32_sock_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen);
int win32_sock_recv(int s, void *buf, int len, int flags);
int win32_sock_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen);
int win32_sock_recv_batch(int s, os_dgram *dgrams, int count);
int win32_sock_send_batch(int s, const os_dgram *dgrams, int count);
int win32_poll(os_pollfd *fds, size_t count, int timeout_ms);

// port_os_win32_net.cpp
int win32_sock_sendv(int s, const os_iovec *parts, int count);

// port_os_win32_iocp.cpp
int win32_poller_set(os_poller *p, int sock, short events, uint64_t key);
int win32_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms);
// A listener or datagram socket in a poller has its accepts and receives
// posted there: these hand out what they took, the call's result in
// *result.  False when `s` has no such pool (the plain call is made).
bool win32_pooled_accept(int s, void *addr, int *addrlen, int *result);
bool win32_pooled_recv(int s, os_dgram *dgrams, int count, int *result);
bool win32_pooled_recvfrom(int s, void *buf, int len, void *from, int *fromlen, int *result);
// A stream in a poller holds what its socket refuses and sends it with an
// overlapped send: the send's result in *result.  False when `s` is no
// such stream (the plain call is made).
bool win32_stream_send(int s, const os_iovec *parts, int count, int *result);

#endif  // PORT_OS_WIN32_H
