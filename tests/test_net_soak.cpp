// test_net_soak.cpp - the connection manager under chaos for a set time
// (VANTREL_SOAK_SECONDS, 60 unless set; seed VANTREL_SOAK_SEED, printed):
// 256 framed TCP connections and 8 UDP endpoints over 4 channels, echoed by
// 6 host threads that wait, pause, leave and come back at random, while
// connections are closed from either end, moved between channels and
// channels freed and allocated again.  Peers are plain loopback sockets on
// threads of this process.  Runs in rounds; after each one the descriptors
// and the heap in use must come back to what they were after the first.
// Linux only (descriptor listing, heap counters); label soak, not quick.
//
// What is checked.  Every message is numbered per peer connection and
// carries a CRC-32; hosts echo each one.  Always: no message or echo is
// damaged, and no echo reaches a peer connection other than its own.  A
// stream connection is steady while it stays open, on one channel, and no
// channel it is on is freed (it was never moved, closed from either end, or
// accepted into a ring that was freed before a host saw the accept): the
// hosts must take its messages exactly in order, the peer its echoes, and
// at the end of the round every message must have come back.  A connection
// that lost steadiness may lose what was in flight and may see it in
// another order; its messages must still be intact and its own.  Datagrams
// may be lost (counted) but never reordered while their endpoint stays
// steady (until the round's first channel free).  Seeded: the chaos makes the same
// choices for a seed; the threads' timing still differs from run to run.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChannels = 4;
constexpr int kHosts = 6;
constexpr int kPeerThreads = 4;
constexpr int kTcpPerPeerThread = 64;  // 256 in all
constexpr int kUdpPerPeerThread = 2;   // 8 in all
constexpr int kMaxConns = 512;
constexpr int kWindow = 8;          // messages a peer has in flight on one connection
constexpr int kRoundSeconds = 5;
constexpr uint32_t kUdpTag = 0x80000000u;
// The heap in use after a round may differ from the first round's by what
// the test's own bookkeeping and the C++ runtime keep (maps grown, thread
// caches): well below one connection slot's send buffer (84 KiB) times the
// 256 connections that a leak per connection would show.
constexpr long long kHeapSlack = 4 << 20;

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// ------------------------------------------------------------ messages ----

// Payload: tag (the peer connection's number), sequence number, CRC-32 of
// the tag, the number and the body, then the body (its length and bytes
// follow from the sequence number).
constexpr int kHead = 12;

std::string make_message(uint32_t tag, uint32_t seq) {
  std::string m(kHead + (seq * 37 + tag) % 200, '\0');
  std::memcpy(m.data(), &tag, 4);
  std::memcpy(m.data() + 4, &seq, 4);
  for (size_t i = kHead; i < m.size(); ++i) m[i] = static_cast<char>(seq + i * 13);
  uint32_t crc = port_crc32(0, m.data(), 8);
  crc = port_crc32(crc, m.data() + kHead, static_cast<int>(m.size() - kHead));
  std::memcpy(m.data() + 8, &crc, 4);
  return m;
}

// True when `m` is intact; its tag and number in `tag`, `seq`.
bool read_message(const uint8_t *m, int len, uint32_t *tag, uint32_t *seq) {
  if (len < kHead) return false;
  uint32_t crc;
  std::memcpy(tag, m, 4);
  std::memcpy(seq, m + 4, 4);
  std::memcpy(&crc, m + 8, 4);
  uint32_t want = port_crc32(0, m, 8);
  want = port_crc32(want, m + kHead, len - kHead);
  return crc == want;
}

// ------------------------------------------------------------ shared state ----

// One peer connection (TCP client socket or UDP socket) of a round.  Its
// messages are checked strictly while it is `steady`: it stayed open, on
// one channel, and no channel it was on was freed.  A connection that was
// closed or moved is checked only for intact messages of its own.
struct PeerConn {
  uint32_t tag = 0;
  int sock = -1;
  bool udp = false;
  std::atomic<uint16_t> port{0};  // its local port while open, 0 once closed
  // A stream's identity as its accept names it: the listener's id and the
  // peer's port (the system may give one local port to connections to
  // different listeners at once).  0 once closed.
  std::atomic<uint32_t> key{0};
  std::atomic<bool> steady{true};
  std::atomic<bool> bound{false};   // a host has seen its ACCEPT
  std::atomic<uint32_t> host_next{0};  // next number the hosts expect
  std::atomic<uint32_t> sent{0}, echoed{0};  // written by the peer thread only
  std::string rx;                      // bytes of a partial echo frame
};

struct Stats {
  std::atomic<uint64_t> sent{0}, echoed{0}, host_taken{0}, stale{0}, accepts{0};
  std::atomic<uint64_t> lib_closes{0}, peer_closes{0}, moves{0}, frees{0}, udp_lost{0};
  std::atomic<uint64_t> bad_crc{0}, bad_order{0}, foreign_echo{0};
  std::atomic<uint64_t> ring_drops{0};  // events the channels' rings had no room for
  std::atomic<int> last_free_from{-1}, last_free_to{-1};  // logical channels of the latest free
  std::atomic<uint64_t> steady_conns{0}, steady_messages{0};  // checked whole at the ends of rounds
  std::mutex notes_lock;
  std::vector<std::string> notes;  // the first faults seen, under notes_lock
  void note(const std::string &what) {
    std::lock_guard<std::mutex> g(notes_lock);
    if (notes.size() < 10) notes.push_back(what);
  }
};

std::string describe(const char *where, uint32_t tag, uint32_t seq, uint32_t expected, bool udp) {
  return std::string(where) + (udp ? " datagram" : " stream") + " tag " + std::to_string(tag) + ": number " +
         std::to_string(seq) + " where " + std::to_string(expected) + " was due";
}

uint32_t stream_key(int listener_id, uint16_t peer_port) {
  return static_cast<uint32_t>(listener_id) << 16 | peer_port;
}

struct Round {
  std::mt19937 rng;
  Stats &st;
  std::atomic<bool> stop_chaos{false}, stop_sending{false}, stop_all{false};
  std::atomic<int> chans[kChannels];
  std::mutex chan_lock[kChannels];  // one reader per channel in the test, so ring order is the order checked
  std::mutex id_lock[kMaxConns + 1];  // sends, closes and bindings of one connection id
  uint32_t bound_key[kMaxConns + 1] = {};  // stream_key of an accepted id (under id_lock), 0 none
  int slot_of[kMaxConns + 1] = {};          // logical channel of a known id (under id_lock)
  int listener[kChannels] = {};
  uint16_t listen_port[kChannels] = {};
  int udp_id[kPeerThreads * kUdpPerPeerThread] = {};
  std::mutex registry_lock;
  std::map<uint32_t, PeerConn *> by_tag;  // under registry_lock
  std::map<uint32_t, PeerConn *> by_key;  // open streams, under registry_lock
  std::vector<std::unique_ptr<PeerConn>> all;  // under registry_lock
  uint32_t next_tag = 1;

  Round(uint32_t seed, Stats &s) : rng(seed), st(s) {}

  // A peer socket: a stream connected to `listener_id`, or a datagram
  // endpoint (listener_id 0) whose tag is given.
  PeerConn *add(int sock, int listener_id, uint32_t tag = 0) {
    auto p = std::make_unique<PeerConn>();
    p->sock = sock;
    p->udp = listener_id == 0;
    p->port.store(vt::bound_port(sock));
    std::lock_guard<std::mutex> g(registry_lock);
    p->tag = p->udp ? tag : next_tag++;
    by_tag[p->tag] = p.get();
    if (!p->udp) {
      p->key.store(stream_key(listener_id, p->port.load()));
      by_key[p->key.load()] = p.get();
    }
    all.push_back(std::move(p));
    return all.back().get();
  }
  PeerConn *find_tag(uint32_t tag) {
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = by_tag.find(tag);
    return it == by_tag.end() ? nullptr : it->second;
  }
  PeerConn *find_key(uint32_t key) {
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }
  // The connections whose events may lie in a freed channel's ring stop
  // being steady: those of `keys`, every one no host has seen accepted
  // yet, and the datagram endpoints.
  void disturb(const std::vector<uint32_t> &keys) {
    std::lock_guard<std::mutex> g(registry_lock);
    for (auto &p : all) {
      if (!p->bound.load() || p->udp) p->steady.store(false);
    }
    for (uint32_t key : keys) {
      auto it = by_key.find(key);
      if (it != by_key.end()) it->second->steady.store(false);
    }
  }
};

// ------------------------------------------------------------ hosts ----

// Sends a body back on its connection; retries while refused bytes wait.
void echo_back(Round &r, int id, uint8_t *body) {
  std::lock_guard<std::mutex> g(r.id_lock[id]);
  for (int tries = 0; tries < 20000; ++tries) {
    if (port_net_send(body) != -2) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void take_event(Round &r, int slot, uint8_t *buf, int n) {
  const int id = net_get_i32(buf + kNetEvConn);
  if (id < 1 || id > kMaxConns) return;
  const int type = buf[kNetEvType];
  if (type == PORT_NET_EV_ACCEPT) {
    const int conn = net_get_i32(buf + kNetAcceptId);
    if (conn < 1 || conn > kMaxConns) return;
    uint16_t port;
    std::memcpy(&port, buf + kNetAcceptPort, 2);
    const uint32_t key = stream_key(id, ntohs(port));
    {
      std::lock_guard<std::mutex> g(r.id_lock[conn]);
      r.bound_key[conn] = key;
      r.slot_of[conn] = slot;
    }
    if (PeerConn *p = r.find_key(key)) p->bound.store(true);
    r.st.accepts.fetch_add(1);
    return;
  }
  if (type == PORT_NET_EV_CLOSED || type == PORT_NET_EV_ERROR) {
    std::lock_guard<std::mutex> g(r.id_lock[id]);
    if (r.bound_key[id] != 0 && port_net_close(id) == 0) r.bound_key[id] = 0;
    return;
  }
  const bool udp = type == PORT_NET_EV_UDP_DATA;
  if (type != PORT_NET_EV_TCP_DATA && !udp) return;
  const int at = udp ? kNetUdpPayload : kNetTcpPayload;
  uint32_t tag, seq;
  if (!read_message(buf + at, n - at, &tag, &seq)) {
    r.st.bad_crc.fetch_add(1);
    return;
  }
  PeerConn *p = r.find_tag(tag);
  bool own;  // false: an event of a connection closed since (its id may serve another now)
  if (udp) {
    uint16_t from;
    std::memcpy(&from, buf + kNetUdpPort, 2);
    own = p != nullptr && p->udp && p->port.load() == ntohs(from);
  } else {
    std::lock_guard<std::mutex> g(r.id_lock[id]);
    own = p != nullptr && r.bound_key[id] != 0 && p->key.load() == r.bound_key[id];
  }
  if (!own) {
    r.st.stale.fetch_add(1);
    return;
  }
  if (p->steady.load() && seq != p->host_next.load()) {
    r.st.bad_order.fetch_add(1);
    int slot_now;
    {
      std::lock_guard<std::mutex> g(r.id_lock[id]);
      slot_now = r.slot_of[id];
    }
    r.st.note(describe("host", tag, seq, p->host_next.load(), udp) + " (id " + std::to_string(id) + ", read from slot " +
              std::to_string(slot) + " = channel " + std::to_string(r.chans[slot].load()) + ", test says slot " +
              std::to_string(slot_now) + ", attached to channel " + std::to_string(net.conns[id - 1]->channel.load()) +
              ", frees so far " + std::to_string(r.st.frees.load()) + ", the last from slot " +
              std::to_string(r.st.last_free_from.load()) + " to slot " + std::to_string(r.st.last_free_to.load()) + ")");
  }
  p->host_next.store(seq + 1);
  r.st.host_taken.fetch_add(1);
  echo_back(r, id, buf);
}

void host_thread(Round &r, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  while (!r.stop_all.load()) {
    const int slot = static_cast<int>(rng() % kChannels);
    if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));  // away
    const int chan = r.chans[slot].load();
    if (port_net_wait(chan, static_cast<int>(rng() % 20)) != 1) continue;
    std::lock_guard<std::mutex> g(r.chan_lock[slot]);
    if (r.chans[slot].load() != chan) continue;
    const int batch = 1 + static_cast<int>(rng() % 16);
    for (int k = 0, n; k < batch && (n = port_net_recv(chan, buf.data())) > 0; ++k) take_event(r, slot, buf.data(), n);
  }
}

// ------------------------------------------------------------ peers ----

struct PeerThread {
  Round &r;
  int index;
  std::mt19937 rng;
  std::vector<PeerConn *> tcp;
  std::vector<PeerConn *> udp;
  std::atomic<int> close_requests{0};

  PeerThread(Round &round, int i, uint32_t seed) : r(round), index(i), rng(seed) {}

  PeerConn *connect(int k) {
    const int s = vt::raw_tcp_connect(r.listen_port[k % kChannels]);
    return s < 0 ? nullptr : r.add(s, r.listener[k % kChannels]);
  }
  void end(PeerConn *p, bool by_peer) {
    p->steady.store(false);
    p->key.store(0);  // before the socket goes, so its port cannot come back under this tag
    p->port.store(0);
    vt::raw_close(p->sock);
    p->sock = -1;
    if (by_peer) r.st.peer_closes.fetch_add(1);
  }
  void send(PeerConn *p) {
    const std::string m = make_message(p->tag, p->sent);
    bool ok;
    if (p->udp) {
      const std::string f = vt::frame(static_cast<int16_t>(m.size()), m);
      ok = vt::raw_sendto(p->sock, f.data(), f.size(), vt::conn_port(r.udp_id[p->tag & ~kUdpTag]));
    } else {
      const std::string f = vt::frame(static_cast<int16_t>(m.size()), m);
      ok = vt::raw_send_all(p->sock, f.data(), f.size());
    }
    if (ok) {
      p->sent.fetch_add(1);
      r.st.sent.fetch_add(1);
    }
  }
  void check_echo(PeerConn *p, const uint8_t *m, int len) {
    uint32_t tag, seq;
    if (!read_message(m, len, &tag, &seq)) {
      r.st.bad_crc.fetch_add(1);
      return;
    }
    if (tag != p->tag) {
      r.st.foreign_echo.fetch_add(1);
      return;
    }
    if (p->steady.load() && seq != p->echoed) {
      if (p->udp && seq > p->echoed) {
        r.st.udp_lost.fetch_add(seq - p->echoed);  // datagrams may be lost, never reordered
      } else {
        r.st.bad_order.fetch_add(1);
        r.st.note(describe("peer", tag, seq, p->echoed.load(), p->udp));
      }
    }
    p->echoed.store(seq + 1);
    r.st.echoed.fetch_add(1);
  }
  // Reads what a socket has: whole echo frames are checked.  False when
  // the connection ended.
  bool read(PeerConn *p) {
    uint8_t buf[65536];
    const int n = vt::raw_recv(p->sock, buf, sizeof buf);
    if (p->udp) {
      if (n >= kNetFrameHeader) check_echo(p, buf + kNetFrameHeader, n - kNetFrameHeader);
      return true;
    }
    if (n <= 0) return false;
    p->rx.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    while (p->rx.size() >= kNetFrameHeader) {
      const int len = static_cast<uint8_t>(p->rx[1]) | static_cast<uint8_t>(p->rx[2]) << 8;
      if (p->rx.size() < static_cast<size_t>(kNetFrameHeader + len)) break;
      check_echo(p, reinterpret_cast<const uint8_t *>(p->rx.data()) + kNetFrameHeader, len);
      p->rx.erase(0, kNetFrameHeader + static_cast<size_t>(len));
    }
    return true;
  }
  void run() {
    std::vector<os_pollfd> fds;
    std::vector<PeerConn *> owners;
    while (!r.stop_all.load()) {
      fds.clear();
      owners.clear();
      for (auto *list : {&tcp, &udp}) {
        for (PeerConn *p : *list) {
          fds.push_back(os_pollfd{p->sock, OS_POLL_IN, 0});
          owners.push_back(p);
        }
      }
      os_default_hooks.poll(fds.data(), fds.size(), 1);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || read(owners[i])) continue;
        end(owners[i], false);  // closed by the library
        for (PeerConn *&p : tcp) {
          if (p == owners[i]) p = connect(static_cast<int>(rng()));
        }
      }
      std::erase(tcp, nullptr);
      if (r.stop_sending.load()) continue;
      if (close_requests.load() > 0 && !tcp.empty()) {
        close_requests.fetch_sub(1);
        PeerConn *&p = tcp[rng() % tcp.size()];
        end(p, true);
        p = connect(static_cast<int>(rng()));
        std::erase(tcp, nullptr);
      }
      for (int k = 0; k < 8; ++k) {
        std::vector<PeerConn *> &list = rng() % 8 == 0 ? udp : tcp;
        if (list.empty()) continue;
        PeerConn *p = list[rng() % list.size()];
        if (p->sent - p->echoed < kWindow || (p->udp && rng() % 4 == 0)) send(p);
      }
    }
  }
};

// ------------------------------------------------------------ chaos ----

// Frees a channel of the round, counting what its ring dropped.
void free_channel(Stats &st, int chan) {
  PORT_NET_STATS cs{};
  if (port_net_get_stats(chan, &cs) == 0) st.ring_drops.fetch_add(cs.events_dropped);
  EXPECT_EQ(port_net_channel_free(chan), 0);
}


// One random disturbance.
void chaos_step(Round &r, std::vector<std::unique_ptr<PeerThread>> &peers) {
  const uint32_t pick = r.rng() % 100;
  const int id = 1 + static_cast<int>(r.rng() % kMaxConns);
  if (pick < 20) {  // close from the library's end
    std::lock_guard<std::mutex> g(r.id_lock[id]);
    if (r.bound_key[id] == 0) return;
    if (PeerConn *p = r.find_key(r.bound_key[id])) p->steady.store(false);
    if (port_net_close(id) == 0) r.st.lib_closes.fetch_add(1);
    r.bound_key[id] = 0;
  } else if (pick < 40) {  // move to another channel
    std::lock_guard<std::mutex> g(r.id_lock[id]);
    if (r.bound_key[id] == 0) return;
    const int to = static_cast<int>(r.rng() % kChannels);
    if (PeerConn *p = r.find_key(r.bound_key[id])) p->steady.store(false);
    if (port_net_attach(id, r.chans[to].load()) == 0) {
      r.slot_of[id] = to;
      r.st.moves.fetch_add(1);
    }
  } else if (pick < 60) {  // close from the peer's end
    peers[r.rng() % peers.size()]->close_requests.fetch_add(1);
  } else if (r.rng() % 64 == 0) {  // free a channel: its connections go elsewhere first, a new one takes its place
    const int slot = static_cast<int>(r.rng() % kChannels);
    const int to = (slot + 1 + static_cast<int>(r.rng() % (kChannels - 1))) % kChannels;
    // Marked before they move: a host of the other channel may take their
    // next event at once, while what their old ring held is lost.
    std::lock_guard<std::mutex> g(r.chan_lock[slot]);
    std::vector<uint32_t> moving;
    for (int c = 1; c <= kMaxConns; ++c) {
      std::lock_guard<std::mutex> gc(r.id_lock[c]);
      if (r.slot_of[c] == slot && r.bound_key[c] != 0) moving.push_back(r.bound_key[c]);
    }
    r.disturb(moving);
    for (int c = 1; c <= kMaxConns; ++c) {
      std::lock_guard<std::mutex> gc(r.id_lock[c]);
      if (r.slot_of[c] == slot && port_net_get_socket(c) >= 0 && port_net_attach(c, r.chans[to].load()) == 0)
        r.slot_of[c] = to;
    }
    free_channel(r.st, r.chans[slot].load());
    const int fresh = port_net_channel_alloc();
    ASSERT_GT(fresh, 0);
    r.chans[slot].store(fresh);
    r.st.last_free_from.store(slot);
    r.st.last_free_to.store(to);
    r.st.frees.fetch_add(1);
  }
}

long long heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

// One round: everything opened, echoed under chaos for `seconds`, quieted
// and checked, then closed again.
void run_round(uint32_t seed, int seconds, Stats &st) {
  Round r(seed, st);
  for (int s = 0; s < kChannels; ++s) {
    r.chans[s].store(port_net_channel_alloc());
    ASSERT_GT(r.chans[s].load(), 0);
    r.listener[s] = vt::open_attached(PORT_NET_TCP_LISTEN, r.chans[s].load());
    ASSERT_GT(r.listener[s], 0);
    r.slot_of[r.listener[s]] = s;
    r.listen_port[s] = vt::conn_port(r.listener[s]);
  }
  std::vector<std::unique_ptr<PeerThread>> peers;
  for (int i = 0; i < kPeerThreads; ++i) {
    peers.push_back(std::make_unique<PeerThread>(r, i, seed + 100 + static_cast<uint32_t>(i)));
    PeerThread &pt = *peers.back();
    for (int k = 0; k < kUdpPerPeerThread; ++k) {
      const int u = i * kUdpPerPeerThread + k;
      const int slot = u % kChannels;
      r.udp_id[u] = vt::open_attached(PORT_NET_UDP_PEER, r.chans[slot].load());
      ASSERT_GT(r.udp_id[u], 0);
      r.slot_of[r.udp_id[u]] = slot;
      uint16_t port;
      PeerConn *p = r.add(vt::raw_udp(&port), 0, kUdpTag | static_cast<uint32_t>(u));
      sockaddr_in a = vt::loopback(port);
      ASSERT_EQ(port_net_add_peer(r.udp_id[u], &a), 0);
      pt.udp.push_back(p);
    }
    for (int k = 0; k < kTcpPerPeerThread; ++k) {
      PeerConn *p = pt.connect(k);
      ASSERT_NE(p, nullptr);
      pt.tcp.push_back(p);
    }
  }
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h) threads.emplace_back(host_thread, std::ref(r), seed + static_cast<uint32_t>(h));
  for (auto &pt : peers) threads.emplace_back(&PeerThread::run, pt.get());

  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    chaos_step(r, peers);
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + r.rng() % 9000));
  }
  // Quiet: no more chaos or new messages; every steady connection must get
  // all its echoes.
  r.stop_sending.store(true);
  const Clock::time_point drain_end = Clock::now() + std::chrono::seconds(10);
  auto missing = [&] {
    std::lock_guard<std::mutex> g(r.registry_lock);
    uint64_t n = 0;
    for (auto &p : r.all) {
      if (!p->udp && p->steady.load() && p->port.load() != 0) n += p->sent - p->echoed;
    }
    return n;
  };
  while (missing() != 0 && Clock::now() < drain_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(missing(), 0u) << "messages of connections that stayed open and in place were lost";
  {
    std::lock_guard<std::mutex> g(r.registry_lock);
    for (auto &p : r.all) {
      if (p->udp || !p->steady.load() || p->port.load() == 0) continue;
      st.steady_conns.fetch_add(1);
      st.steady_messages.fetch_add(p->sent.load());
    }
  }
  r.stop_all.store(true);
  for (std::thread &t : threads) t.join();

  for (int id = 1; id <= kMaxConns; ++id) {
    if (port_net_get_socket(id) >= 0) EXPECT_EQ(port_net_close(id), 0);
  }
  for (int s = 0; s < kChannels; ++s) free_channel(st, r.chans[s].load());
  for (auto &p : r.all) vt::raw_close(p->sock);
}

// Both ends of every connection are descriptors of this process (some 540
// at once, beside the manager's own and the reconnects under way): the soak
// asks for 4096, more than common defaults of 1024 allow.
bool enough_descriptors() {
  constexpr rlim_t kNeeded = 4096;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= kNeeded) return true;
  lim.rlim_cur = std::min<rlim_t>(kNeeded, lim.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= kNeeded;
}

TEST(NetSoak, ChaosOverChannelsAndHostsLosesNothingOnSteadyConnections) {
  if (!enough_descriptors()) GTEST_SKIP() << "the process may not open 4096 descriptors";
  const int seconds = env_int("VANTREL_SOAK_SECONDS", 60);
  const uint32_t seed = static_cast<uint32_t>(
      env_int("VANTREL_SOAK_SEED", static_cast<int>(std::random_device{}() & 0x7FFFFFFF)));
  std::printf("soak: %d s, seed %" PRIu32 " (VANTREL_SOAK_SEED=%" PRIu32 " repeats it)\n", seconds, seed, seed);
  vt::NetManager::Options o;
  o.max_conns = kMaxConns;
  o.max_channels = kChannels * 2;
  o.ring_size = 4 << 20;
  vt::NetManager m(o);
  ASSERT_EQ(m.result, 0);
  Stats st;
  const int rounds = std::max(2, seconds / kRoundSeconds);
  int fds_after_first = 0;
  long long heap_after_first = 0;
  for (int round = 0; round < rounds; ++round) {
    run_round(seed + static_cast<uint32_t>(round) * 7919u, std::max(1, seconds / rounds), st);
    if (HasFatalFailure()) return;
    if (round == 0) {
      fds_after_first = vt::open_descriptor_count();
      heap_after_first = heap_in_use();
    } else {
      EXPECT_EQ(vt::open_descriptor_count(), fds_after_first) << "round " << round;
      EXPECT_LT(std::llabs(heap_in_use() - heap_after_first), kHeapSlack) << "round " << round;
    }
  }
  std::printf(
      "soak: %d rounds; messages sent %" PRIu64 ", taken by hosts %" PRIu64 ", echoes back %" PRIu64
      "; accepts %" PRIu64 ", closes by the library %" PRIu64 ", by peers %" PRIu64 ", moves %" PRIu64
      ", channel frees %" PRIu64 "; stale events %" PRIu64 ", ring drops %" PRIu64 ", UDP datagrams lost %" PRIu64
      "; checked whole: %" PRIu64 " connections with %" PRIu64 " messages; descriptors %d, heap in use %lld -> %lld bytes\n",
      rounds, st.sent.load(), st.host_taken.load(), st.echoed.load(), st.accepts.load(), st.lib_closes.load(),
      st.peer_closes.load(), st.moves.load(), st.frees.load(), st.stale.load(), st.ring_drops.load(), st.udp_lost.load(), st.steady_conns.load(), st.steady_messages.load(), fds_after_first,
      heap_after_first, heap_in_use());
  EXPECT_EQ(st.bad_crc.load(), 0u);
  EXPECT_EQ(st.bad_order.load(), 0u);
  for (const std::string &n : st.notes) ADD_FAILURE() << n;
  EXPECT_EQ(st.foreign_echo.load(), 0u);
  EXPECT_GT(st.frees.load(), 0u);
  EXPECT_GT(st.steady_conns.load(), 0u);
}

}  // namespace
