// test_net_host.cpp - the host thread that reads its own channel while it
// waits in port_net_wait: the I/O thread taking the channel back once the
// host has been away for its bound (also when it was asleep in a long wait
// as the host left), a close, a re-attach and a channel free
// while a host is inside the wait, datagrams received in batches against
// every UDP kind with control frames and garbage mixed in, and the
// datagrams a host sends while it works through its events, which leave
// joined, and the events of a host's own round, which do not signal its
// wakeup.  Where the platform sends one datagram per call (Windows), the
// same promises hold and are checked the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using vt::NetEvent;
using vt::NetManager;
using vt::UdpPair;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Yields until `done()` holds or `ms` have passed.
template <typename Done>
void yield_until(Done done, int ms) {
  const Clock::time_point start = Clock::now();
  while (!done() && ms_since(start) < ms) std::this_thread::yield();
}

// A host thread inside one port_net_wait on `chan`: its result and how
// long it took.
struct HostInWait {
  std::atomic<int> result{-100};
  std::atomic<int64_t> took_ms{-1};
  std::thread thread;
  HostInWait(int chan, int timeout_ms) {
    thread = std::thread([this, chan, timeout_ms] {
      const Clock::time_point start = Clock::now();
      result.store(port_net_wait(chan, timeout_ms));
      took_ms.store(ms_since(start));
    });
    // Where hosts read their channel, the host is inside once it holds the
    // channel's reader word; elsewhere it waits on the channel's signal.
    PORT_NET_CHANNEL &ch = net.channels[chan - 1];
    yield_until([&] { return ch.poller.load() == nullptr || ch.reader.load() == kNetReaderHost; }, 3000);
    if (ch.poller.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~HostInWait() {
    if (thread.joinable()) thread.join();
  }
  HostInWait(const HostInWait &) = delete;
  HostInWait &operator=(const HostInWait &) = delete;
  void join() { thread.join(); }
};

// A UDP endpoint on a channel its hosts read, once its socket sits in the
// channel's poller (the I/O thread moves it there at its next cycle), so
// that the channel's reader receives its datagrams, not the I/O thread's
// own set.  False where the I/O thread reads every channel.
bool open_in_channel_poller(std::unique_ptr<UdpPair> &pair, int chan) {
  if (net.channels[chan - 1].poller.load() == nullptr) return false;
  pair = std::make_unique<UdpPair>(PORT_NET_UDP_PEER, chan);
  yield_until([&] { return net.conns[pair->id - 1]->rx_poll_chan.load() == chan; }, 3000);
  EXPECT_EQ(net.conns[pair->id - 1]->rx_poll_chan.load(), chan);
  return true;
}

// ------------------------------------------------------------ busy host ----

// The host serves its channel while it waits, then stops waiting (busy)
// while the peer goes on sending: the I/O thread takes the socket over and
// every frame still arrives, once and in order.
TEST(NetHostConcurrent, BusyHostLeavesItsSocketToTheIoThreadAndNothingIsLost) {
  constexpr int kFrames = 2000;
  NetManager m;
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
  const int client = vt::raw_tcp_connect(vt::conn_port(listener));
  const NetEvent accepted = vt::event_of_type(chan, PORT_NET_EV_ACCEPT);
  ASSERT_EQ(accepted.type(), PORT_NET_EV_ACCEPT);

  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      const std::string f = vt::frame(8, std::to_string(10000000 + i));
      if (!vt::raw_send_all(client, f.data(), f.size())) return;
      sent.store(i + 1);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int next = 0;
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  auto read_all = [&] {
    for (int n; (n = port_net_recv(chan, buf.data())) > 0;) {
      ASSERT_EQ(buf[0], PORT_NET_EV_TCP_DATA);
      ASSERT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + kNetTcpPayload, 8), std::to_string(10000000 + next));
      ++next;
    }
  };
  // The first half is received by the waiting host.
  while (next < kFrames / 2) {
    ASSERT_EQ(port_net_wait(chan, 3000), 1) << "after " << next;
    read_all();
  }
  // Busy: no wait, no read.  The events must keep coming in.
  PORT_NET_STATS st{};
  const Clock::time_point start = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    port_net_get_stats(chan, &st);
  } while (st.events_posted < static_cast<uint64_t>(kFrames) + 1 && ms_since(start) < 5000);
  EXPECT_EQ(st.events_posted, static_cast<uint64_t>(kFrames) + 1) << "sent " << sent.load();
  read_all();
  EXPECT_EQ(next, kFrames);
  sender.join();
  vt::raw_close(client);
}

// The platform clock of the next case, moved by hand.
std::atomic<uint64_t> fake_now{1000};
uint64_t fake_ms() { return fake_now.load(); }

// A host that has left the wait with an event unread is away: its channel
// stays unread until the host has been away for kNetHostAwayMs on the
// platform clock, and the I/O thread reads it then.  The clock stands still
// until the case moves it, so a datagram received earlier shows a rule that
// takes the channel sooner, and one never received a rule that reads
// another clock.
TEST(NetHostConcurrent, AwayHostsChannelIsReadAgainOnceItsBoundHasPassed) {
  vt::HooksGuard hooks;
  os_hooks.monotonic_ms = fake_ms;  // before the I/O thread starts
  NetManager m;
  const int chan = port_net_channel_alloc();
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  if (ch.poller.load() == nullptr) GTEST_SKIP() << "the I/O thread reads every channel here";
  UdpPair pair(PORT_NET_UDP_PEER, chan);
  ASSERT_EQ(port_net_wait(chan, 0), 0);  // the channel is the host's from here, away between waits
  ASSERT_EQ(ch.reader.load(), kNetReaderAway);
  ASSERT_TRUE(pair.send(vt::frame(5, "first")));
  ASSERT_EQ(port_net_wait(chan, 3000), 1);
  ASSERT_EQ(ch.reader.load(), kNetReaderAway);
  // Away: the first event stays unread and the host does not wait again.
  ASSERT_TRUE(pair.send(vt::frame(6, "second")));
  PORT_NET_STATS st{};
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  port_net_get_stats(chan, &st);
  EXPECT_EQ(st.events_posted, 1u) << "read before the host's bound had passed";
  fake_now.fetch_add(kNetHostAwayMs + 1);
  const Clock::time_point start = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_net_get_stats(chan, &st);
  } while (st.events_posted < 2 && ms_since(start) < 2000);
  EXPECT_EQ(st.events_posted, 2u);
  EXPECT_EQ(ch.reader.load(), kNetReaderIo);
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "first");
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "second");
}

// A host leaves its channel while the I/O thread sleeps in a wait it began
// while the host held the channel, having stopped watching the channel's
// entry (a readiness came meanwhile): the channel must still be read again
// within the away bound, not when that wait ends.  The I/O thread's full
// waits are stretched to seconds here, and the host's round is held until
// the I/O thread has stopped watching the entry and begun such a wait.
std::atomic<os_poller *> held_host_poller{nullptr};
std::atomic<bool> entry_unwatched{false};
std::atomic<int> long_io_waits{0};

int noting_unwatch(os_poller *p, int sock, short events, uint64_t key) {
  const os_poller *host = held_host_poller.load();
  if (host != nullptr && p == net.poller && events == 0 && sock == os_poller_handle(host)) entry_unwatched.store(true);
  return os_default_hooks.poller_set(p, sock, events, key);
}
int stretching_io_waits(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  if (p == net.poller && timeout_ms >= 10) {
    if (entry_unwatched.load()) long_io_waits.fetch_add(1);
    timeout_ms = 5000;
  } else if (p == held_host_poller.load() && timeout_ms > 0) {
    yield_until([] { return long_io_waits.load() > 0; }, 3000);
  }
  return os_default_hooks.poller_wait(p, out, max, timeout_ms);
}

TEST(NetHostConcurrent, ChannelLeftDuringALongIoWaitIsReadWithinTheAwayBound) {
  vt::HooksGuard hooks;
  os_hooks.poller_set = noting_unwatch;  // before the I/O thread starts
  os_hooks.poller_wait = stretching_io_waits;
  held_host_poller.store(nullptr);
  entry_unwatched.store(false);
  long_io_waits.store(0);
  NetManager m;
  const int chan = port_net_channel_alloc();
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  std::unique_ptr<UdpPair> pair;
  if (!open_in_channel_poller(pair, chan)) GTEST_SKIP() << "the I/O thread reads every channel here";
  held_host_poller.store(ch.poller.load());
  {
    HostInWait host(chan, 3000);
    ASSERT_TRUE(pair->send(vt::frame(5, "first")));
    host.join();
    ASSERT_EQ(host.result.load(), 1);
  }
  ASSERT_GT(long_io_waits.load(), 0);
  ASSERT_EQ(ch.reader.load(), kNetReaderAway);
  ASSERT_TRUE(pair->send(vt::frame(6, "second")));
  PORT_NET_STATS st{};
  const Clock::time_point start = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_net_get_stats(chan, &st);
  } while (st.events_posted < 2 && ms_since(start) < 1000);
  EXPECT_EQ(st.events_posted, 2u) << "the channel stayed unread through the I/O thread's wait";
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "first");
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "second");
}

// The system refuses to stop watching the I/O thread's entry for a
// channel that a host has taken, while the host sits in its wait with
// bytes unread (its wait is held here): the entry stays ready, and the I/O
// thread must pause between its tries instead of waking on it without end.
std::atomic<bool> unwatch_refused{false};
std::atomic<bool> host_wait_held{false};
std::atomic<int> io_waits{0};

int refusing_poller_set(os_poller *p, int sock, short events, uint64_t key) {
  if (unwatch_refused.load() && p == net.poller && events == 0) return -1;
  return os_default_hooks.poller_set(p, sock, events, key);
}
int holding_host_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  if (p == net.poller) {
    io_waits.fetch_add(1);
  } else if (timeout_ms > 0) {
    yield_until([] { return !host_wait_held.load(); }, 3000);
  }
  return os_default_hooks.poller_wait(p, out, max, timeout_ms);
}

TEST(NetHostConcurrent, RefusedUnwatchOfAHostsChannelDoesNotSpinTheIoThread) {
  vt::HooksGuard hooks;
  os_hooks.poller_set = refusing_poller_set;  // before the I/O thread starts
  os_hooks.poller_wait = holding_host_wait;
  unwatch_refused.store(false);
  host_wait_held.store(false);
  NetManager m;
  const int chan = port_net_channel_alloc();
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  if (ch.poller.load() == nullptr) GTEST_SKIP() << "the I/O thread reads every channel here";
  UdpPair pair(PORT_NET_UDP_PEER, chan);
  ASSERT_TRUE(pair.send(vt::frame(3, "one")));
  ASSERT_EQ(vt::next_event(chan).payload(), "one");
  yield_until([&] { return ch.reader.load() == kNetReaderIo; }, 3000);  // taken back and watched again
  ASSERT_EQ(ch.reader.load(), kNetReaderIo);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unwatch_refused.store(true);
  host_wait_held.store(true);
  HostInWait host(chan, 3000);
  ASSERT_TRUE(pair.send(vt::frame(3, "two")));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int before = io_waits.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(io_waits.load() - before, 30) << "the I/O thread woke on the host's channel again and again";
  host_wait_held.store(false);
  host.join();
  EXPECT_EQ(host.result.load(), 1);
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "two");
}

// A host that keeps coming back to its wait on `chan` while its peer keeps
// it busy (bursts of datagrams, some hundred a millisecond), until stop().
struct ActiveHost {
  UdpPair pair;
  std::atomic<bool> stopping{false};
  std::thread peer, host;
  explicit ActiveHost(int chan) : pair(PORT_NET_UDP_PEER, chan) {
    peer = std::thread([this] {
      while (!stopping.load()) {
        for (int i = 0; i < 32; ++i) pair.send(vt::frame(4, "ping"));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    host = std::thread([this, chan] {
      std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
      while (!stopping.load()) {
        port_net_wait(chan, 20);
        while (port_net_recv(chan, buf.data()) > 0) {
        }
      }
    });
  }
  ~ActiveHost() { stop(); }
  ActiveHost(const ActiveHost &) = delete;
  ActiveHost &operator=(const ActiveHost &) = delete;
  void stop() {
    stopping.store(true);
    if (peer.joinable()) peer.join();
    if (host.joinable()) host.join();
  }
};

// The reading host posts the events of its own round while it is awake:
// it must not signal its own wakeup for them, which cost a write at each
// round and, at the next wait, a round that only drained the wakeup.  The
// wakeups its channel's poller reports are counted; nothing else signals
// it here (the socket is in the channel's poller before the first send).
std::atomic<os_poller *> counted_poller{nullptr};
std::atomic<int> wakeups_reported{0};

int counting_wakeups(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  const int n = os_default_hooks.poller_wait(p, out, max, timeout_ms);
  if (p == counted_poller.load())
    wakeups_reported.fetch_add(static_cast<int>(std::count_if(
        out, out + std::max(n, 0), [](const os_poller_event &e) { return e.key == kNetWakeKey; })));
  return n;
}

TEST(NetHost, EventsOfTheHostsOwnRoundDoNotSignalItsWakeup) {
  vt::HooksGuard hooks;
  os_hooks.poller_wait = counting_wakeups;
  counted_poller.store(nullptr);
  wakeups_reported.store(0);
  NetManager m;
  const int chan = port_net_channel_alloc();
  std::unique_ptr<UdpPair> pair;
  if (!open_in_channel_poller(pair, chan)) GTEST_SKIP() << "the I/O thread reads every channel here";
  counted_poller.store(net.channels[chan - 1].poller.load());
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pair->send(vt::frame(4, "ping")));
    ASSERT_EQ(port_net_wait(chan, 3000), 1);
    ASSERT_GT(port_net_recv(chan, buf.data()), 0);
  }
  EXPECT_EQ(port_net_wait(chan, 20), 0);
  EXPECT_EQ(wakeups_reported.load(), 0);
}

// Hosts of busy channels read their own sockets; a host that then stops
// waiting (busy) still has its socket read within a moment, and the
// datagram that came meanwhile is posted.  Two other hosts stay active
// throughout.
TEST(NetHostConcurrent, BusyHostAmongSeveralHasItsSocketTakenOverWithinAMoment) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  ActiveHost first(port_net_channel_alloc()), second(port_net_channel_alloc());
  UdpPair pair(PORT_NET_UDP_PEER, chan);
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  for (int i = 0; i < 50; ++i) {
    pair.send(vt::frame(4, "ping"));
    port_net_wait(chan, 20);
    while (port_net_recv(chan, buf.data()) > 0) {
    }
  }
  while (port_net_wait(chan, 50) == 1) {
    while (port_net_recv(chan, buf.data()) > 0) {
    }
  }
  // Busy from here: no wait, no read.
  PORT_NET_STATS before{}, st{};
  port_net_get_stats(chan, &before);
  ASSERT_TRUE(pair.send(vt::frame(4, "late")));
  const Clock::time_point busy = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_net_get_stats(chan, &st);
  } while (st.events_posted == before.events_posted && ms_since(busy) < 2000);
  EXPECT_EQ(st.events_posted, before.events_posted + 1);
  EXPECT_EQ(vt::next_event(chan, 0).payload(), "late");
}

// ------------------------------------------------- changes during the wait ----

// A connection closed while the host waits, and a new one opened in its
// place (the same slot, perhaps the same socket number): the new
// connection's datagram wakes the host.
TEST(NetHostConcurrent, CloseAndReopenWhileTheHostWaits) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  ASSERT_EQ(port_net_wait(chan, 0), 0);  // the channel has been waited on
  auto old_pair = std::make_unique<UdpPair>(PORT_NET_UDP_PEER, chan);
  const int old_id = old_pair->id;
  HostInWait host(chan, 3000);
  ASSERT_EQ(port_net_close(old_id), 0);
  UdpPair fresh(PORT_NET_UDP_PEER, chan);
  EXPECT_EQ(fresh.id, old_id);
  ASSERT_TRUE(fresh.send(vt::frame(3, "new")));
  host.join();
  EXPECT_EQ(host.result.load(), 1);
  const NetEvent e = vt::next_event(chan, 0);
  EXPECT_EQ(e.conn(), fresh.id);
  EXPECT_EQ(e.payload(), "new");
}

// A connection attached to another channel while the host of the first one
// waits: its datagram goes to the new channel, the waiting host gets nothing.
TEST(NetHostConcurrent, ReattachWhileTheHostWaitsMovesTheEventsToTheNewChannel) {
  NetManager m;
  const int first = port_net_channel_alloc();
  const int second = port_net_channel_alloc();
  UdpPair pair(PORT_NET_UDP_PEER, first);
  ASSERT_TRUE(pair.send(vt::frame(6, "before")));
  ASSERT_EQ(vt::next_event(first).payload(), "before");  // served by the waiting host
  HostInWait host(first, 300);
  ASSERT_EQ(port_net_attach(pair.id, second), 0);
  ASSERT_TRUE(pair.send(vt::frame(5, "after")));
  const NetEvent e = vt::next_event(second);
  EXPECT_EQ(e.conn(), pair.id);
  EXPECT_EQ(e.payload(), "after");
  host.join();
  EXPECT_EQ(host.result.load(), 0);
  EXPECT_TRUE(vt::no_event(first, 20));
}

// Freeing the channel lets every host waiting on it go at once: the one that
// serves it and the others, which sleep on the channel's signal.  The
// connection still attached to it is served without a reader and closes
// cleanly.
TEST(NetHostConcurrent, ChannelFreeWhileHostsWaitEndsEveryWait) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  UdpPair pair(PORT_NET_UDP_PEER, chan);
  ASSERT_EQ(port_net_wait(chan, 0), 0);
  PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  std::vector<std::unique_ptr<HostInWait>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<HostInWait>(chan, 5000));
  const int sleepers = ch.poller.load() != nullptr ? 2 : 3;
  yield_until([&] { return ch.sleepers.load() >= sleepers; }, 3000);
  ASSERT_EQ(ch.sleepers.load(), sleepers);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past their last look at the channel
  ASSERT_EQ(port_net_channel_free(chan), 0);
  for (auto &host : hosts) {
    host->join();
    EXPECT_LE(host->result.load(), 0);
    EXPECT_LT(host->took_ms.load(), 2500);
  }
  ASSERT_TRUE(pair.send(vt::frame(4, "lost")));
  EXPECT_EQ(port_net_close(pair.id), 0);
  EXPECT_EQ(port_net_channel_alloc(), chan);
  EXPECT_TRUE(vt::no_event(chan, 20));
}

// ------------------------------------------------------------ UDP batches ----

// Datagrams held back from the endpoint pile up in its socket, then are
// received in batches (or one per call, as the platform may do).
std::atomic<bool> hold_datagrams{false};
std::atomic<bool> one_per_call{false};
std::atomic<int> largest_batch{0};

int held_batches(int s, os_dgram *dgrams, int count) {
  if (hold_datagrams.load()) return -1;
  const int n = os_default_hooks.sock_recv_batch(s, dgrams, one_per_call.load() ? 1 : count);
  int seen = largest_batch.load();
  while (n > seen && !largest_batch.compare_exchange_weak(seen, n)) {
  }
  return n;
}

struct BatchCase {
  const char *name;
  int kind;
  bool one_per_call;
  int16_t keepalive_reply;  // the code the endpoint answers a keepalive (code 0) with; 1: no answer
};

// Every kind, received in batches and one per call.
const BatchCase kBatchCases[] = {
    {"peer endpoint", PORT_NET_UDP_PEER, false, 0},
    {"peer endpoint, one per call", PORT_NET_UDP_PEER, true, 0},
    {"peer-table endpoint", PORT_NET_UDP_SERVER, false, -1},
    {"peer-table endpoint, one per call", PORT_NET_UDP_SERVER, true, -1},
    {"client endpoint", PORT_NET_UDP_CLIENT, false, 1},
    {"client endpoint, one per call", PORT_NET_UDP_CLIENT, true, 1},
};

TEST(NetHostUdp, BatchesAgainstEveryKindWithControlFramesAndGarbage) {
  const std::string garbage[] = {
      std::string("\xFE\x01", 2),          // shorter than a frame header
      std::string("\xAB\x03\x00xyz", 6),  // wrong marker
      vt::frame(5, "ab"),                  // length beyond the datagram
      vt::frame(1, "abc"),                 // length short of the datagram
      vt::frame(0, "tail"),                // control frame with bytes behind it
  };
  for (const BatchCase &c : kBatchCases) {
    SCOPED_TRACE(c.name);
    vt::HooksGuard hooks;
    os_hooks.sock_recv_batch = held_batches;
    one_per_call.store(c.one_per_call);
    largest_batch.store(0);
    NetManager::Options o;
    o.table_slots = 2;
    o.table_peers = 4;
    NetManager m(o);
    const int chan = port_net_channel_alloc();
    UdpPair pair(c.kind, chan);
    ASSERT_GT(pair.id, 0);
    hold_datagrams.store(true);
    std::vector<std::string> data;  // expected events in order: a payload, or "" for an address answer
    int queries = 0, keepalives = 0;
    for (int i = 0; i < 40; ++i) {
      std::string d;
      if (i % 8 == 1) {
        d = vt::frame(PORT_NET_CTL_ADDR_ANSWER, std::string("\x7F\x00\x00\x01\x12\x34", 6));
        data.emplace_back();
      } else if (i % 8 == 3) {
        d = vt::frame(PORT_NET_CTL_ADDR_QUERY);
        ++queries;
      } else if (i % 8 == 5) {
        d = vt::frame(PORT_NET_CTL_KEEPALIVE);
        ++keepalives;
      } else if (i % 8 == 7) {
        d = garbage[(i / 8) % std::size(garbage)];
      } else {
        data.push_back("data-" + std::to_string(i));
        d = vt::frame(static_cast<int16_t>(data.back().size()), data.back());
      }
      ASSERT_TRUE(pair.send(d));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of them are in the socket
    hold_datagrams.store(false);

    for (const std::string &want : data) {
      const NetEvent e = vt::next_event(chan);
      if (want.empty()) {  // the answer's event comes between the data around it
        ASSERT_EQ(e.type(), PORT_NET_EV_ADDR);
        continue;
      }
      ASSERT_EQ(e.type(), PORT_NET_EV_UDP_DATA);
      EXPECT_EQ(e.payload(), want);
      EXPECT_EQ(e.port_at(kNetUdpPort), pair.peer_addr.sin_port);
    }
    EXPECT_TRUE(vt::no_event(chan, 20));
    // The answers, in the order of their requests: an address answer naming
    // the peer for every query, the endpoint's code for every keepalive.
    int answers = 0, codes = 0;
    uint8_t reply[64];
    for (int n; (n = vt::raw_recv_dgram(pair.peer, reply, sizeof reply, 100)) > 0;) {
      ASSERT_GE(n, 3);
      const int16_t code = static_cast<int16_t>(reply[1] | reply[2] << 8);
      if (code == PORT_NET_CTL_ADDR_ANSWER) {
        ASSERT_EQ(n, 9);
        uint16_t port;
        std::memcpy(&port, reply + 7, 2);
        EXPECT_EQ(port, pair.peer_addr.sin_port);
        ++answers;
      } else {
        EXPECT_EQ(code, c.keepalive_reply);
        ++codes;
      }
    }
    EXPECT_EQ(answers, queries);
    EXPECT_EQ(codes, c.keepalive_reply == 1 ? 0 : keepalives);
    if (c.one_per_call) EXPECT_EQ(largest_batch.load(), 1);
#if !defined(_WIN32)
    if (!c.one_per_call) EXPECT_GT(largest_batch.load(), 1);  // the datagrams were taken several at a time
#endif
  }
}

// ------------------------------------------------------------ UDP joins ----

// Counts the batch sends of the endpoint and can fail the next ones.
std::atomic<int> batch_calls{0};
std::atomic<int> largest_sent_batch{0};
std::atomic<int> failing_batches{0};  // batch sends still to fail
std::atomic<int> failing_error{0};

int counted_batch_send(int s, const os_dgram *dgrams, int count) {
  batch_calls.fetch_add(1);
  int left = failing_batches.load();
  while (left > 0 && !failing_batches.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
#if defined(_WIN32)
    WSASetLastError(failing_error.load());
#else
    errno = failing_error.load();
#endif
    return -1;
  }
  const int n = os_default_hooks.sock_send_batch(s, dgrams, count);
  int seen = largest_sent_batch.load();
  while (n > seen && !largest_sent_batch.compare_exchange_weak(seen, n)) {
  }
  return n;
}

// An endpoint whose peer has sent `count` datagrams, all posted in the
// channel and none read yet: every send of the host is then part of a batch.
struct PendingEvents {
  vt::HooksGuard hooks;
  NetManager m;
  int chan = port_net_channel_alloc();
  UdpPair pair{PORT_NET_UDP_PEER, chan};
  explicit PendingEvents(int count) {
    os_hooks.sock_send_batch = counted_batch_send;
    batch_calls.store(0);
    largest_sent_batch.store(0);
    failing_batches.store(0);
    for (int i = 0; i < count; ++i) pair.send(vt::frame(1, "x"));
    PORT_NET_STATS st{};
    const Clock::time_point start = Clock::now();
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      port_net_get_stats(chan, &st);
    } while (st.events_posted < static_cast<uint64_t>(count) && ms_since(start) < 3000);
  }
  int reply(const std::string &payload) const { return vt::send_udp(pair.id, pair.peer_addr, payload); }
  void read_all() const {
    std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
    while (port_net_recv(chan, buf.data()) > 0) {
    }
  }
  // The payloads of the next `count` datagrams the peer receives (fewer
  // when they do not come within `ms` each), and of any that follow within
  // a few milliseconds.
  std::vector<std::string> received(size_t count, int ms = 1000) const {
    std::vector<std::string> got;
    std::vector<char> d(PORT_NET_MAX_EVENT);
    for (int n; (n = vt::raw_recv_dgram(pair.peer, d.data(), d.size(), got.size() < count ? ms : 20)) > 0;)
      got.emplace_back(d.data() + kNetFrameHeader, n - kNetFrameHeader);
    return got;
  }
  PORT_NET_STATS stats() const {
    PORT_NET_STATS st{};
    port_net_get_stats(chan, &st);
    return st;
  }
};

bool platform_joins() { return os_sock_send_batch_max() > 1; }

std::string numbered(int i, size_t size) {
  std::string p = std::to_string(i) + ":";
  p.resize(size, static_cast<char>('a' + i % 26));
  return p;
}

// Small datagrams and large ones (that take the joined bytes past their
// limit) sent while the channel holds events: each send gives what a direct
// send gives, and the peer gets every datagram whole and in order once the
// host finds its channel empty.
TEST(NetUdpJoinConcurrent, JoinedDatagramsLeaveWholeAndInOrder) {
  PendingEvents p(2);
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  ASSERT_GT(port_net_recv(p.chan, buf.data()), 0);  // one event still waits
  std::vector<std::string> sent;
  uint64_t bytes = 0;
  for (int i = 0; i < 150; ++i) {
    sent.push_back(numbered(i, i % 50 == 49 ? 20000 : 1 + (i * 37) % 300));
    ASSERT_EQ(p.reply(sent.back()), static_cast<int>(sent.back().size()) + kNetFrameHeader) << i;
    bytes += sent.back().size() + kNetFrameHeader;
  }
  p.read_all();  // the channel is empty: the rest leaves now
  const std::vector<std::string> got = p.received(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
  EXPECT_EQ(p.stats().bytes_sent, bytes);
  EXPECT_EQ(p.stats().sends_failed, 0u);
  if (platform_joins()) {
    EXPECT_GT(largest_sent_batch.load(), 1);
    EXPECT_LT(batch_calls.load(), 20);
  } else {
    EXPECT_EQ(batch_calls.load(), 0);
  }
}

// A batch send that fails: a datagram the system refuses on its own is
// skipped, a socket whose buffer is full refuses the whole batch.  Either
// way the refused datagrams are counted, the others still arrive in order,
// nothing waits for ever, and the next send goes out.
TEST(NetUdpJoinConcurrent, RefusedBatchIsCountedAndTheRestStillLeaves) {
  if (!platform_joins()) GTEST_SKIP() << "datagrams leave one per call here";
  struct Case {
    const char *name;
    int error;
    bool whole_batch;  // the socket's buffer is full: the rest of the batch fails alike
  };
#if defined(_WIN32)
  const Case cases[] = {{"no buffers", WSAENOBUFS, false}, {"would block", WSAEWOULDBLOCK, true}};
#else
  const Case cases[] = {{"not permitted", EPERM, false}, {"would block", EAGAIN, true}};
#endif
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PendingEvents p(2);
    std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
    ASSERT_GT(port_net_recv(p.chan, buf.data()), 0);
    failing_error.store(c.error);
    failing_batches.store(1);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p.reply(numbered(i, 10)), kNetFrameHeader + 10);
    p.read_all();
    const uint64_t failed = p.stats().sends_failed;  // the batch has left: read_all sent it
    const std::vector<std::string> got = p.received(5 - failed);
    EXPECT_EQ(failed + got.size(), 5u);
    if (c.whole_batch) {
      EXPECT_GE(failed, 1u);
    } else {
      EXPECT_EQ(failed, 1u);
    }
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], numbered(static_cast<int>(5 - got.size() + i), 10));
    EXPECT_GE(batch_calls.load(), 1);
    EXPECT_LE(batch_calls.load(), 3);
    ASSERT_EQ(p.reply("after"), kNetFrameHeader + 5);  // the channel is empty: sent at once
    EXPECT_EQ(p.received(1), std::vector<std::string>{"after"});
  }
}

// A host that sends while events wait and then neither reads nor waits:
// its datagrams still leave, sent by the I/O thread.
TEST(NetUdpJoinConcurrent, HostThatNeverWaitsStillGetsItsDatagramsOut) {
  PendingEvents p(3);
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  ASSERT_GT(port_net_recv(p.chan, buf.data()), 0);
  ASSERT_EQ(p.reply("first"), kNetFrameHeader + 5);
  ASSERT_EQ(p.reply("second"), kNetFrameHeader + 6);
  EXPECT_EQ(p.received(2), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
