// test_socket.cpp - the socket wrappers pass calls through, name a failed
// creation on standard error, and report a send to a vanished peer as a
// failure (POSIX: without raising SIGPIPE).  The peer ends are made through
// the platform layer, so the cases run on every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "port_internal.h"
#include "port_os.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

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
    sockaddr_in a = loopback();
    ASSERT_EQ(port_bind(listener, &a, sizeof a), 0);
    int len = sizeof a;
    ASSERT_EQ(os_sock_getsockname(listener, &a, &len), 0);
    ASSERT_EQ(os_sock_listen(listener, 1), 0);
    client = port_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(os_sock_connect(client, &a, sizeof a), 0);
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
    ASSERT_EQ(os_sock_set_recv_timeout(b, 2000), 0);  // a lost datagram fails the case, not hangs it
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
