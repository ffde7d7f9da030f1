// test_net_socks5.cpp - connections through a SOCKS5 proxy.
//
// Two kinds of proxy: a scripted one (socks_scripted.h) that speaks exactly
// the bytes a case needs and records what the library sent, for refusals,
// short and silent answers and the exact request bytes; and danted
// (socks_dante.h) for the end-to-end cases: a framed TCP client through the
// proxy, a UDP endpoint through its relay, a wrong password, and closing.
// The scripted cases run on Linux and Windows; danted is a Linux process,
// so its cases (Socks5DanteOnLinux) are built on Linux only.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "socks_dante.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"
#include "port_os.h"
#include "socks_scripted.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

using vt::ScriptedProxy;
using vt::ScriptStep;
using vt::socks_addr_bytes;
using vt::tcp_record;
using vt::udp_record;
using Clock = std::chrono::steady_clock;
using Bytes = std::string;

const Bytes kMethods = Bytes("\x05\x02\x00\x02", 4);
const Bytes kChooseUserPass = Bytes("\x05\x02", 2);
const Bytes kChooseNone = Bytes("\x05\x00", 2);
const Bytes kAuthOk = Bytes("\x01\x00", 2);

Bytes auth_request(const Bytes &user, const Bytes &pass) {
  return Bytes(1, '\x01') + static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
}

// A reply to CONNECT or UDP ASSOCIATE: 05, the code, 00, IPv4, address and port.
Bytes reply(uint8_t code, const sockaddr_in &bound) {
  return Bytes{'\x05', static_cast<char>(code), '\x00', '\x01'} + socks_addr_bytes(bound);
}

// The proxy's UDP header naming `a`.
Bytes relay_header(const sockaddr_in &a) { return Bytes("\x00\x00\x00\x01", 4) + socks_addr_bytes(a); }

sockaddr_in address_of(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = os_inet_addr(ip);
  return a;
}

sockaddr_in local_name(int s) {
  sockaddr_in a{};
  int len = sizeof a;
  os_sock_getsockname(s, &a, &len);
  return a;
}

// A plain UDP socket on loopback standing in for the proxy's relay.
struct UdpSocket {
  uint16_t port = 0;
  int fd = vt::raw_udp(&port);
  UdpSocket() = default;
  ~UdpSocket() { vt::raw_close(fd); }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;
  sockaddr_in address() const { return vt::loopback(port); }
  // One datagram within `ms`, or "" (with *from the sender, on loopback).
  Bytes receive(int ms = 2000, sockaddr_in *from = nullptr) const {
    std::vector<char> buf(65536);
    uint16_t from_port = 0;
    const int n = vt::raw_recv_dgram(fd, buf.data(), buf.size(), ms, &from_port);
    if (from != nullptr) *from = vt::loopback(from_port);
    return n > 0 ? Bytes(buf.data(), static_cast<size_t>(n)) : "";
  }
  void send_to(const sockaddr_in &to, const Bytes &b) const {
    os_sock_sendto(fd, b.data(), static_cast<int>(b.size()), 0, &to, sizeof to);
  }
};

// The connection manager running, with short keepalive periods (a keepalive
// pass every second) and a short limit on each wait for the proxy.
class Socks5 : public ::testing::Test {
 protected:
  void SetUp() override {
    PORT_NET_PROXY direct{};
    ASSERT_EQ(0, port_net_init(32, 4, 2, 4, 1 << 20, 1, 3, 0, 0, direct));
    ASSERT_EQ(0, port_net_set_proxy_timeout(2000));
    chan_ = port_net_channel_alloc();
    ASSERT_NE(0, chan_);
  }
  void TearDown() override { port_net_shutdown(); }

  // The next event of `type` on the channel within `ms`; other events on the
  // way are kept in `seen_`.  Empty when none came.
  std::vector<uint8_t> next_event(int type, int ms = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> body(PORT_NET_MAX_EVENT);
    for (;;) {
      const int n = port_net_recv(chan_, body.data());
      if (n > 0) {
        body.resize(static_cast<size_t>(n));
        if (body[0] == type) return body;
        seen_.push_back(body);
        body.assign(PORT_NET_MAX_EVENT, 0);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return {};
      port_net_wait(chan_, static_cast<int>(std::min<int64_t>(left, 50)));
    }
  }
  // Every event of `type` that arrives within `ms` (and those seen before).
  int count_events(int type, int ms) {
    int count = 0;
    for (const auto &e : seen_) count += e[0] == type;
    seen_.clear();
    while (!next_event(type, ms).empty()) ++count;
    return count;
  }

  int chan_ = 0;
  std::vector<std::vector<uint8_t>> seen_;
};

// --------------------------------------------------------- refusals ----

struct RefusalCase {
  const char *name;
  int kind;
  std::vector<ScriptStep> script;
  bool proxy_closes;     // the proxy hangs up after its last answer
  int timeout_ms;        // limit on each wait for the proxy
  size_t steps_reached;  // steps whose bytes the library sent
  const char *user;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const sockaddr_in kRelayAny = address_of("0.0.0.0", 4000);

std::vector<RefusalCase> refusal_cases() {
  return {
      {"NoAcceptableMethod", PORT_NET_TCP_CLIENT, {{4, "\x05\xff"}}, false, 2000, 1, "alice"},
      {"WrongVersion", PORT_NET_TCP_CLIENT, {{4, "\x04\x02"}}, false, 2000, 1, "alice"},
      {"AuthRefused", PORT_NET_TCP_CLIENT, {{4, kChooseUserPass}, {16, "\x01\x01"}}, false, 2000, 2, "alice"},
      {"AuthWrongVersion",
       PORT_NET_UDP_CLIENT,
       {{4, kChooseUserPass}, {16, Bytes("\x05\x00", 2)}},
       false,
       2000,
       2,
       "alice"},
      // A lone version byte would read as "no authentication" in a cleared buffer.
      {"ShortMethodAnswer", PORT_NET_TCP_CLIENT, {{4, "\x05"}}, true, 2000, 1, "alice"},
      {"ShortAuthAnswer", PORT_NET_TCP_CLIENT, {{4, kChooseUserPass}, {16, "\x01"}}, true, 2000, 2, "alice"},
      {"SilentProxy", PORT_NET_TCP_CLIENT, {{4, ""}}, false, 100, 1, "alice"},
      {"SilentAfterAuth", PORT_NET_UDP_CLIENT, {{4, kChooseUserPass}, {16, kAuthOk}, {10, ""}}, false, 100, 3, "alice"},
      {"AssociateRefused",
       PORT_NET_UDP_PEER,
       {{4, kChooseNone}, {10, reply(0x01, kRelayAny)}},
       false,
       2000,
       2,
       "alice"},
      {"AssociateShort",
       PORT_NET_UDP_SERVER,
       {{4, kChooseNone}, {10, Bytes("\x05\x00\x00\x01", 4)}},
       true,
       2000,
       2,
       "alice"},
      {"AssociateRelayPortZero",
       PORT_NET_UDP_CLIENT,
       {{4, kChooseNone}, {10, reply(0x00, address_of("0.0.0.0", 0))}},
       false,
       2000,
       2,
       "alice"},
      {"AssociateNotIpv4",
       PORT_NET_UDP_CLIENT,
       {{4, kChooseNone}, {10, Bytes("\x05\x00\x00\x04", 4) + Bytes(18, '\x01')}},
       false,
       2000,
       2,
       "alice"},
      // Longer than the one-byte length field: not sent at all.
      {"UserTooLong", PORT_NET_TCP_CLIENT, {{4, kChooseUserPass}}, false, 2000, 1, nullptr},
  };
}

class Socks5Refusal : public Socks5, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Socks5Refusal, OpenReturnsZeroAndClosesEverySocket) {
  const RefusalCase &c = GetParam();
  const std::string long_user(256, 'u');
  ASSERT_EQ(0, port_net_set_proxy_timeout(c.timeout_ms));
  ScriptedProxy proxy(c.script, c.proxy_closes);
  const int before = vt::open_socket_count();
  const sockaddr_in local = vt::loopback(0);
  const sockaddr_in proxy_addr = proxy.address();
  const auto start = Clock::now();

  EXPECT_EQ(0, port_net_open_proxy(c.kind, &local, &proxy_addr, c.user ? c.user : long_user.c_str(), "password"));

  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(c.timeout_ms + 1500));
  const auto received = proxy.received();
  ASSERT_EQ(c.steps_reached, received.size());
  EXPECT_EQ(kMethods, received[0]);
  if (received.size() > 1 && c.script[1].expect == 16) EXPECT_EQ(auth_request("alice", "password"), received[1]);
  if (!c.proxy_closes) EXPECT_TRUE(proxy.client_closed()) << "control connection left open";
  // The proxy's own end of the connection is the only socket added.
  EXPECT_EQ(before + 1, vt::open_socket_count());
  EXPECT_EQ(0, net.top_conn.load()) << "a slot was claimed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Socks5Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Socks5, OpenFailsWhenNoProxyListens) {
  sockaddr_in gone;
  {
    ScriptedProxy proxy({});
    gone = proxy.address();
  }
  const int before = vt::open_socket_count();
  const sockaddr_in local = vt::loopback(0);
  EXPECT_EQ(0, port_net_open_proxy(PORT_NET_UDP_CLIENT, &local, &gone, "alice", "password"));
  EXPECT_EQ(before, vt::open_socket_count());
}

// port_net_open goes through the proxy when the settings say so, with their
// user name and password.
TEST_F(Socks5, OpenUsesTheProxySettings) {
  ScriptedProxy proxy({{4, kChooseUserPass}, {12, kAuthOk}, {10, reply(0x00, vt::loopback(4000))}});
  port_net_set_proxy(kNetProxySocks5, proxy.address(), "bob", "secret");
  const sockaddr_in local = vt::loopback(0);
  const int id = port_net_open(PORT_NET_UDP_CLIENT, &local);
  ASSERT_NE(0, id);
  const auto received = proxy.received();
  ASSERT_EQ(3u, received.size());
  EXPECT_EQ(auth_request("bob", "secret"), received[1]);
  EXPECT_EQ(kNetProxySocks5, net_conn(id)->proxy_mode);
  EXPECT_EQ(0, port_net_close(id));
}

// The exchange runs outside the table lock: while one open waits for a
// silent proxy, other opens, direct and through another proxy, go ahead.
TEST_F(Socks5, ConcurrentOpensDoNotWaitForASilentProxy) {
  ASSERT_EQ(0, port_net_set_proxy_timeout(1500));
  ScriptedProxy silent({{4, ""}});
  ScriptedProxy quick({{4, kChooseNone}});
  const sockaddr_in silent_addr = silent.address();
  const sockaddr_in quick_addr = quick.address();
  int silent_id = -1;
  std::thread waiting(
      [&] { silent_id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &silent_addr, "alice", "password"); });
  ASSERT_EQ(1u, silent.received().size());  // the library sent its methods and now waits

  const auto start = Clock::now();
  const int quick_id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &quick_addr, "alice", "password");
  const sockaddr_in local = vt::loopback(0);
  const int direct_id = port_net_open_direct(PORT_NET_UDP_PEER, &local);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  waiting.join();
  EXPECT_NE(0, quick_id);
  EXPECT_NE(0, direct_id);
  EXPECT_EQ(0, silent_id);
  EXPECT_EQ(0, port_net_close(quick_id));
  EXPECT_EQ(0, port_net_close(direct_id));
}

// A proxy whose listen queue is full never answers the connect: the open
// gives up after the proxy time limit, as it does for an answer that does
// not come, and leaves no socket behind.
TEST_F(Socks5, OpenGivesUpOnAProxyThatDoesNotTakeTheConnection) {
  ASSERT_EQ(0, port_net_set_proxy_timeout(300));
  const int full = port_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = vt::loopback(0);
  ASSERT_EQ(0, port_bind(full, &addr, sizeof addr));
  int len = sizeof addr;
  ASSERT_EQ(0, os_sock_getsockname(full, &addr, &len));
  ASSERT_EQ(0, os_sock_listen(full, 0));
  const int queued = vt::raw_tcp_connect(ntohs(addr.sin_port));  // the queue is full from now on
  const int before = vt::open_socket_count();
  const auto start = Clock::now();
  EXPECT_EQ(0, port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &addr, "alice", "password"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(before, vt::open_socket_count());
  EXPECT_EQ(0, net.top_conn.load());
  vt::raw_close(queued);
  port_closesocket(full);
}

// A readiness wait that fails ends the step at once, like a silent proxy.
TEST_F(Socks5, FailingReadinessWaitFailsTheOpen) {
  ScriptedProxy silent({{4, ""}});
  const sockaddr_in proxy_addr = silent.address();
  os_hooks.poll = [](os_pollfd *, size_t, int) { return -1; };  // the I/O thread never calls it
  const auto start = Clock::now();
  EXPECT_EQ(0, port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &proxy_addr, "alice", "password"));
  os_hooks.poll = os_default_hooks.poll;
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(silent.client_closed());
  EXPECT_EQ(0, net.top_conn.load());
}

TEST_F(Socks5, TimeoutRefusesNonPositiveValues) {
  EXPECT_EQ(-1, port_net_set_proxy_timeout(0));
  EXPECT_EQ(-1, port_net_set_proxy_timeout(-5));
  EXPECT_EQ(0, port_net_set_proxy_timeout(1));
}

// -------------------------------------------------------------- TCP ----

// A kind-3 open without authentication: no CONNECT until port_net_connect,
// then the exact request, one CONNECT event, and bytes that the target sent
// right behind the reply reach the application as a frame.
TEST_F(Socks5, ClientConnectsWithoutAuthentication) {
  const sockaddr_in target = address_of("10.0.0.7", 5000);
  const Bytes greeting = Bytes("\xfe\x05\x00hello", 8);
  ScriptedProxy proxy({{4, kChooseNone}, {10, reply(0x00, vt::loopback(4321)) + greeting}});
  const sockaddr_in proxy_addr = proxy.address();

  const int id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &proxy_addr, "alice", "password");
  ASSERT_NE(0, id);
  EXPECT_EQ(PORT_NET_CREATED, net_conn(id)->state.load());
  EXPECT_EQ(kNetProxySocks5, net_conn(id)->proxy_mode);
  EXPECT_EQ(1u, proxy.received(50).size()) << "a request went out before port_net_connect";
  ASSERT_EQ(0, port_net_attach(id, chan_));

  ASSERT_EQ(1, port_net_connect(id, &target));
  EXPECT_EQ(PORT_NET_OPEN, net_conn(id)->state.load());
  const auto received = proxy.received();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(kMethods, received[0]);
  EXPECT_EQ(Bytes("\x05\x01\x00\x01\x0a\x00\x00\x07\x13\x88", 10), received[1]);

  const auto connect = next_event(PORT_NET_EV_CONNECT);
  ASSERT_EQ(9u, connect.size());
  EXPECT_EQ(id, net_get_i32(connect.data() + kNetEvConn));
  EXPECT_EQ(0, net_get_i32(connect.data() + kNetEvValue));
  const auto data = next_event(PORT_NET_EV_TCP_DATA);
  ASSERT_EQ(17u, data.size());
  EXPECT_EQ("hello", Bytes(reinterpret_cast<const char *>(data.data()) + kNetTcpPayload, 5));
  EXPECT_EQ(0, count_events(PORT_NET_EV_CONNECT, 100)) << "more than one CONNECT event";

  EXPECT_EQ(0, port_net_close(id));
  EXPECT_TRUE(proxy.client_closed());
}

TEST_F(Socks5, ConnectRefusalClosesTheSocketAndKeepsTheSlotForClose) {
  const sockaddr_in target = address_of("127.0.0.1", 9);
  ScriptedProxy proxy({{4, kChooseUserPass}, {16, kAuthOk}, {10, reply(0x05, vt::loopback(0))}});
  const sockaddr_in proxy_addr = proxy.address();
  const int id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &proxy_addr, "alice", "password");
  ASSERT_NE(0, id);
  ASSERT_EQ(0, port_net_attach(id, chan_));

  EXPECT_EQ(-1, port_net_connect(id, &target));
  const auto received = proxy.received();
  ASSERT_EQ(3u, received.size());
  EXPECT_EQ(auth_request("alice", "password"), received[1]);
  EXPECT_EQ(Bytes("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10), received[2]);
  EXPECT_TRUE(proxy.client_closed());
  EXPECT_EQ(PORT_NET_CREATED, net_conn(id)->state.load());
  EXPECT_EQ(-1, net_conn(id)->sock.load());
  EXPECT_EQ(-1, port_net_connect(id, &target)) << "a second try has no socket";
  EXPECT_EQ(0, port_net_close(id));
  EXPECT_EQ(PORT_NET_FREE, net_conn(id)->state.load());
  EXPECT_EQ(0, count_events(PORT_NET_EV_CONNECT, 50));
}

TEST_F(Socks5, ConnectFailsWhenTheProxyStaysSilent) {
  ASSERT_EQ(0, port_net_set_proxy_timeout(100));
  const sockaddr_in target = address_of("127.0.0.1", 9);
  ScriptedProxy proxy({{4, kChooseNone}, {10, ""}});
  const sockaddr_in proxy_addr = proxy.address();
  const int id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &proxy_addr, "alice", "password");
  ASSERT_NE(0, id);
  ASSERT_EQ(0, port_net_attach(id, chan_));
  const auto start = Clock::now();
  EXPECT_EQ(-1, port_net_connect(id, &target));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(proxy.client_closed());
  EXPECT_EQ(0, port_net_close(id));
}

// A reply with a domain-name address is consumed to its end, so the frame
// behind it is not mistaken for part of it.
TEST_F(Socks5, ConnectReplyWithDomainAddressIsReadToItsEnd) {
  const sockaddr_in target = address_of("127.0.0.1", 9);
  const Bytes domain_reply = Bytes("\x05\x00\x00\x03\x09localhost\x00\x50", 16);
  ScriptedProxy proxy({{4, kChooseNone}, {10, domain_reply + Bytes("\xfe\x02\x00ok", 5)}});
  const sockaddr_in proxy_addr = proxy.address();
  const int id = port_net_open_proxy(PORT_NET_TCP_CLIENT, nullptr, &proxy_addr, "alice", "password");
  ASSERT_NE(0, id);
  ASSERT_EQ(0, port_net_attach(id, chan_));
  ASSERT_EQ(1, port_net_connect(id, &target));
  const auto data = next_event(PORT_NET_EV_TCP_DATA);
  ASSERT_EQ(14u, data.size());
  EXPECT_EQ("ok", Bytes(reinterpret_cast<const char *>(data.data()) + kNetTcpPayload, 2));
  EXPECT_EQ(0, port_net_close(id));
}

// A listener through the proxy is local; the control connection is kept and
// closed with it.
TEST_F(Socks5, ListenerKeepsTheControlConnectionUntilClose) {
  ScriptedProxy proxy({{4, kChooseNone}});
  const sockaddr_in proxy_addr = proxy.address();
  const sockaddr_in local = vt::loopback(0);
  const int before = vt::open_socket_count();
  const int id = port_net_open_proxy(PORT_NET_TCP_LISTEN, &local, &proxy_addr, "alice", "password");
  ASSERT_NE(0, id);
  ASSERT_EQ(0, port_net_attach(id, chan_));
  const sockaddr_in listening = local_name(port_net_get_socket(id));

  const int client = vt::raw_tcp_connect(ntohs(listening.sin_port));
  ASSERT_GE(client, 0);
  const auto accept = next_event(PORT_NET_EV_ACCEPT);
  ASSERT_EQ(15u, accept.size());
  const int accepted = net_get_i32(accept.data() + kNetAcceptId);
  EXPECT_EQ(kNetProxyDirect, net_conn(accepted)->proxy_mode);
  EXPECT_FALSE(proxy.client_closed(50));

  EXPECT_EQ(0, port_net_close(accepted));
  EXPECT_EQ(0, port_net_close(id));
  EXPECT_TRUE(proxy.client_closed());
  vt::raw_close(client);
  EXPECT_EQ(before + 1, vt::open_socket_count());  // the proxy's end
}

// -------------------------------------------------------------- UDP ----

// A kind-4 endpoint through a scripted proxy whose relay answer is 0.0.0.0:
// the request names 0.0.0.0 and the bound port, every datagram goes to the
// proxy's address with the answer's port and carries the header, and the
// source of received frames is the sender the header names.
class Socks5Relay : public Socks5 {
 protected:
  void SetUp() override {
    Socks5::SetUp();
    if (HasFatalFailure()) return;
    relay_port_ = relay_.address().sin_port;
    proxy_ = std::make_unique<ScriptedProxy>(std::vector<ScriptStep>{
        {4, kChooseUserPass}, {16, kAuthOk}, {10, reply(0x00, address_of("0.0.0.0", ntohs(relay_port_)))}});
    const sockaddr_in proxy_addr = proxy_->address();
    const sockaddr_in local = vt::loopback(0);
    id_ = port_net_open_proxy(PORT_NET_UDP_PEER, &local, &proxy_addr, "alice", "password");
    ASSERT_NE(0, id_);
    ASSERT_EQ(0, port_net_attach(id_, chan_));
    ASSERT_EQ(0, port_net_add_peer(id_, &peer_));
    endpoint_ = local_name(port_net_get_socket(id_));
  }

  UdpSocket relay_;
  uint16_t relay_port_ = 0;
  std::unique_ptr<ScriptedProxy> proxy_;
  int id_ = 0;
  sockaddr_in peer_ = address_of("10.0.0.7", 5000);
  sockaddr_in endpoint_{};
};

TEST_F(Socks5Relay, AssociateNamesTheBoundPortAndTheRelayIsTheProxy) {
  const auto received = proxy_->received();
  ASSERT_EQ(3u, received.size());
  EXPECT_EQ(kMethods, received[0]);
  EXPECT_EQ(auth_request("alice", "password"), received[1]);
  EXPECT_EQ(
      Bytes("\x05\x03\x00\x01\x00\x00\x00\x00", 8) + Bytes(reinterpret_cast<const char *>(&endpoint_.sin_port), 2),
      received[2]);
  EXPECT_EQ(PORT_NET_OPEN, net_conn(id_)->state.load());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), net_conn(id_)->relay.sin_addr.s_addr);
  EXPECT_EQ(relay_port_, net_conn(id_)->relay.sin_port);
}

TEST_F(Socks5Relay, OutgoingDatagramsCarryTheHeader) {
  auto msg = udp_record(id_, peer_, "hi");
  EXPECT_EQ(15, port_net_send(msg.data()));
  sockaddr_in from{};
  EXPECT_EQ(relay_header(peer_) + Bytes("\xfe\x02\x00hi", 5), relay_.receive(2000, &from));
  EXPECT_EQ(endpoint_.sin_port, from.sin_port);

  EXPECT_EQ(0, port_net_query_addr(id_, &peer_));
  EXPECT_EQ(relay_header(peer_) + Bytes("\xfe\x00\x80", 3), relay_.receive());
}

TEST_F(Socks5Relay, IncomingFramesNameTheSenderOfTheHeader) {
  relay_.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x03\x00"
                                                        "abc",
                                                        6));
  const auto data = next_event(PORT_NET_EV_UDP_DATA);
  ASSERT_EQ(21u, data.size());
  uint32_t addr = 0;
  uint16_t port = 0;
  net_get_addr(data.data() + kNetUdpAddr, &addr, &port);
  EXPECT_EQ(peer_.sin_addr.s_addr, addr);
  EXPECT_EQ(peer_.sin_port, port);
  EXPECT_EQ("abc", Bytes(reinterpret_cast<const char *>(data.data()) + kNetUdpPayload, 3));
}

// Control frames through the relay are answered behind the received header.
TEST_F(Socks5Relay, ControlFramesAreAnsweredThroughTheRelay) {
  relay_.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x00\x00", 3));
  EXPECT_EQ(relay_header(peer_) + Bytes("\xfe\x00\x00", 3), relay_.receive());

  relay_.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x00\x80", 3));
  EXPECT_EQ(relay_header(peer_) + Bytes("\xfe\x01\x80", 3) + socks_addr_bytes(peer_), relay_.receive());
}

// Datagrams that do not come from the relay, that are shorter than the
// header and a frame, or that are fragments, are dropped; the next good
// one still arrives.
TEST_F(Socks5Relay, ForeignShortAndFragmentedDatagramsAreDropped) {
  UdpSocket stranger;
  stranger.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x01\x00x", 4));
  relay_.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x00", 2));
  relay_.send_to(endpoint_, Bytes("\x00\x00\x01\x01", 4) + socks_addr_bytes(peer_) + Bytes("\xfe\x01\x00y", 4));
  relay_.send_to(endpoint_, relay_header(peer_) + Bytes("\xfe\x01\x00z", 4));
  const auto data = next_event(PORT_NET_EV_UDP_DATA);
  ASSERT_EQ(19u, data.size());
  EXPECT_EQ('z', data[18]);
  EXPECT_EQ(0, count_events(PORT_NET_EV_UDP_DATA, 100));
}

TEST_F(Socks5Relay, CloseEndsTheControlConnectionAndFreesTheSlot) {
  const int before = vt::open_socket_count();
  EXPECT_EQ(0, port_net_close(id_));
  EXPECT_TRUE(proxy_->client_closed());
  EXPECT_EQ(-1, port_net_get_socket(id_));
  EXPECT_EQ(before - 2, vt::open_socket_count());  // the UDP socket and the control connection
}

// ------------------------------------------------------------ dante ----

#if !defined(_WIN32)
class Socks5DanteOnLinux : public Socks5 {
 protected:
  void SetUp() override {
    if (!dante_.skip_reason().empty()) GTEST_SKIP() << dante_.skip_reason();
    ASSERT_TRUE(dante_.failure().empty()) << dante_.failure();
    Socks5::SetUp();
    proxy_ = dante_.address();
  }
  void TearDown() override {
    if (dante_.running()) Socks5::TearDown();
    if (HasFailure() && dante_.running()) std::cout << "danted log:\n" << dante_.log();
  }
  int open_proxy(int kind, const sockaddr_in *local, const char *pass = nullptr) {
    return port_net_open_proxy(kind, local, &proxy_, dante_.user().c_str(),
                               pass != nullptr ? pass : dante_.password().c_str());
  }

  vt::DanteProxy dante_;
  sockaddr_in proxy_{};
};

TEST_F(Socks5DanteOnLinux, FramedClientTalksToFramedServer) {
  const sockaddr_in local = vt::loopback(0);
  const int server = port_net_open_direct(PORT_NET_TCP_LISTEN, &local);
  ASSERT_NE(0, server);
  ASSERT_EQ(0, port_net_attach(server, chan_));
  const sockaddr_in server_addr = local_name(port_net_get_socket(server));

  const int client = open_proxy(PORT_NET_TCP_CLIENT, nullptr);
  ASSERT_NE(0, client);
  ASSERT_EQ(0, port_net_attach(client, chan_));
  ASSERT_EQ(1, port_net_connect(client, &server_addr));
  const auto accept = next_event(PORT_NET_EV_ACCEPT);
  ASSERT_FALSE(accept.empty());
  const int accepted = net_get_i32(accept.data() + kNetAcceptId);

  auto to_server = tcp_record(client, "ping through the proxy");
  ASSERT_EQ(0, port_net_send(to_server.data()));
  auto got = next_event(PORT_NET_EV_TCP_DATA);
  ASSERT_EQ(12u + 22u, got.size());
  EXPECT_EQ(accepted, net_get_i32(got.data() + kNetEvConn));
  EXPECT_EQ("ping through the proxy", Bytes(reinterpret_cast<const char *>(got.data()) + kNetTcpPayload, 22));

  auto to_client = tcp_record(accepted, "pong");
  ASSERT_EQ(0, port_net_send(to_client.data()));
  got = next_event(PORT_NET_EV_TCP_DATA);
  ASSERT_EQ(16u, got.size());
  EXPECT_EQ(client, net_get_i32(got.data() + kNetEvConn));
  EXPECT_EQ("pong", Bytes(reinterpret_cast<const char *>(got.data()) + kNetTcpPayload, 4));

  EXPECT_EQ(1, count_events(PORT_NET_EV_CONNECT, 100));
  EXPECT_EQ(0, port_net_close(client));
  EXPECT_EQ(0, port_net_close(accepted));
  EXPECT_EQ(0, port_net_close(server));
}

// A kind-6 endpoint through dante's relay and a direct kind-5 endpoint: the
// keepalive code exchange, data both ways and an address query; the source
// of every frame is the endpoint named in the relay header.
TEST_F(Socks5DanteOnLinux, UdpClientThroughTheRelayTalksToUdpServer) {
  const sockaddr_in local = vt::loopback(0);
  const int server = port_net_open_direct(PORT_NET_UDP_SERVER, &local);
  ASSERT_NE(0, server);
  ASSERT_EQ(0, port_net_attach(server, chan_));
  const sockaddr_in server_addr = local_name(port_net_get_socket(server));

  const int client = open_proxy(PORT_NET_UDP_CLIENT, &local);
  ASSERT_NE(0, client);
  ASSERT_EQ(0, port_net_attach(client, chan_));
  ASSERT_EQ(0, port_net_add_peer(client, &server_addr));
  EXPECT_NE(net_conn(client)->relay.sin_port, 0);

  // Data first: the server learns the address the relay sends from.
  auto hello = udp_record(client, server_addr, "hello server");
  ASSERT_EQ(10 + 3 + 12, port_net_send(hello.data()));
  auto got = next_event(PORT_NET_EV_UDP_DATA);
  ASSERT_EQ(18u + 12u, got.size());
  ASSERT_EQ(server, net_get_i32(got.data() + kNetEvConn));
  sockaddr_in relay_out{};
  relay_out.sin_family = AF_INET;
  net_get_addr(got.data() + kNetUdpAddr, &relay_out.sin_addr.s_addr, &relay_out.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), relay_out.sin_addr.s_addr);

  // The server puts the relay into entry 0 and sends back; the client sees
  // the server as the source, not the relay.
  ASSERT_EQ(0, port_net_add_peer(server, &relay_out));
  auto reply_msg = udp_record(server, relay_out, "hello client");
  ASSERT_EQ(15, port_net_send(reply_msg.data()));
  got = next_event(PORT_NET_EV_UDP_DATA);
  ASSERT_EQ(30u, got.size());
  EXPECT_EQ(client, net_get_i32(got.data() + kNetEvConn));
  uint32_t addr = 0;
  uint16_t port = 0;
  net_get_addr(got.data() + kNetUdpAddr, &addr, &port);
  EXPECT_EQ(server_addr.sin_addr.s_addr, addr);
  EXPECT_EQ(server_addr.sin_port, port);

  // Keepalives every pass: code 0 out, code -1 (entry 0) back, then -1 kept.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (net_conn(client)->udp_code.load() != -1 && Clock::now() < end) port_net_wait(chan_, 20);
  EXPECT_EQ(-1, net_conn(client)->udp_code.load());

  // The address query goes through the relay; the answer names the relay's
  // outside address as the server saw it, or the server that answered.
  ASSERT_EQ(0, port_net_query_addr(client, &server_addr));
  got = next_event(PORT_NET_EV_ADDR);
  ASSERT_EQ(14u, got.size());
  EXPECT_EQ(client, net_get_i32(got.data() + kNetEvConn));
  EXPECT_EQ(Bytes("\xfe\x01\x80", 3),
            Bytes(reinterpret_cast<const char *>(got.data()) + kNetAddrFrame, kNetFrameHeader));
  net_get_addr(got.data() + kNetAddrFrame + kNetFrameHeader, &addr, &port);
  EXPECT_TRUE((addr == relay_out.sin_addr.s_addr && port == relay_out.sin_port) ||
              (addr == server_addr.sin_addr.s_addr && port == server_addr.sin_port));

  EXPECT_EQ(0, port_net_close(client));
  EXPECT_EQ(0, port_net_close(server));
}

TEST_F(Socks5DanteOnLinux, WrongPasswordFailsTheOpenAndClosesEverySocket) {
  const sockaddr_in local = vt::loopback(0);
  const int before = vt::open_socket_count();
  EXPECT_EQ(0, open_proxy(PORT_NET_UDP_CLIENT, &local, "not-the-password"));
  EXPECT_EQ(0, open_proxy(PORT_NET_TCP_CLIENT, nullptr, "not-the-password"));
  EXPECT_EQ(before, vt::open_socket_count());
  EXPECT_EQ(0, net.top_conn.load());
}

// Closing frees the slot and ends the association: the relay port goes away,
// which a probe sees as a refused datagram.
TEST_F(Socks5DanteOnLinux, CloseFreesTheSlotAndEndsTheAssociation) {
  const sockaddr_in local = vt::loopback(0);
  const int client = open_proxy(PORT_NET_UDP_PEER, &local);
  ASSERT_NE(0, client);
  const sockaddr_in relay = net_conn(client)->relay;
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, connect(probe, reinterpret_cast<const sockaddr *>(&relay), sizeof relay));
  const int before = vt::open_socket_count();

  EXPECT_EQ(0, port_net_close(client));
  EXPECT_EQ(-1, port_net_get_socket(client));
  EXPECT_EQ(before - 2, vt::open_socket_count());

  bool refused = false;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (!refused && Clock::now() < end) {
    send(probe, "x", 1, 0);
    pollfd p{probe, POLLIN, 0};
    char c;
    if (poll(&p, 1, 20) == 1) refused = recv(probe, &c, 1, 0) < 0 && errno == ECONNREFUSED;
  }
  close(probe);
  EXPECT_TRUE(refused) << "the relay port stayed open after the close";
}
#endif  // !_WIN32

}  // namespace
