// port_net_internal.h - the connection manager's shared state and records.
//
// One process-wide state (`net`) holds the connection slots, the channels
// and the locks; the files port_net_table/frame/io/keepalive/open.cpp work
// on it, and port_net_socks5.cpp reaches it through the SOCKS5 seam at the
// end.  Nothing here is exported; hosts see only vantrel.h.
//
// Who reads a socket.  Each channel has one reader at a time, named by its
// `reader` word (docs/ARCHITECTURE.md has the table of its states and
// moves): the I/O thread, or a host thread inside port_net_wait, which then
// sleeps in the channel's own poller and serves what becomes ready with the
// I/O thread's code.  The attached open TCP streams and UDP endpoints of a
// channel sit in that poller (where the platform's poller can be watched by
// another, POSIX), which the I/O thread watches as one entry of its set
// while the channel is its own.  Listeners, connects under way and sockets
// with refused bytes to send stay in the I/O thread's own set.
//
// Sharing rule: `conn_lock` guards claiming and filling a free slot, each
// channel's `lock` guards its ring.  The scalar slot fields that several
// threads touch are atomics.  rx_buf belongs to the holder of the slot's
// rx lock (one reader of the socket at a time, so its events stay in
// order); tx_buf with tx_len and tx_blocked is taken under the slot's small
// tx lock by whoever sends from it.  `io_busy` counts the threads working
// on the socket, so that port_net_close can wait until they have let go of
// it, and `generation` tells a server that a slot was closed (and perhaps
// reused) since its socket became ready.  Lock order: a slot's rx lock,
// then a channel's post_lock (then `lock`); the tx lock takes nothing else.
#ifndef PORT_NET_INTERNAL_H
#define PORT_NET_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port_internal.h"
#include "port_os.h"

// ------------------------------------------------------------ byte layouts ----
// Offsets and sizes in the frames, the event records and the send records
// (vantrel.h gives the layouts).  A send record mirrors the data event body
// of its kind, so that a received body can be sent on; the two share names.

// Frame: the marker, a signed 16-bit length L at kNetFrameLength, then L
// payload bytes when L > 0.
constexpr int kNetFrameLength = 1;
constexpr int kNetFrameHeader = 3;
constexpr int kNetAddrAnswerSize = 9;  // the address answer: header, address, port
// An IPv4 address and its port, exactly as they stand in a sockaddr_in.
constexpr int kNetAddrSize = 6;
// Event record in a ring: the marker, an unsigned 16-bit body length, the body.
constexpr int kNetEventHeader = 3;
// Run record in a ring: stream frames received in place, as they came (data
// frames only), behind kNetRunMark, the connection id and their bytes (two
// int32); it gives one TCP data event per frame.
constexpr uint8_t kNetRunMark = 0xFD;
constexpr int kNetRunConn = 1;
constexpr int kNetRunBytes = 5;
constexpr int kNetRunHeader = 9;
// Every event body opens with the type and the connection id.
constexpr int kNetEvType = 0;
constexpr int kNetEvConn = 1;
// CONNECT, IDLE, CLOSED and ERROR: an int32 value.
constexpr int kNetEvValue = 5;
constexpr int kNetResultEventSize = 9;
// TCP data event and TCP send record: P, three bytes of room (where a send
// writes the frame header), the payload.
constexpr int kNetTcpLength = 5;
constexpr int kNetTcpFrame = 9;
constexpr int kNetTcpPayload = 12;
// UDP data event and UDP send record: address, port, P, the frame header, the payload.
constexpr int kNetUdpAddr = 5;
constexpr int kNetUdpPort = 9;
constexpr int kNetUdpLength = 11;
constexpr int kNetUdpFrame = 15;
constexpr int kNetUdpPayload = 18;
// ACCEPT: the new connection's id and its peer's address and port.
constexpr int kNetAcceptId = 5;
constexpr int kNetAcceptAddr = 9;
constexpr int kNetAcceptPort = 13;
constexpr int kNetAcceptEventSize = 15;
// ADDR: the address answer frame as received.
constexpr int kNetAddrFrame = 5;
constexpr int kNetAddrEventSize = kNetAddrFrame + kNetAddrAnswerSize;
// PEER_LOST: the lost peer's address and port.
constexpr int kNetLostAddr = 5;
constexpr int kNetLostPort = 9;
constexpr int kNetLostEventSize = 11;

static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket addresses are 16 bytes");
static_assert(kNetTcpPayload == kNetTcpFrame + kNetFrameHeader, "TCP payload follows the room for the frame header");
static_assert(kNetUdpPort == kNetUdpAddr + 4 && kNetUdpLength == kNetUdpAddr + kNetAddrSize, "UDP address, port, P");
static_assert(kNetUdpPayload == kNetUdpFrame + kNetFrameHeader, "UDP payload follows the frame header");
static_assert(kNetAcceptPort == kNetAcceptAddr + 4 && kNetAcceptEventSize == kNetAcceptAddr + kNetAddrSize,
              "ACCEPT ends with the peer's address and port");
static_assert(kNetLostPort == kNetLostAddr + 4 && kNetLostEventSize == kNetLostAddr + kNetAddrSize,
              "PEER_LOST is the address and port");
static_assert(kNetAddrEventSize == 14, "ADDR carries the nine bytes of the answer");
static_assert(PORT_NET_MAX_EVENT >= kNetUdpPayload + INT16_MAX, "the largest UDP data frame fits one event body");
// The proxy record is passed by value to port_net_init, so its layout is
// part of the binary interface on every pointer width.
static_assert(offsetof(PORT_NET_PROXY, addr) == 0, "proxy record: addr first");
static_assert(offsetof(PORT_NET_PROXY, kind) == 16, "proxy record: kind after the 16-byte address");
static_assert(offsetof(PORT_NET_PROXY, user) == 20, "proxy record: user after kind");
static_assert(offsetof(PORT_NET_PROXY, pass) == 40, "proxy record: pass after the 20-byte user");
static_assert(sizeof(PORT_NET_PROXY) == 60, "proxy record: 60 bytes, no padding");

// tx_buf takes the joined messages of a batch (kNetJoinLimit bytes at most)
// and one more message, whatever part of them the socket refuses; sends are
// still limited to the sizes below.  The limit lets a batch of 16 pipelined
// 4 KiB replies (16 x 4099 bytes) leave with one send.
constexpr int kNetJoinLimit = 65536 + 4096;                 // joined stream bytes that wait for their batch's end
constexpr int kNetTxSize = kNetJoinLimit + 16384;           // bytes of tx_buf
constexpr int kNetRxSize = 16384 + kNetFrameHeader;         // a 16384-byte frame and its header fit whole
constexpr int kNetMaxFrame = 16384;                         // largest framed TCP payload accepted on receive
constexpr int kNetRawRead = 32768;                          // one raw TCP receive
constexpr int kNetDgramSize = 32781;                        // one UDP datagram, proxy header included
constexpr int kNetProxyHeader = 10;                         // SOCKS5 UDP request header
constexpr int kNetMaxConns = 1024;                          // connection slots at most
constexpr int kNetSendMaxFramed = 16384 - kNetFrameHeader;  // framed TCP payload that port_net_send takes
constexpr int kNetSendMaxRaw = 16384;                       // raw TCP payload that port_net_send takes
constexpr int kNetSendMaxUdp = 32767 - kNetFrameHeader;     // UDP payload that port_net_send takes
static_assert(PORT_NET_MAX_EVENT >= kNetTcpPayload + kNetRawRead, "a raw receive fits one event body");

// How a connection reaches its peers: the `kind` of PORT_NET_PROXY, and a
// slot's proxy_mode.  A proxy kind other than these makes opens fail.
enum net_proxy : int32_t { kNetProxyDirect = 0, kNetProxySocks5 = 1 };

// One peer entry.  In the TCP kinds entry 0 stands for the connection itself.
struct PORT_NET_PEER {
  std::atomic<int32_t> last_recv;  // calendar second of the last sign of life
  std::atomic<int32_t> last_send;  // calendar second of the last send
  std::atomic<uint32_t> addr;      // IPv4 address, network order; 0 = free entry
  std::atomic<uint16_t> port;      // port, network order
};

// One connection slot.  Fields up to `peers` are in the documented order.
struct PORT_NET_CONN {
  std::atomic<int32_t> state;    // PORT_NET_FREE .. PORT_NET_CLOSING
  std::atomic<int32_t> kind;     // PORT_NET_TCP_LISTEN_RAW .. PORT_NET_TCP_ACCEPTED
  std::atomic<int32_t> sock;     // the socket; -1 never used or already closed
  std::atomic<int32_t> channel;  // attached channel id; 0 = not served
  int32_t rx_len;                // bytes in rx_buf; I/O thread only (zeroed on claim)
  std::atomic<int32_t> tx_len;   // bytes waiting in tx_buf; 0 = a sender may fill it
  uint8_t tx_buf[kNetTxSize];    // what the socket did not take yet
  uint8_t rx_buf[kNetRxSize];    // framed TCP receive buffer
  std::atomic<int16_t> udp_code;     // code a kind-6 endpoint sends in its keepalives
  net_proxy proxy_mode;              // direct or through the SOCKS5 proxy; set before the state
  int32_t proxy_sock;                // control connection to the proxy (kNetProxySocks5)
  sockaddr_in relay;                 // the proxy's UDP relay (UDP kinds, kNetProxySocks5)
  PORT_NET_PEER *peers;              // peer_count entries, in the same allocation
  int32_t peer_count;                // table_peers in a peer-table slot, else 1
  std::atomic<int32_t> io_busy;      // threads working on the socket (the I/O thread, a serving host)
  std::atomic<uint32_t> generation;  // counts closes, so a readiness seen before a close and reuse is ignored
  std::atomic<int32_t> tx_lock;      // spin lock over tx_buf, tx_len and tx_blocked (senders and the I/O thread)
  std::atomic<int32_t> tx_blocked;   // 1: tx_buf holds what the socket refused; sends give -2 until it has gone
  int32_t tx_dgrams;                 // UDP kinds: datagrams joined in tx_buf; under the tx lock
  std::atomic<int32_t> rx_lock;      // 1 while a thread reads the socket (rx_buf, rx_len, the receive rules)
  std::atomic<int32_t> rx_poll_chan; // channel id whose poller holds the socket; 0 none (set by the I/O thread)
};

// Counters of one channel, relaxed atomics (read by port_net_get_stats).
// The I/O thread writes all but bytes_sent and sends_failed; those two,
// which the sending host threads write, have a cache line of their own so
// the two sides do not take the line from each other on every message.
struct net_channel_stats {
  std::atomic<uint64_t> events_posted;
  std::atomic<uint64_t> events_dropped;
  std::atomic<uint64_t> bytes_received;
  std::atomic<uint64_t> conns_accepted;
  std::atomic<uint64_t> peers_lost;
  std::atomic<uint64_t> accepts_refused;
  alignas(64) std::atomic<uint64_t> bytes_sent;
  std::atomic<uint64_t> sends_failed;  // joined datagrams the system refused when they left
};

// One channel.  The locks live from start to stop, so that the I/O thread
// can never post through a lock that a concurrent free has destroyed;
// posting into a channel that is not in use drops the event.
//
// Writers and readers never wait for each other's copying, nor share a lock
// while the ring holds events: a writer holds `post_lock` through its batch,
// writes the records into the free part of the ring and publishes whole
// records by storing `write_pos` (release); readers hold `lock` while they
// copy a record out and give its bytes back by storing `read_pos` (release)
// after the copy.  Emptying or rewinding the ring takes both locks.  Lock
// order: post_lock, then lock.
struct net_rx_area;  // a server's receive buffers (port_net_io.cpp)
struct net_io_state;  // the I/O thread's pollers' events, receive buffers and watch table (port_net_io.cpp)

// Who reads a channel's sockets (its `reader` word).  A host holds the
// channel from its entry into port_net_wait until it leaves; it then stays
// away-marked, read by nobody, until a host enters again or the I/O thread
// takes it back after kNetHostAwayMs.
enum net_reader : int32_t { kNetReaderIo = 0, kNetReaderHost = 1, kNetReaderAway = 2 };
// How long a channel whose host has left the wait goes unread before the
// I/O thread reads it again.  A host that answers its batch within this
// time comes back to a channel nobody else touched, so the I/O thread
// makes no system call for it; one that takes longer has its next events
// received meanwhile.  1 ms is well above what a host takes for a batch of
// 64 datagrams or 16 frames on each of 64 connections (tens to a few
// hundred microseconds, as the echo benchmark measures it), and well below
// what a conferencing peer notices.
constexpr uint64_t kNetHostAwayMs = 1;

struct PORT_NET_CHANNEL {
  std::atomic<int32_t> in_use;   // 1 allocated, 0 free (written under both locks)
  PORT_RING events;              // event records, ring_size bytes; positions under `lock`
  os_lock *lock;                 // guards the ring's positions and the reads
  os_lock *post_lock;            // one writer at a time; guards the post_* fields
  os_sem *signal;                // one unit for each sleeping waiter a poster or a leaving reader wakes
  std::atomic<int32_t> queued;   // published events not yet taken (raised after publishing, lowered after taking: a hint)
  // The open batch, written at every record: a line of its own, away from
  // the fields that the reader writes at every event it takes.
  alignas(64) int32_t post_write;  // where the open batch writes next; under post_lock
  int32_t post_read;               // the reader's position when last looked at; under post_lock
  int32_t unpublished;             // records of the open batch not yet published; under post_lock
  int32_t unpublished_bytes;       // their bytes; under post_lock
  // The reader's place inside a run record; under `lock`.
  alignas(64) int32_t run_conn;  // the connection of the run being read
  int32_t run_left;              // its bytes not read yet; 0 outside a run
  int32_t run_taken;             // its frames taken and not yet taken off `queued`
  // The waiting hosts' side, on the next line.
  alignas(64) std::atomic<int32_t> reader;  // a net_reader (see port_net_wait.cpp)
  std::atomic<uint64_t> left_ms;            // os_monotonic_ms() when the last reading host left
  std::atomic<int32_t> sleepers;            // waiters asleep on `signal` that no one has woken yet
  std::atomic<int32_t> host_asleep;         // 1 while the reading host sleeps in the poller's wait
  std::atomic<uint32_t> epoch;              // counts frees, so that a waiter on a freed channel leaves
  // Receiving where the host waits (null poller: the I/O thread reads all,
  // and hosts only sleep on `signal`).
  std::atomic<os_poller *> poller;  // the channel's data sockets; made at its first allocation, kept until stop
  os_wakeup *host_wakeup;           // in `poller`: cuts the reading host's sleep short
  net_rx_area *area;                // the reading host's buffers, made at the first wait; under `reader`
  alignas(64) net_channel_stats stats;  // a line of their own, away from the ring's hot fields
};

// The connection manager of the process.
struct net_state {
  int32_t ref_count;  // starts not yet matched by a stop
  int32_t max_conns, max_channels, table_slots, table_peers, ring_size;
  int32_t udp_keepalive, tcp_keepalive;  // U and T, seconds
  int32_t check_period;                  // seconds between keepalive passes
  std::atomic<int32_t> top_conn;         // highest id that may be in use
  PORT_NET_CONN **conns;                 // max_conns slots
  PORT_NET_CHANNEL *channels;            // max_channels channels, aligned within channel_mem
  void *channel_mem;                     // the allocation behind `channels`
  os_lock *conn_lock;                    // claiming and filling a slot
  os_lock *chan_lock;                    // port_net_channel_alloc
  PORT_THREAD *io_thread;
  net_io_state *io_state;                // the I/O thread's buffers and tables
  os_wakeup *wakeup;                     // cuts the I/O thread's wait short
  os_poller *poller;                     // the I/O thread's readiness set; the wakeup has key kNetWakeKey
  int32_t spare_sock;                    // held back to refuse a connection when no descriptor is left; -1 none; I/O thread's
  std::atomic<int32_t> stop;             // 1 asks the I/O thread to end
  // Counts the changes after which the I/O thread must look at the slots
  // again (a slot opened or closed, a state, channel or refused rest that
  // changed, bytes joined): an idle manager's cycles skip the look.
  std::atomic<uint32_t> slot_changes;
  // os_monotonic_ms() by which the I/O thread's wait in progress ends at the
  // latest; stored before it looks at the channels' reader words.
  std::atomic<uint64_t> io_wake_by;
  int64_t started;                       // calendar second of the start: the first keepalive pass counts from it
  PORT_NET_PROXY proxy;                  // settings for port_net_open
  int32_t net_option;                    // port_net_set_flag; never read
};

extern net_state net;

// Poller key of a wakeup, in the I/O thread's set and in a channel's poller.
constexpr uint64_t kNetWakeKey = ~uint64_t{0};

// ------------------------------------------------------------ table ----

// Slot of connection id `conn` (1-based), or null when out of range or
// the manager is stopped.
PORT_NET_CONN *net_conn(int conn);
// Channel of id `chan` (1-based), or null when out of range or the manager
// is stopped.
inline PORT_NET_CHANNEL *net_channel(int chan) {
  return net.channels != nullptr && chan >= 1 && chan <= net.max_channels ? &net.channels[chan - 1] : nullptr;
}
// True when the channel holds an event: the count of waiting events, which
// a batch raises after it has published whole records (sequentially
// consistent, as a waiter's registration and a poster's look at it).
inline bool net_channel_has_event(const PORT_NET_CHANNEL &ch) { return ch.queued.load() > 0; }
// Adds `n` to one counter of channel id `chan`; nothing when there is no such channel.
inline void net_count(int chan, std::atomic<uint64_t> net_channel_stats::*counter, uint64_t n) {
  if (PORT_NET_CHANNEL *ch = net_channel(chan)) (ch->stats.*counter).fetch_add(n, std::memory_order_relaxed);
}
// What a new connection's slot starts with.
struct net_slot_fill {
  int kind = 0;
  int sock = -1;
  int channel = 0;         // attached at once (an accepted connection), else 0
  net_proxy proxy_mode = kNetProxyDirect;  // as the slot fields of the same names
  int32_t proxy_sock = 0;
  sockaddr_in relay{};
};
// Claims the lowest free slot of the class for `fill.kind` under conn_lock,
// fills it, publishes its state (PORT_NET_CREATED for a TCP client, else
// PORT_NET_OPEN) after the fields, raises top_conn and starts the peer
// entry of a TCP stream.  The new id, or 0 when no slot of the class is
// free (the socket is the caller's then).
int net_open_slot(const net_slot_fill &fill);
// Wakes the I/O thread so that a new socket or waiting bytes are served at
// once; it then looks at the slots again (net_note_change).
void net_wake_io();
// Tells the I/O thread to look at the slots at its next cycle, without
// waking it.  After the change, whose stores it publishes.
inline void net_note_change() { net.slot_changes.fetch_add(1, std::memory_order_release); }
// A socket that only holds a descriptor: net.spare_sock.  -1 when none is left.
inline int net_open_spare() { return os_sock_open(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }
// True for the TCP kinds 3, 7, 8 and the UDP kinds 4, 5, 6.
inline bool net_is_tcp_stream(int kind) {
  return kind == PORT_NET_TCP_CLIENT || kind == PORT_NET_TCP_ACCEPTED_RAW || kind == PORT_NET_TCP_ACCEPTED;
}
inline bool net_is_udp(int kind) {
  return kind == PORT_NET_UDP_PEER || kind == PORT_NET_UDP_SERVER || kind == PORT_NET_UDP_CLIENT;
}
// Calendar second as the 32-bit value the peer entries keep.
inline int32_t net_now() { return static_cast<int32_t>(os_time_now()); }

// ------------------------------------------------------------ events ----

// Writes one event record (its header, then a body in two pieces: head,
// then payload, not copied together first) into the ring of channel index
// `chan` (0-based).  The caller holds the channel's post_lock, taken with
// net_post_begin: readers see the event once the batch publishes it (at
// net_post_end, or earlier when the batch has grown large).  The write is
// all or nothing; an event that does not fit is dropped and counted.
// Returns true when the event went in.
bool net_post_event(int chan, const uint8_t *head, int head_len, const uint8_t *payload, int payload_len);
// Opens a batch of posts into channel id `chan` (1-based), taking its
// post_lock; false (nothing locked) when the id is out of range.
// net_post_end publishes what is left and releases it.  A waiting host is
// signalled when a publish finds the ring empty.
struct net_post_batch {
  int index;        // 0-based channel index
};
bool net_post_begin(int chan, net_post_batch *batch);
void net_post_end(const net_post_batch *batch);
// A record written in place: the batch's free bytes at its write position,
// at least `need` of them in one piece, or null (the channel is free, or
// the ring has no such room); the caller puts the record's contents behind
// its header there and then calls one of the two below.
uint8_t *net_post_room(const net_post_batch *batch, int need);
// The record is a run of `frames` whole data frames of connection `conn`,
// `bytes` in all, at room + kNetRunHeader.
void net_post_run(const net_post_batch *batch, int conn, int bytes, int frames);
// The record is one event whose body of `body_len` bytes is at room + kNetEventHeader.
void net_post_in_place(const net_post_batch *batch, int body_len);
// Empties the channel's ring; the caller holds post_lock and `lock`.
void net_ring_empty(PORT_NET_CHANNEL &ch);
// Posts one 9-byte event (type, conn, int32 value) into the connection's
// channel, taking and releasing the channel's lock.
void net_post_result(int conn, uint8_t type, int32_t value);
// Little-endian and network-order field helpers of the byte layouts.
inline void net_put_i32(uint8_t *p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}
inline int32_t net_get_i32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t net_get_i16(const uint8_t *p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}
inline void net_put_frame_header(uint8_t *p, int16_t len) {
  p[0] = PORT_NET_MARK;
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(len));
  p[2] = static_cast<uint8_t>(static_cast<uint16_t>(len) >> 8);
}
// Address and port bytes exactly as they stand in a sockaddr_in.
void net_put_addr(uint8_t *p, uint32_t addr, uint16_t port);
void net_get_addr(const uint8_t *p, uint32_t *addr, uint16_t *port);

// ------------------------------------------------------------ I/O thread ----

// The I/O thread's body; `arg` is the state net_io_state_make made for it.
uint32_t net_io_thread(void *arg);
// The I/O thread's state, or null (nothing kept) when the heap refuses a
// part: made by the start before the thread, freed after it has ended.
net_io_state *net_io_state_make();
void net_io_state_free(net_io_state *io);
// Handles one received UDP datagram of connection `conn` (a complete
// datagram, proxy header included when the slot uses the proxy): posts the
// data event or applies the control-frame rules.  The thread that holds the
// slot's rx lock (and the fuzz target, with the manager started and the
// slot open).
void net_udp_datagram(int conn, const uint8_t *dgram, int len, uint32_t from_addr, uint16_t from_port);
// A host left its channel at `left_ms`: wakes the I/O thread when its wait
// in progress would end after the channel falls due to it, so that the
// channel is read again within the away bound.
void net_io_note_away(uint64_t left_ms);
// One round of the reading host on its channel's poller: waits up to `ms`
// for readiness (0: only looks), clears `host_asleep` once the wait has
// ended, and serves what is ready into `area`.  False when the wait failed.
bool net_serve_round(PORT_NET_CHANNEL &ch, os_poller *p, net_rx_area &area, int ms);
// A set of receive buffers for a reading host, or null when the heap refuses one.
net_rx_area *net_rx_area_make();
// Makes the channel's own poller and its wakeup, unless it has them or the
// platform's poller cannot be watched by another (the channel then has
// none, and its hosts only sleep).  Under chan_lock, at the channel's
// allocation: the descriptors are kept until stop.
void net_channel_make_poller(PORT_NET_CHANNEL &ch);
// Releases a channel's receive buffers (at stop).
void net_rx_area_free(net_rx_area *area);
// Raises and lowers a slot's io_busy count.
inline void net_busy_enter(PORT_NET_CONN *c) { c->io_busy.fetch_add(1); }
inline void net_busy_leave(PORT_NET_CONN *c) { c->io_busy.fetch_sub(1); }
// Cuts and posts the whole frames held in the slot's rx_buf (framed TCP).
void net_cut_frames(int conn, PORT_NET_CONN *c);
// Cuts and posts the whole frames in `buf` (total bytes of framed stream,
// any length) as rx_buf would take them; the bytes used, the rest being the
// start of a frame that rx_buf then holds.
int net_cut_stream(int conn, PORT_NET_CONN *c, const uint8_t *buf, int total);
// The same cut, made in place: the whole data frames are moved together at
// the front of `buf` (their bytes in *kept_bytes, their count in
// *kept_frames) instead of being posted; the bytes used.
int net_keep_frames(uint8_t *buf, int total, int *kept_bytes, int *kept_frames);

// ------------------------------------------------------------ waiting ----
// port_net_wait.cpp: the channel's reader word and its sleeping waiters.

// Wakes up to `count` of the channel's sleeping waiters (each takes one unit
// of `signal`).  Any thread.
void net_wake_sleepers(PORT_NET_CHANNEL &ch, int count);
// After a batch has published `count` events: wakes the reading host if it
// sleeps, and as many sleeping waiters as there are events it does not
// take itself, so that no waiter sleeps beside an event nobody will read.
void net_wake_for_events(PORT_NET_CHANNEL &ch, int count);

// ------------------------------------------------------------ keepalive ----

void net_keepalive_pass();
// Applies the control-frame rules to a UDP frame with L <= 0 of `n` bytes
// from the source (addr, port).
void net_udp_control(int conn, PORT_NET_CONN *c, const uint8_t *frame, int n, uint32_t addr, uint16_t port);
// Sends a whole UDP frame to (addr, port): directly, or through the relay
// with the proxy header.  The result of the datagram send.
int net_udp_send_frame(PORT_NET_CONN *c, uint32_t addr, uint16_t port, const uint8_t *frame, int len);

// ------------------------------------------------------------ open ----

// A non-blocking TCP listener bound to `local` (SO_REUSEADDR, backlog 5),
// as port_net_open_direct makes it: the socket, or -1 with nothing left open.
int net_make_listener(const sockaddr_in *local);
// A non-blocking UDP socket bound to `local` (SO_REUSEADDR): the socket or -1.
int net_make_udp(const sockaddr_in *local);

// Joined sends.  A thread that takes an event of a channel out with
// port_net_recv becomes that channel's consumer until it finds the channel
// empty: while it is and more events wait, the framed and raw TCP messages
// and the datagrams it sends on the channel's connections are joined in
// their slots' tx_buf instead of leaving one by one, and they leave
// together with the connection's first message sent while no event waits,
// when the thread finds the channel empty (port_net_recv returning 0),
// enters port_net_wait, takes an event of another channel, when a message
// would take the joined bytes past their limit (kNetJoinLimit,
// kNetDgramJoinBytes and kNetDgramJoinMax), or when the connection is
// closed.  Every other
// send, from any other thread, leaves at once, behind what is joined.  The
// I/O thread sends joined bytes it has seen waiting for kNetJoinMaxMs at two
// of its cycles, so that a host that stops between two events still has its
// replies leave.  Bytes the socket refused (tx_blocked) make further sends
// give -2 until they have gone.
//
// Datagrams are joined where the platform sends several with one system
// call (os_sock_send_batch_max() > 1) and the endpoint sends directly (not
// through the proxy's relay); a joined datagram the system refuses when it
// leaves is counted in the channel's sends_failed.
void net_tx_lock(PORT_NET_CONN *c);
bool net_tx_trylock(PORT_NET_CONN *c);  // the I/O thread does not wait for a sender that holds it
void net_tx_unlock(PORT_NET_CONN *c);
// Sends what waits in tx_buf; the caller holds the tx lock.  What the socket
// does not take stays and blocks further sends; with `keep_on_error` false a
// hard error drops the bytes (the receive side reports the broken connection).
void net_tx_flush_locked(PORT_NET_CONN *c, bool keep_on_error);
// Sends `len` bytes behind what waits in tx_buf, by the rules of a host's
// send: what the socket does not take stays in tx_buf, whole and in order,
// and blocks further sends until it has gone; a hard error drops it.  The
// caller holds the tx lock and has checked that the rest fits.
void net_tx_send_locked(PORT_NET_CONN *c, const uint8_t *bytes, int len);
// The calling thread has taken an event of channel id `chan`: it is the
// channel's consumer from now on (what it joined for another channel leaves).
void net_consumer_took(int chan);
// The calling thread has found its channel empty or enters the wait: what
// it joined leaves now, and it is nobody's consumer.
void net_consumer_done();
// The longest that joined bytes wait before the I/O thread sends them.
constexpr uint64_t kNetJoinMaxMs = 2;

// Datagrams in one batch send at most: the joined ones and the message
// that makes them leave.
constexpr int kNetDgramJoinMax = 64;
constexpr int kNetDgramBatchMax = kNetDgramJoinMax + 1;
static_assert(kNetDgramJoinMax <= OS_SEND_BATCH_MAX, "a joined batch leaves with one call");
// Bytes of joined datagrams, their records included, that wait for their batch.
constexpr int kNetDgramJoinBytes = 32768;
static_assert(kNetDgramJoinBytes <= kNetJoinLimit, "joined datagrams fit tx_buf");

// What became of a batch of datagrams.
struct net_dgram_tally {
  int bytes = 0;           // of the datagrams sent
  int refused = 0;         // datagrams the system refused
  bool last_sent = false;  // the batch's last datagram was sent
  int last_error = 0;      // else os_sock_last_error() of its refusal
};
// Sends `count` datagrams in order on socket `s`: one the system refuses is
// skipped, and one refused because the socket's buffer is full ends the
// batch, the rest being refused alike.
net_dgram_tally net_send_dgrams(int s, const os_dgram *dgrams, int count);

// ============================================================ SOCKS5 seam ====
// The connection manager hands over to port_net_socks5.cpp through these
// four calls (and the exported port_net_open_proxy, which port_net_open
// calls when the proxy settings say kNetProxySocks5).  They are called only
// for a slot whose proxy_mode is kNetProxySocks5.  The proxy side may use everything above:
// net_open_slot, net_make_listener, net_make_udp, net_post_result.

// CONNECT step of port_net_connect for a kind-3 slot opened through the
// proxy (state PORT_NET_CREATED, attached; the checks are done).  Blocks
// until the proxy answers.  On success: makes the socket non-blocking, sets
// the state to PORT_NET_OPEN, posts PORT_NET_EV_CONNECT with 0 through
// net_post_result and returns 1.  On failure: closes the socket, stores -1
// in `sock` (so port_net_close closes nothing again), keeps the state
// PORT_NET_CREATED and returns -1.
int net_socks5_connect(int conn, const sockaddr_in *target);

// Sends `frame` (len bytes) from UDP slot `c` to (addr, port) through the
// relay: the 10-byte proxy header naming (addr, port), then the frame, to
// c->relay with one datagram send.  Returns that send's result (-1 when
// nothing was sent).  Any thread.
int net_socks5_udp_send(PORT_NET_CONN *c, uint32_t addr, uint16_t port, const uint8_t *frame, int len);

// Reads the proxy header of a datagram received from the relay: stores the
// sender it names (network order) and returns the offset of the frame (10),
// or -1 when the datagram cannot hold a header and a 3-byte frame (fewer
// than 13 bytes) and must be dropped.  Pure; I/O thread and fuzz target.
int net_socks5_udp_unwrap(const uint8_t *dgram, int len, uint32_t *addr, uint16_t *port);

// Closes the control connection of slot `c` when it is a socket of its own
// (every kind but 3, whose `sock` is the control connection).  Called once
// by port_net_close after `sock` is closed.
void net_socks5_close_control(PORT_NET_CONN *c);

#endif  // PORT_NET_INTERNAL_H
