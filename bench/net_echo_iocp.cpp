// net_echo_iocp.cpp - the reference server of the Windows network benchmark
// (scripts/bench-windows.sh): a plain completion-port echo server, without
// the library, against which the library's echo host is measured under the
// same system.  TCP: each accepted connection has one overlapped WSARecv
// posted, whose bytes go back with one overlapped WSASend before the next
// receive (frames come back as they came).  UDP: 8 posted WSARecvFrom, each
// datagram sent back to its sender at once.  One thread takes completions;
// another accepts.  Prints "READY tcp_port=N udp_port=M" and runs until killed.
#if !defined(_WIN32)
#error "net_echo_iocp.cpp is the Windows reference server; the Linux references are net_echo_libuv and net_echo_raw"
#endif

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kStreamBuffer = 81920;  // one receive: a whole batch of pipelined frames
constexpr int kDgramPosts = 8;
constexpr int kDgramRoom = 65536;

enum class what { recv, send, dgram };

struct op {
  OVERLAPPED ov;  // first: the completion's OVERLAPPED is the operation
  what kind;
};

struct conn {
  op o{};
  SOCKET s;
  WSABUF buf;
  char data[kStreamBuffer];
};

struct dgram {
  op o{};
  WSABUF buf;
  sockaddr_in from;
  INT from_len;
  DWORD flags;
  char data[kDgramRoom];
};

SOCKET udp = INVALID_SOCKET;

void post_recv(conn *c) {
  std::memset(&c->o.ov, 0, sizeof c->o.ov);
  c->o.kind = what::recv;
  c->buf = WSABUF{kStreamBuffer, c->data};
  DWORD flags = 0;
  if (WSARecv(c->s, &c->buf, 1, nullptr, &flags, &c->o.ov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
    closesocket(c->s);
    delete c;
  }
}

void post_send(conn *c, DWORD bytes) {
  std::memset(&c->o.ov, 0, sizeof c->o.ov);
  c->o.kind = what::send;
  c->buf = WSABUF{bytes, c->data};
  if (WSASend(c->s, &c->buf, 1, nullptr, 0, &c->o.ov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
    closesocket(c->s);
    delete c;
  }
}

void post_dgram(dgram *d) {
  std::memset(&d->o.ov, 0, sizeof d->o.ov);
  d->o.kind = what::dgram;
  d->buf = WSABUF{kDgramRoom, d->data};
  d->from_len = sizeof d->from;
  d->flags = 0;
  WSARecvFrom(udp, &d->buf, 1, nullptr, &d->flags, reinterpret_cast<sockaddr *>(&d->from), &d->from_len, &d->o.ov,
              nullptr);
}

// A receive's bytes go back; a send's completion posts the next receive.
// Overlapped sends on a stream complete whole.
void serve(HANDLE port) {
  OVERLAPPED_ENTRY entries[64];
  for (;;) {
    ULONG got = 0;
    if (!GetQueuedCompletionStatusEx(port, entries, 64, &got, INFINITE, FALSE)) continue;
    for (ULONG i = 0; i < got; ++i) {
      op *o = reinterpret_cast<op *>(entries[i].lpOverlapped);
      const DWORD bytes = entries[i].dwNumberOfBytesTransferred;
      if (o->kind == what::dgram) {
        auto *d = reinterpret_cast<dgram *>(o);
        if (bytes > 0)
          sendto(udp, d->data, static_cast<int>(bytes), 0, reinterpret_cast<const sockaddr *>(&d->from), d->from_len);
        post_dgram(d);
        continue;
      }
      auto *c = reinterpret_cast<conn *>(o);
      if (bytes == 0) {  // the peer closed, or the operation failed
        closesocket(c->s);
        delete c;
      } else if (o->kind == what::recv) {
        post_send(c, bytes);
      } else {
        post_recv(c);
      }
    }
  }
}

SOCKET bound(int type, int port) {
  const SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::exit(1);
  return s;
}

int port_of(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char **argv) {
  int tcp_port = 0, udp_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") tcp_port = std::atoi(argv[i + 1]);
    if (a == "--udp-port") udp_port = std::atoi(argv[i + 1]);
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  const SOCKET listener = bound(SOCK_STREAM, tcp_port);
  if (listen(listener, SOMAXCONN) != 0) return 1;
  udp = bound(SOCK_DGRAM, udp_port);
  const int udp_buffer = 1 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&udp_buffer), sizeof udp_buffer);
  CreateIoCompletionPort(reinterpret_cast<HANDLE>(udp), port, 0, 0);
  for (int i = 0; i < kDgramPosts; ++i) post_dgram(new dgram);
  std::printf("READY tcp_port=%d udp_port=%d udp_port_0=%d\n", port_of(listener), port_of(udp), port_of(udp));
  std::fflush(stdout);
  std::thread(serve, port).detach();
  for (;;) {
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    auto *c = new conn;
    c->s = s;
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 0, 0);
    post_recv(c);
  }
}
