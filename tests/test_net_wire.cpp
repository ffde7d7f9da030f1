// test_net_wire.cpp - the connection manager against plain sockets written
// in the test: tables and channels, the bytes of frames and events, the I/O
// thread's cutting, accepting and connecting, sends the socket takes only in
// part, and the keepalive rules (driven by an injected clock).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using vt::NetEvent;
using vt::NetManager;

// ---------------------------------------------------------------- helpers ----

// A clock the test moves by hand; the I/O thread reads it through the hooks.
std::atomic<int64_t> fake_seconds{1'000'000};
int64_t fake_time() { return fake_seconds.load(); }

// Installs the fake clock before the manager starts and puts the hooks back.
struct FakeClock {
  vt::HooksGuard guard;
  FakeClock() { os_hooks.time_now = fake_time; }
  // Moves the clock and gives the I/O thread time for the pass that follows.
  void advance(int seconds) {
    fake_seconds.fetch_add(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
};

// A channel with a kind-2 (framed) or kind-1 (raw) listener on it.
struct Listener {
  int chan = port_net_channel_alloc();
  int id;
  uint16_t port;
  explicit Listener(int kind = PORT_NET_TCP_LISTEN) {
    id = vt::open_attached(kind, chan);
    port = vt::conn_port(id);
  }
  // Connects a plain client and returns it with the id of the accepted side.
  int accept_raw(int *accepted) {
    const int s = vt::raw_tcp_connect(port);
    NetEvent e = vt::event_of_type(chan, PORT_NET_EV_ACCEPT);
    *accepted = e.i32(kNetAcceptId);
    return s;
  }
};

// A UDP endpoint of the manager on its own channel.
struct UdpEndpoint {
  int chan = port_net_channel_alloc();
  int id;
  uint16_t port;
  explicit UdpEndpoint(int kind) {
    id = vt::open_attached(kind, chan);
    port = vt::conn_port(id);
  }
};

std::string bytes_of(const std::vector<uint8_t> &v, size_t from, size_t n) {
  return std::string(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// ---------------------------------------------------------------- tables ----

TEST(NetTable, StartsCountAndAFailedOrMissingStartLeavesNothing) {
  port_net_shutdown();  // without a start: nothing happens
  EXPECT_EQ(port_net_ref_count(), 0);
  PORT_NET_PROXY proxy{};
  EXPECT_EQ(port_net_init(0, 1, 0, 0, 100, 1, 3, 0, 0, proxy), -1);
  EXPECT_EQ(port_net_init(1025, 1, 0, 0, 100, 1, 3, 0, 0, proxy), -1);
  EXPECT_EQ(port_net_init(4, 1, 5, 1, 100, 1, 3, 0, 0, proxy), -1);
  EXPECT_EQ(port_net_ref_count(), 0);

  ASSERT_EQ(port_net_init(8, 2, 0, 0, 1024, 1, 3, 0, 0, proxy), 0);
  EXPECT_EQ(port_net_init(-5, -5, -5, -5, -5, 0, 0, 0, 0, proxy), 0);  // only counted
  EXPECT_EQ(port_net_ref_count(), 2);
  port_net_shutdown();
  EXPECT_EQ(port_net_ref_count(), 1);
  EXPECT_EQ(port_net_channel_alloc(), 1);  // still running
  port_net_shutdown();
  EXPECT_EQ(port_net_ref_count(), 0);
  EXPECT_EQ(port_net_channel_alloc(), 0);
  EXPECT_EQ(port_net_set_flag(7), 0);
}

// Sizes whose tables no int-counted block can hold, worked out without
// wrapping: the start gives -1 with nothing made and the count at 0, and a
// sound start works afterwards.
struct ImpossibleStart {
  const char *what;
  int max_channels, table_slots, table_peers;
};

void PrintTo(const ImpossibleStart &c, std::ostream *os) { *os << c.what; }

class NetTableSizes : public testing::TestWithParam<ImpossibleStart> {};

TEST_P(NetTableSizes, ImpossibleSizesGiveMinusOneAndLeaveNothing) {
  const ImpossibleStart &c = GetParam();
  const int descriptors = vt::open_descriptor_count();
  PORT_NET_PROXY proxy{};
  EXPECT_EQ(port_net_init(4, c.max_channels, c.table_slots, c.table_peers, 1024, 1, 3, 0, 0, proxy), -1);
  EXPECT_EQ(port_net_ref_count(), 0);
  EXPECT_EQ(port_net_channel_alloc(), 0);
  EXPECT_EQ(vt::open_descriptor_count(), descriptors);
  ASSERT_EQ(port_net_init(4, 2, 1, 2, 1024, 1, 3, 0, 0, proxy), 0);
  EXPECT_EQ(port_net_channel_alloc(), 1);
  port_net_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Tables, NetTableSizes,
                         testing::Values(ImpossibleStart{"channels_2_to_24", 1 << 24, 0, 0},
                                         ImpossibleStart{"channels_int_max", INT_MAX, 0, 0},
                                         ImpossibleStart{"peers_int_max", 2, 1, INT_MAX},
                                         ImpossibleStart{"peers_2_to_30", 2, 2, 1 << 30}),
                         [](const testing::TestParamInfo<ImpossibleStart> &info) {
                           return std::string(info.param.what);
                         });

// Refuses the allocation with the number `g_refuse` (counted from 0).
std::atomic<int> g_allocations{0};
std::atomic<int> g_refuse{-1};

void *refusing_allocate(size_t size, bool zeroed) {
  if (g_allocations++ == g_refuse.load()) return nullptr;
  return zeroed ? std::calloc(1, size) : std::malloc(size);
}

// Every block of the start can be refused: each refusal fails the start
// with -1, the count at 0 and no descriptor left (the leak check of the
// sanitizer build sees the blocks), until none is left to refuse.
TEST(NetTable, RefusedAllocationFailsTheStartAndLeavesNothing) {
  vt::HooksGuard guard;
  os_hooks.heap_alloc = refusing_allocate;
  const int descriptors = vt::open_descriptor_count();
  PORT_NET_PROXY proxy{};
  int result = -1;
  int refused = 0;
  for (; refused < 200 && result != 0; ++refused) {
    g_allocations = 0;
    g_refuse = refused;
    result = port_net_init(4, 2, 1, 2, 1024, 1, 3, 0, 0, proxy);
    if (result != 0) {
      EXPECT_EQ(result, -1) << "allocation " << refused;
      EXPECT_EQ(port_net_ref_count(), 0) << "allocation " << refused;
      EXPECT_EQ(vt::open_descriptor_count(), descriptors) << "allocation " << refused;
    }
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(refused, 10);  // the tables, slots, rings, locks and the thread record
  port_net_shutdown();
}

TEST(NetTable, CheckPeriodFollowsTcpKeepalive) {
  const struct {
    int tcp_keepalive;
    int period;
  } cases[] = {{0, 1}, {3, 1}, {5, 1}, {6, 1}, {9, 2}, {30, 9}};
  for (const auto &c : cases) {
    NetManager::Options o;
    o.tcp_keepalive = c.tcp_keepalive;
    NetManager m(o);
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(net.check_period, c.period) << "tcp_keepalive " << c.tcp_keepalive;
  }
}

TEST(NetTable, ChannelsAreHandedOutLowestFirst) {
  NetManager::Options o;
  o.max_channels = 2;
  NetManager m(o);
  EXPECT_EQ(port_net_channel_alloc(), 1);
  EXPECT_EQ(port_net_channel_alloc(), 2);
  EXPECT_EQ(port_net_channel_alloc(), 0);
  EXPECT_EQ(port_net_channel_free(1), 0);
  EXPECT_EQ(port_net_channel_free(1), -1);
  EXPECT_EQ(port_net_channel_free(3), -1);
  EXPECT_EQ(port_net_channel_alloc(), 1);
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  EXPECT_EQ(port_net_recv(1, buf.data()), 0);
  EXPECT_EQ(port_net_recv(1, nullptr), -1);
  EXPECT_EQ(port_net_recv(0, buf.data()), -1);
  port_net_channel_free(2);
  EXPECT_EQ(port_net_recv(2, buf.data()), -1);
  EXPECT_EQ(port_net_wait(2, 0), -1);
  EXPECT_EQ(port_net_wait(1, 20), 0);
}

TEST(NetTable, SlotClassesKindsAndFreeSlots) {
  NetManager::Options o;
  o.max_conns = 4;
  o.table_slots = 2;
  o.table_peers = 3;
  NetManager m(o);
  sockaddr_in any = vt::loopback(0);
  EXPECT_EQ(port_net_open(PORT_NET_UDP_SERVER, &any), 1);
  EXPECT_EQ(port_net_open(PORT_NET_UDP_CLIENT, &any), 3);  // general slots start above the table slots
  EXPECT_EQ(port_net_open(PORT_NET_UDP_SERVER, &any), 2);
  EXPECT_EQ(port_net_open(PORT_NET_UDP_SERVER, &any), 0);
  for (int kind : {0, 7, 8, 9}) EXPECT_EQ(port_net_open(kind, &any), 0) << "kind " << kind;
  EXPECT_EQ(port_net_get_socket(4), -1);
  EXPECT_EQ(port_net_attach(4, 1), -1);
  EXPECT_EQ(port_net_attach(3, 1), -1);  // channel 1 not allocated
  EXPECT_EQ(port_net_close(4), -1);
  EXPECT_EQ(port_net_close(5), -1);

  // Reclaimed slots start clean: the peer entries left by the last user are gone.
  const int chan = port_net_channel_alloc();
  ASSERT_EQ(port_net_attach(3, chan), 0);
  sockaddr_in peer = vt::loopback(9);
  ASSERT_EQ(port_net_add_peer(3, &peer), 0);
  EXPECT_EQ(net.top_conn.load(), 3);
  ASSERT_EQ(port_net_close(3), 0);
  EXPECT_EQ(net.top_conn.load(), 2);
  EXPECT_EQ(port_net_open(PORT_NET_UDP_CLIENT, &any), 3);
  EXPECT_EQ(net.conns[2]->peers[0].addr.load(), 0u);

  NetManager::Options none;
  none.table_slots = 0;
  port_net_shutdown();
  NetManager m2(none);
  EXPECT_EQ(port_net_open(PORT_NET_UDP_SERVER, &any), 0);
}

TEST(NetTable, OpenWhoseBindFailsLeavesNothing) {
  NetManager m;
  const int before = vt::open_descriptor_count();
  sockaddr_in bad = vt::loopback(0);
  bad.sin_addr.s_addr = 0x01020304;  // not an address of this machine
  EXPECT_EQ(port_net_open(PORT_NET_UDP_PEER, &bad), 0);
  EXPECT_EQ(port_net_open(PORT_NET_TCP_LISTEN, &bad), 0);
  EXPECT_EQ(vt::open_descriptor_count(), before);
  EXPECT_EQ(net.top_conn.load(), 0);
}

// An endpoint on a port the system picks must hold that port alone: another
// process's reusable socket must not be able to share it and take its
// datagrams.
TEST(NetTable, UdpEndpointOnAPickedPortCannotBeShared) {
  NetManager m;
  sockaddr_in any = vt::loopback(0);
  const int u = port_net_open(PORT_NET_UDP_PEER, &any);
  ASSERT_GT(u, 0);
  const int other = os_sock_open(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(os_sock_set_reuseaddr(other), 0);
  sockaddr_in same = vt::loopback(vt::conn_port(u));
  EXPECT_NE(os_sock_bind(other, &same, sizeof same), 0);
  os_sock_close(other);
  EXPECT_EQ(port_net_close(u), 0);
}

// ---------------------------------------------------------------- events ----

TEST(NetFrame, RingTooSmallDropsTheEventAndCountsIt) {
  NetManager::Options o;
  o.ring_size = 100;
  NetManager m(o);
  Listener l(PORT_NET_TCP_LISTEN_RAW);
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  ASSERT_GT(accepted, 0);
  // A body of 97 bytes needs 100 bytes of ring, which holds 99: dropped.
  ASSERT_TRUE(vt::raw_send_all(s, std::string(85, 'x').data(), 85));
  PORT_NET_STATS st{};
  for (int i = 0; i < 200 && st.events_dropped == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port_net_get_stats(l.chan, &st);
  }
  EXPECT_EQ(st.events_dropped, 1u);
  EXPECT_TRUE(vt::no_event(l.chan, 20));
  ASSERT_TRUE(vt::raw_send_all(s, std::string(84, 'y').data(), 84));  // body of 96 bytes: fits
  NetEvent e = vt::next_event(l.chan);
  EXPECT_EQ(e.body.size(), 96u);
  EXPECT_EQ(e.payload(), std::string(84, 'y'));
  port_net_get_stats(l.chan, &st);
  EXPECT_EQ(st.events_posted, 2u);  // the accept and the 84 bytes
  EXPECT_EQ(st.conns_accepted, 1u);
  EXPECT_EQ(st.bytes_received, 169u);
  EXPECT_EQ(port_net_get_stats(l.chan, nullptr), -1);
  vt::raw_close(s);
}

TEST(NetFrame, DamagedRecordsInTheRing) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  PORT_RING &ring = net.channels[chan - 1].events;
  const uint8_t wrong_mark[3] = {0xFD, 1, 0};
  port_ring_write(&ring, wrong_mark, 3);
  EXPECT_EQ(port_net_recv(chan, buf.data()), -3);
  const uint8_t short_body[5] = {0xFE, 9, 0, 1, 2};
  port_ring_write(&ring, short_body, 5);
  EXPECT_EQ(port_net_recv(chan, buf.data()), -3);
  EXPECT_EQ(port_ring_is_empty(&ring), 1);  // a short body empties the ring
  ring.read_pos = -1;
  EXPECT_EQ(port_net_recv(chan, buf.data()), -2);
  port_ring_reset(&ring);
}

// A ring far smaller than the stream wraps every few records while a host
// that polls takes events and the I/O thread keeps writing the next ones
// beside them, mostly into a full ring: every event the host gets is
// whole and in sequence, and the events it gets and those dropped for want
// of room add up to every message sent.
TEST(NetFrameConcurrent, SmallRingWrapsUnderAReaderOnAnotherThread) {
  NetManager::Options o;
  o.ring_size = 997;  // a few records, wrapping at odd places
  NetManager m(o);
  Listener l;
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  ASSERT_GT(accepted, 0);
  constexpr uint64_t kEnough = 5000;  // events the host takes before the stream ends
  const auto payload = [](uint32_t seq) {
    std::string p(4 + seq * 37 % 200, static_cast<char>(seq));
    std::memcpy(p.data(), &seq, 4);
    return p;
  };
  std::atomic<bool> enough{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> sender_done{false};
  std::thread sender([&] {
    uint32_t seq = 0;
    while (!enough.load()) {
      std::string chunk;
      for (int i = 0; i < 64; ++i, ++seq) {
        const std::string p = payload(seq);
        chunk += vt::frame(static_cast<int16_t>(p.size()), p);
      }
      if (!vt::raw_send_all(s, chunk.data(), chunk.size())) break;
      sent.store(seq);
    }
    sender_done.store(true);
  });
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  uint64_t received = 0;
  int64_t last = -1;
  PORT_NET_STATS st{};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(sender_done.load() && received + st.events_dropped == sent.load()) &&
         std::chrono::steady_clock::now() < give_up) {
    const int n = port_net_recv(l.chan, buf.data());
    if (n <= 0) {
      ASSERT_EQ(n, 0);
      port_net_get_stats(l.chan, &st);
      std::this_thread::yield();  // no wait: the I/O thread stays the one writer
      continue;
    }
    ASSERT_EQ(buf[kNetEvType], PORT_NET_EV_TCP_DATA);
    uint32_t seq;
    std::memcpy(&seq, buf.data() + kNetTcpPayload, 4);
    ASSERT_GT(static_cast<int64_t>(seq), last) << "after " << received << " events";
    const std::string want = payload(seq);
    ASSERT_EQ(static_cast<size_t>(n), kNetTcpPayload + want.size()) << "message " << seq;
    ASSERT_EQ(std::memcmp(buf.data() + kNetTcpPayload, want.data(), want.size()), 0) << "message " << seq;
    last = seq;
    if (++received == kEnough) enough.store(true);
  }
  enough.store(true);
  sender.join();
  EXPECT_EQ(received + st.events_dropped, sent.load());
  EXPECT_GE(received, kEnough);
  vt::raw_close(s);
}

// ------------------------------------------------------------- I/O thread ----

TEST(NetIo, FramedStreamIsCutIntoWholeFrames) {
  const std::string big(16384, 'b');
  const struct {
    const char *name;
    std::vector<std::string> chunks;    // written one after the other
    std::vector<std::string> payloads;  // events expected, in order
  } cases[] = {
      {"two and a half frames, then the rest",
       {vt::frame(3, "one") + vt::frame(3, "two") + vt::frame(5, "thr"), "ee"},
       {"one", "two", "three"}},
      {"keepalive and other control frames between data frames",
       {vt::frame(1, "a") + vt::frame(0) + vt::frame(-7) + vt::frame(1, "b")},
       {"a", "b"}},
      {"header split over three writes",
       {std::string(1, '\xFE'), std::string(1, '\x02'), std::string(1, '\0') + "hi"},
       {"hi"}},
      {"garbage first byte drops what is held, the stream goes on",
       {"xyz" + vt::frame(2, "lost"), vt::frame(4, "kept")},
       {"kept"}},
      {"length above 16384 drops what is held", {vt::frame(16385, "q"), vt::frame(2, "ok")}, {"ok"}},
      {"a 16384-byte frame arrives whole", {vt::frame(16384, big)}, {big}},
  };
  // A ring with room for a whole receive takes the frames in place; a
  // smaller one has them cut in the thread's area and copied in.  Both cut
  // alike.
  for (const int ring_size : {1 << 20, 1 << 16}) {
    SCOPED_TRACE(ring_size == 1 << 20 ? "received into the ring" : "received into the area");
    NetManager::Options o;
    o.ring_size = ring_size;
    NetManager m(o);
    Listener l;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      int accepted = 0;
      const int s = l.accept_raw(&accepted);
      // Each chunk is a receive of its own: the next one is sent once the
      // channel's counters show this one received.
      PORT_NET_STATS st{};
      port_net_get_stats(l.chan, &st);
      uint64_t received = st.bytes_received;
      for (const std::string &chunk : c.chunks) {
        ASSERT_TRUE(vt::raw_send_all(s, chunk.data(), chunk.size()));
        received += chunk.size();
        for (int i = 0; i < 3000 && (port_net_get_stats(l.chan, &st), st.bytes_received < received); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(st.bytes_received, received);
      }
      for (const std::string &want : c.payloads) {
        NetEvent e = vt::next_event(l.chan);
        ASSERT_EQ(e.type(), PORT_NET_EV_TCP_DATA);
        EXPECT_EQ(e.conn(), accepted);
        EXPECT_EQ(e.i32(kNetTcpLength), static_cast<int32_t>(want.size()));
        EXPECT_EQ(e.body.size(), kNetTcpPayload + want.size());
        EXPECT_EQ(e.payload(), want);
      }
      EXPECT_TRUE(vt::no_event(l.chan, 30));
      EXPECT_EQ(port_net_close(accepted), 0);
      vt::raw_close(s);
    }
  }
}

TEST(NetIo, RawConnectionPassesBytesAsTheyAre) {
  NetManager m;
  Listener l(PORT_NET_TCP_LISTEN_RAW);
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  std::string hundred(100, '\xFE');
  for (size_t i = 0; i < hundred.size(); i += 7) hundred[i] = static_cast<char>(i);
  ASSERT_TRUE(vt::raw_send_all(s, hundred.data(), hundred.size()));
  NetEvent e = vt::next_event(l.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_TCP_DATA);
  EXPECT_EQ(e.i32(kNetTcpLength), 100);
  EXPECT_EQ(e.payload(), hundred);

  EXPECT_EQ(vt::send_tcp(accepted, "raw reply"), 0);
  char got[9];
  ASSERT_TRUE(vt::raw_recv_exact(s, got, sizeof got));
  EXPECT_EQ(std::string(got, sizeof got), "raw reply");
  EXPECT_EQ(vt::send_tcp(accepted, std::string(16385, 'r')), -1);
  vt::raw_close(s);
}

TEST(NetIo, PeerClosingGivesOneClosedEventAndABrokenSlot) {
  NetManager m;
  Listener l;
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  vt::raw_close(s);
  NetEvent e = vt::next_event(l.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_CLOSED);
  EXPECT_EQ(e.conn(), accepted);
  EXPECT_EQ(e.i32(kNetEvValue), 0);
  EXPECT_TRUE(vt::no_event(l.chan, 50));
  EXPECT_EQ(net.conns[accepted - 1]->state.load(), PORT_NET_BROKEN);
  EXPECT_EQ(vt::send_tcp(accepted, "late"), -1);
  EXPECT_EQ(port_net_close(accepted), 0);
  EXPECT_EQ(port_net_close(accepted), -1);
}

TEST(NetIo, AcceptWithoutAFreeSlotClosesTheNewSocket) {
  NetManager::Options o;
  o.max_conns = 2;
  NetManager m(o);
  Listener l;
  int accepted = 0;
  const int first = l.accept_raw(&accepted);
  ASSERT_EQ(accepted, 2);
  const int second = vt::raw_tcp_connect(l.port);
  EXPECT_TRUE(vt::raw_peer_closed(second));
  EXPECT_TRUE(vt::no_event(l.chan, 30));
  vt::raw_close(first);
  vt::raw_close(second);
}

// Connections the host cannot learn of, because the listener's ring has no
// room for their accept events, are refused as those without a free slot
// are: nothing stays behind once the host has closed what it was told of.
TEST(NetIo, AcceptWhoseEventFindsTheRingFullIsRefused) {
  NetManager::Options o;
  o.ring_size = 40;  // room for two accept events of 18 bytes, not three
  NetManager m(o);
  Listener l;
#if !defined(_WIN32)
  const int sockets_before = vt::open_socket_count();
#endif
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(vt::raw_tcp_connect(l.port));
  PORT_NET_STATS st{};
  for (int i = 0; i < 300 && st.accepts_refused < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port_net_get_stats(l.chan, &st);
  }
  EXPECT_EQ(st.accepts_refused, 3u);
  EXPECT_EQ(st.conns_accepted, 2u);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(port_net_close(vt::event_of_type(l.chan, PORT_NET_EV_ACCEPT).i32(kNetAcceptId)), 0);
  EXPECT_EQ(vt::slots_in_use(), 1);  // the listener
  for (int s : clients) EXPECT_TRUE(vt::raw_peer_closed(s, 1000));
  for (int s : clients) vt::raw_close(s);
#if !defined(_WIN32)
  EXPECT_EQ(vt::open_socket_count(), sockets_before);
#endif
}

TEST(NetIo, UnattachedConnectionIsNotServed) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  sockaddr_in any = vt::loopback(0);
  const int id = port_net_open(PORT_NET_TCP_LISTEN, &any);
  const int s = vt::raw_tcp_connect(vt::conn_port(id));  // the kernel completes it; nobody accepts
  EXPECT_TRUE(vt::no_event(chan, 50));
  ASSERT_EQ(port_net_attach(id, chan), 0);
  EXPECT_EQ(vt::next_event(chan).type(), PORT_NET_EV_ACCEPT);
  vt::raw_close(s);
}

TEST(NetIo, ConnectCompletesOrFailsThroughAnEvent) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  uint16_t port = 0;
  const int server = vt::raw_tcp_listen(&port);
  sockaddr_in to = vt::loopback(port);

  const int c = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
  ASSERT_GT(c, 0);
  EXPECT_EQ(port_net_connect(c, &to), -1);  // not attached yet
  ASSERT_EQ(port_net_attach(c, chan), 0);
  const int r = port_net_connect(c, &to);
  ASSERT_GE(r, 0);
  if (r == 0) {
    NetEvent e = vt::next_event(chan);
    ASSERT_EQ(e.type(), PORT_NET_EV_CONNECT);
    EXPECT_EQ(e.conn(), c);
    EXPECT_EQ(e.i32(kNetEvValue), 0);
  }
  EXPECT_EQ(port_net_connect(c, &to), -1);  // open already
  const int peer = vt::raw_accept(server);
  EXPECT_EQ(vt::send_tcp(c, "hello"), 0);
  char got[8];
  ASSERT_TRUE(vt::raw_recv_exact(peer, got, 8));
  EXPECT_EQ(std::string(got, 8), vt::frame(5, "hello"));

  // Nobody listens on the port once the listener is gone.
  vt::raw_close(server);
  const int refused = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
  const int r2 = port_net_connect(refused, &to);
  if (r2 == 0) {
    NetEvent e = vt::event_of_type(chan, PORT_NET_EV_CONNECT);
    EXPECT_EQ(e.conn(), refused);
    EXPECT_EQ(e.i32(kNetEvValue), -1);
    EXPECT_EQ(net.conns[refused - 1]->state.load(), PORT_NET_BROKEN);
  } else {
    EXPECT_EQ(r2, -1);
  }
  EXPECT_EQ(port_net_close(refused), 0);
  vt::raw_close(peer);
}

// Linux: takes the lowest free descriptor number.  Windows: takes one more
// socket, whose number is a handle value that grows with every handle held.
// -1 when none is left.
#if defined(_WIN32)
// Empty when this process may hold numbers up to `count`, else why not.
std::string allow_numbers_up_to(int) {
  return os_net_startup() == 0 ? "" : "the sockets layer does not start";  // the fillers are sockets
}
int take_a_number() { return os_sock_open(AF_INET, SOCK_DGRAM, 0); }
void give_back(int n) { os_sock_close(n); }
#else
std::string allow_numbers_up_to(int count) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return "the descriptor limit cannot be read";
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur >= static_cast<rlim_t>(count) ? "" : "the descriptor limit stays below " + std::to_string(count);
}
int take_a_number() { return ::dup(0); }
void give_back(int n) { ::close(n); }
#endif

TEST(NetIo, SocketNumbersAbove1100AreServed) {
  const std::string refused = allow_numbers_up_to(1200);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::vector<int> fillers;  // take every low number, as a host with many open files does
  for (int n = 0; n >= 0 && n <= 1100;) {
    n = take_a_number();
    if (n >= 0) fillers.push_back(n);
  }
  NetManager m;
  Listener l;
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  EXPECT_GT(port_net_get_socket(l.id), 1100);
  EXPECT_GT(port_net_get_socket(accepted), 1100);
  const std::string f = vt::frame(4, "high");
  ASSERT_TRUE(vt::raw_send_all(s, f.data(), f.size()));
  EXPECT_EQ(vt::next_event(l.chan).payload(), "high");
  vt::raw_close(s);
  for (int n : fillers) give_back(n);
}

// ------------------------------------------------------------- sending ----

// A plain client sends two requests to a connection accepted on `l`, and the
// first is read: the second, still in the channel, keeps the batch open.
// The client's socket.
int open_batch(Listener &l, int *accepted) {
  const int s = l.accept_raw(accepted);
  const std::string two = vt::frame(3, "one") + vt::frame(3, "two");
  EXPECT_TRUE(vt::raw_send_all(s, two.data(), two.size()));
  for (int i = 0; i < 300 && net.channels[l.chan - 1].queued.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vt::next_event(l.chan).payload(), "one");
  return s;
}

TEST(NetOpen, SendTakenInPartGivesMinusTwoUntilTheRestHasGone) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  uint16_t port = 0;
  const int server = vt::raw_tcp_listen(&port);
  const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
  sockaddr_in to = vt::loopback(port);
  if (port_net_connect(c, &to) == 0) ASSERT_EQ(vt::event_of_type(chan, PORT_NET_EV_CONNECT).i32(kNetEvValue), 0);
  const int peer = vt::raw_accept(server);
  os_sock_set_buffer_sizes(port_net_get_socket(c), 4096, 0);
  os_sock_set_buffer_sizes(peer, 0, 4096);

  // Fill the socket until a message is taken only in part.
  std::vector<std::string> sent;
  int result = 0;
  for (int i = 0; i < 200 && result != -2; ++i) {
    std::string payload(16000, static_cast<char>('a' + i % 26));
    result = vt::send_tcp(c, payload);
    if (result == 0) sent.push_back(payload);
  }
  ASSERT_EQ(result, -2);
  EXPECT_GT(net.conns[c - 1]->tx_len.load(), 0);
  EXPECT_EQ(vt::send_tcp(c, "refused while waiting"), -2);

  // The peer reads everything; the I/O thread sends the rest and then a send succeeds.
  std::string wire;
  std::string want;
  for (const std::string &p : sent) want += vt::frame(static_cast<int16_t>(p.size()), p);
  wire.resize(want.size());
  ASSERT_TRUE(vt::raw_recv_exact(peer, wire.data(), wire.size()));
  EXPECT_TRUE(wire == want);
  EXPECT_EQ(net.conns[c - 1]->tx_len.load(), 0);
  EXPECT_EQ(vt::send_tcp(c, "after"), 0);
  char tail[8];
  ASSERT_TRUE(vt::raw_recv_exact(peer, tail, sizeof tail));
  EXPECT_EQ(std::string(tail, 8), vt::frame(5, "after"));
  vt::raw_close(peer);
  vt::raw_close(server);
}

TEST(NetOpen, MessagesOfABatchAreJoinedAndLeaveInOrder) {
  NetManager m;
  Listener l;
  int accepted = 0;
  const int s = open_batch(l, &accepted);
  EXPECT_EQ(vt::send_tcp(accepted, "reply-1"), 0);
  EXPECT_EQ(vt::send_tcp(accepted, "reply-2"), 0);  // joined, not refused
  ASSERT_EQ(vt::next_event(l.chan).payload(), "two");
  EXPECT_EQ(vt::send_tcp(accepted, "reply-3"), 0);  // the channel is empty now: all three leave
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  EXPECT_EQ(port_net_recv(l.chan, buf.data()), 0);
  const std::string want = vt::frame(7, "reply-1") + vt::frame(7, "reply-2") + vt::frame(7, "reply-3");
  std::string got(want.size(), '\0');
  ASSERT_TRUE(vt::raw_recv_exact(s, got.data(), got.size()));
  EXPECT_EQ(got, want);
  vt::raw_close(s);
}

std::atomic<int> stream_sends{0};
int counted_send(int s, const void *buf, int len, int flags) {
  stream_sends.fetch_add(1);
  return os_default_hooks.sock_send(s, buf, len, flags);
}
int counted_sendv(int s, const os_iovec *parts, int count) {
  stream_sends.fetch_add(1);
  return os_default_hooks.sock_sendv(s, parts, count);
}

// A host that echoes a pipelined burst of 16 messages of 4 KiB joins the
// replies of the whole batch: they leave with one send when the reader
// finds the channel empty, not in pieces along the way.  The clock stands
// still, so the I/O thread never finds the joined bytes overdue.
TEST(NetOpen, RepliesToABurstOfSixteen4KiBMessagesLeaveWithOneSend) {
  vt::HooksGuard hooks;
  os_hooks.monotonic_ms = [] { return uint64_t{1000}; };
  os_hooks.sock_send = counted_send;
  os_hooks.sock_sendv = counted_sendv;
  NetManager m;
  Listener l;
  int accepted = 0;
  const int s = open_batch(l, &accepted);

  stream_sends.store(0);
  std::string want;
  for (int i = 0; i < 16; ++i) {
    const std::string payload(4096, static_cast<char>('a' + i));
    ASSERT_EQ(vt::send_tcp(accepted, payload), 0);
    want += vt::frame(4096, payload);
  }
  EXPECT_EQ(stream_sends.load(), 0);  // all of them joined
  ASSERT_EQ(vt::next_event(l.chan).payload(), "two");
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  EXPECT_EQ(port_net_recv(l.chan, buf.data()), 0);  // the batch is over
  EXPECT_EQ(stream_sends.load(), 1);
  std::string wire(want.size(), '\0');
  ASSERT_TRUE(vt::raw_recv_exact(s, wire.data(), wire.size()));
  EXPECT_TRUE(wire == want);
  vt::raw_close(s);
}

// Replies joined for one connection leave as soon as the reader takes an
// event of another connection, not only when the channel runs empty.
// A reader that joined a reply and then stops between two events (it never
// finds the channel empty, nor waits) still has the reply leave: the I/O
// thread sends it.
TEST(NetOpen, JoinedReplyOfAReaderThatStopsLeavesFromTheIoThread) {
  NetManager m;
  Listener l;
  int ids[2] = {0, 0};
  const int peers[2] = {l.accept_raw(&ids[0]), l.accept_raw(&ids[1])};
  for (const int s : peers) ASSERT_TRUE(vt::raw_send_all(s, vt::frame(3, "req").data(), 6));
  for (int i = 0; i < 300 && net.channels[l.chan - 1].queued.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(net.channels[l.chan - 1].queued.load(), 2);

  const int first = vt::next_event(l.chan).conn();
  EXPECT_EQ(vt::send_tcp(first, "reply"), 0);
  EXPECT_GT(net.conns[first - 1]->tx_len.load(), 0);  // joined: the other request still waits
  EXPECT_NE(vt::next_event(l.chan).conn(), first);
  for (int i = 0; i < 1000 && net.conns[first - 1]->tx_len.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(net.conns[first - 1]->tx_len.load(), 0);
  char got[8];
  ASSERT_TRUE(vt::raw_recv_exact(peers[first == ids[0] ? 0 : 1], got, sizeof got));
  EXPECT_EQ(std::string(got, 8), vt::frame(5, "reply"));
  for (const int s : peers) vt::raw_close(s);
}

// Past the join limit a message leaves at once behind the bytes joined before
// it (one vectored send); when the socket takes only part of them, the rest
// waits in tx_buf and still reaches the peer in order.
TEST(NetOpen, JoinedBytesAndAMessagePastTheLimitLeaveInOrder) {
  for (const bool small_send_buffer : {false, true}) {
    SCOPED_TRACE(small_send_buffer ? "small send buffer" : "default send buffer");
    NetManager m;
    Listener l;
    int accepted = 0;
    const int s = open_batch(l, &accepted);
    if (small_send_buffer) os_sock_set_buffer_sizes(port_net_get_socket(accepted), 4096, 0);

    std::string want;
    int result = 0;
    for (int i = 0; i < kNetJoinLimit / 16003 + 2 && result == 0; ++i) {
      const std::string payload(16000, static_cast<char>('a' + i));
      result = vt::send_tcp(accepted, payload);
      if (result == 0) want += vt::frame(16000, payload);
    }
    ASSERT_GT(want.size(), static_cast<size_t>(kNetJoinLimit));  // the last message passed the limit
    std::string wire(want.size(), '\0');
    ASSERT_TRUE(vt::raw_recv_exact(s, wire.data(), wire.size()));
    EXPECT_TRUE(wire == want);
    vt::raw_close(s);
  }
}

TEST(NetOpen, SendChecksRecordConnectionAndSize) {
  NetManager m;
  Listener l;
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  UdpEndpoint u(PORT_NET_UDP_PEER);
  sockaddr_in to = vt::loopback(u.port);
  EXPECT_EQ(port_net_send(nullptr), -1);
  EXPECT_EQ(vt::send_tcp(l.id, "listener"), -1);
  EXPECT_EQ(vt::send_tcp(99, "no such id"), -1);
  EXPECT_EQ(vt::send_tcp(accepted, std::string(16382, 'f')), -1);
  EXPECT_EQ(vt::send_udp(u.id, to, std::string(32765, 'u')), -1);
  EXPECT_EQ(vt::send_udp(u.id, to, std::string(32764, 'u')), 32767);
  EXPECT_EQ(vt::next_event(u.chan).body.size(), 18u + 32764u);
  EXPECT_EQ(port_net_query_addr(l.id, &to), -1);
  EXPECT_EQ(port_net_query_addr(u.id, nullptr), -1);
  vt::raw_close(s);
}

// ------------------------------------------------------------------ UDP ----

TEST(NetUdp, DataEventLayoutAndMalformedDatagrams) {
  NetManager m;
  UdpEndpoint u(PORT_NET_UDP_PEER);
  uint16_t raw_port = 0;
  const int raw = vt::raw_udp(&raw_port);
  for (const std::string &bad : {std::string("\xFE\x05"),
                                 std::string("\xFE\x05\x00"
                                             "12345XY",
                                             10),
                                 std::string("\xFD\x01\x00"
                                             "a",
                                             4),
                                 std::string()}) {
    ASSERT_TRUE(vt::raw_sendto(raw, bad.data(), bad.size(), u.port));
  }
  const std::string good = vt::frame(5, "hello");
  ASSERT_TRUE(vt::raw_sendto(raw, good.data(), good.size(), u.port));
  NetEvent e = vt::next_event(u.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_UDP_DATA);
  ASSERT_EQ(e.body.size(), 23u);
  EXPECT_EQ(e.conn(), u.id);
  EXPECT_EQ(e.addr_at(kNetUdpAddr), vt::loopback().sin_addr.s_addr);
  EXPECT_EQ(ntohs(e.port_at(kNetUdpPort)), raw_port);
  EXPECT_EQ(e.i32(kNetUdpLength), 5);
  EXPECT_EQ(bytes_of(e.body, kNetUdpFrame, kNetFrameHeader), std::string("\xFE\x05\x00", 3));
  EXPECT_EQ(e.payload(), "hello");
  EXPECT_TRUE(vt::no_event(u.chan, 30));

  // A send goes out as one frame.
  EXPECT_EQ(vt::send_udp(u.id, vt::loopback(raw_port), "back"), 7);
  char buf[64];
  ASSERT_EQ(vt::raw_recv_dgram(raw, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), vt::frame(4, "back"));
  vt::raw_close(raw);
}

TEST(NetUdp, AddressQueryAndAnswer) {
  NetManager m;
  UdpEndpoint u(PORT_NET_UDP_CLIENT);
  uint16_t raw_port = 0;
  const int raw = vt::raw_udp(&raw_port);
  // Any sender, known or not, gets its own address and port back.
  const std::string query = vt::frame(static_cast<int16_t>(PORT_NET_CTL_ADDR_QUERY));
  EXPECT_EQ(query, std::string("\xFE\x00\x80", 3));
  ASSERT_TRUE(vt::raw_sendto(raw, query.data(), 3, u.port));
  uint8_t answer[16];
  ASSERT_EQ(vt::raw_recv_dgram(raw, answer, sizeof answer), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 3), std::string("\xFE\x01\x80", 3));
  uint32_t addr;
  uint16_t port;
  std::memcpy(&addr, answer + 3, 4);
  std::memcpy(&port, answer + 7, 2);
  EXPECT_EQ(addr, vt::loopback().sin_addr.s_addr);
  EXPECT_EQ(ntohs(port), raw_port);

  // The query call sends the three bytes; an answer becomes an event.
  sockaddr_in to = vt::loopback(raw_port);
  EXPECT_EQ(port_net_query_addr(u.id, &to), 0);
  uint8_t q[8];
  ASSERT_EQ(vt::raw_recv_dgram(raw, q, sizeof q), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(q), 3), query);
  const std::string reply =
      vt::frame(static_cast<int16_t>(PORT_NET_CTL_ADDR_ANSWER)) + std::string("\x0A\x00\x00\x07\x13\x88", 6);
  ASSERT_TRUE(vt::raw_sendto(raw, reply.data(), reply.size(), u.port));
  NetEvent e = vt::next_event(u.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_ADDR);
  EXPECT_EQ(e.body.size(), 14u);
  EXPECT_EQ(bytes_of(e.body, 5, 9), reply);
  vt::raw_close(raw);
}

TEST(NetUdp, PeerTablesAddAndRemove) {
  NetManager::Options o;
  o.table_slots = 1;
  o.table_peers = 2;
  NetManager m(o);
  UdpEndpoint server(PORT_NET_UDP_SERVER);
  UdpEndpoint client(PORT_NET_UDP_CLIENT);
  sockaddr_in a = vt::loopback(1001), b = vt::loopback(1002), c = vt::loopback(1003);
  EXPECT_EQ(port_net_add_peer(server.id, nullptr), -1);
  EXPECT_EQ(port_net_add_peer(server.id, &a), 0);
  EXPECT_EQ(port_net_add_peer(server.id, &a), 0);  // same peer: one entry
  EXPECT_EQ(port_net_add_peer(server.id, &b), 0);
  EXPECT_EQ(port_net_add_peer(server.id, &c), -2);
  EXPECT_EQ(port_net_remove_peer(server.id, &c), -2);
  EXPECT_EQ(port_net_remove_peer(server.id, &a), 0);
  EXPECT_EQ(port_net_add_peer(server.id, &c), 0);

  EXPECT_EQ(port_net_add_peer(client.id, &a), 0);
  EXPECT_EQ(port_net_add_peer(client.id, &b), 0);  // has a peer: kept
  EXPECT_EQ(net.conns[client.id - 1]->peers[0].port.load(), a.sin_port);
  EXPECT_EQ(port_net_remove_peer(client.id, &b), -3);
  EXPECT_EQ(port_net_remove_peer(client.id, &a), 0);
  EXPECT_EQ(port_net_add_peer(client.id, &b), 0);
  EXPECT_EQ(port_net_remove_peer(client.id, nullptr), -1);

  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, client.chan);
  EXPECT_EQ(port_net_remove_peer(listener, &a), -3);
  EXPECT_EQ(port_net_add_peer(listener, &a), -1);
  EXPECT_EQ(port_net_add_peer(99, &a), -1);
}

// ------------------------------------------------------------ keepalive ----

TEST(NetKeepalive, ServerAnswersIndexCodesOnlyForTheEntryThatHoldsTheSender) {
  FakeClock clock;
  NetManager::Options o;
  o.table_slots = 1;
  o.table_peers = 3;
  o.udp_keepalive = 2;
  NetManager m(o);
  UdpEndpoint server(PORT_NET_UDP_SERVER);
  uint16_t ports[3];
  int socks[3];
  for (int i = 0; i < 3; ++i) {
    socks[i] = vt::raw_udp(&ports[i]);
    sockaddr_in p = vt::loopback(ports[i]);
    ASSERT_EQ(port_net_add_peer(server.id, &p), 0);
  }
  uint8_t got[8];
  // The peer in entry 2 asks with code 0 and is told -3; -3 is answered with -3.
  for (int16_t code : {int16_t{0}, int16_t{-3}}) {
    const std::string ka = vt::frame(code);
    ASSERT_TRUE(vt::raw_sendto(socks[2], ka.data(), 3, server.port));
    ASSERT_EQ(vt::raw_recv_dgram(socks[2], got, sizeof got), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 3), vt::frame(-3));
  }
  // Entry 0 sending -3 (an entry that holds another peer) and a stranger get nothing.
  const std::string wrong = vt::frame(-3);
  ASSERT_TRUE(vt::raw_sendto(socks[0], wrong.data(), 3, server.port));
  EXPECT_EQ(vt::raw_recv_dgram(socks[0], got, sizeof got, 60), -1);
  uint16_t stranger_port = 0;
  const int stranger = vt::raw_udp(&stranger_port);
  const std::string zero = vt::frame(0);
  ASSERT_TRUE(vt::raw_sendto(stranger, zero.data(), 3, server.port));
  EXPECT_EQ(vt::raw_recv_dgram(stranger, got, sizeof got, 60), -1);

  // Entry 2 keeps speaking, entries 0 and 1 fall silent: after more than 5U
  // seconds those two are lost, once each.
  clock.advance(6);
  ASSERT_TRUE(vt::raw_sendto(socks[2], wrong.data(), 3, server.port));
  ASSERT_EQ(vt::raw_recv_dgram(socks[2], got, sizeof got), 3);
  clock.advance(5);
  std::vector<uint16_t> lost;
  for (NetEvent e; !(e = vt::next_event(server.chan, 200)).body.empty();) {
    ASSERT_EQ(e.type(), PORT_NET_EV_PEER_LOST);
    ASSERT_EQ(e.body.size(), 11u);
    lost.push_back(ntohs(e.port_at(kNetLostPort)));
  }
  EXPECT_EQ(lost, (std::vector<uint16_t>{ports[0], ports[1]}));
  PORT_NET_STATS st{};
  port_net_get_stats(server.chan, &st);
  EXPECT_EQ(st.peers_lost, 2u);
  for (int s : socks) vt::raw_close(s);
  vt::raw_close(stranger);
}

TEST(NetKeepalive, ClientSendsKeepalivesAndAdoptsTheCode) {
  FakeClock clock;
  NetManager::Options o;
  o.udp_keepalive = 1;
  o.tcp_keepalive = 3;
  NetManager m(o);
  UdpEndpoint client(PORT_NET_UDP_CLIENT);
  uint16_t peer_port = 0;
  const int peer = vt::raw_udp(&peer_port);
  sockaddr_in p = vt::loopback(peer_port);
  ASSERT_EQ(port_net_add_peer(client.id, &p), 0);
  uint8_t got[8];
  clock.advance(1);
  ASSERT_EQ(vt::raw_recv_dgram(peer, got, sizeof got), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 3), vt::frame(0));
  const std::string code = vt::frame(-3);
  ASSERT_TRUE(vt::raw_sendto(peer, code.data(), 3, client.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  clock.advance(1);
  ASSERT_EQ(vt::raw_recv_dgram(peer, got, sizeof got), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 3), code);
  EXPECT_EQ(net.conns[client.id - 1]->udp_code.load(), -3);
  vt::raw_close(peer);
}

TEST(NetKeepalive, PeerEndpointAnswersItsPeerAndLosesItAfterSilence) {
  FakeClock clock;
  NetManager::Options o;
  o.udp_keepalive = 1;
  o.tcp_keepalive = 3;
  NetManager m(o);
  UdpEndpoint endpoint(PORT_NET_UDP_PEER);
  uint16_t peer_port = 0, other_port = 0;
  const int peer = vt::raw_udp(&peer_port);
  const int other = vt::raw_udp(&other_port);
  sockaddr_in p = vt::loopback(peer_port);
  ASSERT_EQ(port_net_add_peer(endpoint.id, &p), 0);
  const std::string ka = vt::frame(0);
  uint8_t got[8];
  ASSERT_TRUE(vt::raw_sendto(peer, ka.data(), 3, endpoint.port));
  ASSERT_EQ(vt::raw_recv_dgram(peer, got, sizeof got), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 3), ka);
  ASSERT_TRUE(vt::raw_sendto(other, ka.data(), 3, endpoint.port));
  EXPECT_EQ(vt::raw_recv_dgram(other, got, sizeof got, 60), -1);

  clock.advance(6);
  NetEvent e = vt::next_event(endpoint.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_PEER_LOST);
  EXPECT_EQ(e.addr_at(kNetLostAddr), p.sin_addr.s_addr);
  EXPECT_EQ(e.port_at(kNetLostPort), p.sin_port);
  EXPECT_TRUE(vt::no_event(endpoint.chan, 50));
  ASSERT_TRUE(vt::raw_sendto(peer, ka.data(), 3, endpoint.port));  // the former peer is ignored now
  EXPECT_EQ(vt::raw_recv_dgram(peer, got, sizeof got, 60), -1);
  vt::raw_close(peer);
  vt::raw_close(other);
}

TEST(NetKeepalive, TcpClientKeepaliveAndIdleAcceptedConnection) {
  FakeClock clock;
  NetManager::Options o;
  o.tcp_keepalive = 3;
  NetManager m(o);
  Listener l;
  // Accepted side: idle after more than 2T without traffic either way.
  int accepted = 0;
  const int s = l.accept_raw(&accepted);
  // Client side: a keepalive after T seconds of silence both ways.
  const int c = vt::open_attached(PORT_NET_TCP_CLIENT, l.chan);
  sockaddr_in to = vt::loopback(l.port);
  bool connected = port_net_connect(c, &to) == 1;
  int client_side = 0;
  while (!connected || client_side == 0) {  // the two events come in either order
    NetEvent e = vt::next_event(l.chan);
    ASSERT_FALSE(e.body.empty());
    if (e.type() == PORT_NET_EV_CONNECT) connected = e.i32(kNetEvValue) == 0;
    if (e.type() == PORT_NET_EV_ACCEPT) client_side = e.i32(kNetAcceptId);
  }

  clock.advance(4);
  // The client's keepalive reaches the accepted side and yields no event.
  EXPECT_TRUE(vt::no_event(l.chan, 30));
  clock.advance(3);  // 7 > 2T: the plain client never sent anything
  NetEvent e = vt::next_event(l.chan);
  ASSERT_EQ(e.type(), PORT_NET_EV_IDLE);
  EXPECT_EQ(e.conn(), accepted);
  EXPECT_EQ(net.conns[accepted - 1]->state.load(), PORT_NET_BROKEN);
  EXPECT_EQ(net.conns[client_side - 1]->state.load(), PORT_NET_OPEN);  // kept alive
  vt::raw_close(s);
}

}  // namespace
