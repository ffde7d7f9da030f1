// test_net_faults.cpp - the connection manager when the system fails it:
// sends that take one byte, would-block, resets, a process without
// descriptors, no buffer space for a datagram, a readiness wait that fails.
//
// Faults come through the platform layer's hooks table, installed before
// the manager starts and aimed at one socket of the library (the test's own
// peers call the platform layer's defaults and are never hit).  Every case ends in the
// documented result with no byte lost or sent twice, no slot or socket left
// behind, and a bounded number of calls through the hook, which shows that
// no thread spins on the fault.  The cases involve the I/O thread, so their
// suites carry "Concurrent" and run under TSan as well.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"
#include "test_support.h"

namespace {

using vt::NetEvent;
using vt::NetManager;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr int kWouldBlock = WSAEWOULDBLOCK;
constexpr int kReset = WSAECONNRESET;
constexpr int kNoDescriptors = WSAEMFILE;
constexpr int kNoBuffers = WSAENOBUFS;
constexpr int kRefused = WSAECONNREFUSED;
void set_error(int err) { WSASetLastError(err); }
#else
constexpr int kWouldBlock = EAGAIN;
constexpr int kReset = ECONNRESET;
constexpr int kNoDescriptors = EMFILE;
constexpr int kNoBuffers = ENOBUFS;
constexpr int kRefused = ECONNREFUSED;
void set_error(int err) { errno = err; }
#endif

// ----------------------------------------------------------- the hooks ----

enum Hooked { kOpen, kConnect, kAccept, kSend, kSendv, kSendto, kRecv, kWait, kHeap, kHookCount };

// One hooked call: what it does to the target socket, and how often it ran.
struct Injected {
  std::atomic<int> error{0};    // what a hit call reports; 0 with `partial`
  std::atomic<bool> partial{false};  // a hit send takes one byte instead of failing
  std::atomic<int> left{0};     // calls still hit; -1 until lifted
  std::atomic<int> calls{0};    // calls through the hook, hit or not
};
Injected injected[kHookCount];
std::atomic<int> target_sock{-1};  // the socket faults hit; -1 any

bool hit(Hooked h, int s) {
  Injected &f = injected[h];
  f.calls.fetch_add(1);
  const int target = target_sock.load();
  if (target != -1 && s != target) return false;
  int left = f.left.load();
  while (left != 0) {
    if (left < 0) return true;
    if (f.left.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// A hit call that fails: -1 with the injected error.
int fail(Hooked h) {
  set_error(injected[h].error.load());
  return -1;
}

// Socket opens are hit on the test's thread only: the I/O thread opens the
// manager's spare descriptor again after using it.
std::thread::id test_thread;
int hooked_open(int af, int type, int protocol) {
  if (std::this_thread::get_id() != test_thread) return os_default_hooks.sock_open(af, type, protocol);
  return hit(kOpen, -1) ? fail(kOpen) : os_default_hooks.sock_open(af, type, protocol);
}
int hooked_connect(int s, const void *addr, int len) {
  return hit(kConnect, s) ? fail(kConnect) : os_default_hooks.sock_connect(s, addr, len);
}
int hooked_accept(int s, void *addr, int *len) {
  return hit(kAccept, s) ? fail(kAccept) : os_default_hooks.sock_accept(s, addr, len);
}
int hooked_send(int s, const void *buf, int len, int flags) {
  if (!hit(kSend, s)) return os_default_hooks.sock_send(s, buf, len, flags);
  return injected[kSend].partial ? os_default_hooks.sock_send(s, buf, len > 0 ? 1 : 0, flags) : fail(kSend);
}
int hooked_sendv(int s, const os_iovec *parts, int count) {
  if (!hit(kSendv, s)) return os_default_hooks.sock_sendv(s, parts, count);
  if (!injected[kSendv].partial) return fail(kSendv);
  for (int i = 0; i < count; ++i) {
    if (parts[i].len > 0) return os_default_hooks.sock_send(s, parts[i].data, 1, 0);
  }
  return 0;
}
int hooked_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen) {
  return hit(kSendto, s) ? fail(kSendto) : os_default_hooks.sock_sendto(s, buf, len, flags, to, tolen);
}
int hooked_recv(int s, void *buf, int len, int flags) {
  if (!hit(kRecv, s)) return os_default_hooks.sock_recv(s, buf, len, flags);
  return injected[kRecv].partial ? os_default_hooks.sock_recv(s, buf, len > 0 ? 1 : 0, flags) : fail(kRecv);
}
int hooked_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  return hit(kWait, -1) ? fail(kWait) : os_default_hooks.poller_wait(p, out, max, timeout_ms);
}
// A hit allocation is refused.
void *hooked_heap(size_t size, bool zeroed) { return hit(kHeap, -1) ? nullptr : os_default_hooks.heap_alloc(size, zeroed); }

// A clock the test moves by hand, for the keepalive cases.
std::atomic<int64_t> fake_seconds{1'000'000};
int64_t fake_time() { return fake_seconds.load(); }

// Installs every hook (with no fault) and puts the table back at the end.
struct Hooks {
  vt::HooksGuard guard;
  Hooks() {
    for (Injected &f : injected) {
      f.error = 0;
      f.partial = false;
      f.left = 0;
      f.calls = 0;
    }
    target_sock = -1;
    test_thread = std::this_thread::get_id();
    os_hooks.time_now = fake_time;
    os_hooks.sock_open = hooked_open;
    os_hooks.sock_connect = hooked_connect;
    os_hooks.sock_accept = hooked_accept;
    os_hooks.sock_send = hooked_send;
    os_hooks.sock_sendv = hooked_sendv;
    os_hooks.sock_sendto = hooked_sendto;
    os_hooks.sock_recv = hooked_recv;
    os_hooks.poller_wait = hooked_wait;
    os_hooks.heap_alloc = hooked_heap;
  }
};

// Makes the next `times` calls of `h` on `sock` (-1 any) fail with `error`
// (-1 times: until lifted).
void inject(Hooked h, int sock, int error, int times) {
  target_sock = sock;
  injected[h].partial = false;
  injected[h].error = error;
  injected[h].left = times;
}
// Makes the next `times` sends or receives of `h` on `sock` take one byte.
void inject_one_byte(Hooked h, int sock, int times) {
  target_sock = sock;
  injected[h].partial = true;
  injected[h].left = times;
}
void lift(Hooked h) { injected[h].left = 0; }

// Calls of `h` made during the next `ms` milliseconds.
int calls_during(Hooked h, int ms) {
  const int before = injected[h].calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return injected[h].calls.load() - before;
}

// Calls that a thread spinning on a fault would make many thousands of in
// the windows below; a thread that waits makes a handful.
constexpr int kFewCalls = 30;

bool wait_until(const std::function<bool()> &done, int ms = 3000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sends a framed message, retrying while an earlier rest still waits (-2).
int send_when_free(int conn, const std::string &payload) {
  int r = -2;
  wait_until([&] { return (r = vt::send_tcp(conn, payload)) != -2; });
  return r;
}

// True when `s` receives exactly `want` and nothing more within a short while.
bool receives_exactly(int s, const std::string &want) {
  std::string got(want.size(), '\0');
  if (!want.empty() && !vt::raw_recv_exact(s, got.data(), got.size())) return false;
  char extra;
  return got == want && !vt::raw_recv_exact(s, &extra, 1, 50);
}

// The manager with the hooks in place, one channel, and a framed client
// connection (kind 3) or an accepted framed connection (kind 8) to a plain
// peer socket.
class NetFaultConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(manager_.result, 0);
    chan = port_net_channel_alloc();
    ASSERT_NE(chan, 0);
  }
  void TearDown() override {
    for (int s : peers_) vt::raw_close(s);
  }
  // A kind-3 client connected to a plain listener; the peer's end in *peer.
  int connected_client(int *peer) {
    uint16_t port = 0;
    const int listener = keep(vt::raw_tcp_listen(&port));
    const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
    sockaddr_in to = vt::loopback(port);
    if (port_net_connect(c, &to) == 0) EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_CONNECT).i32(kNetEvValue), 0);
    *peer = keep(vt::raw_accept(listener));
    return c;
  }
  // A framed listener on the channel: its id and port.
  int listener(uint16_t *port) {
    const int id = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
    *port = vt::conn_port(id);
    return id;
  }
  // An accepted framed connection; the plain client's end in *peer.
  int accepted(int *peer) {
    uint16_t port = 0;
    listener(&port);
    *peer = keep(vt::raw_tcp_connect(port));
    return vt::event_of_type(chan, PORT_NET_EV_ACCEPT).i32(kNetAcceptId);
  }
  int keep(int s) {
    peers_.push_back(s);
    return s;
  }

  Hooks hooks_;  // before the manager: its threads see the hooks from the start
  NetManager manager_;
  int chan = 0;

 private:
  std::vector<int> peers_;
};

// ------------------------------------------------------------ the sends ----

// What the socket does to a send, a receive or a keepalive of the case:
// takes one byte per call, or fails with `error`, for `times` calls.  A
// fault that `breaks` the connection drops what was sent and ends a
// receiving connection.
struct SocketFault {
  const char *name;
  bool one_byte;
  int error;
  int times;
  bool breaks;
};
void PrintTo(const SocketFault &f, std::ostream *os) { *os << f.name; }
std::string fault_name(const ::testing::TestParamInfo<SocketFault> &i) { return i.param.name; }

void inject_fault(Hooked h, int sock, const SocketFault &f) {
  if (f.one_byte) {
    inject_one_byte(h, sock, f.times);
  } else {
    inject(h, sock, f.error, f.times);
  }
}

class NetFaultSendConcurrent : public NetFaultConcurrent, public ::testing::WithParamInterface<SocketFault> {};

// port_net_send gives 0 whatever the socket does; what the socket does not
// take reaches the peer whole through the I/O thread, and a hard error
// drops the message without blocking the ones after it.
TEST_P(NetFaultSendConcurrent, MessageLeavesWholeOnceOrIsDropped) {
  const SocketFault &f = GetParam();
  int peer = -1;
  const int c = connected_client(&peer);
  inject_fault(kSend, port_net_get_socket(c), f);
  const std::string payload(1000, 'm');
  EXPECT_EQ(vt::send_tcp(c, payload), 0);
  EXPECT_TRUE(wait_until([&] { return injected[kSend].left.load() == 0; }));
  EXPECT_EQ(send_when_free(c, "next"), 0);
  const std::string want = (f.breaks ? "" : vt::frame(1000, payload)) + vt::frame(4, "next");
  EXPECT_TRUE(receives_exactly(peer, want));
  EXPECT_LT(calls_during(kSend, 50), kFewCalls);
  EXPECT_EQ(net.conns[c - 1]->tx_len.load(), 0);
}

const SocketFault kSendFaults[] = {
    {"OneByteAtATime", true, 0, 3, false},
    {"WouldBlock", false, kWouldBlock, 3, false},
    {"ConnectionReset", false, kReset, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Socket, NetFaultSendConcurrent, ::testing::ValuesIn(kSendFaults), fault_name);

// The I/O thread's send of a waiting rest fails hard while the connection
// breaks: the receive side reports it, the slot stops being served, and
// nothing retries the send.
TEST_F(NetFaultConcurrent, RestWhoseSendFailsHardEndsWithTheErrorEvent) {
  int peer = -1;
  const int c = connected_client(&peer);
  const int s = port_net_get_socket(c);
  inject_one_byte(kSend, s, 1);
  EXPECT_EQ(vt::send_tcp(c, std::string(100, 'r')), 0);  // one byte taken, the rest waits
  inject(kRecv, s, kReset, -1);
  inject(kSend, s, kReset, -1);
  ASSERT_TRUE(vt::raw_send_all(peer, "x", 1));  // makes the socket readable: the receive fails
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_ERROR).conn(), c);
  EXPECT_EQ(net.conns[c - 1]->state.load(), PORT_NET_BROKEN);
  EXPECT_LT(calls_during(kSend, 50) + calls_during(kRecv, 50), kFewCalls);
  EXPECT_EQ(vt::send_tcp(c, "late"), -1);
  EXPECT_EQ(port_net_close(c), 0);
  EXPECT_EQ(net.conns[c - 1]->state.load(), PORT_NET_FREE);
}

// ---------------------------------------------------------- the receives ----

class NetFaultRecvConcurrent : public NetFaultConcurrent, public ::testing::WithParamInterface<SocketFault> {};

// Frames arrive whole and once however the receives cut them; a failed
// receive ends the connection with one error event, after which the socket
// is no longer read.
TEST_P(NetFaultRecvConcurrent, FramesArriveWholeOrTheConnectionEnds) {
  const SocketFault &f = GetParam();
  int peer = -1;
  const int id = accepted(&peer);
  inject_fault(kRecv, port_net_get_socket(id), f);
  const std::string stream = vt::frame(5, "first") + vt::frame(0) + vt::frame(6, "second");
  ASSERT_TRUE(vt::raw_send_all(peer, stream.data(), stream.size()));
  if (f.breaks) {
    EXPECT_EQ(vt::next_event(chan).type(), PORT_NET_EV_ERROR);
    EXPECT_EQ(net.conns[id - 1]->state.load(), PORT_NET_BROKEN);
    EXPECT_LT(calls_during(kRecv, 50), kFewCalls);
  } else {
    EXPECT_EQ(vt::next_event(chan).payload(), "first");
    EXPECT_EQ(vt::next_event(chan).payload(), "second");
    lift(kRecv);
  }
  EXPECT_TRUE(vt::no_event(chan, 30));
}

const SocketFault kRecvFaults[] = {
    {"OneByteAtATime", true, 0, -1, false},
    {"WouldBlock", false, kWouldBlock, 3, false},
    {"ConnectionReset", false, kReset, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Socket, NetFaultRecvConcurrent, ::testing::ValuesIn(kRecvFaults), fault_name);

// ---------------------------------------------------------- the accepts ----

// A process out of descriptors: once, the pending connection is taken with
// the spare descriptor and closed (its client learns at once, the refusal is
// counted); while it lasts, the listener rests instead of being tried on
// every cycle, and its client is served once descriptors are free again.
TEST_F(NetFaultConcurrent, AcceptWithoutADescriptorRefusesOnceAndRestsWhileItLasts) {
  uint16_t port = 0;
  const int l = listener(&port);
  const int ls = port_net_get_socket(l);
  inject(kAccept, ls, kNoDescriptors, 1);
  const int refused = keep(vt::raw_tcp_connect(port));
  EXPECT_TRUE(vt::raw_peer_closed(refused, 1000));
  PORT_NET_STATS st{};
  port_net_get_stats(chan, &st);
  EXPECT_EQ(st.accepts_refused, 1u);
  EXPECT_TRUE(vt::no_event(chan, 20));

  inject(kAccept, ls, kNoDescriptors, -1);
  const int waiting = keep(vt::raw_tcp_connect(port));
  EXPECT_LT(calls_during(kAccept, 200), kFewCalls);
  EXPECT_FALSE(vt::raw_peer_closed(waiting, 0));
  lift(kAccept);
  const NetEvent e = vt::event_of_type(chan, PORT_NET_EV_ACCEPT);
  ASSERT_EQ(e.conn(), l);
  EXPECT_EQ(port_net_close(e.i32(kNetAcceptId)), 0);
  port_net_get_stats(chan, &st);
  EXPECT_EQ(st.accepts_refused, 1u);
  EXPECT_EQ(st.conns_accepted, 1u);
  EXPECT_EQ(vt::slots_in_use(), 1);  // the listener
}

#if !defined(_WIN32)
// The same with the process really out of descriptors (a low limit, filled
// up): every waiting client is refused at once, the listener is not tried
// on every cycle meanwhile, and connections are accepted again once
// descriptors are free.
TEST_F(NetFaultConcurrent, ProcessOutOfDescriptorsRefusesWaitingClientsAndRecovers) {
  uint16_t port = 0;
  listener(&port);
  std::vector<int> clients;  // made while descriptors are left; connecting needs none
  for (int i = 0; i < 3; ++i) clients.push_back(keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) != -1;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  const sockaddr_in to = vt::loopback(port);
  for (int s : clients) ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
  for (int s : clients) EXPECT_TRUE(vt::raw_peer_closed(s, 1000));
  EXPECT_LT(calls_during(kAccept, 100), kFewCalls);
  PORT_NET_STATS st{};
  port_net_get_stats(chan, &st);
  EXPECT_EQ(st.accepts_refused, 3u);
  EXPECT_TRUE(vt::no_event(chan, 10));

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  keep(vt::raw_tcp_connect(port));
  EXPECT_NE(vt::event_of_type(chan, PORT_NET_EV_ACCEPT).i32(kNetAcceptId), 0);
}
#endif

// ----------------------------------------------------------- keepalive ----

class NetFaultKeepaliveConcurrent : public NetFaultConcurrent,
                                    public ::testing::WithParamInterface<SocketFault> {};

// A client's keepalive that the socket takes in part is finished before
// anything else goes out, so the peer's stream stays in step; one whose send
// fails is dropped without holding up the host's next message.
TEST_P(NetFaultKeepaliveConcurrent, KeepaliveLeavesWholeOrNotAtAll) {
  const SocketFault &f = GetParam();
  int peer = -1;
  const int c = connected_client(&peer);
  inject_fault(kSend, port_net_get_socket(c), f);
  fake_seconds.fetch_add(60);  // both directions quiet for longer than T
  ASSERT_TRUE(wait_until([&] { return injected[kSend].left.load() == 0; }));
  EXPECT_EQ(send_when_free(c, "after"), 0);
  EXPECT_TRUE(receives_exactly(peer, (f.breaks ? "" : vt::frame(0)) + vt::frame(5, "after")));
}

const SocketFault kKeepaliveFaults[] = {
    {"OneByteTaken", true, 0, 1, false},
    {"ConnectionReset", false, kReset, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Socket, NetFaultKeepaliveConcurrent, ::testing::ValuesIn(kKeepaliveFaults), fault_name);

// ------------------------------------------- datagrams, waits, opening ----

// No buffer space: the datagram send reports -1, as the system did, and the
// next one goes out.
TEST_F(NetFaultConcurrent, DatagramWithoutBufferSpaceGivesMinusOne) {
  const int u = vt::open_attached(PORT_NET_UDP_PEER, chan);
  uint16_t port = 0;
  const int peer = keep(vt::raw_udp(&port));
  inject(kSendto, port_net_get_socket(u), kNoBuffers, 1);
  EXPECT_EQ(vt::send_udp(u, vt::loopback(port), "lost"), -1);
  EXPECT_EQ(vt::send_udp(u, vt::loopback(port), "kept"), 7);
  char buf[64];
  EXPECT_EQ(vt::raw_recv_dgram(peer, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf + 3, 4), "kept");
  EXPECT_EQ(vt::raw_recv_dgram(peer, buf, sizeof buf, 50), -1);
}

// A readiness wait that fails at once is followed by a pause of the wait's
// length, not by the next wait; the I/O thread serves again once it works.
TEST_F(NetFaultConcurrent, FailingReadinessWaitDoesNotSpin) {
  int peer = -1;
  accepted(&peer);
  inject(kWait, -1, kNoBuffers, -1);
  EXPECT_LT(calls_during(kWait, 100), kFewCalls);
  ASSERT_TRUE(vt::raw_send_all(peer, vt::frame(2, "ok").data(), 5));
  EXPECT_TRUE(vt::no_event(chan, 30));
  lift(kWait);
  EXPECT_EQ(vt::next_event(chan).payload(), "ok");
}

// A host whose first wait finds the heap refusing its receive buffers
// sleeps while the I/O thread reads the channel, with nothing lost; once
// the heap gives them, a later wait reads the channel from the host's
// thread.
TEST_F(NetFaultConcurrent, RefusedHostBuffersLeaveTheChannelToTheIoThread) {
  const PORT_NET_CHANNEL &ch = net.channels[chan - 1];
  const bool host_may_read = ch.poller.load() != nullptr;  // the platform's poller can be watched
  inject(kHeap, -1, 0, -1);
  int peer = -1;
  accepted(&peer);
  ASSERT_TRUE(vt::raw_send_all(peer, vt::frame(3, "one").data(), 6));
  EXPECT_EQ(vt::next_event(chan).payload(), "one");
  EXPECT_EQ(ch.area, nullptr);
  EXPECT_EQ(ch.reader.load(), kNetReaderIo);
  lift(kHeap);
  EXPECT_EQ(port_net_wait(chan, 0), 0);  // on the empty channel: the host's buffers are made now
  if (host_may_read) EXPECT_NE(ch.area, nullptr);
  ASSERT_TRUE(vt::raw_send_all(peer, vt::frame(3, "two").data(), 6));
  EXPECT_EQ(vt::next_event(chan).payload(), "two");
}

// A socket that cannot be made fails the open with the console line and
// claims no slot; a refused connect leaves the client CREATED for a retry
// or a close.
TEST_F(NetFaultConcurrent, FailedSocketOpenAndRefusedConnect) {
  inject(kOpen, -1, kNoDescriptors, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(port_net_open(PORT_NET_TCP_CLIENT, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("bind error!: ", 0), 0u);
  EXPECT_EQ(vt::slots_in_use(), 0);

  const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
  inject(kConnect, port_net_get_socket(c), kRefused, 1);
  uint16_t port = 0;
  keep(vt::raw_tcp_listen(&port));
  sockaddr_in to = vt::loopback(port);
  EXPECT_EQ(port_net_connect(c, &to), -1);
  EXPECT_EQ(net.conns[c - 1]->state.load(), PORT_NET_CREATED);
  EXPECT_EQ(port_net_close(c), 0);
  EXPECT_EQ(vt::slots_in_use(), 0);
}

}  // namespace
