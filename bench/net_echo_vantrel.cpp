// net_echo_vantrel.cpp - the framed echo server of the network benchmark,
// written on the library's connection manager as a host uses it: every
// channel has a host thread of its own that sleeps in port_net_wait while
// the channel is empty, reads every event with port_net_recv and sends each
// data event back with port_net_send (the event body is already a send
// record).  With --channels N there are N TCP channels, the accepted
// connections of the kind-2 listener attached to them in turn, and N kind-4
// UDP endpoints, one per channel of its own.  It prints "READY tcp_port=N
// udp_port=M udp_port_0=M ..." once listening and runs until SIGTERM or
// SIGINT.  The same source builds for Windows (the mingw preset with the
// benchmarks on), where scripts/bench-windows.sh runs it under wine.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using native_socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
using native_socket = int;
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "net_echo_frame.h"
#include "vantrel.h"

namespace {

struct Options {
  int tcp_port = 0;
  int udp_port = 0;
  int max_conns = 128;       // connection slots of the manager
  int channels = 1;          // TCP channels, and UDP endpoints, each with a host thread
  int ring_size = 16 << 20;  // bytes per channel ring: room for every message in flight
  bool stats = false;        // print the channels' counters on exit
  bool spin = false;         // poll port_net_recv without waiting (to measure what the wait costs)
};

std::atomic<bool> stopping{false};
std::atomic<uint64_t> refused_sends{0};  // port_net_send results of -2 (an earlier message still waited)
bool spin_instead_of_wait = false;       // set once before the serving threads start

// Waits for the channel's next event as the host is meant to, or, with
// --spin, not at all (the loops then poll port_net_recv).
void wait_for_event(int chan, int timeout_ms) {
  if (!spin_instead_of_wait) port_net_wait(chan, timeout_ms);
}

void on_signal(int) { stopping.store(true); }

int32_t get_i32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_i32(uint8_t *p, int32_t v) { std::memcpy(p, &v, 4); }

// Bytes 9 to 11 of a TCP send record, and 15 to 17 of a UDP one, are
// rewritten by port_net_send; a record kept for later is a private copy.
struct Pending {
  std::deque<std::vector<uint8_t>> records;  // messages refused with -2, in order
};

// The TCP channels; the first also holds the listener, whose host thread
// (the only one that sees accepts) hands each accepted connection to the
// next channel in turn.
struct TcpChannels {
  std::vector<int> ids;
  size_t next = 0;  // used by the listener channel's thread only

  void place(int conn) {
    int chan = ids[next++ % ids.size()];
    if (chan != ids[0]) port_net_attach(conn, chan);
  }
};

// Serves one framed TCP channel: echoes data, closes what the peer closed.
// A connection that still has bytes waiting in the library refuses the next
// send with -2; such messages wait here, in order, and are retried after
// each batch of events (or every millisecond while nothing else happens).
void serve_tcp(int chan, int max_conns, TcpChannels *channels) {
  std::vector<uint8_t> body(PORT_NET_MAX_EVENT);
  std::vector<Pending> pending(static_cast<size_t>(max_conns) + 1);
  std::vector<int> waiting;  // ids with records in `pending`
  while (!stopping.load(std::memory_order_relaxed)) {
    wait_for_event(chan, waiting.empty() ? 100 : 1);
    int len;
    while ((len = port_net_recv(chan, body.data())) > 0) {
      int32_t id = get_i32(&body[1]);
      switch (body[0]) {
        case PORT_NET_EV_TCP_DATA: {
          if (id < 1 || id > max_conns) break;
          put_i32(&body[1], id);  // the reply goes back on the connection it came from
          Pending &p = pending[static_cast<size_t>(id)];
          if (p.records.empty() && port_net_send(body.data()) != -2) break;
          refused_sends.fetch_add(1, std::memory_order_relaxed);
          if (p.records.empty()) waiting.push_back(id);
          p.records.emplace_back(body.begin(), body.begin() + len);
          break;
        }
        case PORT_NET_EV_CLOSED:
        case PORT_NET_EV_ERROR:
        case PORT_NET_EV_IDLE:
          if (id >= 1 && id <= max_conns) pending[static_cast<size_t>(id)].records.clear();
          port_net_close(id);
          break;
        case PORT_NET_EV_ACCEPT:  // attached to the listener's channel until placed
          channels->place(get_i32(&body[5]));
          break;
        default:
          break;
      }
    }
    for (size_t i = 0; i < waiting.size();) {
      Pending &p = pending[static_cast<size_t>(waiting[i])];
      while (!p.records.empty() && port_net_send(p.records.front().data()) != -2) p.records.pop_front();
      if (!p.records.empty()) refused_sends.fetch_add(1, std::memory_order_relaxed);
      if (p.records.empty()) {
        waiting[i] = waiting.back();
        waiting.pop_back();
      } else {
        ++i;
      }
    }
  }
}

// Serves the UDP channel: a data event names its sender where a send record
// names the destination, so the body goes back unchanged.
void serve_udp(int chan) {
  std::vector<uint8_t> body(PORT_NET_MAX_EVENT);
  while (!stopping.load(std::memory_order_relaxed)) {
    wait_for_event(chan, 100);
    while (port_net_recv(chan, body.data()) > 0)
      if (body[0] == PORT_NET_EV_UDP_DATA) port_net_send(body.data());
  }
}

int bound_port(int conn) {
  if (conn <= 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(static_cast<native_socket>(port_net_get_socket(conn)), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

// Opens a connection of `kind` on `port` attached to `chan`; 0 on failure.
int open_attached(int kind, int port, int chan) {
  sockaddr_in local = net_echo::loopback(port);
  int conn = chan ? port_net_open(kind, &local) : 0;
  if (conn <= 0 || port_net_attach(conn, chan) != 0) return 0;
  return conn;
}

std::vector<int> alloc_channels(int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(port_net_channel_alloc());
  return ids;
}

void print_stats(const char *name, int chan) {
  PORT_NET_STATS s{};
  if (port_net_get_stats(chan, &s) != 0) return;
  std::fprintf(stderr,
               "%s channel: events posted %llu, dropped %llu, bytes received %llu, sent %llu, accepted %llu\n", name,
               static_cast<unsigned long long>(s.events_posted), static_cast<unsigned long long>(s.events_dropped),
               static_cast<unsigned long long>(s.bytes_received), static_cast<unsigned long long>(s.bytes_sent),
               static_cast<unsigned long long>(s.conns_accepted));
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: net_echo_vantrel [--port P] [--udp-port P] [--channels N] [--max-conns N]\n"
               "                        [--ring BYTES] [--stats] [--spin]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stats" || a == "--spin") {
      (a == "--stats" ? o.stats : o.spin) = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    int v = std::atoi(argv[++i]);
    if (a == "--port") o.tcp_port = v;
    else if (a == "--udp-port") o.udp_port = v;
    else if (a == "--max-conns") o.max_conns = v;
    else if (a == "--channels" && v >= 1) o.channels = v;
    else if (a == "--ring") o.ring_size = v;
    else usage();
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  net_echo::raise_open_file_limit();

  // Keepalive periods of an hour: no idle or lost peer during a run.
  PORT_NET_PROXY direct{};
  if (port_net_init(o.max_conns, 2 * o.channels, 0, 0, o.ring_size, 3600, 3600, 0, 0, direct) != 0) {
    std::fprintf(stderr, "net_echo_vantrel: port_net_init failed\n");
    return 1;
  }
  TcpChannels tcp_chans;
  tcp_chans.ids = alloc_channels(o.channels);
  std::vector<int> udp_chans = alloc_channels(o.channels), udp;
  int listener = open_attached(PORT_NET_TCP_LISTEN, o.tcp_port, tcp_chans.ids[0]);
  for (int i = 0; i < o.channels; ++i)
    udp.push_back(open_attached(PORT_NET_UDP_PEER, o.udp_port ? o.udp_port + i : 0, udp_chans[static_cast<size_t>(i)]));
  if (listener == 0 || std::count(udp.begin(), udp.end(), 0) > 0) {
    std::fprintf(stderr, "net_echo_vantrel: cannot open the %s endpoint\n", listener == 0 ? "TCP" : "UDP");
    port_net_shutdown();
    return 1;
  }
  std::printf("READY tcp_port=%d udp_port=%d", bound_port(listener), bound_port(udp[0]));
  for (size_t i = 0; i < udp.size(); ++i) std::printf(" udp_port_%zu=%d", i, bound_port(udp[i]));
  std::printf("\n");
  std::fflush(stdout);

  spin_instead_of_wait = o.spin;
  std::vector<std::thread> hosts;
  for (int chan : tcp_chans.ids) hosts.emplace_back(serve_tcp, chan, o.max_conns, &tcp_chans);
  for (int chan : udp_chans) hosts.emplace_back(serve_udp, chan);
  for (std::thread &t : hosts) t.join();
  if (o.stats) {
    for (int chan : tcp_chans.ids) print_stats("tcp", chan);
    for (int chan : udp_chans) print_stats("udp", chan);
    std::fprintf(stderr, "sends refused with -2: %llu\n", static_cast<unsigned long long>(refused_sends.load()));
  }
  port_net_shutdown();
  return 0;
}
