// net_echo_raw.cpp - the kernel's own echo for the network benchmark: what
// the load client reaches against servers with no library in between, so a
// ratio that the client caps shows as such.  Framed TCP (0xFE, 16-bit
// little-endian length, payload) with one blocking thread per connection,
// and UDP with one thread per port moving datagrams in recvmmsg/sendmmsg
// batches (with --udp-threads K, K sockets per port sharing it through
// SO_REUSEPORT, a thread each, so that one port is not held to what one
// thread does).  Complete data frames go back as they came; control frames and
// malformed input are dropped, as the other echo servers do.  It prints
// "READY tcp_port=N udp_port=M udp_port_0=M ..." once listening and runs
// until it is killed (SIGTERM's default action).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_echo_frame.h"

namespace {

using net_echo::frame_length;
using net_echo::kMark;
using net_echo::loopback;
constexpr size_t kHeader = net_echo::kHeader;
constexpr int kMaxPayload = 16384;
constexpr size_t kTcpBuffer = 65536 + kHeader + kMaxPayload;  // a full read after a partial frame
constexpr int kUdpBatch = 64;                                  // datagrams per recvmmsg
constexpr size_t kUdpDatagram = 65536;

int bound_socket(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Sends the complete data frames at the front of `buf` back, drops control
// frames, and returns how many bytes it used (a partial frame stays), or
// -1 when the stream is garbage or the peer is gone.
long echo_frames(int fd, uint8_t *buf, size_t len) {
  size_t off = 0, run = 0;
  while (len - off >= kHeader) {
    int payload = frame_length(buf + off);
    if (buf[off] != kMark || payload > kMaxPayload) return -1;
    if (payload <= 0) {
      if (off > run && !send_all(fd, buf + run, off - run)) return -1;
      off += kHeader;
      run = off;
      continue;
    }
    if (len - off < static_cast<size_t>(payload) + kHeader) break;
    off += static_cast<size_t>(payload) + kHeader;
  }
  if (off > run && !send_all(fd, buf + run, off - run)) return -1;
  return static_cast<long>(off);
}

void serve_connection(int fd) {
  std::vector<uint8_t> buf(kTcpBuffer);
  size_t held = 0;
  for (;;) {
    ssize_t got = recv(fd, buf.data() + held, buf.size() - held, 0);
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    long used = echo_frames(fd, buf.data(), held);
    if (used < 0) break;
    std::memmove(buf.data(), buf.data() + used, held - static_cast<size_t>(used));
    held -= static_cast<size_t>(used);
  }
  close(fd);
}

void accept_connections(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_connection, fd).detach();
  }
}

// A UDP socket on `port`; with `shared`, one of several on it (the system
// spreads the peers over them).
int bound_udp(int port, bool shared) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  if (fd >= 0 && shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  return fd;
}

bool is_data_datagram(const uint8_t *d, unsigned len) {
  return len >= kHeader && d[0] == kMark && frame_length(d) > 0 &&
         static_cast<unsigned>(frame_length(d)) + kHeader == len;
}

// Receives a batch, waiting only for its first datagram, and sends the data
// datagrams of it back to their senders in one call.
void serve_udp(int fd) {
  std::vector<uint8_t> store(static_cast<size_t>(kUdpBatch) * kUdpDatagram);
  mmsghdr in[kUdpBatch], out[kUdpBatch];
  iovec iov[kUdpBatch];
  sockaddr_in from[kUdpBatch];
  for (;;) {
    for (int i = 0; i < kUdpBatch; ++i) {
      iov[i] = {store.data() + static_cast<size_t>(i) * kUdpDatagram, kUdpDatagram};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int got = recvmmsg(fd, in, kUdpBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;
    int n = 0;
    for (int i = 0; i < got; ++i) {
      if (!is_data_datagram(static_cast<uint8_t *>(iov[i].iov_base), in[i].msg_len)) continue;
      iov[i].iov_len = in[i].msg_len;
      out[n] = {};
      out[n].msg_hdr = in[i].msg_hdr;
      ++n;
    }
    for (int sent = 0; sent < n;) {
      int put = sendmmsg(fd, out + sent, static_cast<unsigned>(n - sent), 0);
      if (put <= 0) break;
      sent += put;
    }
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: net_echo_raw [--port P] [--udp-port P] [--udp-ports N] [--udp-threads K]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  int tcp_port = 0, udp_port = 0, udp_ports = 1, udp_threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    int v = std::atoi(argv[++i]);
    if (a == "--port") tcp_port = v;
    else if (a == "--udp-port") udp_port = v;
    else if (a == "--udp-ports" && v >= 1) udp_ports = v;
    else if (a == "--udp-threads" && v >= 1) udp_threads = v;
    else usage();
  }
  net_echo::raise_open_file_limit();
  int listener = bound_socket(SOCK_STREAM, tcp_port);
  if (listener < 0 || listen(listener, 511) != 0) {
    std::fprintf(stderr, "net_echo_raw: cannot listen on TCP port %d\n", tcp_port);
    return 1;
  }
  std::vector<int> udp, shared;  // the first socket of each port; the others on it
  for (int i = 0; i < udp_ports; ++i) {
    int fd = bound_udp(udp_port ? udp_port + i : 0, udp_threads > 1);
    for (int k = 1; fd >= 0 && k < udp_threads; ++k) {
      int more = bound_udp(bound_port(fd), true);
      if (more < 0) fd = -1;
      shared.push_back(more);
    }
    if (fd < 0) {
      std::fprintf(stderr, "net_echo_raw: cannot bind UDP endpoint %d\n", i);
      return 1;
    }
    udp.push_back(fd);
  }
  std::printf("READY tcp_port=%d udp_port=%d", bound_port(listener), bound_port(udp[0]));
  for (size_t i = 0; i < udp.size(); ++i) std::printf(" udp_port_%zu=%d", i, bound_port(udp[i]));
  std::printf("\n");
  std::fflush(stdout);
  for (int fd : udp) std::thread(serve_udp, fd).detach();
  for (int fd : shared) std::thread(serve_udp, fd).detach();
  accept_connections(listener);
}
