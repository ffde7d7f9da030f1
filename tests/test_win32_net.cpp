// test_win32_net.cpp - the connection manager on the Win32 backend (the
// poller over select, the wakeup socket, Winsock errors): framed TCP and
// UDP between two wine processes and with a Linux process, and a refused
// connect that must come back as an event.  Windows only; the manager's own
// rules are tested by its portable tests.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "net_peer.h"
#include "vantrel.h"

namespace {

using vt::NetEvent;
using vt::NetManager;

// The children's side: plain Winsock peers in a second process, started
// through vt::Child.  Each sends one frame to the port arg(0) and expects
// the parent's answer frame; its exit code says how far it got.
int framed_client(vt::Child &self) {
  const int s = vt::raw_tcp_connect(static_cast<uint16_t>(self.arg(0)));
  if (s < 0) return 11;
  const std::string hello = vt::frame(5, "hello");
  if (!vt::raw_send_all(s, hello.data(), hello.size())) return 12;
  char got[8];
  if (!vt::raw_recv_exact(s, got, sizeof got, 10000)) return 13;
  vt::raw_close(s);
  return std::string(got, sizeof got) == vt::frame(5, "HELLO") ? 0 : 14;
}
TEST(Win32NetChild, DISABLED_FramedClient) { vt::Child::serve(framed_client); }

int datagram_peer(vt::Child &self) {
  uint16_t own = 0;
  const int s = vt::raw_udp(&own);
  if (s < 0) return 11;
  const std::string hello = vt::frame(5, "hello");
  if (!vt::raw_sendto(s, hello.data(), hello.size(), static_cast<uint16_t>(self.arg(0)))) return 12;
  char got[64];
  const int n = vt::raw_recv_dgram(s, got, sizeof got, 10000);
  vt::raw_close(s);
  if (n < 0) return 13;
  return std::string(got, static_cast<size_t>(n)) == vt::frame(5, "HELLO") ? 0 : 14;
}
TEST(Win32NetChild, DISABLED_DatagramPeer) { vt::Child::serve(datagram_peer); }

TEST(Win32Net, FramedTcpBetweenTwoProcesses) {
  NetManager m;
  ASSERT_EQ(m.result, 0);
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
  ASSERT_GT(listener, 0);
  vt::Child child("Win32NetChild.DISABLED_FramedClient", framed_client, {vt::conn_port(listener)});
  ASSERT_TRUE(child.started());

  const NetEvent accepted = vt::event_of_type(chan, PORT_NET_EV_ACCEPT, 20000);
  const int conn = accepted.i32(kNetAcceptId);
  EXPECT_GT(conn, 0);
  EXPECT_EQ(accepted.addr_at(kNetAcceptAddr), vt::loopback().sin_addr.s_addr);
  ASSERT_EQ(port_net_attach(conn, chan), 0);
  const NetEvent data = vt::event_of_type(chan, PORT_NET_EV_TCP_DATA, 20000);
  EXPECT_EQ(data.conn(), conn);
  EXPECT_EQ(data.payload(), "hello");
  EXPECT_EQ(vt::send_tcp(conn, "HELLO"), 0);
  const int code = child.wait(20000);
  EXPECT_EQ(code, 0) << "the child stopped at step " << code << " (-1: it did not end)";
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_CLOSED, 5000).conn(), conn);
  port_net_close(conn);
  port_net_close(listener);
}

TEST(Win32Net, UdpBetweenTwoProcesses) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  const int id = vt::open_attached(PORT_NET_UDP_PEER, chan);
  ASSERT_GT(id, 0);
  vt::Child child("Win32NetChild.DISABLED_DatagramPeer", datagram_peer, {vt::conn_port(id)});
  ASSERT_TRUE(child.started());
  const NetEvent hello = vt::event_of_type(chan, PORT_NET_EV_UDP_DATA, 20000);
  ASSERT_EQ(hello.payload(), "hello");
  EXPECT_EQ(hello.addr_at(kNetUdpAddr), vt::loopback().sin_addr.s_addr);
  sockaddr_in from = vt::loopback(0);
  from.sin_port = hello.port_at(kNetUdpPort);
  EXPECT_EQ(vt::send_udp(id, from, "HELLO"), 8);
  const int code = child.wait(20000);
  EXPECT_EQ(code, 0) << "the child stopped at step " << code << " (-1: it did not end)";
  port_net_close(id);
}

// Under wine a Windows program can start a Linux one: the peer is bash with
// its /dev/tcp and /dev/udp files.  It sends "hello", checks the answer
// bytes and reports "ok" or "no" in a last frame, since wine cannot hand
// back a Linux process's exit code.  It gives up by itself after 10 s.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string peer_script(const char *proto, uint16_t port, const char *answer_hex) {
  return std::string("exec 3<>/dev/") + proto + "/127.0.0.1/" + std::to_string(port) +
         " && printf '\\376\\005\\000hello' >&3 && r=$(timeout 10 head -c " + std::to_string(std::string(answer_hex).size() / 2) +
         " <&3 | od -An -tx1 | tr -d ' \\n') && if [ x$r = x" + answer_hex +
         " ]; then printf '\\376\\002\\000ok' >&3; else printf '\\376\\002\\000no' >&3; fi";
}

// The Linux peers: bash's device file and the answer frame, in hexadecimal,
// that the parent's case sends back.
struct LinuxPeer {
  const char *proto;
  const char *answer_hex;
};
enum : int32_t { kTcpPeer, kUdpPeer };
constexpr LinuxPeer kLinuxPeers[] = {
    {"tcp", "fe050048454c4c4f"},  // "HELLO"
    {"udp", "fe0200796f"},        // "yo"
};

// Child body: starts the Linux peer arg(0) for the port arg(1) and ends (0
// when it started).  The peer is started from a child so that the
// library's start line goes to the child's output, not this case's.
int start_linux_peer(vt::Child &self) {
  const LinuxPeer &p = kLinuxPeers[self.arg(0)];
  std::string cmd = "/bin/bash -c \"" + peer_script(p.proto, static_cast<uint16_t>(self.arg(1)), p.answer_hex) + "\"";
  PORT_PROCESS_INFO peer{};
  return port_process_create(cmd.data(), &peer) == 0 ? 0 : 1;
}
TEST(Win32NetChild, DISABLED_StartLinuxPeer) { vt::Child::serve(start_linux_peer); }
constexpr const char *kStartLinuxPeer = "Win32NetChild.DISABLED_StartLinuxPeer";

TEST(Win32Net, FramedTcpWithALinuxProcess) {
  if (!under_wine()) GTEST_SKIP() << "a Linux peer process needs wine";
  NetManager m;
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
  ASSERT_GT(listener, 0);
  vt::Child starter(kStartLinuxPeer, start_linux_peer, {kTcpPeer, vt::conn_port(listener)});
  ASSERT_EQ(starter.wait(), 0);
  const int conn = vt::event_of_type(chan, PORT_NET_EV_ACCEPT, 20000).i32(kNetAcceptId);
  ASSERT_GT(conn, 0);
  ASSERT_EQ(port_net_attach(conn, chan), 0);
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_TCP_DATA, 20000).payload(), "hello");
  EXPECT_EQ(vt::send_tcp(conn, "HELLO"), 0);
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_TCP_DATA, 20000).payload(), "ok");
  port_net_close(conn);
  port_net_close(listener);
}

TEST(Win32Net, UdpWithALinuxProcess) {
  if (!under_wine()) GTEST_SKIP() << "a Linux peer process needs wine";
  NetManager m;
  const int chan = port_net_channel_alloc();
  const int id = vt::open_attached(PORT_NET_UDP_PEER, chan);
  ASSERT_GT(id, 0);
  vt::Child starter(kStartLinuxPeer, start_linux_peer, {kUdpPeer, vt::conn_port(id)});
  ASSERT_EQ(starter.wait(), 0);
  const NetEvent hello = vt::event_of_type(chan, PORT_NET_EV_UDP_DATA, 20000);
  ASSERT_EQ(hello.payload(), "hello");
  sockaddr_in from = vt::loopback(0);
  from.sin_port = hello.port_at(kNetUdpPort);
  EXPECT_EQ(vt::send_udp(id, from, "yo"), 5);
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_UDP_DATA, 20000).payload(), "ok");
  port_net_close(id);
}

// On Windows a refused non-blocking connect shows in select's exception
// set; the manager must turn it into a failed-connect event.
TEST(Win32Net, RefusedConnectIsReportedAsAnEvent) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  uint16_t port = 0;
  const int placeholder = vt::raw_udp(&port);  // a loopback port that no TCP socket listens on
  const int c = vt::open_attached(PORT_NET_TCP_CLIENT, chan);
  ASSERT_GT(c, 0);
  sockaddr_in to = vt::loopback(port);
  const int r = port_net_connect(c, &to);
  if (r == 0) {
    const NetEvent e = vt::event_of_type(chan, PORT_NET_EV_CONNECT, 10000);
    EXPECT_EQ(e.conn(), c);
    EXPECT_EQ(e.i32(kNetEvValue), -1);
  } else {
    EXPECT_EQ(r, -1);
  }
  port_net_close(c);
  vt::raw_close(placeholder);
}

}  // namespace
