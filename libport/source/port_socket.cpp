// port_socket.cpp - the exported socket wrappers.
//
// Arguments pass through and results come back unchanged; the additions are
// the "bind error!" line when a socket cannot be created, and the refusal
// (-1) of a negative byte count, which the system would take as a huge one
// and send memory past the caller's buffer, or receive past it.  The
// connection manager creates, closes and sends through these as well.
#include "port_internal.h"
#include "port_os.h"

#include <cstdio>

int port_socket(int af, int type, int protocol) {
  const int s = os_sock_open(af, type, protocol);
  if (s == -1) std::perror("bind error!");
  return s;
}

int port_bind(int s, const void *addr, int addrlen) { return os_sock_bind(s, addr, addrlen); }

int port_closesocket(int s) { return os_sock_close(s); }

int port_send(int s, const void *buf, int len) {
  if (len < 0) return -1;
  return os_sock_send(s, buf, len, 0);
}

int port_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen) {
  if (len < 0) return -1;
  return os_sock_sendto(s, buf, len, flags, to, tolen);
}

int port_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen) {
  // A negative room for the address would be refused only after the
  // datagram had been taken off the socket, and so lost.
  if (len < 0 || (fromlen != nullptr && *fromlen < 0)) return -1;
  return os_sock_recvfrom(s, buf, len, flags, from, fromlen);
}

int port_net_startup(void) { return os_net_startup(); }

int port_net_cleanup(void) { return os_net_cleanup(); }

int port_set_nonblocking(int s) { return os_sock_set_nonblocking(s); }
