// net_wait_latency.cpp - how long an event waits while a host waits on its
// channel: one channel, two host threads in port_net_wait on it, one of
// which keeps busy for 5 ms after each event it takes (as a host does that
// works through a long request) while the other is waiting; a peer thread
// sends bursts of datagrams and framed TCP messages stamped with their send
// time.  The busy part passes from one host to the other every 50 ms, so
// that the busy one is at times the host that was serving the channel's
// sockets, and never both at once.  For each event: the time from its send
// to the moment a host had it back from port_net_recv.  Prints a table and
// one "RESULT key=value ..." line (max, p99, p50 in microseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net_echo_frame.h"
#include "vantrel.h"

namespace {

constexpr int kTcpPayloadAt = 12;  // event body offsets (vantrel.h, PORT_NET_EV_*)
constexpr int kUdpPayloadAt = 18;
constexpr int kPayload = 8;        // the send time, steady clock nanoseconds
constexpr int kWaitMs = 20;        // each host's wait: how soon it sees the stop
constexpr uint64_t kBusyNs = 5'000'000;     // a busy host's work after each event
constexpr uint64_t kTurnNs = 50'000'000;    // how long one host keeps the busy part

struct Options {
  double duration = 3.0;  // seconds of bursts
  int burst = 8;          // datagrams and TCP messages per burst, each
  int gap_us = 2000;      // mean pause between bursts (drawn from half to one and a half of it)
};

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::atomic<bool> stopping{false};

// The waits of every event taken, in nanoseconds, from both hosts.
struct Waits {
  std::mutex lock;
  std::vector<uint64_t> ns;
  uint64_t tcp = 0, udp = 0;

  void add(const std::vector<uint64_t> &mine, uint64_t tcp_events, uint64_t udp_events) {
    std::lock_guard<std::mutex> hold(lock);
    ns.insert(ns.end(), mine.begin(), mine.end());
    tcp += tcp_events;
    udp += udp_events;
  }
};

uint64_t stamp_at(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Host `turn` (0 or 1) has the busy part in every other 50 ms period.
bool busy_now(int turn, uint64_t now) { return static_cast<int>(now / kTurnNs % 2) == turn; }

// The busy host's work: 5 ms, cut at the end of its period so that the
// other host, busy from then on, always finds this one waiting.
void work_after_event(uint64_t now) {
  const uint64_t until = std::min(now + kBusyNs, (now / kTurnNs + 1) * kTurnNs);
  while (now_ns() < until) {
  }
}

// A host thread: waits, takes one event at a time and notes its wait; while
// it has the busy part it then works before it waits again, leaving what
// else came to the other.
void host(int chan, int turn, Waits *all) {
  std::vector<uint8_t> body(PORT_NET_MAX_EVENT);
  std::vector<uint64_t> mine;
  uint64_t tcp = 0, udp = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    port_net_wait(chan, kWaitMs);
    int len;
    while ((len = port_net_recv(chan, body.data())) > 0) {
      const uint64_t at = now_ns();
      if (body[0] == PORT_NET_EV_TCP_DATA && len == kTcpPayloadAt + kPayload) {
        mine.push_back(at - stamp_at(&body[kTcpPayloadAt]));
        ++tcp;
      } else if (body[0] == PORT_NET_EV_UDP_DATA && len == kUdpPayloadAt + kPayload) {
        mine.push_back(at - stamp_at(&body[kUdpPayloadAt]));
        ++udp;
      } else {
        continue;  // the accept
      }
      if (busy_now(turn, at)) {
        work_after_event(at);
        break;
      }
    }
  }
  all->add(mine, tcp, udp);
}

// The peer: bursts of stamped datagrams and frames at random gaps.
struct Sent {
  uint64_t tcp = 0, udp = 0;
};

void peer(const Options &o, int udp_fd, int tcp_fd, Sent *sent) {
  std::minstd_rand rng(12345);
  std::uniform_int_distribution<int> gap(o.gap_us / 2, o.gap_us * 3 / 2);
  const uint64_t end = now_ns() + static_cast<uint64_t>(o.duration * 1e9);
  uint8_t frame[net_echo::kHeader + kPayload];
  net_echo::put_frame_header(frame, kPayload);
  while (now_ns() < end) {
    for (int i = 0; i < o.burst; ++i) {
      uint64_t t = now_ns();
      std::memcpy(frame + net_echo::kHeader, &t, sizeof t);
      if (send(udp_fd, frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame)) ++sent->udp;
      t = now_ns();
      std::memcpy(frame + net_echo::kHeader, &t, sizeof t);
      if (send(tcp_fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame)) ++sent->tcp;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
  }
}

int bound_port(int conn) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (conn <= 0 || getsockname(port_net_get_socket(conn), reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int open_attached(int kind, int chan) {
  sockaddr_in local = net_echo::loopback(0);
  int conn = port_net_open(kind, &local);
  return conn > 0 && port_net_attach(conn, chan) == 0 ? conn : 0;
}

// The peer's two sockets, connected to the endpoint and the listener.
int connected_socket(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in to = net_echo::loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double quantile_us(const std::vector<uint64_t> &sorted, double q) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[at]) / 1e3;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: net_wait_latency [--duration S] [--burst N] [--gap-us US]\n");
  std::exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--duration") o.duration = std::atof(argv[++i]);
    else if (a == "--burst") o.burst = std::atoi(argv[++i]);
    else if (a == "--gap-us") o.gap_us = std::atoi(argv[++i]);
    else usage();
  }
  if (o.duration <= 0 || o.burst < 1 || o.gap_us < 2) usage();
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  PORT_NET_PROXY direct{};
  if (port_net_init(16, 1, 0, 0, 4 << 20, 3600, 3600, 0, 0, direct) != 0) {
    std::fprintf(stderr, "net_wait_latency: port_net_init failed\n");
    return 1;
  }
  const int chan = port_net_channel_alloc();
  const int endpoint = open_attached(PORT_NET_UDP_PEER, chan);
  const int listener = open_attached(PORT_NET_TCP_LISTEN, chan);
  const int udp_fd = connected_socket(SOCK_DGRAM, bound_port(endpoint));
  const int tcp_fd = connected_socket(SOCK_STREAM, bound_port(listener));
  if (endpoint == 0 || listener == 0 || udp_fd < 0 || tcp_fd < 0) {
    std::fprintf(stderr, "net_wait_latency: cannot open the endpoint, the listener or the peer's sockets\n");
    port_net_shutdown();
    return 1;
  }
  Waits waits;
  std::thread first(host, chan, 0, &waits), second(host, chan, 1, &waits);
  // Both hosts are in their wait and the accept is served before the first burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Sent sent;
  peer(o, udp_fd, tcp_fd, &sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last burst's events arrive
  stopping.store(true);
  first.join();
  second.join();
  close(udp_fd);
  close(tcp_fd);
  port_net_shutdown();

  std::vector<uint64_t> &ns = waits.ns;
  std::sort(ns.begin(), ns.end());
  const double max_us = ns.empty() ? 0 : static_cast<double>(ns.back()) / 1e3;
  std::printf("Wait of an event while a second host waits (one channel, two hosts, one busy 5 ms after each\n"
              "event, the two taking turns every 50 ms; bursts of %d datagrams and %d TCP messages every %d us on average, %.1f s):\n"
              "  events %zu (TCP %llu of %llu sent, UDP %llu of %llu)\n"
              "  wait from send to port_net_recv: max %.0f us, p99 %.0f us, p50 %.0f us\n",
              o.burst, o.burst, o.gap_us, o.duration, ns.size(), static_cast<unsigned long long>(waits.tcp),
              static_cast<unsigned long long>(sent.tcp), static_cast<unsigned long long>(waits.udp),
              static_cast<unsigned long long>(sent.udp), max_us, quantile_us(ns, 0.99), quantile_us(ns, 0.50));
  std::printf("RESULT max_us=%.1f p99_us=%.1f p50_us=%.1f events=%zu sent=%llu\n", max_us, quantile_us(ns, 0.99),
              quantile_us(ns, 0.50), ns.size(), static_cast<unsigned long long>(sent.tcp + sent.udp));
  return waits.tcp == sent.tcp && waits.udp == sent.udp ? 0 : 3;
}
