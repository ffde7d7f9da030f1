// test_net_waiters.cpp - several host threads waiting on one channel: every
// event of a burst is taken while others sleep beside it, a waiter takes the
// channel over at once when the serving host leaves, a send from a thread
// that does not read the channel leaves at once, and a close, a move to
// another channel and a channel free while hosts sleep, serve and leave.
// The I/O thread can be held at its readiness wait (through the hooks
// table), so that what the hosts do alone is not mended by its next cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "poll_until.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using vt::NetManager;
using vt::UdpPair;
using Clock = std::chrono::steady_clock;
using vt::ms_since;
using vt::poll_until;

// A waiter that the library still lets sleep beside an unread event sleeps
// to its time limit: kLimitMs.  Everything that should happen at once must
// happen within kPromptMs, far above any delay a loaded machine gives and
// far below the limit.
constexpr int kLimitMs = 2000;
constexpr int kPromptMs = 500;
// Time for threads just started to be asleep inside their waits.  A thread
// not asleep yet only finds the event on its way in, so a slow machine can
// hide a fault here but never invent one.
constexpr auto kSettle = std::chrono::milliseconds(20);

// ------------------------------------------------------------ hooks ----

// The test's own threads; every other thread that waits with a time limit
// in a readiness set is the I/O thread.
thread_local bool t_test_thread = false;
std::atomic<bool> io_held{false};
std::atomic<bool> io_parked{false};
// The heap refuses blocks while this is set: a channel's first wait then
// finds no buffers for a serving host, and every waiter sleeps on the
// channel's signal while the I/O thread receives (as on Windows).
std::atomic<bool> heap_refused{false};
// Datagrams stay in the endpoint's socket while this is set, so that a
// burst reaches the channel all at once when it is let go.
std::atomic<bool> datagrams_held{false};
// Readiness waits of the test's own threads that a wakeup ended.
std::atomic<int> test_thread_wakeups{0};

int holding_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  if (!t_test_thread && timeout_ms > 0) {
    while (io_held.load()) {
      io_parked.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io_parked.store(false);
  }
  const int n = os_default_hooks.poller_wait(p, out, max, timeout_ms);
  if (t_test_thread && std::any_of(out, out + std::max(n, 0), [](const os_poller_event &e) { return e.key == kNetWakeKey; }))
    test_thread_wakeups.fetch_add(1);
  return n;
}

int holding_recv_batch(int s, os_dgram *dgrams, int count) {
  return datagrams_held.load() ? -1 : os_default_hooks.sock_recv_batch(s, dgrams, count);
}

void *refusing_heap(size_t size, bool zeroed) {
  return heap_refused.load() ? nullptr : os_default_hooks.heap_alloc(size, zeroed);
}

// The hooks go in before the manager starts its threads and come out after
// they have ended; the I/O thread is let go before the manager stops.
struct Hooked {
  vt::HooksGuard hooks;
  bool installed = [] {
    t_test_thread = true;
    io_held.store(false);
    io_parked.store(false);
    heap_refused.store(false);
    datagrams_held.store(false);
    os_hooks.poller_wait = holding_poller_wait;
    os_hooks.sock_recv_batch = holding_recv_batch;
    os_hooks.heap_alloc = refusing_heap;
    return true;
  }();
};

struct Waiters : Hooked {
  NetManager m;
  int chan = port_net_channel_alloc();
  ~Waiters() {
    io_held.store(false);
    heap_refused.store(false);
  }
  // Holds the I/O thread at its next readiness wait: true once it is there.
  static bool hold_io() {
    io_held.store(true);
    return poll_until([] { return io_parked.load(); }, 2000);
  }
  static void release_io() { io_held.store(false); }
};

// The channel has been waited on and its sockets are with its hosts (the
// I/O thread hands them over at the cycle after the first wait).
void start_serving(int chan, const UdpPair &pair) {
  ASSERT_EQ(port_net_wait(chan, 0), 0);
  ASSERT_TRUE(pair.send_frame("prime"));
  ASSERT_EQ(vt::next_event(chan).payload(), "prime");
  std::this_thread::sleep_for(kSettle);
}

// A host thread that takes events of `chan` one wait at a time until it
// holds `share` of them (then it is busy and leaves) or a wait gives
// something other than 1.
struct Host {
  std::atomic<int> taken{0};
  std::atomic<int> last_result{-100};
  std::atomic<bool> done{false};
  Clock::time_point ended;
  std::vector<std::string> payloads;
  std::thread thread;
  Host(int chan, int share, int limit_ms, std::atomic<int> *all_taken) {
    thread = std::thread([=, this] {
      t_test_thread = true;
      std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
      while (taken.load() < share) {
        const int r = port_net_wait(chan, limit_ms);
        last_result.store(r);
        if (r != 1) break;
        const int n = port_net_recv(chan, buf.data());
        if (n <= 0) continue;  // another waiter took it
        payloads.emplace_back(reinterpret_cast<char *>(buf.data()) + kNetUdpPayload, n - kNetUdpPayload);
        taken.fetch_add(1);
        if (all_taken != nullptr) all_taken->fetch_add(1);
      }
      ended = Clock::now();
      done.store(true);
    });
  }
  ~Host() {
    if (thread.joinable()) thread.join();
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;
};

// ------------------------------------------------------------ bursts ----

struct BurstCase {
  const char *name;
  int waiters;
  int events;
  bool serving;  // false: the heap refuses the host's buffers, every waiter sleeps on the signal
};

// Cases print by name (the record's padding bytes would be printed otherwise).
void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.name; }

class NetWaitersBurstConcurrent : public ::testing::TestWithParam<BurstCase> {};

// Each waiter takes its share of the burst and then is busy; the burst is
// taken whole only if no waiter sleeps beside an unread event.  Waiters
// left without a share wait until the channel is freed, which ends them.
TEST_P(NetWaitersBurstConcurrent, EveryEventIsTakenWhileOthersWait) {
  const BurstCase &c = GetParam();
  Waiters w;
  UdpPair pair(PORT_NET_UDP_PEER, w.chan);
  if (c.serving) {
    start_serving(w.chan, pair);
  } else {
    heap_refused.store(true);
    ASSERT_EQ(port_net_wait(w.chan, 0), 0);
  }
  const int share = std::max(1, c.events / c.waiters);
  std::atomic<int> all_taken{0};
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < c.waiters; ++i) hosts.push_back(std::make_unique<Host>(w.chan, share, kLimitMs, &all_taken));
  std::this_thread::sleep_for(kSettle);
  datagrams_held.store(true);
  for (int i = 0; i < c.events; ++i) ASSERT_TRUE(pair.send_frame("e" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // all of them are in the socket
  const Clock::time_point burst = Clock::now();
  datagrams_held.store(false);
  poll_until([&] { return all_taken.load() == c.events; }, kLimitMs);
  const int64_t took = ms_since(burst);
  EXPECT_EQ(all_taken.load(), c.events) << "events left beside sleeping waiters";
  EXPECT_LT(took, kPromptMs) << "the burst was taken only after a waiter's time limit";
  const Clock::time_point freed = Clock::now();
  ASSERT_EQ(port_net_channel_free(w.chan), 0);
  std::set<std::string> seen;
  for (auto &h : hosts) {
    h->thread.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(h->ended - freed).count(), kPromptMs);
    if (h->taken.load() < share) EXPECT_LE(h->last_result.load(), 0);  // ended by the free
    for (const std::string &p : h->payloads) EXPECT_TRUE(seen.insert(p).second) << "taken twice: " << p;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(c.events));
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, NetWaitersBurstConcurrent,
    ::testing::Values(BurstCase{"TwoWaitersOneEvent", 2, 1, true}, BurstCase{"TwoWaitersTwoEvents", 2, 2, true},
                      BurstCase{"TwoWaitersManyEvents", 2, 32, true}, BurstCase{"ThreeWaitersOneEvent", 3, 1, true},
                      BurstCase{"ThreeWaitersTwoEvents", 3, 2, true}, BurstCase{"ThreeWaitersThreeEvents", 3, 3, true},
                      BurstCase{"ThreeWaitersManyEvents", 3, 48, true},
                      BurstCase{"OnTheSignalTwoWaitersOneEvent", 2, 1, false},
                      BurstCase{"OnTheSignalTwoWaitersTwoEvents", 2, 2, false},
                      BurstCase{"OnTheSignalThreeWaitersThreeEvents", 3, 3, false},
                      BurstCase{"OnTheSignalThreeWaitersManyEvents", 3, 48, false}),
    [](const ::testing::TestParamInfo<BurstCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ take-over ----

// While one host serves the channel a second sleeps beside it; when the
// first leaves (its time limit ends, or it takes an event and is busy), the
// second receives the next datagram itself, at once: the I/O thread is held
// throughout, so nobody else would.
TEST(NetWaitersConcurrent, SecondWaiterTakesOverAtOnceWhenTheServingHostLeaves) {
  const struct {
    const char *name;
    int first_limit_ms;  // the serving host's time limit
    bool first_takes_event;
  } cases[] = {{"the server's time limit ends", 80, false}, {"the server takes an event", kLimitMs, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Waiters w;
    UdpPair pair(PORT_NET_UDP_PEER, w.chan);
    start_serving(w.chan, pair);
    ASSERT_TRUE(Waiters::hold_io());
    ASSERT_TRUE(pair.send_frame("alone"));
    ASSERT_EQ(vt::next_event(w.chan, kPromptMs).payload(), "alone") << "a lone host does not serve its channel";

    Host first(w.chan, 1, c.first_limit_ms, nullptr);
    std::this_thread::sleep_for(kSettle);  // the first holds the channel's sockets
    Host second(w.chan, 1, kLimitMs, nullptr);
    std::this_thread::sleep_for(kSettle);
    if (c.first_takes_event) ASSERT_TRUE(pair.send_frame("first"));
    ASSERT_TRUE(poll_until([&] { return first.done.load() || second.done.load(); }, kLimitMs));
    Host &left = first.done.load() ? second : first;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the one that left is out
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(pair.send_frame("late"));
    poll_until([&] { return left.done.load(); }, kPromptMs);
    EXPECT_EQ(left.taken.load(), 1) << "the datagram waited for the I/O thread after " << ms_since(sent) << " ms";
    Waiters::release_io();
    first.thread.join();
    second.thread.join();
    ASSERT_EQ(left.payloads.size(), 1u);
    EXPECT_EQ(left.payloads[0], "late");
  }
}

// A lone host waiting on its channel receives a stream's frames and
// datagrams itself, one after the other: the I/O thread is held
// throughout, so nobody else would.
TEST(NetWaitersConcurrent, LoneHostReceivesStreamAndDatagramWithTheIoThreadHeld) {
  Waiters w;
  UdpPair pair(PORT_NET_UDP_PEER, w.chan);
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, w.chan);
  const int client = vt::raw_tcp_connect(vt::conn_port(listener));
  ASSERT_GE(client, 0);
  ASSERT_GT(vt::event_of_type(w.chan, PORT_NET_EV_ACCEPT).i32(kNetAcceptId), 0);
  start_serving(w.chan, pair);  // the accepted stream joined the channel's sockets at the same cycle
  ASSERT_TRUE(Waiters::hold_io());
  for (int round = 0; round < 3; ++round) {
    const std::string stream = "stream " + std::to_string(round), datagram = "datagram " + std::to_string(round);
    const std::string wire = vt::frame(static_cast<int16_t>(stream.size()), stream);
    ASSERT_TRUE(vt::raw_send_all(client, wire.data(), wire.size()));
    EXPECT_EQ(vt::next_event(w.chan, kPromptMs).payload(), stream);
    ASSERT_TRUE(pair.send_frame(datagram));
    EXPECT_EQ(vt::next_event(w.chan, kPromptMs).payload(), datagram);
  }
  Waiters::release_io();
  vt::raw_close(client);
}

// The events a lone host posts while it serves wake nobody: its own wakeup
// signalled then would end its next wait at once, a signal and one wait
// more per event.
TEST(NetWaitersConcurrent, LoneHostIsNotWokenByTheEventsItReceivesItself) {
  Waiters w;
  UdpPair pair(PORT_NET_UDP_PEER, w.chan);
  start_serving(w.chan, pair);
  ASSERT_TRUE(Waiters::hold_io());
  test_thread_wakeups.store(0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pair.send_frame("one"));
    ASSERT_EQ(vt::next_event(w.chan, kPromptMs).payload(), "one");
  }
  EXPECT_EQ(test_thread_wakeups.load(), 0);
  Waiters::release_io();
}

// ------------------------------------------------------------ other senders ----

// The reader has taken one event and is busy with it, so the channel holds
// an unread one; a thread that does not read the channel sends meanwhile.
// Its bytes must leave at once: nobody would flush them while the reader is
// busy and the I/O thread is held.
TEST(NetWaitersConcurrent, SendFromAThreadThatDoesNotReadLeavesAtOnce) {
  enum class Target { same_stream, other_stream, datagram };
  const struct {
    const char *name;
    Target target;
  } cases[] = {{"stream whose event waits", Target::same_stream},
               {"another stream of the channel", Target::other_stream},
               {"datagram endpoint", Target::datagram}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Waiters w;
    std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
    int conn = 0, peer = -1;
    std::vector<int> clients;
    std::unique_ptr<UdpPair> pair;
    if (c.target == Target::datagram) {
      pair = std::make_unique<UdpPair>(PORT_NET_UDP_PEER, w.chan);
      conn = pair->id;
      ASSERT_TRUE(pair->send_frame("one") && pair->send_frame("two"));
    } else {
      const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, w.chan);
      std::vector<int> ids;
      for (int i = 0; i < 2; ++i) {
        clients.push_back(vt::raw_tcp_connect(vt::conn_port(listener)));
        ids.push_back(vt::event_of_type(w.chan, PORT_NET_EV_ACCEPT).i32(kNetAcceptId));
        ASSERT_GT(ids.back(), 0);
      }
      const std::string two = vt::frame(3, "one") + vt::frame(3, "two");
      ASSERT_TRUE(vt::raw_send_all(clients[0], two.data(), two.size()));
      const int k = c.target == Target::same_stream ? 0 : 1;
      conn = ids[k];
      peer = clients[k];
    }
    PORT_NET_STATS st{};
    ASSERT_TRUE(poll_until([&] { return port_net_get_stats(w.chan, &st) == 0 && st.events_posted >= 2 + clients.size(); }, 3000));
    ASSERT_EQ(vt::next_event(w.chan).payload(), "one");  // "two" stays unread: the reader is busy
    ASSERT_TRUE(Waiters::hold_io());
    std::thread sender([&] {
      const int r = pair ? vt::send_udp(conn, pair->peer_addr, "push") : vt::send_tcp(conn, "push");
      EXPECT_GE(r, 0);
    });
    sender.join();
    const Clock::time_point sent = Clock::now();
    std::string got(kNetFrameHeader + 4, '\0');
    bool arrived;
    if (pair) {
      arrived = vt::raw_recv_dgram(pair->peer, got.data(), got.size(), kPromptMs) == static_cast<int>(got.size());
    } else {
      arrived = vt::raw_recv_exact(peer, got.data(), got.size(), kPromptMs);
    }
    EXPECT_TRUE(arrived) << "joined for later: still not sent after " << ms_since(sent) << " ms";
    Waiters::release_io();
    if (!arrived) {
      if (pair) {
        vt::raw_recv_dgram(pair->peer, got.data(), got.size());
      } else {
        vt::raw_recv_exact(peer, got.data(), got.size());
      }
    }
    EXPECT_EQ(got, vt::frame(4, "push"));
    EXPECT_EQ(vt::next_event(w.chan).payload(), "two");
    for (int s : clients) vt::raw_close(s);
  }
}

// ------------------------------------------------------------ ownership moves ----

// Two hosts loop on channel `chan` (each wait `limit_ms`) and note every
// payload they take, until a wait gives -1 (the channel is free).
struct HostPair {
  std::mutex lock;
  std::vector<std::string> got;  // under lock
  std::atomic<int> bad_results{0};
  std::atomic<int> ended{0};
  Clock::time_point last_end;  // under lock
  std::vector<std::thread> threads;
  HostPair(int chan, int limit_ms) {
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([=, this] {
        t_test_thread = true;
        std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
        for (;;) {
          const int r = port_net_wait(chan, limit_ms);
          if (r < -1 || r > 1) bad_results.fetch_add(1);
          if (r == -1) break;
          for (int n; (n = port_net_recv(chan, buf.data())) > 0;) {
            std::lock_guard<std::mutex> g(lock);
            got.emplace_back(reinterpret_cast<char *>(buf.data()) + kNetUdpPayload, n - kNetUdpPayload);
          }
        }
        std::lock_guard<std::mutex> g(lock);
        last_end = Clock::now();
        ended.fetch_add(1);
      });
    }
  }
  ~HostPair() { join(); }
  HostPair(const HostPair &) = delete;
  HostPair &operator=(const HostPair &) = delete;
  void join() {
    for (std::thread &t : threads)
      if (t.joinable()) t.join();
  }
  bool took(const std::string &payload) {
    return poll_until(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          return std::find(got.begin(), got.end(), payload) != got.end();
        },
        kPromptMs);
  }
};

// A close of one endpoint, its move to another channel and the free of the
// channel, each while the channel's two hosts sleep, while they serve a
// stream of datagrams, and while they leave and come back every
// millisecond.  Nothing hangs, no wait gives anything but 1, 0 or -1, and
// the hosts go on being woken: after a close or a move the other
// endpoint's next datagram reaches them, the moved one's reaches the new
// channel, and a free ends every wait at once.
TEST(NetWaitersConcurrent, CloseMoveAndFreeAsTheChannelChangesHands) {
  enum class Action { close, move, free };
  const struct {
    const char *name;
    Action action;
    int limit_ms;  // each host wait
    bool streaming;
  } cases[] = {
      {"close while hosts sleep", Action::close, kLimitMs, false},
      {"close while a host serves", Action::close, kLimitMs, true},
      {"close while hosts come and go", Action::close, 1, true},
      {"move while hosts sleep", Action::move, kLimitMs, false},
      {"move while a host serves", Action::move, kLimitMs, true},
      {"move while hosts come and go", Action::move, 1, true},
      {"free while hosts sleep", Action::free, kLimitMs, false},
      {"free while a host serves", Action::free, kLimitMs, true},
      {"free while hosts come and go", Action::free, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Waiters w;
    const int other = port_net_channel_alloc();
    UdpPair victim(PORT_NET_UDP_PEER, w.chan), survivor(PORT_NET_UDP_PEER, w.chan);
    start_serving(w.chan, survivor);
    auto hosts = std::make_unique<HostPair>(w.chan, c.limit_ms);
    std::atomic<bool> streaming{c.streaming};
    std::thread stream([&] {
      for (int i = 0; streaming.load(); ++i) {
        victim.send_frame("v" + std::to_string(i));
        survivor.send_frame("s" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    std::this_thread::sleep_for(kSettle);
    switch (c.action) {
      case Action::close: EXPECT_EQ(port_net_close(victim.id), 0); break;
      case Action::move: EXPECT_EQ(port_net_attach(victim.id, other), 0); break;
      case Action::free: EXPECT_EQ(port_net_channel_free(w.chan), 0); break;
    }
    std::this_thread::sleep_for(kSettle);
    streaming.store(false);
    stream.join();
    if (c.action == Action::free) {
      EXPECT_TRUE(poll_until([&] { return hosts->ended.load() == 2; }, kPromptMs)) << "a wait outlived the free";
    } else {
      ASSERT_TRUE(survivor.send_frame("probe"));
      EXPECT_TRUE(hosts->took("probe")) << "the hosts are no longer woken";
    }
    if (c.action == Action::move) {
      // The new channel has one reader, this thread: what the stream sent
      // after the move comes in its order, then the last datagram.
      ASSERT_TRUE(victim.send_frame("moved"));
      int last = -1;
      std::string p;
      while ((p = vt::event_of_type(other, PORT_NET_EV_UDP_DATA, kPromptMs).payload()) != "moved" && !p.empty()) {
        const int n = std::stoi(p.substr(1));
        EXPECT_GT(n, last) << "out of order on the new channel";
        last = n;
      }
      EXPECT_EQ(p, "moved");
    }
    if (c.action != Action::free) ASSERT_EQ(port_net_channel_free(w.chan), 0);
    hosts->join();
    EXPECT_EQ(hosts->bad_results.load(), 0);
    EXPECT_EQ(hosts->ended.load(), 2);
    std::set<std::string> seen;
    for (const std::string &p : hosts->got) EXPECT_TRUE(seen.insert(p).second) << "taken twice: " << p;
  }
}

}  // namespace
