// port_os_win32_net.cpp - Win32 backend of the platform calls that only the
// connection manager uses: TCP_NODELAY and the vectored send (port_os.h,
// "sockets") and the batch receive and send (port_os.h, "batch receive and
// send").  The readiness sets are in port_os_win32_iocp.cpp, which also
// holds the datagrams a socket in a poller has received.
#if !defined(_WIN32)
#error "port_os_win32_net.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>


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
  int held = -1;
  if (win32_stream_send(s, parts, count, &held)) return held;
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

// Winsock has no call for several datagrams: a socket in a poller hands out
// the datagrams its posted receives took, any other one datagram per call.
int win32_sock_recv_batch(int s, os_dgram *dgrams, int count) {
  if (count < 1) return 0;
  int pooled = -1;
  if (win32_pooled_recv(s, dgrams, count, &pooled)) return pooled;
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
