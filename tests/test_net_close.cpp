// test_net_close.cpp - closing connections while others are served: a reply
// that was joined into tx_buf still leaves when its connection is closed or
// the manager stops, a reader draining a channel on one thread does not
// send on sockets that another thread is closing, top_conn never drops
// below a slot in use while threads open and close at once, and a slot
// between two connections never names descriptor 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "port_net_internal.h"

namespace {

using vt::NetEvent;
using vt::NetManager;

// Waits until channel id `chan` holds at least `count` unread events.
bool wait_queued(int chan, int count, int timeout_ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (net.channels[chan - 1].queued.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The host reads the accept and the first of two requests, replies (the
// second request is still unread, so the reply is only joined into tx_buf)
// and ends the connection at once: the peer still gets the whole reply.
TEST(NetClose, AJoinedReplyLeavesBeforeTheSocketCloses) {
  const struct {
    const char *name;
    bool shutdown;  // end with port_net_shutdown instead of port_net_close
  } cases[] = {{"close", false}, {"shutdown", true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    NetManager m;
    ASSERT_EQ(m.result, 0);
    const int chan = port_net_channel_alloc();
    const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
    ASSERT_GT(listener, 0);
    const int peer = vt::raw_tcp_connect(vt::conn_port(listener));
    ASSERT_GE(peer, 0);
    const std::string requests = vt::frame(4, "req1") + vt::frame(4, "req2");
    ASSERT_TRUE(vt::raw_send_all(peer, requests.data(), requests.size()));

    NetEvent accept = vt::event_of_type(chan, PORT_NET_EV_ACCEPT);
    ASSERT_EQ(accept.type(), PORT_NET_EV_ACCEPT);
    const int conn = accept.i32(kNetAcceptId);
    ASSERT_TRUE(wait_queued(chan, 2));
    NetEvent first = vt::next_event(chan);
    ASSERT_EQ(first.payload(), "req1");

    const std::string reply = "the reply to req1";
    ASSERT_EQ(vt::send_tcp(conn, reply), 0);
    if (tc.shutdown) {
      port_net_shutdown();
    } else {
      ASSERT_EQ(port_net_close(conn), 0);
    }
    const std::string expected = vt::frame(static_cast<int16_t>(reply.size()), reply);
    std::string got(expected.size(), '\0');
    EXPECT_TRUE(vt::raw_recv_exact(peer, got.data(), got.size(), 1000));
    EXPECT_EQ(got, expected);
    vt::raw_close(peer);
  }
}

// One thread drains the channel (an empty read sends what was joined)
// while another opens, connects, sends on and closes connections of its
// own: the drain must never send on a socket that is being closed.
TEST(NetCloseConcurrent, DrainingReaderAndClosingSender) {
  NetManager::Options o;
  o.max_conns = 256;
  NetManager m(o);
  ASSERT_EQ(m.result, 0);
  const int chan = port_net_channel_alloc();
  const int listener = vt::open_attached(PORT_NET_TCP_LISTEN, chan);
  ASSERT_GT(listener, 0);
  const sockaddr_in server = vt::loopback(vt::conn_port(listener));

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> body(PORT_NET_MAX_EVENT);
    while (!stop.load()) {
      const int n = port_net_recv(chan, body.data());
      if (n > 0 && (body[0] == PORT_NET_EV_CLOSED || body[0] == PORT_NET_EV_ERROR)) {
        port_net_close(net_get_i32(body.data() + 1));  // the accepted side of a closed client
      }
    }
  });

  int cycles = 0, sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end || (sent == 0 && cycles < 20)) {
    const int id = port_net_open(PORT_NET_TCP_CLIENT, nullptr);
    if (id == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the reader frees accepted slots
      continue;
    }
    ASSERT_EQ(port_net_attach(id, chan), 0);
    ASSERT_GE(port_net_connect(id, &server), 0);
    // -1 until the connect has completed; slow systems (wine) take a while.
    const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < connect_deadline) {
      if (vt::send_tcp(id, "hello there") == 0) {
        ++sent;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A moment for the reader to find the channel empty and send what was
    // joined; the close then follows that send on another thread.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(port_net_close(id), 0);
    ++cycles;
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(cycles, 0);
  EXPECT_GT(sent, 0);
}

// Threads open and close UDP endpoints on a small table: a slot a thread
// holds is always at or below top_conn, or the I/O thread, the keepalive
// pass and the joined-send flush would never look at it.
TEST(NetCloseConcurrent, TopConnCoversEverySlotInUse) {
  NetManager::Options o;
  o.max_conns = 4;
  NetManager m(o);
  ASSERT_EQ(m.result, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> below_top{0};
  auto churn = [&] {
    while (!stop.load()) {
      sockaddr_in any = vt::loopback(0);
      const int id = port_net_open(PORT_NET_UDP_PEER, &any);
      if (id == 0) continue;
      if (net.top_conn.load() < id) below_top.fetch_add(1);
      port_net_close(id);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(churn);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(below_top.load(), 0);
}

// A slot that is closed and claimed again never names descriptor 0 on the
// way: a late send by a host that still uses the closed id (it read the old
// state just before the close) would otherwise write to whatever the
// process has as descriptor 0.  A watcher reads the slot's socket while
// one endpoint is opened and closed over and over in the same slot.
TEST(NetCloseConcurrent, SlotBetweenTwoConnectionsNamesNoDescriptor) {
  NetManager::Options o;
  o.max_conns = 1;
  NetManager m(o);
  ASSERT_EQ(m.result, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> zero_seen{0};
  std::thread watcher([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (net.conns[0]->sock.load(std::memory_order_relaxed) == 0) zero_seen.fetch_add(1);
  });
  for (int i = 0; i < 3000; ++i) {
    sockaddr_in any = vt::loopback(0);
    const int id = port_net_open(PORT_NET_UDP_PEER, &any);
    ASSERT_EQ(id, 1);
    port_net_close(id);
  }
  stop.store(true);
  watcher.join();
  EXPECT_EQ(zero_seen.load(), 0);
}

}  // namespace
