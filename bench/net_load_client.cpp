// net_load_client.cpp - load client for the framed echo servers of the
// network benchmark (net_echo_libuv, net_echo_vantrel).
//
// TCP mode: N connections, each keeping K framed messages (0xFE, 16-bit
// little-endian length, payload) in flight; every echo is checked and timed.
// UDP mode: N peers (one socket each, spread over the server's ports), K
// datagrams in flight per peer, moved in recvmmsg/sendmmsg batches so that
// the client is not what limits a server with many threads; a datagram not
// back within the loss timeout counts as lost and its slot is refilled.
// Idle mode (--idle-only): N TCP connections opened and held for the
// measured window without a byte sent; it prints "IDLE_FROM" when the
// window begins so that the caller can read the server's processor time at
// both ends.  --idle N opens N idle connections beside the active ones.
// Prints one "RESULT key=value ..." line that bench_net_echo parses.  It
// measures the server it is pointed at, not the library itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_echo_frame.h"

namespace {

using net_echo::frame_length;
using net_echo::kHeader;
using net_echo::kMark;
using net_echo::put_frame_header;
constexpr int kMaxTcpPayload = 16381;  // largest framed payload a library send takes
constexpr int kMaxUdpPayload = 32764;
// Payload layout of every message: sequence number, send time, slot; the
// rest is a fill byte derived from the sequence number.
constexpr int kSeqOff = 0, kTimeOff = 8, kSlotOff = 16, kMinPayload = 20;

struct Options {
  std::string host = "127.0.0.1";
  std::vector<int> ports;     // connection or peer i goes to ports[i % size]
  bool udp = false;
  bool idle_only = false;     // the connections are held open without traffic
  int conns = 1;              // TCP connections, or UDP peers
  int size = 64;              // payload bytes per message
  int inflight = 1;           // messages in flight per connection or peer
  double duration = 2.0;      // measured seconds
  double warmup = 0.3;        // seconds before the measured window
  int threads = 0;            // 0: min(conns, 4)
  int loss_timeout_ms = 200;  // UDP: a datagram not back by then is lost
  int idle = 0;               // TCP connections to ports[0] held open without a message
};

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void put_u64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get_u64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Log-linear latency histogram: exact below 128 ns, then 64 buckets per
// power of two (under 1.6 % error).
class Histogram {
 public:
  Histogram() : counts_(kBuckets, 0) {}
  void add(uint64_t ns) { ++counts_[index(ns)]; }
  void merge(const Histogram &o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (uint64_t c : counts_) t += c;
    return t;
  }
  // The q-quantile in microseconds (middle of its bucket); 0 without samples.
  double quantile_us(double q) const {
    uint64_t n = total();
    if (n == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n - 1)) + 1, seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return static_cast<double>(lower(i) + lower(i + 1)) / 2.0 / 1000.0;
    }
    return 0;
  }

 private:
  static constexpr size_t kSub = 64;
  static constexpr size_t kBuckets = 128 + (64 - 7) * kSub;
  static size_t index(uint64_t v) {
    if (v < 128) return static_cast<size_t>(v);
    int e = 63 - __builtin_clzll(v);
    return 128 + static_cast<size_t>(e - 7) * kSub + static_cast<size_t>((v >> (e - 6)) & (kSub - 1));
  }
  static uint64_t lower(size_t i) {
    if (i < 128) return i;
    size_t e = (i - 128) / kSub + 7, sub = (i - 128) % kSub;
    return (uint64_t{1} << e) + (static_cast<uint64_t>(sub) << (e - 6));
  }
  std::vector<uint64_t> counts_;
};

// The phase clock every thread follows.
struct Phases {
  uint64_t measure_from = 0;  // echoes arriving from here on count
  uint64_t measure_to = 0;    // end of the measured window; nothing new is sent after it
};

struct ThreadResult {
  Histogram hist;
  uint64_t echoes_in_window = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;       // UDP: not back within the loss timeout
  uint64_t late = 0;       // UDP: came back after being counted lost
  uint64_t bad = 0;        // echoes whose bytes were wrong
  uint64_t io_errors = 0;  // connections closed or failed under load
};

void fill_payload(uint8_t *p, int size, uint64_t seq, uint32_t slot) {
  put_u64(p + kSeqOff, seq);
  put_u64(p + kTimeOff, now_ns());
  put_u32(p + kSlotOff, slot);
  std::memset(p + kMinPayload, static_cast<int>(seq & 0xFF), static_cast<size_t>(size - kMinPayload));
}

// The echo must carry the bytes that were sent: the header fields are
// compared by the callers, the fill pattern is spot-checked at both ends.
bool fill_intact(const uint8_t *p, int size, uint64_t seq) {
  if (size == kMinPayload) return true;
  uint8_t fill = static_cast<uint8_t>(seq & 0xFF);
  return p[kMinPayload] == fill && p[size - 1] == fill;
}

void record_echo(ThreadResult &r, const Phases &ph, uint64_t sent_at, uint64_t now) {
  ++r.received;
  if (now >= ph.measure_from && now < ph.measure_to) {
    ++r.echoes_in_window;
    r.hist.add(now - sent_at);
  }
}

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ------------------------------------------------------------------ TCP ----

struct TcpConn {
  int fd = -1;
  std::vector<uint8_t> rx;  // received bytes not yet cut into frames
  size_t rx_len = 0;
  std::vector<uint8_t> tx;  // bytes the socket has not taken yet, from tx_head
  size_t tx_head = 0;
  uint64_t next_seq = 0;    // sequence number of the next message sent
  uint64_t expect_seq = 0;  // sequence number the next echo must carry
  int outstanding = 0;
  bool out_armed = false;   // EPOLLOUT is in the interest set
  bool dead = false;
};

int connect_tcp(const sockaddr_in &addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || !set_nonblocking(fd)) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class TcpWorker {
 public:
  TcpWorker(const Options &o, const Phases &ph, std::vector<TcpConn *> conns)
      : o_(o), ph_(ph), conns_(std::move(conns)) {}

  void run(ThreadResult &r) {
    ep_ = epoll_create1(0);
    for (TcpConn *c : conns_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
    }
    for (TcpConn *c : conns_) {
      refill(*c, r);
      flush(*c, r);
    }
    epoll_event evs[64];
    uint64_t drain_until = 0;
    for (;;) {
      uint64_t now = now_ns();
      if (now >= ph_.measure_to) {
        if (drain_until == 0) drain_until = now + 2'000'000'000ull;
        if (all_answered() || now > drain_until) break;
      }
      int n = epoll_wait(ep_, evs, 64, 10);
      for (int i = 0; i < n; ++i) {
        TcpConn &c = *static_cast<TcpConn *>(evs[i].data.ptr);
        if (c.dead) continue;
        if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_all(c, r);
        if (c.dead) continue;
        refill(c, r);
        flush(c, r);
      }
    }
    close(ep_);
  }

 private:
  bool all_answered() const {
    for (const TcpConn *c : conns_)
      if (!c->dead && c->outstanding > 0) return false;
    return true;
  }

  void fail(TcpConn &c, ThreadResult &r) {
    c.dead = true;
    ++r.io_errors;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void read_all(TcpConn &c, ThreadResult &r) {
    for (;;) {
      size_t room = c.rx.size() - c.rx_len;
      ssize_t got = recv(c.fd, c.rx.data() + c.rx_len, room, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        fail(c, r);
        return;
      }
      c.rx_len += static_cast<size_t>(got);
      cut_frames(c, r);
      if (c.dead || static_cast<size_t>(got) < room) return;  // a short read drained the socket
    }
  }

  void cut_frames(TcpConn &c, ThreadResult &r) {
    uint64_t now = now_ns();
    size_t off = 0, frame = static_cast<size_t>(o_.size) + kHeader;
    while (c.rx_len - off >= static_cast<size_t>(kHeader)) {
      const uint8_t *f = c.rx.data() + off;
      if (f[0] != kMark || frame_length(f) != o_.size) {
        ++r.bad;
        fail(c, r);
        return;
      }
      if (c.rx_len - off < frame) break;
      const uint8_t *p = f + kHeader;
      if (get_u64(p + kSeqOff) != c.expect_seq || !fill_intact(p, o_.size, c.expect_seq)) ++r.bad;
      record_echo(r, ph_, get_u64(p + kTimeOff), now);
      ++c.expect_seq;
      --c.outstanding;
      off += frame;
    }
    if (off > 0) {
      std::memmove(c.rx.data(), c.rx.data() + off, c.rx_len - off);
      c.rx_len -= off;
    }
  }

  void refill(TcpConn &c, ThreadResult &r) {
    if (now_ns() >= ph_.measure_to) return;
    size_t frame = static_cast<size_t>(o_.size) + kHeader;
    while (c.outstanding < o_.inflight) {
      size_t at = c.tx.size();
      c.tx.resize(at + frame);
      uint8_t *f = c.tx.data() + at;
      put_frame_header(f, o_.size);
      fill_payload(f + kHeader, o_.size, c.next_seq++, 0);
      ++c.outstanding;
      ++r.sent;
    }
  }

  void flush(TcpConn &c, ThreadResult &r) {
    while (c.tx_head < c.tx.size()) {
      ssize_t put = send(c.fd, c.tx.data() + c.tx_head, c.tx.size() - c.tx_head, MSG_NOSIGNAL);
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        fail(c, r);
        return;
      }
      c.tx_head += static_cast<size_t>(put);
    }
    bool pending = c.tx_head < c.tx.size();
    if (!pending) {
      c.tx.clear();
      c.tx_head = 0;
    }
    if (pending != c.out_armed) {
      epoll_event ev{};
      ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.out_armed = pending;
    }
  }

  const Options &o_;
  const Phases &ph_;
  std::vector<TcpConn *> conns_;
  int ep_ = -1;
};

// ------------------------------------------------------------------ UDP ----

struct UdpSlot {
  uint64_t seq = 0;      // sequence number of the datagram in flight
  uint64_t sent_at = 0;  // when it was sent
  bool active = false;   // a datagram is in flight in this slot
};

struct UdpPeer {
  int fd = -1;
  uint64_t next_seq = 0;
  std::vector<UdpSlot> slots;
};

int open_udp_peer(const sockaddr_in &server) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0 || !set_nonblocking(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

class UdpWorker {
 public:
  UdpWorker(const Options &o, const Phases &ph, std::vector<UdpPeer *> peers)
      : o_(o),
        ph_(ph),
        peers_(std::move(peers)),
        in_(kBatch * kInCapacity),
        out_(kBatch * (static_cast<size_t>(o.size) + kHeader)) {}

  void run(ThreadResult &r) {
    int ep = epoll_create1(0);
    for (UdpPeer *p : peers_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = p;
      epoll_ctl(ep, EPOLL_CTL_ADD, p->fd, &ev);
    }
    for (UdpPeer *p : peers_) {
      for (uint32_t s = 0; s < p->slots.size(); ++s) send_slot(*p, s, r);
      flush(*p);
    }
    epoll_event evs[64];
    uint64_t next_scan = now_ns() + 10'000'000ull;
    for (;;) {
      uint64_t now = now_ns();
      if (now >= next_scan) {
        expire(now, r);
        next_scan = now + 10'000'000ull;
      }
      if (now >= ph_.measure_to && none_active()) break;
      int n = epoll_wait(ep, evs, 64, 5);
      for (int i = 0; i < n; ++i) read_all(*static_cast<UdpPeer *>(evs[i].data.ptr), r);
    }
    close(ep);
  }

 private:
  bool none_active() const {
    for (const UdpPeer *p : peers_)
      for (const UdpSlot &s : p->slots)
        if (s.active) return false;
    return true;
  }

  // Fills the slot's next datagram into the send batch; flush() sends it.
  void send_slot(UdpPeer &p, uint32_t slot, ThreadResult &r) {
    UdpSlot &s = p.slots[slot];
    s.active = false;
    uint64_t now = now_ns();
    if (now >= ph_.measure_to) return;
    if (queued_ == kBatch) flush(p);
    const size_t frame = static_cast<size_t>(o_.size) + kHeader;
    uint8_t *f = out_.data() + queued_ * frame;
    put_frame_header(f, o_.size);
    s.seq = p.next_seq++;
    fill_payload(f + kHeader, o_.size, s.seq, slot);
    s.sent_at = get_u64(f + kHeader + kTimeOff);
    s.active = true;
    ++r.sent;
    ++queued_;
  }

  // A refused send counts like a datagram lost on the way: the slot times out.
  void flush(UdpPeer &p) {
    const size_t frame = static_cast<size_t>(o_.size) + kHeader;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < queued_; ++i) {
      iov[i] = {out_.data() + i * frame, frame};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < queued_;) {
      int put = sendmmsg(p.fd, msgs + sent, static_cast<unsigned>(queued_ - sent), 0);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    queued_ = 0;
  }

  void read_all(UdpPeer &p, ThreadResult &r) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {in_.data() + i * kInCapacity, kInCapacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(p.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;  // would block, or an error the slot timeout covers
      uint64_t now = now_ns();
      for (int i = 0; i < got; ++i) take_echo(p, in_.data() + static_cast<size_t>(i) * kInCapacity, msgs[i].msg_len, now, r);
      flush(p);
      if (static_cast<size_t>(got) < kBatch) break;
    }
    flush(p);
  }

  void take_echo(UdpPeer &p, const uint8_t *f, unsigned got, uint64_t now, ThreadResult &r) {
    if (got != static_cast<unsigned>(o_.size) + kHeader || f[0] != kMark || frame_length(f) != o_.size) {
      ++r.bad;
      return;
    }
    const uint8_t *pl = f + kHeader;
    uint64_t seq = get_u64(pl + kSeqOff);
    uint32_t slot = get_u32(pl + kSlotOff);
    if (slot >= p.slots.size() || !p.slots[slot].active || p.slots[slot].seq != seq) {
      ++r.late;
      return;
    }
    if (!fill_intact(pl, o_.size, seq)) ++r.bad;
    record_echo(r, ph_, p.slots[slot].sent_at, now);
    send_slot(p, slot, r);
  }

  void expire(uint64_t now, ThreadResult &r) {
    uint64_t limit = static_cast<uint64_t>(o_.loss_timeout_ms) * 1'000'000ull;
    for (UdpPeer *p : peers_)
      for (uint32_t s = 0; s < p->slots.size(); ++s)
        if (p->slots[s].active && now - p->slots[s].sent_at > limit) {
          ++r.lost;
          send_slot(*p, s, r);
          flush(*p);
        }
  }

  const Options &o_;
  const Phases &ph_;
  static constexpr size_t kBatch = 32;
  static constexpr size_t kInCapacity = static_cast<size_t>(kMaxUdpPayload) + kHeader + 64;
  std::vector<UdpPeer *> peers_;
  std::vector<uint8_t> in_;   // one received batch
  std::vector<uint8_t> out_;  // datagrams queued for the next flush, all to one peer
  size_t queued_ = 0;
};

// ----------------------------------------------------------------- main ----

void usage() {
  std::fprintf(stderr,
               "usage: net_load_client --port P[,P...] [--host A] [--udp] [--conns N] [--size BYTES]\n"
               "                       [--inflight K] [--duration S] [--warmup S] [--threads T]\n"
               "                       [--loss-timeout-ms MS] [--idle N] [--idle-only]\n");
  std::exit(2);
}

// "P1,P2,...": empty when one of them is not a port.
std::vector<int> port_list(const char *text) {
  std::vector<int> ports;
  for (const char *at = text; *at;) {
    char *end = nullptr;
    long port = std::strtol(at, &end, 10);
    if (end == at || port <= 0 || port > 65535 || (*end && *end != ',')) return {};
    ports.push_back(static_cast<int>(port));
    at = *end ? end + 1 : end;
  }
  return ports;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.ports = port_list(value());
    else if (a == "--udp") o.udp = true;
    else if (a == "--idle-only") o.idle_only = true;
    else if (a == "--conns") o.conns = std::atoi(value());
    else if (a == "--size") o.size = std::atoi(value());
    else if (a == "--inflight") o.inflight = std::atoi(value());
    else if (a == "--duration") o.duration = std::atof(value());
    else if (a == "--warmup") o.warmup = std::atof(value());
    else if (a == "--threads") o.threads = std::atoi(value());
    else if (a == "--loss-timeout-ms") o.loss_timeout_ms = std::atoi(value());
    else if (a == "--idle") o.idle = std::atoi(value());
    else usage();
  }
  int max_size = o.udp ? kMaxUdpPayload : kMaxTcpPayload;
  if (o.ports.empty() || o.conns < 1 || o.inflight < 1 || o.size < kMinPayload || o.size > max_size ||
      o.duration <= 0 || (o.idle_only && o.udp))
    usage();
  if (o.threads <= 0) o.threads = o.conns < 4 ? o.conns : 4;
  if (o.threads > o.conns) o.threads = o.conns;
  return o;
}

template <typename Item, typename Worker>
ThreadResult run_workers(const Options &o, const Phases &ph, std::vector<Item> &items) {
  std::vector<std::vector<Item *>> shares(static_cast<size_t>(o.threads));
  for (size_t i = 0; i < items.size(); ++i) shares[i % shares.size()].push_back(&items[i]);
  std::vector<ThreadResult> results(shares.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < shares.size(); ++t)
    threads.emplace_back([&, t] { Worker(o, ph, shares[t]).run(results[t]); });
  for (std::thread &t : threads) t.join();
  ThreadResult all;
  for (const ThreadResult &r : results) {
    all.hist.merge(r.hist);
    all.echoes_in_window += r.echoes_in_window;
    all.sent += r.sent;
    all.received += r.received;
    all.lost += r.lost;
    all.late += r.late;
    all.bad += r.bad;
    all.io_errors += r.io_errors;
  }
  return all;
}

// Idle mode: the connections are open; nothing is sent for the warm-up
// (the server settles after its accepts) and the measured window.
void hold_idle(const Options &o) {
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  std::printf("IDLE_FROM\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  net_echo::raise_open_file_limit();
  sockaddr_in host{};
  host.sin_family = AF_INET;
  if (inet_pton(AF_INET, o.host.c_str(), &host.sin_addr) != 1) usage();

  // Idle connections first, so the server holds them all while it serves
  // the active ones: what one wait costs beside many watched sockets.
  std::vector<int> idle;
  sockaddr_in idle_server = host;
  idle_server.sin_port = htons(static_cast<uint16_t>(o.ports[0]));
  for (int i = 0; i < o.idle; ++i) {
    const int fd = connect_tcp(idle_server);
    if (fd < 0) {
      std::fprintf(stderr, "net_load_client: cannot open idle connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    idle.push_back(fd);
    // Paced: a server that listens with a small backlog (the library's is
    // 5) has the SYNs of a burst beyond what it accepted meanwhile dropped,
    // and their connects wait a second or more for the resend.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<TcpConn> tcp;
  std::vector<UdpPeer> udp;
  for (int i = 0; i < o.conns; ++i) {
    sockaddr_in server = host;
    server.sin_port = htons(static_cast<uint16_t>(o.ports[static_cast<size_t>(i) % o.ports.size()]));
    int fd = o.udp ? open_udp_peer(server) : connect_tcp(server);
    if (fd < 0) {
      std::fprintf(stderr, "net_load_client: cannot open %s socket %d to %s:%d: %s\n", o.udp ? "UDP" : "TCP", i,
                   o.host.c_str(), ntohs(server.sin_port), std::strerror(errno));
      return 1;
    }
    if (o.udp) {
      udp.emplace_back();
      udp.back().fd = fd;
      udp.back().slots.resize(static_cast<size_t>(o.inflight));
    } else {
      tcp.emplace_back();
      tcp.back().fd = fd;
      size_t need = static_cast<size_t>(o.inflight) * (static_cast<size_t>(o.size) + kHeader);
      tcp.back().rx.resize(need > 65536 ? need : 65536);
    }
  }

  // The servers see every connection before the first message, so that one
  // that moves accepted connections to other threads moves them idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (o.idle_only) {
    hold_idle(o);
    std::printf("RESULT mode=idle conns=%d\n", o.conns);
    for (const TcpConn &c : tcp) close(c.fd);
    return 0;
  }
  Phases ph;
  uint64_t start = now_ns();
  ph.measure_from = start + static_cast<uint64_t>(o.warmup * 1e9);
  ph.measure_to = ph.measure_from + static_cast<uint64_t>(o.duration * 1e9);
  ThreadResult r = o.udp ? run_workers<UdpPeer, UdpWorker>(o, ph, udp) : run_workers<TcpConn, TcpWorker>(o, ph, tcp);
  for (const TcpConn &c : tcp) close(c.fd);
  for (const UdpPeer &p : udp) close(p.fd);
  for (int fd : idle) close(fd);

  double rate = static_cast<double>(r.echoes_in_window) / o.duration;
  double loss_pct = r.sent ? 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.sent) : 0.0;
  std::printf(
      "RESULT mode=%s idle=%d conns=%d size=%d inflight=%d threads=%d rate=%.0f mbps=%.2f p50_us=%.1f p99_us=%.1f "
      "p999_us=%.1f sent=%llu received=%llu lost=%llu late=%llu loss_pct=%.3f bad=%llu io_errors=%llu\n",
      o.udp ? "udp" : "tcp", o.idle, o.conns, o.size, o.inflight, o.threads, rate, rate * o.size / 1e6,
      r.hist.quantile_us(0.50), r.hist.quantile_us(0.99), r.hist.quantile_us(0.999), static_cast<unsigned long long>(r.sent),
      static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.lost),
      static_cast<unsigned long long>(r.late), loss_pct, static_cast<unsigned long long>(r.bad),
      static_cast<unsigned long long>(r.io_errors));
  return (r.bad || r.io_errors) ? 3 : 0;
}
