// test_win32_net.cpp - the connection manager on the Win32 backend (the
// poller over select, the wakeup socket, Winsock errors): framed TCP and
// UDP between two wine processes and with a Linux process, and a refused
// connect that must come back as an event.  Windows only; the manager's own
// rules are tested by its portable tests.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net_peer.h"
#include "vantrel.h"

namespace {

using vt::NetEvent;
using vt::NetManager;

constexpr const char *kPortVariable = "VANTREL_TEST_PEER_PORT";

std::string this_program() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// The children's side: plain Winsock peers in a second process.  Each sends
// one frame to the port in the environment and expects the parent's answer
// frame; its exit code says how far it got.
uint16_t port_from_environment() {
  const char *text = std::getenv(kPortVariable);
  if (text == nullptr) std::exit(10);
  return static_cast<uint16_t>(std::atoi(text));
}

TEST(Win32NetChild, DISABLED_FramedClient) {
  const int s = vt::raw_tcp_connect(port_from_environment());
  if (s < 0) std::exit(11);
  const std::string hello = vt::frame(5, "hello");
  if (!vt::raw_send_all(s, hello.data(), hello.size())) std::exit(12);
  char got[8];
  if (!vt::raw_recv_exact(s, got, sizeof got, 10000)) std::exit(13);
  vt::raw_close(s);
  std::exit(std::string(got, sizeof got) == vt::frame(5, "HELLO") ? 0 : 14);
}

TEST(Win32NetChild, DISABLED_DatagramPeer) {
  uint16_t own = 0;
  const int s = vt::raw_udp(&own);
  if (s < 0) std::exit(11);
  const std::string hello = vt::frame(5, "hello");
  if (!vt::raw_sendto(s, hello.data(), hello.size(), port_from_environment())) std::exit(12);
  char got[64];
  const int n = vt::raw_recv_dgram(s, got, sizeof got, 10000);
  vt::raw_close(s);
  if (n < 0) std::exit(13);
  std::exit(std::string(got, static_cast<size_t>(n)) == vt::frame(5, "HELLO") ? 0 : 14);
}

// One of the cases above, run by this program in a process of its own; a
// child that is still running at the end is terminated.
class WineChild {
 public:
  WineChild(const char *name, uint16_t port) {
    SetEnvironmentVariableA(kPortVariable, std::to_string(port).c_str());
    std::string cmd = "\"" + this_program() + "\" --gtest_also_run_disabled_tests --gtest_filter=Win32NetChild." + name;
    testing::internal::CaptureStdout();
    started_ = port_process_create(cmd.data(), &info_) == 0;
    testing::internal::GetCapturedStdout();
  }
  ~WineChild() {
    if (!started_) return;
    TerminateProcess(process(), 99);
    CloseHandle(process());
    CloseHandle(reinterpret_cast<HANDLE>(info_.thread));
  }
  WineChild(const WineChild &) = delete;
  WineChild &operator=(const WineChild &) = delete;
  bool started() const { return started_; }
  // The exit code once the child has ended; 99 when it had to be ended.
  DWORD exit_code() {
    if (WaitForSingleObject(process(), 20000) != WAIT_OBJECT_0) TerminateProcess(process(), 99);
    DWORD code = 99;
    GetExitCodeProcess(process(), &code);
    return code;
  }

 private:
  HANDLE process() const { return reinterpret_cast<HANDLE>(info_.process); }
  PORT_PROCESS_INFO info_{};
  bool started_ = false;
};

TEST(Win32Net, FramedTcpBetweenTwoProcesses) {
  NetManager m;
  ASSERT_EQ(m.result, 0);
  const int chan = port_net_channel_alloc();
  sockaddr_in any = vt::loopback(0);
  const int listener = port_net_open(PORT_NET_TCP_LISTEN, &any);
  ASSERT_GT(listener, 0);
  ASSERT_EQ(port_net_attach(listener, chan), 0);
  WineChild child("DISABLED_FramedClient", vt::conn_port(listener));
  ASSERT_TRUE(child.started());

  const NetEvent accepted = vt::event_of_type(chan, PORT_NET_EV_ACCEPT, 20000);
  const int conn = accepted.i32(5);
  EXPECT_GT(conn, 0);
  EXPECT_EQ(accepted.addr_at(9), vt::loopback().sin_addr.s_addr);
  ASSERT_EQ(port_net_attach(conn, chan), 0);
  const NetEvent data = vt::event_of_type(chan, PORT_NET_EV_TCP_DATA, 20000);
  EXPECT_EQ(data.conn(), conn);
  EXPECT_EQ(data.payload(), "hello");
  EXPECT_EQ(vt::send_tcp(conn, "HELLO"), 0);
  const DWORD code = child.exit_code();
  EXPECT_EQ(code, 0u) << "the child stopped at step " << code;
  EXPECT_EQ(vt::event_of_type(chan, PORT_NET_EV_CLOSED, 5000).conn(), conn);
  port_net_close(conn);
  port_net_close(listener);
}

TEST(Win32Net, UdpBetweenTwoProcesses) {
  NetManager m;
  const int chan = port_net_channel_alloc();
  sockaddr_in any = vt::loopback(0);
  const int id = port_net_open(PORT_NET_UDP_PEER, &any);
  ASSERT_GT(id, 0);
  ASSERT_EQ(port_net_attach(id, chan), 0);
  WineChild child("DISABLED_DatagramPeer", vt::conn_port(id));
  ASSERT_TRUE(child.started());
  const NetEvent hello = vt::event_of_type(chan, PORT_NET_EV_UDP_DATA, 20000);
  ASSERT_EQ(hello.payload(), "hello");
  EXPECT_EQ(hello.addr_at(5), vt::loopback().sin_addr.s_addr);
  sockaddr_in from = vt::loopback(0);
  from.sin_port = hello.port_at(9);
  EXPECT_EQ(vt::send_udp(id, from, "HELLO"), 8);
  const DWORD code = child.exit_code();
  EXPECT_EQ(code, 0u) << "the child stopped at step " << code;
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

void start_linux_peer(const std::string &script) {
  std::string cmd = "/bin/bash -c \"" + script + "\"";
  PORT_PROCESS_INFO peer{};
  testing::internal::CaptureStdout();
  const int started = port_process_create(cmd.data(), &peer);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, 0);
}

std::string peer_script(const char *proto, uint16_t port, const char *answer_hex) {
  return std::string("exec 3<>/dev/") + proto + "/127.0.0.1/" + std::to_string(port) +
         " && printf '\\376\\005\\000hello' >&3 && r=$(timeout 10 head -c " + std::to_string(std::string(answer_hex).size() / 2) +
         " <&3 | od -An -tx1 | tr -d ' \\n') && if [ x$r = x" + answer_hex +
         " ]; then printf '\\376\\002\\000ok' >&3; else printf '\\376\\002\\000no' >&3; fi";
}

TEST(Win32Net, FramedTcpWithALinuxProcess) {
  if (!under_wine()) GTEST_SKIP() << "a Linux peer process needs wine";
  NetManager m;
  const int chan = port_net_channel_alloc();
  sockaddr_in any = vt::loopback(0);
  const int listener = port_net_open(PORT_NET_TCP_LISTEN, &any);
  ASSERT_EQ(port_net_attach(listener, chan), 0);
  start_linux_peer(peer_script("tcp", vt::conn_port(listener), "fe050048454c4c4f"));
  const int conn = vt::event_of_type(chan, PORT_NET_EV_ACCEPT, 20000).i32(5);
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
  sockaddr_in any = vt::loopback(0);
  const int id = port_net_open(PORT_NET_UDP_PEER, &any);
  ASSERT_EQ(port_net_attach(id, chan), 0);
  start_linux_peer(peer_script("udp", vt::conn_port(id), "fe0200796f"));
  const NetEvent hello = vt::event_of_type(chan, PORT_NET_EV_UDP_DATA, 20000);
  ASSERT_EQ(hello.payload(), "hello");
  sockaddr_in from = vt::loopback(0);
  from.sin_port = hello.port_at(9);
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
  const int c = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
  ASSERT_GT(c, 0);
  ASSERT_EQ(port_net_attach(c, chan), 0);
  sockaddr_in to = vt::loopback(port);
  const int r = port_net_connect(c, &to);
  if (r == 0) {
    const NetEvent e = vt::event_of_type(chan, PORT_NET_EV_CONNECT, 10000);
    EXPECT_EQ(e.conn(), c);
    EXPECT_EQ(e.i32(5), -1);
  } else {
    EXPECT_EQ(r, -1);
  }
  port_net_close(c);
  vt::raw_close(placeholder);
}

}  // namespace
