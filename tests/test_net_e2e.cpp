// test_net_e2e.cpp - the connection manager end to end: a child process runs
// one side with its own manager, this process the other (framed TCP server
// and client, raw listener, UDP client against a peer-table server and a
// single-peer endpoint), a load test of 256 connections, a churn test of
// open/connect/close cycles, and a concurrent test for the race detector.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "net_peer.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using vt::NetEvent;
using vt::NetManager;

std::atomic<int64_t> fake_seconds{2'000'000};
int64_t fake_time() { return fake_seconds.load(); }

#if defined(_WIN32)
int thread_count() {
  int n = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t))
    n += t.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}
#else
int thread_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
#endif

// Sends a received body back on its own connection, retrying while an
// earlier message still waits.
bool echo(std::vector<uint8_t> &body) {
  for (int tries = 0; tries < 100000; ++tries) {
    const int r = port_net_send(body.data());
    if (r != -2) return r == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// Child body: a TCP echo server on a listener of kind arg(0) that ends
// (status 0) once arg(1) connections have closed, in a manager of arg(2)
// connections; status 2 when it waits in vain.
int echo_server(vt::Child &self) {
  const int kind = self.arg(0);
  const int clients = self.arg(1);
  NetManager::Options o;
  o.max_conns = self.arg(2);
  o.ring_size = 16 << 20;
  NetManager m(o);
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(kind, chan);
  if (listener == 0) return 1;
  self.put(vt::conn_port(listener));
  int closed = 0;
  while (closed < clients) {
    NetEvent e = vt::next_event(chan, 20000);
    if (e.body.empty()) return 2;
    if (e.type() == PORT_NET_EV_TCP_DATA) {
      if (!echo(e.body)) return 3;
    } else if (e.type() == PORT_NET_EV_CLOSED || e.type() == PORT_NET_EV_ERROR) {
      port_net_close(e.conn());
      ++closed;
    }
  }
  return 0;
}
TEST(NetEndToEndChild, DISABLED_EchoServer) { vt::Child::serve(echo_server); }
constexpr const char *kEchoServer = "NetEndToEndChild.DISABLED_EchoServer";

constexpr int kSpreadChannels = 4;

// Child body: the echo server of echo_server spread over kSpreadChannels
// channels, each with a framed listener of its own (whose port it puts) and
// a host thread that waits on it, until arg(0) connections have closed in
// all, in a manager of arg(1) connections.  Status 2 when a thread waits in
// vain, 3 when an echo fails.
int spread_echo_server(vt::Child &self) {
  NetManager::Options o;
  o.max_conns = self.arg(1);
  o.ring_size = 16 << 20;
  NetManager m(o);
  std::atomic<int> closed{0}, failure{0};
  std::vector<int> chans;
  for (int i = 0; i < kSpreadChannels; ++i) {
    const int chan = port_net_channel_alloc();
    const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
    if (listener == 0) return 1;
    chans.push_back(chan);
    self.put(vt::conn_port(listener));
  }
  std::vector<std::thread> hosts;
  for (const int chan : chans) {
    hosts.emplace_back([&, chan] {
      while (closed.load() < self.arg(0) && failure.load() == 0) {
        NetEvent e = vt::next_event(chan, 200);
        if (e.type() == PORT_NET_EV_TCP_DATA && !echo(e.body)) failure.store(3);
        if (e.type() == PORT_NET_EV_CLOSED || e.type() == PORT_NET_EV_ERROR) {
          port_net_close(e.conn());
          closed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &t : hosts) t.join();
  return failure.load();
}
TEST(NetEndToEndChild, DISABLED_SpreadEchoServer) { vt::Child::serve(spread_echo_server); }
constexpr const char *kSpreadEchoServer = "NetEndToEndChild.DISABLED_SpreadEchoServer";

// A connected kind-3 client of this process's manager.
int connect_client(int chan, uint16_t port) {
  const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
  if (c == 0) return 0;
  sockaddr_in to = vt::loopback(port);
  const int r = port_net_connect(c, &to);
  if (r == 1) return c;
  if (r != 0) return 0;
  NetEvent e = vt::event_of_type(chan, PORT_NET_EV_CONNECT);
  return e.conn() == c && e.i32(kNetEvValue) == 0 ? c : 0;
}

std::string pattern(size_t len, int seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

// ------------------------------------------------------------ TCP ----

TEST(NetEndToEnd, FramedServerAndClientInTwoProcesses) {
  vt::Child child(kEchoServer, echo_server, {PORT_NET_TCP_LISTEN, 1, 8});
  int32_t port = 0;
  ASSERT_TRUE(child.get(&port));
  NetManager m;
  const int chan = port_net_channel_alloc();
  const int c = connect_client(chan, static_cast<uint16_t>(port));
  ASSERT_GT(c, 0);
  for (size_t len : {size_t{1}, size_t{64}, size_t{4096}, size_t{16381}, size_t{777}}) {
    const std::string msg = pattern(len, static_cast<int>(len));
    ASSERT_EQ(vt::send_tcp(c, msg), 0);
    NetEvent e = vt::next_event(chan);
    ASSERT_EQ(e.type(), PORT_NET_EV_TCP_DATA) << len;
    EXPECT_EQ(e.conn(), c);
    EXPECT_TRUE(e.payload() == msg) << len;
  }
  EXPECT_EQ(port_net_close(c), 0);
  EXPECT_EQ(child.wait(), 0);
}

TEST(NetEndToEnd, RawListenerInAChildProcess) {
  vt::Child child(kEchoServer, echo_server, {PORT_NET_TCP_LISTEN_RAW, 1, 8});
  int32_t port = 0;
  ASSERT_TRUE(child.get(&port));
  const int s = vt::raw_tcp_connect(static_cast<uint16_t>(port));
  ASSERT_GE(s, 0);
  const std::string bytes = pattern(5000, 3) + vt::frame(2, "no") + "\xFE";
  ASSERT_TRUE(vt::raw_send_all(s, bytes.data(), bytes.size()));
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(vt::raw_recv_exact(s, back.data(), back.size()));
  EXPECT_TRUE(back == bytes);
  vt::raw_close(s);
  EXPECT_EQ(child.wait(), 0);
}

// ------------------------------------------------------------ UDP ----

// Child body: a UDP endpoint of kind arg(0) whose peer is the parent (for
// kind 5 behind two other entries, so the parent holds entry 2); echoes
// data frames until the payload "bye" arrives.
int udp_server(vt::Child &self) {
  const int kind = self.arg(0);
  NetManager::Options o;
  o.table_slots = kind == PORT_NET_UDP_SERVER ? 1 : 0;
  o.table_peers = 4;
  NetManager m(o);
  const int chan = port_net_channel_alloc();
  const int id = vt::open_attached(kind, chan);
  if (id == 0) return 1;
  self.put(vt::conn_port(id));
  int32_t parent_port = 0;
  if (!self.get(&parent_port)) return 1;
  if (kind == PORT_NET_UDP_SERVER) {
    for (uint16_t other : {uint16_t{1}, uint16_t{2}}) {
      sockaddr_in p = vt::loopback(other);
      port_net_add_peer(id, &p);
    }
  }
  sockaddr_in parent = vt::loopback(static_cast<uint16_t>(parent_port));
  if (port_net_add_peer(id, &parent) != 0) return 1;
  self.put(1);
  for (;;) {
    NetEvent e = vt::next_event(chan, 20000);
    if (e.body.empty()) return 2;
    if (e.type() != PORT_NET_EV_UDP_DATA) continue;
    if (e.payload() == "bye") return 0;
    port_net_send(e.body.data());  // the sender's address is the destination
  }
}
TEST(NetEndToEndChild, DISABLED_UdpServer) { vt::Child::serve(udp_server); }

TEST(NetEndToEnd, UdpClientAgainstServerAndPeerEndpoints) {
  const struct {
    int child_kind;
    int16_t code;  // what the parent's kind-6 endpoint learns
  } cases[] = {{PORT_NET_UDP_SERVER, -3}, {PORT_NET_UDP_PEER, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.child_kind);
    vt::Child child("NetEndToEndChild.DISABLED_UdpServer", udp_server, {c.child_kind});
    int32_t child_port = 0;
    ASSERT_TRUE(child.get(&child_port));
    vt::HooksGuard hooks;
    os_hooks.time_now = fake_time;
    NetManager::Options o;
    o.udp_keepalive = 1;
    o.tcp_keepalive = 3;
    NetManager m(o);
    const int chan = port_net_channel_alloc();
    const int id = vt::open_attached(PORT_NET_UDP_CLIENT, chan);
    child.put(vt::conn_port(id));
    int32_t ready = 0;
    ASSERT_TRUE(child.get(&ready));
    sockaddr_in server = vt::loopback(static_cast<uint16_t>(child_port));
    ASSERT_EQ(port_net_add_peer(id, &server), 0);
    PORT_NET_CONN *slot = net.conns[id - 1];

    // The first keepalive carries code 0; the answer sets the code.
    const int32_t before = slot->peers[0].last_recv.load();
    fake_seconds.fetch_add(1);
    for (int i = 0; i < 400 && slot->peers[0].last_recv.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(slot->peers[0].last_recv.load(), before);
    EXPECT_EQ(slot->udp_code.load(), c.code);

    // Data goes both ways; the echo names the server as its sender.
    ASSERT_EQ(vt::send_udp(id, server, "ping"), 7);
    NetEvent e = vt::next_event(chan);
    ASSERT_EQ(e.type(), PORT_NET_EV_UDP_DATA);
    EXPECT_EQ(e.payload(), "ping");
    EXPECT_EQ(e.port_at(kNetUdpPort), server.sin_port);

    // The server reports this endpoint's own address.
    ASSERT_EQ(port_net_query_addr(id, &server), 0);
    e = vt::next_event(chan);
    ASSERT_EQ(e.type(), PORT_NET_EV_ADDR);
    EXPECT_EQ(e.port_at(kNetAddrFrame + kNetFrameHeader + 4), htons(vt::conn_port(id)));

    // The server goes away: after more than 5U seconds of silence the peer is lost.
    ASSERT_GT(vt::send_udp(id, server, "bye"), 0);
    EXPECT_EQ(child.wait(), 0);
    fake_seconds.fetch_add(6);
    e = vt::event_of_type(chan, PORT_NET_EV_PEER_LOST);
    ASSERT_EQ(e.type(), PORT_NET_EV_PEER_LOST);
    EXPECT_EQ(e.port_at(kNetLostPort), server.sin_port);
  }
}

// ------------------------------------------------------------ load ----

// Under wine every socket call is a round trip to the wine server, some ten
// times the cost of a native one: the Windows build runs the same load and
// churn with fewer messages and cycles, so that its suite stays quick.
#if defined(_WIN32)
constexpr uint32_t kLoadMessages = 100;
constexpr int kChurnCycles = 2000;
#else
constexpr uint32_t kLoadMessages = 2000;
constexpr int kChurnCycles = 10000;
#endif

uint32_t checksum(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Message i of connection k: sequence number, length-varied filler, checksum.
std::string load_message(int k, uint32_t seq) {
  const size_t filler = 1 + (seq * 2654435761u + static_cast<uint32_t>(k) * 40503u) % 3000;
  std::string m(8 + filler, '\0');
  std::memcpy(m.data(), &seq, 4);
  for (size_t i = 0; i < filler; ++i) m[4 + i] = static_cast<char>((seq + i + static_cast<size_t>(k)) & 0xFF);
  const uint32_t sum = checksum(reinterpret_cast<const uint8_t *>(m.data()), 4 + filler);
  std::memcpy(m.data() + 4 + filler, &sum, 4);
  return m;
}

constexpr int kLoadConns = 256;

// The client side of the load tests: kLoadConns connections spread over the
// server's `ports`, kLoadMessages messages each with kWindow in flight, and
// every echo checked: once, in order, intact.
void run_load(vt::Child &child, const std::vector<int32_t> &ports) {
  constexpr uint32_t kMessages = kLoadMessages;
  constexpr uint32_t kWindow = 4;
  NetManager::Options o;
  o.max_conns = kLoadConns + 8;
  o.ring_size = 16 << 20;
  NetManager m(o);
  const int chan = port_net_channel_alloc();
  std::vector<int> ids(kLoadConns);
  std::vector<int> index_of(o.max_conns + 1, -1);
  for (int k = 0; k < kLoadConns; ++k) {
    ids[k] = connect_client(chan, static_cast<uint16_t>(ports[static_cast<size_t>(k) % ports.size()]));
    ASSERT_GT(ids[k], 0) << k;
    index_of[ids[k]] = k;
  }
  std::vector<uint32_t> sent(kLoadConns, 0), received(kLoadConns, 0);
  int finished = 0;
  std::vector<uint8_t> buf(PORT_NET_MAX_EVENT);
  while (finished < kLoadConns) {
    for (int k = 0; k < kLoadConns; ++k) {
      while (sent[k] < kMessages && sent[k] - received[k] < kWindow) {
        const std::string msg = load_message(k, sent[k]);
        if (vt::send_tcp(ids[k], msg) != 0) break;
        ++sent[k];
      }
    }
    int got = 0;
    for (int n; (n = port_net_recv(chan, buf.data())) > 0; ++got) {
      ASSERT_EQ(buf[0], PORT_NET_EV_TCP_DATA);
      int32_t conn;
      std::memcpy(&conn, buf.data() + kNetEvConn, 4);
      const int k = index_of[conn];
      ASSERT_GE(k, 0);
      const std::string want = load_message(k, received[k]);
      ASSERT_EQ(static_cast<size_t>(n), kNetTcpPayload + want.size()) << "conn " << k << " message " << received[k];
      ASSERT_EQ(std::memcmp(buf.data() + kNetTcpPayload, want.data(), want.size()), 0)
          << "conn " << k << " message " << received[k];
      if (++received[k] == kMessages) ++finished;
    }
    if (got == 0) ASSERT_GE(port_net_wait(chan, 5000), 1) << "no progress";
  }
  PORT_NET_STATS st{};
  port_net_get_stats(chan, &st);
  EXPECT_EQ(st.events_dropped, 0u);
  for (int id : ids) port_net_close(id);
  EXPECT_EQ(child.wait(), 0);
}

TEST(NetLoad, ManyConnectionsDeliverEveryMessageOnceInOrderIntact) {
  vt::Child child(kEchoServer, echo_server, {PORT_NET_TCP_LISTEN, kLoadConns, kLoadConns + 8});
  int32_t port = 0;
  ASSERT_TRUE(child.get(&port));
  run_load(child, {port});
}

// The server's hosts wait on four channels from four threads, each serving
// its own channel's connections while it waits.
TEST(NetLoad, ConcurrentHostsWaitingOnFourChannelsDeliverEveryMessageOnceInOrderIntact) {
  vt::Child child(kSpreadEchoServer, spread_echo_server, {kLoadConns, kLoadConns + 8});
  std::vector<int32_t> ports(kSpreadChannels);
  for (int32_t &port : ports) ASSERT_TRUE(child.get(&port));
  run_load(child, ports);
}

// ------------------------------------------------------------ churn ----

TEST(NetChurn, OpenConnectCloseCyclesLeaveNothingBehind) {
  NetManager::Options o;
  o.max_conns = 16;
  NetManager m(o);
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
  const sockaddr_in live = vt::loopback(vt::conn_port(listener));
  // A TCP port that is bound but not listening refuses connects, and since
  // it is taken no client can land on it and connect to itself.
  const int dead = os_sock_open(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dead_addr = vt::loopback(0);
  ASSERT_EQ(os_sock_bind(dead, &dead_addr, sizeof dead_addr), 0);
  const sockaddr_in refused_to = vt::loopback(vt::bound_port(dead));
  const int fds_before = vt::open_descriptor_count();
  const int threads_before = thread_count();

  for (int i = 0; i < kChurnCycles; ++i) {
    const int what = i % 3;
    if (what == 2) {
      const int u = vt::open_attached(PORT_NET_UDP_PEER, chan);
      ASSERT_GT(u, 0);
      const sockaddr_in self = vt::loopback(vt::conn_port(u));
      ASSERT_EQ(port_net_add_peer(u, &self), 0);
      ASSERT_EQ(vt::send_udp(u, self, "x"), 4);
      ASSERT_EQ(vt::event_of_type(chan, PORT_NET_EV_UDP_DATA).conn(), u);
      ASSERT_EQ(port_net_close(u), 0);
      continue;
    }
    const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
    ASSERT_GT(c, 0) << i;
    const int r = port_net_connect(c, what == 0 ? &live : &refused_to);
    bool connected = r == 1;
    bool done = r != 0;
    int accepted = 0;
    while (!done || (what == 0 && accepted == 0)) {
      NetEvent e = vt::next_event(chan);
      ASSERT_FALSE(e.body.empty()) << "cycle " << i;
      if (e.type() == PORT_NET_EV_CONNECT && e.conn() == c) {
        done = true;
        connected = e.i32(kNetEvValue) == 0;
      } else if (e.type() == PORT_NET_EV_ACCEPT) {
        accepted = e.i32(kNetAcceptId);
      }
    }
    EXPECT_EQ(connected, what == 0) << "cycle " << i;
    ASSERT_EQ(port_net_close(c), 0);
    if (accepted != 0) ASSERT_EQ(port_net_close(accepted), 0);
  }
  EXPECT_EQ(vt::open_descriptor_count(), fds_before);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(net.top_conn.load(), listener);
  for (int id = 1; id <= o.max_conns; ++id)
    if (id != listener) EXPECT_EQ(net.conns[id - 1]->state.load(), PORT_NET_FREE) << id;
  vt::raw_close(dead);
}

// ------------------------------------------------------------ threads ----

TEST(NetConcurrent, EchoClientsChurnAndCountersOnManyThreads) {
  constexpr int kClients = 4;
  constexpr int kMessages = 300;
  NetManager::Options o;
  o.max_conns = 32;
  o.max_channels = 8;
  NetManager m(o);
  const int server_chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, server_chan);
  const uint16_t port = vt::conn_port(listener);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::thread server([&] {
    while (!stop.load()) {
      NetEvent e = vt::next_event(server_chan, 20);
      if (e.type() == PORT_NET_EV_TCP_DATA && !echo(e.body)) failures.fetch_add(1);
      if (e.type() == PORT_NET_EV_CLOSED) port_net_close(e.conn());
    }
  });
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      const int chan = port_net_channel_alloc();
      const int c = connect_client(chan, port);
      if (c == 0) {
        failures.fetch_add(1);
        return;
      }
      for (int i = 0; i < kMessages; ++i) {
        const std::string msg = pattern(1 + static_cast<size_t>(i * 13 % 2000), k * 1000 + i);
        if (vt::send_tcp(c, msg) != 0 || vt::next_event(chan).payload() != msg) {
          failures.fetch_add(1);
          break;
        }
      }
      port_net_close(c);
    });
  }
  std::thread churn([&] {
    const int chan = port_net_channel_alloc();
    for (int i = 0; i < 200; ++i) {
      const int u = vt::open_attached(PORT_NET_UDP_PEER, chan);
      const sockaddr_in self = vt::loopback(vt::conn_port(u));
      vt::send_udp(u, self, "churn");
      vt::next_event(chan, 1000);
      port_net_close(u);
    }
  });
  std::thread counters([&] {
    PORT_NET_STATS st{};
    while (!stop.load()) {
      port_net_get_stats(server_chan, &st);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto &t : clients) t.join();
  churn.join();
  stop.store(true);
  server.join();
  counters.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
