// test_socket.cpp - the socket wrappers pass calls through, name a failed
// creation on standard error, and report a send to a vanished peer as a
// failure (POSIX: without raising SIGPIPE).  The peer ends are made through
// the platform layer, so the cases run on every platform, except the POSIX
// signal cases (a blocking call that a signal interrupts is made again) and
// the POSIX batch send, whose segmented runs must leave as the datagrams
// they join.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_internal.h"
#include "port_os.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

using vt::loopback;

// The process's use of the sockets layer (Windows needs it started).
struct PortSocket : ::testing::Test {
  void SetUp() override { ASSERT_EQ(port_net_startup(), 0); }
  void TearDown() override { EXPECT_EQ(port_net_cleanup(), 0); }
};

// A connected TCP pair on loopback, made with the wrappers.
struct TcpPair : PortSocket {
  void SetUp() override {
    PortSocket::SetUp();
    listener = port_socket(AF_INET, SOCK_STREAM, 0);
    listen_addr = loopback();
    ASSERT_EQ(port_bind(listener, &listen_addr, sizeof listen_addr), 0);
    int len = sizeof listen_addr;
    ASSERT_EQ(os_sock_getsockname(listener, &listen_addr, &len), 0);
    ASSERT_EQ(os_sock_listen(listener, 1), 0);
    client = port_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(os_sock_connect(client, &listen_addr, sizeof listen_addr), 0);
    server = os_sock_accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    for (int s : {listener, client, server}) {
      if (s >= 0) port_closesocket(s);
    }
    PortSocket::TearDown();
  }
  // Closes the server end and sends on the client end until a send fails:
  // what that send returned.
  int send_after_peer_closed() {
    port_closesocket(server);
    server = -1;
    int rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = port_send(client, "x", 1);
    return rc;
  }
  int listener = -1, client = -1, server = -1;
  sockaddr_in listen_addr{};
};

TEST_F(PortSocket, FailedCreationWritesOneBindErrorLine) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(port_socket(9999, SOCK_STREAM, 0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("bind error!: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(PortSocket, StartupAndCleanupSucceed) {
  EXPECT_EQ(port_net_startup(), 0);
  EXPECT_EQ(port_net_cleanup(), 0);
}

// Two UDP sockets on loopback: `a` sends, `b` is bound at `addr`.
struct UdpPair : PortSocket {
  void SetUp() override {
    PortSocket::SetUp();
    a = port_socket(AF_INET, SOCK_DGRAM, 0);
    b = port_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(port_bind(b, &addr, sizeof addr), 0);
    int len = sizeof addr;
    ASSERT_EQ(os_sock_getsockname(b, &addr, &len), 0);
  }
  // Waits up to 2 s for a datagram at `b`, so that a lost one fails the case
  // instead of hanging it.
  bool datagram_waits() {
    os_pollfd p{b, OS_POLL_IN, 0};
    return os_poll(&p, 1, 2000) == 1;
  }
  void TearDown() override {
    port_closesocket(a);
    port_closesocket(b);
    PortSocket::TearDown();
  }
  int a = -1, b = -1;
  sockaddr_in addr = loopback();
};

TEST_F(UdpPair, DatagramsPassThroughWithTheSendersAddress) {
  ASSERT_EQ(port_sendto(a, "hello", 5, 0, &addr, sizeof addr), 5);
  char buf[16];
  sockaddr_in from{};
  int fromlen = sizeof from;
  ASSERT_TRUE(datagram_waits());
  ASSERT_EQ(port_recvfrom(b, buf, sizeof buf, 0, &from, &fromlen), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(fromlen, static_cast<int>(sizeof from));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(TcpPair, FullNonBlockingSendReportsWouldBlock) {
  ASSERT_EQ(port_set_nonblocking(client), 0);
  static char chunk[65536];
  int rc = 0;
  for (int i = 0; i < 10000 && rc >= 0; ++i) rc = port_send(client, chunk, sizeof chunk);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
}

// A negative count is refused before the system sees it: taken as a huge
// size_t it would send what lies past the buffer, or receive past it.
std::atomic<int> g_system_sends{0};

TEST(PortSocketSend, NegativeLengthNeverReachesTheSystem) {
  vt::HooksGuard guard;
  os_hooks.sock_send = [](int, const void *, int, int) {
    ++g_system_sends;
    return 0;
  };
  char buf[16] = "x";
  for (int len : {-1, INT_MIN}) EXPECT_EQ(port_send(3, buf, len), -1) << len;
  EXPECT_EQ(g_system_sends.load(), 0);
}

TEST_F(UdpPair, NegativeDatagramLengthsAreRefused) {
  char buf[16] = "first";
  EXPECT_EQ(port_sendto(a, buf, -1, 0, &addr, sizeof addr), -1);
  ASSERT_EQ(port_sendto(a, buf, 5, 0, &addr, sizeof addr), 5);
  char got[16] = {};
  EXPECT_EQ(port_recvfrom(b, got, -1, 0, nullptr, nullptr), -1);
  sockaddr_in from{};
  int no_room = -1;
  EXPECT_EQ(port_recvfrom(b, got, sizeof got, 0, &from, &no_room), -1);
  ASSERT_TRUE(datagram_waits());
  ASSERT_EQ(port_recvfrom(b, got, sizeof got, 0, nullptr, nullptr), 5);  // the datagram waited
  EXPECT_EQ(std::string(got, 5), "first");
}

#if defined(_WIN32)
// Windows has no SIGPIPE: the send fails with the connection reset (or
// aborted, when the local stack gave up on it first).
TEST_F(TcpPair, SendToAClosedPeerFailsWithConnectionReset) {
  EXPECT_EQ(send_after_peer_closed(), -1);
  const int err = os_sock_last_error();
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
}
#else
TEST_F(TcpPair, SendToAClosedPeerFailsWithoutSigpipe) {
  EXPECT_EQ(send_after_peer_closed(), -1);
  EXPECT_EQ(os_sock_last_error(), EPIPE);
}
#endif

#if !defined(_WIN32)
// ----------------------------------------------------- interrupted calls ----
// A handler installed without SA_RESTART makes the system break off a
// blocking call with EINTR.  Each case blocks one call on a thread of its
// own, signals that thread several times while it waits, then lets the
// call finish: it must give the call's own result, never the interruption.

void ignore_signal(int) {}

class Interrupted;
struct InterruptCase {
  const char *name;
  void (*prepare)(Interrupted &t);   // main thread, before the call
  int (*call)(Interrupted &t);       // the blocking call; its result
  void (*complete)(Interrupted &t);  // main thread: what lets the call end
  int expected;
};
void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

class Interrupted : public TcpPair, public ::testing::WithParamInterface<InterruptCase> {
 public:
  void SetUp() override {
    TcpPair::SetUp();
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the system reports EINTR
    sigaction(SIGUSR1, &sa, &saved_);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &saved_, nullptr);
    for (int s : extra) port_closesocket(s);
    if (poller != nullptr) os_poller_destroy(poller);
    TcpPair::TearDown();
  }
  int keep(int s) {
    extra.push_back(s);
    return s;
  }
  static void send_one(Interrupted &t) { ASSERT_EQ(port_send(t.server, "x", 1), 1); }

  std::vector<int> extra;  // closed at the end
  int udp = -1;
  sockaddr_in udp_addr{};
  os_poller *poller = nullptr;
  int stream_in = -1, stream_out = -1;  // a local stream pair
  int filled = 0;                       // bytes queued on stream_in before the call
  int queued_client = -1;
  int connecting = -1;

 private:
  struct sigaction saved_ {};
};

void set_blocking(int s, bool blocking) {
  const int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

const InterruptCase kInterruptCases[] = {
    {"Recv", nullptr,
     [](Interrupted &t) {
       char c;
       return os_sock_recv(t.client, &c, 1, 0);
     },
     Interrupted::send_one, 1},
    {"RecvFrom",
     [](Interrupted &t) {
       t.udp = t.keep(port_socket(AF_INET, SOCK_DGRAM, 0));
       t.udp_addr = loopback();
       ASSERT_EQ(port_bind(t.udp, &t.udp_addr, sizeof t.udp_addr), 0);
       int len = sizeof t.udp_addr;
       os_sock_getsockname(t.udp, &t.udp_addr, &len);
     },
     [](Interrupted &t) {
       char buf[8];
       sockaddr_in from{};
       int from_len = sizeof from;
       return port_recvfrom(t.udp, buf, sizeof buf, 0, &from, &from_len);
     },
     [](Interrupted &t) {
       const int s = t.keep(port_socket(AF_INET, SOCK_DGRAM, 0));
       ASSERT_EQ(port_sendto(s, "hello", 5, 0, &t.udp_addr, sizeof t.udp_addr), 5);
     },
     5},
    {"Accept", nullptr,
     [](Interrupted &t) {
       const int s = os_sock_accept(t.listener, nullptr, nullptr);
       if (s < 0) return -1;
       t.keep(s);
       return 1;
     },
     [](Interrupted &t) {
       const int s = t.keep(port_socket(AF_INET, SOCK_STREAM, 0));
       ASSERT_EQ(os_sock_connect(s, &t.listen_addr, sizeof t.listen_addr), 0);
     },
     1},
    {"Send",
     [](Interrupted &t) {
       // A local stream pair whose buffer is full, so that the next byte
       // must wait until the other end reads.
       int pair[2];
       ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
       t.stream_in = t.keep(pair[0]);
       t.stream_out = t.keep(pair[1]);
       set_blocking(t.stream_in, false);
       static char chunk[4096];
       for (int n = 0; n >= 0; t.filled += n > 0 ? n : 0) n = port_send(t.stream_in, chunk, sizeof chunk);
       set_blocking(t.stream_in, true);
     },
     [](Interrupted &t) { return port_send(t.stream_in, "x", 1); },
     [](Interrupted &t) {
       // Reads the buffer and the byte behind it; a send that gave up sends
       // no byte, so the reading stops when nothing more comes.
       static char sink[65536];
       os_pollfd p{t.stream_out, OS_POLL_IN, 0};
       for (int got = 0; got < t.filled + 1 && os_poll(&p, 1, 2000) == 1;) {
         const int n = os_sock_recv(t.stream_out, sink, sizeof sink, 0);
         ASSERT_GT(n, 0);
         got += n;
       }
     },
     1},
    {"Connect",
     [](Interrupted &t) {
       // A listener whose queue is full drops the next connection's SYN,
       // so a blocking connect waits for its resend (about a second).
       t.queued_client = t.keep(port_socket(AF_INET, SOCK_STREAM, 0));
       ASSERT_EQ(os_sock_listen(t.listener, 0), 0);
       ASSERT_EQ(os_sock_connect(t.queued_client, &t.listen_addr, sizeof t.listen_addr), 0);
       t.connecting = t.keep(port_socket(AF_INET, SOCK_STREAM, 0));
     },
     [](Interrupted &t) { return os_sock_connect(t.connecting, &t.listen_addr, sizeof t.listen_addr); },
     [](Interrupted &t) { t.keep(os_sock_accept(t.listener, nullptr, nullptr)); },
     0},
    {"Poll", nullptr,
     [](Interrupted &t) {
       os_pollfd p{t.client, OS_POLL_IN, 0};
       return os_poll(&p, 1, -1);
     },
     Interrupted::send_one, 1},
    {"PollerWait",
     [](Interrupted &t) {
       t.poller = os_poller_create(4);
       ASSERT_EQ(os_poller_set(t.poller, t.client, OS_POLL_IN, 7), 0);
     },
     [](Interrupted &t) {
       os_poller_event ev{};
       return os_poller_wait(t.poller, &ev, 1, -1);
     },
     Interrupted::send_one, 1},
};

TEST_P(Interrupted, CallIsMadeAgainAndGivesItsOwnResult) {
  const InterruptCase &c = GetParam();
  if (c.prepare != nullptr) c.prepare(*this);
  std::atomic<bool> returned{false};
  int result = -2;
  int error = 0;
  std::thread caller([&] {
    result = c.call(*this);
    error = errno;
    returned = true;
  });
  for (int i = 0; i < 5 && !returned.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(caller.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(returned.load()) << "the call ended before it was let finish: " << result << ", errno " << error;
  c.complete(*this);
  caller.join();
  EXPECT_EQ(result, c.expected) << "errno " << error;
}

INSTANTIATE_TEST_SUITE_P(PosixSignals, Interrupted, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase> &i) { return std::string(i.param.name); });
#endif

}  // namespace

// A signal that races with a drain must not leave the wakeup deaf: with a
// thread signalling without pause, every wait after a drain must end at once.
TEST(PortWakeupConcurrent, SignalsRacingWithDrainsAreNeverLost) {
  os_wakeup *w = os_wakeup_create();
  ASSERT_NE(w, nullptr);
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load(std::memory_order_relaxed)) os_wakeup_signal(w);
  });
  int quiet_waits = 0;
  for (int i = 0; i < 20000 && quiet_waits == 0; ++i) {
    os_pollfd p{os_wakeup_socket(w), OS_POLL_IN, 0};
    if (os_poll(&p, 1, 2000) == 0) ++quiet_waits;
    os_wakeup_drain(w);
  }
  done = true;
  signaller.join();
  os_wakeup_destroy(w);
  EXPECT_EQ(quiet_waits, 0);
}

#if !defined(_WIN32)
// ------------------------------------------------------------ batch send ----

// The POSIX batch send joins runs of datagrams to one peer of one length
// into one segmented send where the system can.  Whatever the runs, every
// peer gets exactly the datagrams of the batch, each whole and in order:
// equal ones, a shorter one that ends a run, runs broken by a longer one
// or another peer, datagrams too large to join, a run past what one send
// carries, and a socket that refuses segmented sends (without checksums),
// whose datagrams must then leave one by one.
TEST(SocketBatchSend, PeersGetEveryDatagramAsSentWhateverTheRuns) {
  struct Dgram {
    int peer;
    int len;
  };
  auto run = [](int peer, int len, int times) { return std::vector<Dgram>(static_cast<size_t>(times), {peer, len}); };
  auto join = [](std::initializer_list<std::vector<Dgram>> parts) {
    std::vector<Dgram> all;
    for (const std::vector<Dgram> &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char *name;
    std::vector<Dgram> batch;
    bool without_checksums;
  };
  const Case cases[] = {
      {"one peer, one length", run(0, 100, 40), false},
      {"a shorter one ends a run", join({run(0, 100, 5), run(0, 60, 1), run(0, 100, 3)}), false},
      {"a longer one breaks a run", join({run(0, 100, 3), run(0, 200, 1), run(0, 100, 2)}), false},
      {"two peers in turn", join({run(0, 50, 4), run(1, 50, 4), run(0, 50, 2), run(1, 50, 1)}), false},
      {"too large to join", join({run(0, 2000, 3), run(0, 1472, 3)}), false},
      {"past what one send carries", run(1, 1400, 60), false},
      {"segmented sends refused", join({run(0, 100, 10), run(1, 30, 5)}), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t ports[2] = {};
    const int peers[2] = {vt::raw_udp(&ports[0]), vt::raw_udp(&ports[1])};
    uint16_t own = 0;
    const int s = vt::raw_udp(&own);
    if (c.without_checksums) {
      const int on = 1;
      ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    std::vector<std::string> bytes;
    std::vector<os_dgram> batch;
    for (const Dgram &d : c.batch) {
      bytes.push_back(std::to_string(bytes.size()) + ":");
      bytes.back().resize(static_cast<size_t>(d.len), static_cast<char>('a' + bytes.size() % 26));
    }
    for (size_t i = 0; i < c.batch.size(); ++i) {
      const sockaddr_in to = vt::loopback(ports[c.batch[i].peer]);
      os_dgram d{};
      d.data = bytes[i].data();
      d.len = c.batch[i].len;
      d.addr = to.sin_addr.s_addr;
      d.port = to.sin_port;
      batch.push_back(d);
    }
    for (size_t sent = 0; sent < batch.size();) {
      const int n = os_sock_send_batch(s, batch.data() + sent, static_cast<int>(batch.size() - sent));
      ASSERT_GT(n, 0) << "after " << sent << ": " << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
    std::vector<char> buf(4096);
    for (size_t i = 0; i < c.batch.size(); ++i) {
      const int got = vt::raw_recv_dgram(peers[c.batch[i].peer], buf.data(), buf.size());
      ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(std::max(got, 0))), bytes[i]) << i;
    }
    for (int p : peers) EXPECT_LT(vt::raw_recv_dgram(p, buf.data(), buf.size(), 20), 0);
    for (int p : peers) vt::raw_close(p);
    vt::raw_close(s);
  }
}
#endif
