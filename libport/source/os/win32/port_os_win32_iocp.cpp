// port_os_win32_iocp.cpp - the Win32 poller of port_os.h ("readiness sets
// and wakeups") on a completion port, the accepts and datagram receives it
// keeps posted, and the wakeup that signals through it.
//
// Windows reports completed operations, not readiness, so readiness is made
// from operations the poller keeps posted per socket: a zero-byte receive on
// a stream (it completes when bytes or the peer's close arrive, and takes
// nothing), a pool of AcceptEx on a listener and a few WSARecvFrom buffers
// on a datagram socket, whose results os_sock_accept, os_sock_recv_batch and
// os_sock_recvfrom hand out.  Bytes a stream's socket refuses are held and
// sent with an overlapped WSASend.  OS_POLL_OUT for a connect under way is
// looked for with a select over those few sockets alone.  Nothing here
// changes what a caller of port_os.h sees.
//
// A poller can be watched by another (os_poller_handle): its completions
// are taken by whoever waits on its port, and while the outer poller
// watches it, a forwarding thread of its own waits there when nobody else
// does and makes it ready in the outer one.  A socket joins the port of
// the poller it is in when its first operation is posted and keeps it for
// life; a record that moves to another poller has its completions listed
// there by whoever takes them from the first port.
//
// Map: state and its lock / records / posting / completions / the wait /
//      entries / accepts and datagrams handed out / sends / closing /
//      wakeup.
#if !defined(_WIN32)
#error "port_os_win32_iocp.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os_win32.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

// --------------------------------------------------- state and its lock ----
//
// One lock, a user-mode SRW lock, guards every record, every poller's lists
// and the table of sockets below: application threads take sockets out and
// close them while the I/O thread waits, and the accept and receive calls
// that hand out pooled results find their socket's record through the table.
// The completion-port wait itself runs outside it.

namespace {

constexpr ULONG_PTR kSocketKey = 0;  // every socket's completion key: the OVERLAPPED leads to the record
// The key of a packet that only ends a wait on the port: something became
// ready in its poller while another thread took the completions.
constexpr ULONG_PTR kKickKey = 1;
// AcceptEx posted per listener: as many as the connection manager accepts
// in one cycle, so a burst is taken without waiting for a refill.
constexpr int kAcceptPool = 16;
// WSARecvFrom posted per datagram socket; the socket's own receive buffer
// holds the datagrams that come while all of them are full.
constexpr int kDgramPosts = 8;
constexpr int kDgramRoom = 65536;  // the largest datagram IPv4 carries, and more
// Bytes a stream holds beyond what its socket took, sent from here with an
// overlapped WSASend: a send that would block takes them instead.  As much
// as the connection manager's own send buffer holds, so a rest of its
// refused bytes always fits once the held ones are out.
constexpr int kSendHeld = 65536;
constexpr DWORD kAcceptAddrRoom = sizeof(sockaddr_in) + 16;  // AcceptEx wants 16 bytes more per address
constexpr ULONG kCompletionBatch = 64;  // completions one GetQueuedCompletionStatusEx takes
// Longest completion-port wait while a connect is under way, whose end no
// completion reports: that many milliseconds between two selects.
constexpr DWORD kOutLookMs = 1;
// How long os_poller_destroy waits for cancelled operations to come back;
// the records of any still held by the kernel are left allocated.
constexpr DWORD kCancelWaitMs = 5000;
// The forwarding thread's pause after a failed completion wait.
constexpr DWORD kFailedWaitMs = 10;

SRWLOCK g_lock = SRWLOCK_INIT;

struct hold {
  hold() { AcquireSRWLockExclusive(&g_lock); }
  ~hold() { ReleaseSRWLockExclusive(&g_lock); }
  hold(const hold &) = delete;
  hold &operator=(const hold &) = delete;
};

// For callers that only look.
struct shared_hold {
  shared_hold() { AcquireSRWLockShared(&g_lock); }
  ~shared_hold() { ReleaseSRWLockShared(&g_lock); }
  shared_hold(const shared_hold &) = delete;
  shared_hold &operator=(const shared_hold &) = delete;
};

SOCKET sock(int s) { return static_cast<SOCKET>(static_cast<unsigned>(s)); }

}  // namespace

// -------------------------------------------------------------- records ----

namespace {

// `poller`: another poller watched as one entry (os_poller_handle).
enum class sock_kind : uint8_t { unknown, stream, listener, dgram, wakeup, poller };
enum class op_kind : uint8_t { zero_read, accept, dgram, send };

struct record;

// One posted operation.  The OVERLAPPED comes first, so the pointer a
// completion carries is the operation's.
struct op {
  OVERLAPPED ov;
  record *rec;     // whose operation
  op_kind what;
  bool in_flight;  // the kernel holds it (its buffers may still be written)
};

struct accept_slot {
  op o{};
  SOCKET accepted = INVALID_SOCKET;  // the socket AcceptEx fills; ours until handed out
  char addrs[2 * kAcceptAddrRoom];   // the local and the peer's address, as AcceptEx writes them
};

struct dgram_slot {
  op o{};
  WSABUF buf;
  DWORD flags;
  sockaddr_in from;
  INT from_len;
  int got;            // bytes of the datagram it holds
  bool done = false;  // it holds a datagram not yet handed out
  char data[kDgramRoom];
};

// A fixed ring of slot numbers, oldest first: completed accepts, or
// datagram receives in the order they were posted.
template <int N>
struct slot_ring {
  int at[N];
  int head = 0, count = 0;
  bool empty() const { return count == 0; }
  int front() const { return at[head]; }
  bool holds(int slot) const {
    for (int i = 0; i < count; ++i) {
      if (at[(head + i) % N] == slot) return true;
    }
    return false;
  }
  void push(int slot) { at[(head + count++) % N] = slot; }
  int pop() {
    const int slot = at[head];
    head = (head + 1) % N;
    --count;
    return slot;
  }
  void remove(int slot) {
    slot_ring rest;
    while (!empty()) {
      const int next = pop();
      if (next != slot) rest.push(next);
    }
    *this = rest;
  }
};

// What the poller holds for one socket.  All of it under g_lock.
struct record {
  SOCKET s;
  os_poller *p;           // the poller it reports to (and whose `all` owns it)
  os_poller *home = nullptr;       // the poller whose port its socket joined; null before its first operation
  os_poller *out_other = nullptr;  // another poller that asked for OS_POLL_OUT, reported through `p`
  os_poller *inner = nullptr;      // kind poller: the poller it stands for
  uint64_t key = 0;       // the caller's key
  short events = 0;       // OS_POLL_IN / OS_POLL_OUT asked for by `p`
  sock_kind kind = sock_kind::unknown;
  bool attached = true;   // false once closed or its poller goes: its operations are being cancelled
  int in_flight = 0;      // operations the kernel holds
  bool listed = false;    // in p->listed
  bool on_out = false;    // in p->out_set
  bool in_ready = false;  // stream: the zero-byte receive completed; wakeup: signalled
  bool failed = false;    // stream: the zero-byte receive failed (reset, aborted)
  bool out_ready = false; // the last select found it writable (or failed)
  bool reported = false;  // stream: reported; its zero-byte receive is posted again at the next wait
  bool skips_port = false;  // datagram socket: a receive that completes at once sends nothing through the port
  int accept_error = 0;   // listener: why the pool could not be filled (0: it could)
  size_t index = 0;       // in p->all
  op zero{};              // stream: the zero-byte receive
  accept_slot *accepts = nullptr;  // listener: kAcceptPool of them
  slot_ring<kAcceptPool> accepted;
  dgram_slot *dgrams = nullptr;    // datagram socket: kDgramPosts of them
  // The posted receives in the order they were posted, which is the order
  // their datagrams arrived in: threads that take completions from one port
  // may list them in another order.
  slot_ring<kDgramPosts> posted;
  os_wakeup *wakeup = nullptr;     // wakeup: the one that signals it
  op send{};              // stream: the overlapped send of held bytes
  char *held = nullptr;   // stream: kSendHeld bytes, made at the first refused send
  int held_len = 0;       // bytes in `held`, in order; the first send_len of them are being sent
  int send_len = 0;
  int send_error = 0;     // an overlapped send failed: what later sends report
  bool close_when_sent = false;  // closed while bytes were held: the socket closes once they are out
};

// What the table knows of a socket: the record that watches it, and the
// poller whose port it joined, which it keeps for its whole life.
struct sock_entry {
  record *rec = nullptr;
  os_poller *home = nullptr;
  bool skips_port = false;  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is set on it
  bool port_gone = false;  // that poller is gone: the socket can join no other port
};

std::unordered_map<SOCKET, sock_entry> g_socks;  // guarded by g_lock
std::unordered_map<SOCKET, os_wakeup *> g_wakeups;  // wakeup sockets; guarded by g_lock
std::vector<os_poller *> g_pollers;  // every poller, destroyed ones left for the kernel too; guarded by g_lock
int g_last_handle = 1;               // the last poller handle given; guarded by g_lock

}  // namespace

struct os_poller {
  HANDLE port;
  int handle;                     // what os_poller_handle gives: odd, so never a socket's number
  std::vector<record *> listed;   // records with something to report, or to look at again at the next wait
  std::vector<record *> out_set;  // records watched for OS_POLL_OUT
  std::vector<record *> all;      // every record this poller owns, attached or not
  int blocked = 0;                // threads asleep in a wait on the port (a zero wait is not counted)
  bool kick_pending = false;      // a kKickKey packet is in the port
  bool destroyed = false;         // os_poller_destroy left it for records the kernel still holds
  // Watched by another poller: its entry there, which is armed while that
  // one asks for OS_POLL_IN; the forwarding thread then waits on the port
  // whenever no other thread does.
  record *watcher = nullptr;
  bool armed = false;
  uintptr_t forwarder = 0;        // the thread's handle; 0 before the first arming
  bool forwarder_stop = false;
  CONDITION_VARIABLE forwarder_cv = CONDITION_VARIABLE_INIT;
};

struct os_wakeup {
  SOCKET s;                 // a self-connected loopback datagram socket, for os_poll
  volatile LONG signalled;  // skips the signal's call while a wake is pending
  volatile LONG via_socket; // a byte was sent to s, which drain must read
  HANDLE port;              // the port of the poller it is in; guarded by g_lock
  record *rec;              // its record there: the completion key of its packets; guarded by g_lock
};

namespace {

void list(record *r) {
  if (r->listed) return;
  r->listed = true;
  r->p->listed.push_back(r);
}

void watch_out(record *r) {
  if (r->on_out) return;
  r->on_out = true;
  r->p->out_set.push_back(r);
}

// What the record is watched for: by its poller, and OS_POLL_OUT for another.
short watched(const record *r) { return static_cast<short>(r->events | (r->out_other != nullptr ? OS_POLL_OUT : 0)); }

// Tells the waits on `p` that it has records listed, for a thread that
// listed them without collecting them itself: a thread asleep on its port
// gets a packet, and the poller watching it, while armed, lists its entry.
void notify(os_poller *p) {
  if (p->listed.empty() || p->destroyed) return;
  if (p->blocked > 0 && !p->kick_pending) {
    p->kick_pending = true;
    PostQueuedCompletionStatus(p->port, 0, kKickKey, nullptr);
  }
  record *w = p->watcher;
  if (w == nullptr || !p->armed || !w->attached || w->in_ready) return;
  w->in_ready = true;
  list(w);
  notify(w->p);
}

// The poller's last resources, once nothing is left in it.
void free_poller(os_poller *p) {
  g_pollers.erase(std::find(g_pollers.begin(), g_pollers.end(), p));
  CloseHandle(p->port);
  delete p;
}

void leave_all(record *r) {
  std::vector<record *> &all = r->p->all;
  all[r->index] = all.back();
  all[r->index]->index = r->index;
  all.pop_back();
}

// The sockets of a listener's pool, taken or still posted: closing one
// whose AcceptEx is posted makes that AcceptEx fail, and the kernel gives
// it back through the port.
void close_pool(record *r) {
  for (int i = 0; i < kAcceptPool; ++i) {
    accept_slot &a = r->accepts[i];
    if (a.accepted != INVALID_SOCKET) closesocket(a.accepted);
    a.accepted = INVALID_SOCKET;
  }
  r->accepted = slot_ring<kAcceptPool>{};
}

// Frees a record that nothing points to any more: detached, no operation
// in the kernel, on no list.  A wakeup's record stays until its poller goes:
// packets already posted carry its address as their key.
// A poller that os_poller_destroy left for such records goes with the last.
void release_if_unheld(record *r, bool poller_gone = false) {
  if (r->attached || r->in_flight > 0 || r->listed || r->on_out) return;
  if (r->kind == sock_kind::wakeup && !poller_gone) return;
  os_poller *p = r->p;
  leave_all(r);
  delete[] r->accepts;
  delete[] r->dgrams;
  delete[] r->held;
  delete r;
  if (p->destroyed && p->all.empty()) free_poller(p);
}

// A datagram socket's receives that find a datagram already queued complete
// at once; without this each of them would also come back through the port,
// one more call for every datagram of a busy socket.  Only datagram sockets
// ask for it: the other kinds count on every operation coming back.  A
// socket whose provider gives no plain kernel handle (a layered one) may
// still send such a completion through the port, whose slot would by then
// be posted again, so it keeps the port.
bool skip_port_on_success(SOCKET s) {
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char *>(&info), &len) != 0 ||
      (info.dwServiceFlags1 & XP1_IFS_HANDLES) == 0)
    return false;
  return SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) !=
         FALSE;
}

// The socket joins the port of the poller it is in before its first
// operation is posted, and keeps that port for life: a socket joins one
// only.
bool joined_port(record *r) {
  if (r->home != nullptr) return true;
  const auto it = g_socks.find(r->s);
  if (it == g_socks.end() || it->second.port_gone) return false;
  sock_entry &e = it->second;
  if (e.home == nullptr) {
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(r->s), r->p->port, kSocketKey, 0) != r->p->port) return false;
    e.home = r->p;
    e.skips_port = r->kind == sock_kind::dgram && skip_port_on_success(r->s);
  }
  r->home = e.home;
  r->skips_port = e.skips_port;
  return true;
}

sock_kind kind_of(SOCKET s) {
  if (g_wakeups.count(s) != 0) return sock_kind::wakeup;
  int type = 0;
  int len = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) != 0) return sock_kind::unknown;
  if (type == SOCK_DGRAM) return sock_kind::dgram;
  BOOL listening = FALSE;
  len = sizeof listening;
  getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&listening), &len);
  return listening ? sock_kind::listener : sock_kind::stream;
}

// ------------------------------------------------------------- posting ----

void start_op(record *r, op &o, op_kind what) {
  std::memset(&o.ov, 0, sizeof o.ov);
  o.rec = r;
  o.what = what;
}

// True when the call left the operation with the kernel.  Without
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS (set on datagram sockets only) an
// operation that completed at once also comes back through the port, so
// both count alike.
bool taken(op &o, bool done_now) {
  if (!done_now && WSAGetLastError() != WSA_IO_PENDING) return false;
  o.in_flight = true;
  ++o.rec->in_flight;
  return true;
}

// The zero-byte receive: it completes once the stream has bytes or the peer
// has closed it, and leaves the bytes where they are.  A receive refused at
// once is a failed socket, reported as such.
void post_zero_read(record *r) {
  if (r->zero.in_flight || r->in_ready) return;
  start_op(r, r->zero, op_kind::zero_read);
  static char nothing;  // a buffer of no length: nothing is ever written to it
  WSABUF none{0, &nothing};
  DWORD flags = 0;
  if (taken(r->zero, WSARecv(r->s, &none, 1, nullptr, &flags, &r->zero.ov, nullptr) == 0)) return;
  r->in_ready = true;
  r->failed = true;
  list(r);
}

template <typename Fn>
Fn extension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr);
  return fn;
}

LPFN_ACCEPTEX accept_ex(SOCKET s) {
  static LPFN_ACCEPTEX fn = nullptr;  // guarded by g_lock
  if (fn == nullptr) fn = extension<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
  return fn;
}

LPFN_GETACCEPTEXSOCKADDRS accept_addrs(SOCKET s) {
  static LPFN_GETACCEPTEXSOCKADDRS fn = nullptr;  // guarded by g_lock
  if (fn == nullptr) fn = extension<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
  return fn;
}

// Posts one AcceptEx into a free slot; the error that prevented it, or 0.
int post_accept(record *r, accept_slot &a) {
  const LPFN_ACCEPTEX fn = accept_ex(r->s);
  if (fn == nullptr) return WSAEOPNOTSUPP;
  a.accepted = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (a.accepted == INVALID_SOCKET) return WSAGetLastError();
  start_op(r, a.o, op_kind::accept);
  DWORD bytes = 0;
  if (taken(a.o, fn(r->s, a.accepted, a.addrs, 0, kAcceptAddrRoom, kAcceptAddrRoom, &bytes, &a.o.ov) != FALSE))
    return 0;
  const int err = WSAGetLastError();
  closesocket(a.accepted);
  a.accepted = INVALID_SOCKET;
  return err;
}

// Posts AcceptEx into every slot that is neither posted nor holding a
// connection.  The listener remembers why the last one failed, so that
// os_sock_accept can report a lack of descriptors while nothing is posted.
void fill_accept_pool(record *r) {
  r->accept_error = 0;
  for (int i = 0; i < kAcceptPool; ++i) {
    accept_slot &a = r->accepts[i];
    if (a.o.in_flight || a.accepted != INVALID_SOCKET) continue;
    const int err = post_accept(r, a);
    if (err != 0) r->accept_error = err;
  }
}

int posted_accepts(const record *r) {
  int n = 0;
  for (int i = 0; i < kAcceptPool; ++i) n += r->accepts[i].o.in_flight ? 1 : 0;
  return n;
}

// A receive refused at once (most often an earlier datagram's port
// unreachable report) is made again; a buffer left unposted is posted when
// the datagrams before it are handed out.  On a socket that skips the port
// on success, a receive that took a queued datagram at once holds it from
// here, in its place among the posted ones.
void post_dgram(record *r, dgram_slot &d) {
  d.done = false;
  for (int attempt = 0; attempt < kDgramPosts; ++attempt) {
    start_op(r, d.o, op_kind::dgram);
    d.buf = WSABUF{kDgramRoom, d.data};
    d.flags = 0;
    d.from_len = sizeof d.from;
    DWORD bytes = 0;
    const bool done_now = WSARecvFrom(r->s, &d.buf, 1, &bytes, &d.flags, reinterpret_cast<sockaddr *>(&d.from),
                                      &d.from_len, &d.o.ov, nullptr) == 0;
    if (done_now && r->skips_port) {
      r->posted.push(static_cast<int>(&d - r->dgrams));
      d.got = static_cast<int>(bytes);
      d.done = true;
      list(r);
      return;
    }
    if (taken(d.o, done_now)) {
      r->posted.push(static_cast<int>(&d - r->dgrams));
      return;
    }
  }
}

// Posts the buffers that are neither posted nor holding a datagram.
void refill_dgrams(record *r) {
  for (int i = 0; i < kDgramPosts; ++i) {
    if (!r->posted.holds(i)) post_dgram(r, r->dgrams[i]);
  }
}

// The oldest datagram has arrived: the receives posted after it may have
// completed first in the hands of another thread.
bool dgram_waiting(const record *r) { return !r->posted.empty() && r->dgrams[r->posted.front()].done; }

// Starts what makes the record's readability known, once per kind.
bool arm_reading(record *r) {
  switch (r->kind) {
    case sock_kind::stream:
      if (!joined_port(r)) return false;
      if (!r->reported) post_zero_read(r);
      return true;
    case sock_kind::listener:
      if (!joined_port(r)) return false;
      if (r->accepts == nullptr) r->accepts = new (std::nothrow) accept_slot[kAcceptPool];
      if (r->accepts == nullptr) return false;
      fill_accept_pool(r);
      return true;
    case sock_kind::dgram:
      if (!joined_port(r)) return false;
      if (r->dgrams == nullptr) r->dgrams = new (std::nothrow) dgram_slot[kDgramPosts];
      if (r->dgrams == nullptr) return false;
      refill_dgrams(r);
      return true;
    default:
      return true;
  }
}

// --------------------------------------------------------- completions ----

// The socket is open: a close takes g_lock, which the caller holds.
bool op_succeeded(const record *r, op &o, DWORD *bytes) {
  DWORD flags = 0;
  return WSAGetOverlappedResult(r->s, &o.ov, bytes, FALSE, &flags) != FALSE;
}

void accept_done(record *r, accept_slot &a, bool ok) {
  const int slot = static_cast<int>(&a - r->accepts);
  if (ok) {
    r->accepted.push(slot);
    list(r);
    return;
  }
  // A client that reset before its connection was taken: the slot is
  // posted again with a fresh socket.
  closesocket(a.accepted);
  a.accepted = INVALID_SOCKET;
  post_accept(r, a);
}

void dgram_done(record *r, dgram_slot &d, bool ok, DWORD bytes) {
  // A datagram longer than the buffer is there, cut (WSAEMSGSIZE).
  if (ok || WSAGetLastError() == WSAEMSGSIZE) {
    d.got = static_cast<int>(ok ? bytes : kDgramRoom);
    d.done = true;
    list(r);
    return;
  }
  r->posted.remove(static_cast<int>(&d - r->dgrams));
  post_dgram(r, d);
}

// Sends the held bytes with one overlapped WSASend; a refusal at once is
// the connection's error from then on.
void post_send(record *r) {
  start_op(r, r->send, op_kind::send);
  r->send_len = r->held_len;
  WSABUF buf{static_cast<ULONG>(r->send_len), r->held};
  if (taken(r->send, WSASend(r->s, &buf, 1, nullptr, 0, &r->send.ov, nullptr) == 0)) return;
  r->send_error = WSAGetLastError();
  r->held_len = 0;
  r->send_len = 0;
}

// Closes a socket whose close waited for its held bytes, once they are out
// or failed.
void close_if_sent(record *r) {
  if (!r->close_when_sent || r->send.in_flight) return;
  r->close_when_sent = false;
  ::closesocket(r->s);
}

// An overlapped send completes whole or fails.  The bytes held behind it
// go next; once none are left, a caller waiting to send hears OS_POLL_OUT.
void send_done(record *r) {
  DWORD bytes = 0, flags = 0;
  const bool ok = WSAGetOverlappedResult(r->s, &r->send.ov, &bytes, FALSE, &flags) != FALSE;
  if (!ok) {
    r->send_error = WSAGetLastError();
    r->held_len = 0;
  } else {
    r->held_len -= r->send_len;
    std::memmove(r->held, r->held + r->send_len, static_cast<size_t>(r->held_len));
  }
  r->send_len = 0;
  if (r->held_len > 0) post_send(r);
  if (r->attached && !r->send.in_flight) {
    r->out_ready = true;
    list(r);
  }
  close_if_sent(r);
  release_if_unheld(r);
}

// What one completion that came through the port of `from` means for its
// record.  Completions of a detached record only give back what the
// operation held.  The poller it may have listed something in when that is
// another than `from` (a record that moved), else null.
os_poller *complete(os_poller *from, const OVERLAPPED_ENTRY &e) {
  if (e.lpOverlapped == nullptr) {
    if (e.lpCompletionKey == kKickKey) {
      from->kick_pending = false;
      return nullptr;
    }
    record *r = reinterpret_cast<record *>(e.lpCompletionKey);  // a wakeup's packet
    if (r->attached) {
      r->in_ready = true;
      list(r);
    }
    return nullptr;
  }
  op &o = *reinterpret_cast<op *>(e.lpOverlapped);
  record *r = o.rec;
  os_poller *const listed_in = r->p != from && !r->p->destroyed ? r->p : nullptr;  // read before r may go
  o.in_flight = false;
  --r->in_flight;
  if (o.what == op_kind::send) {
    send_done(r);
    return listed_in;
  }
  if (!r->attached) {
    release_if_unheld(r);
    return nullptr;
  }
  DWORD bytes = 0;
  const bool ok = op_succeeded(r, o, &bytes);
  if (o.what == op_kind::zero_read) {
    r->in_ready = true;
    r->failed = !ok;
    list(r);
  } else if (o.what == op_kind::accept) {
    accept_done(r, *reinterpret_cast<accept_slot *>(&o), ok);
  } else {
    dgram_done(r, *reinterpret_cast<dgram_slot *>(&o), ok, bytes);
  }
  return listed_in;
}

// A batch of completions that came through the port of `from`; the waits
// of other pollers they listed something in are told.
void complete_batch(os_poller *from, const OVERLAPPED_ENTRY *entries, int got) {
  os_poller *told[kCompletionBatch];
  int n = 0;
  for (int i = 0; i < got; ++i) {
    os_poller *p = complete(from, entries[i]);
    if (p != nullptr && std::find(told, told + n, p) == told + n) told[n++] = p;
  }
  for (int i = 0; i < n; ++i) notify(told[i]);
}

// ------------------------------------------------------------ the wait ----

// What a record has to report now.  OS_POLL_ERR is reported whether asked
// for or not, as poll reports it.
short readiness(const record *r) {
  if (!r->attached) return 0;
  short in = 0;
  switch (r->kind) {
    case sock_kind::listener: in = r->accepted.empty() ? 0 : OS_POLL_IN; break;
    case sock_kind::dgram: in = dgram_waiting(r) ? OS_POLL_IN : 0; break;
    default: in = r->in_ready ? OS_POLL_IN : 0; break;
  }
  short ready = static_cast<short>(in & r->events);
  if (r->out_ready) ready |= static_cast<short>(watched(r) & OS_POLL_OUT);
  if (r->failed) ready |= OS_POLL_ERR;
  return ready;
}

// Level-triggered readiness from completions: a stream reported at the last
// wait has its zero-byte receive posted again (it completes at once while
// the caller left bytes unread), and a listener or datagram socket stays
// ready while it holds results.  Records with nothing left leave the list.
bool look_again(os_poller *p) {
  std::vector<record *> before;
  before.swap(p->listed);
  bool ready = false;
  for (record *r : before) {
    r->listed = false;
    if (r->attached && r->kind == sock_kind::stream && r->reported) {
      r->reported = false;
      if ((r->events & OS_POLL_IN) != 0) post_zero_read(r);
    }
    if (readiness(r) != 0 || (r->attached && r->in_ready)) {
      list(r);
      ready = ready || readiness(r) != 0;
    } else {
      release_if_unheld(r);
    }
  }
  return ready;
}

// The sockets asked for OS_POLL_OUT: a select over them alone, at once;
// *selecting says whether any socket needs it.  Closes go through g_lock,
// so none of them is closed during the select.
bool look_for_out(os_poller *p, bool *selecting) {
  std::vector<record *> kept;
  std::vector<os_pollfd> fds;
  for (record *r : p->out_set) {
    // A stream that has held bytes is writable for its caller once they
    // are out, which its send's completion tells, whichever thread takes
    // it: only a connect is looked for with select.
    const bool by_completion = r->held != nullptr;
    if (!by_completion) r->out_ready = false;
    if (r->attached && (watched(r) & OS_POLL_OUT) != 0) {
      kept.push_back(r);
      fds.push_back({by_completion ? -1 : static_cast<int>(r->s), OS_POLL_OUT, 0});
    } else {
      r->on_out = false;
    }
  }
  for (record *r : p->out_set) {
    if (!r->on_out) release_if_unheld(r);
  }
  p->out_set.swap(kept);
  *selecting = std::any_of(fds.begin(), fds.end(), [](const os_pollfd &f) { return f.sock >= 0; });
  if (!*selecting || win32_poll(fds.data(), fds.size(), 0) <= 0) return false;
  bool ready = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    record *r = p->out_set[i];
    r->out_ready = true;
    if ((fds[i].revents & OS_POLL_ERR) != 0) r->failed = true;
    list(r);
    ready = true;
  }
  return ready;
}

int collect(os_poller *p, os_poller_event *out, int max) {
  int n = 0;
  for (record *r : p->listed) {
    if (n >= max) break;
    const short ready = readiness(r);
    if (ready == 0) continue;
    out[n++] = {r->key, ready};
    r->out_ready = false;
    if (r->kind == sock_kind::stream) {
      r->in_ready = false;
      r->failed = false;
      r->reported = true;
    } else if (r->kind == sock_kind::wakeup || r->kind == sock_kind::poller) {
      r->in_ready = false;
    } else {
      r->failed = false;
    }
  }
  return n;
}

// GetQueuedCompletionStatusEx with its time-out quirk handled: wine sets
// the count to 1 on a time-out, so the count is trusted only when the call
// succeeds.  -1 on failure.
int take_completions(HANDLE port, OVERLAPPED_ENTRY *entries, DWORD ms) {
  ULONG got = 0;
  if (GetQueuedCompletionStatusEx(port, entries, kCompletionBatch, &got, ms, FALSE)) return static_cast<int>(got);
  return GetLastError() == WAIT_TIMEOUT ? 0 : -1;
}

// A thread that slept on the port is back; the forwarding thread may wait
// there again once nobody else does.
void woke(os_poller *p) {
  if (--p->blocked == 0 && p->armed) WakeConditionVariable(&p->forwarder_cv);
}

// One round: readiness known before the wait is reported without waiting.
// A thread that sleeps on the port counts itself, under the lock in which
// it found nothing, so that one that lists something meanwhile sends it a
// packet (notify).  Several threads may wait on one poller: a channel's
// host, and the I/O thread finishing a round.
int wait_round(os_poller *p, os_poller_event *out, int max, DWORD ms) {
  bool asleep;
  {
    const hold h;
    bool ready = look_again(p);
    bool selecting = false;
    ready = look_for_out(p, &selecting) || ready;
    if (selecting) ms = std::min(ms, kOutLookMs);
    if (ready) ms = 0;
    asleep = ms > 0;
    if (asleep) ++p->blocked;
  }
  OVERLAPPED_ENTRY entries[kCompletionBatch];
  const int got = take_completions(p->port, entries, ms);
  const hold h;
  if (asleep) woke(p);
  if (got < 0) return -1;
  complete_batch(p, entries, got);
  const int n = collect(p, out, max);
  notify(p);
  return n;
}

// The forwarding thread of a watched poller: while its watcher asks for
// OS_POLL_IN and no other thread sleeps on its port, it waits there, and
// what it takes lists the poller's entry in the watcher (notify).
uint32_t forward(void *arg) {
  auto *p = static_cast<os_poller *>(arg);
  OVERLAPPED_ENTRY entries[kCompletionBatch];
  AcquireSRWLockExclusive(&g_lock);
  while (!p->forwarder_stop) {
    if (!p->armed || p->blocked > 0) {
      SleepConditionVariableSRW(&p->forwarder_cv, &g_lock, INFINITE, 0);
      continue;
    }
    ReleaseSRWLockExclusive(&g_lock);
    const int got = take_completions(p->port, entries, INFINITE);
    if (got < 0) Sleep(kFailedWaitMs);
    AcquireSRWLockExclusive(&g_lock);
    complete_batch(p, entries, got);
    notify(p);
  }
  ReleaseSRWLockExclusive(&g_lock);
  return 0;
}

}  // namespace

// Rounds are repeated until something is ready or the time is up: a round
// is cut short while sockets are watched for OS_POLL_OUT.
int win32_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - start;
    DWORD left = INFINITE;
    if (timeout_ms >= 0) left = spent >= static_cast<ULONGLONG>(timeout_ms) ? 0 : static_cast<DWORD>(timeout_ms - spent);
    const int n = wait_round(p, out, max, left);
    if (n != 0 || left == 0) return n;
  }
}

// ------------------------------------------------------------- entries ----

os_poller *os_poller_create(int) {
  auto *p = new (std::nothrow) os_poller;
  if (p == nullptr) return nullptr;
  p->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (p->port == nullptr) {
    delete p;
    return nullptr;
  }
  const hold h;
  g_last_handle += 4;
  p->handle = g_last_handle;
  g_pollers.push_back(p);
  return p;
}

namespace {

// Connects a wakeup to the port: its signals become packets.  One packet at
// once, for a signal that came while it still sent to its socket.
void bind_wakeup(record *r, os_wakeup *w) {
  r->wakeup = w;
  w->rec = r;
  w->port = r->p->port;
  PostQueuedCompletionStatus(w->port, 0, reinterpret_cast<ULONG_PTR>(r), nullptr);
}

void unbind_wakeup(record *r) {
  if (r->wakeup == nullptr) return;
  r->wakeup->port = nullptr;
  r->wakeup->rec = nullptr;
  r->wakeup = nullptr;
}

// Takes the record out when its socket closes or its poller goes: the
// kernel gives its operations back (cancelled) before the record goes.
void detach(record *r) {
  r->attached = false;
  if (r->in_flight > 0) CancelIoEx(reinterpret_cast<HANDLE>(r->s), nullptr);
  if (r->accepts != nullptr) close_pool(r);
  unbind_wakeup(r);
  release_if_unheld(r);
}

record *make_record(os_poller *p, SOCKET s, sock_kind kind) {
  auto *r = new (std::nothrow) record;
  if (r == nullptr) return nullptr;
  r->s = s;
  r->p = p;
  r->kind = kind;
  r->index = p->all.size();
  p->all.push_back(r);
  if (kind == sock_kind::wakeup) bind_wakeup(r, g_wakeups[s]);
  return r;
}

void drop(std::vector<record *> &list, const record *r) { list.erase(std::find(list.begin(), list.end(), r)); }

// Moves record `r` into poller `to` with what it has to report; its
// completions keep coming through its socket's port, and whoever takes
// them lists them in `to`.
// A listed record stays listed: a stream reported at its last wait has its
// zero-byte receive posted again at the next wait of the poller it is in.
void move_record(record *r, os_poller *to) {
  const bool was_listed = r->listed;
  if (r->listed) drop(r->p->listed, r);
  if (r->on_out) drop(r->p->out_set, r);
  r->listed = false;
  r->on_out = false;
  leave_all(r);
  r->p = to;
  r->index = to->all.size();
  to->all.push_back(r);
  if (was_listed) list(r);
}

// The record of a socket that poller `p` asks for `events` while another
// poller holds it.  OS_POLL_OUT alone beside that poller's OS_POLL_IN is
// reported through the other poller (a stream whose channel reads it and
// whose refused bytes the I/O thread sends); anything else moves the
// record to `p` (a connection moved to another channel, or open after its
// connect), and an OS_POLL_OUT the other poller asked for is then reported
// through `p`.
record *taken_over(record *r, os_poller *p, short events) {
  if (r->p == p) return r;
  if ((events & OS_POLL_IN) == 0 && (r->events & OS_POLL_IN) != 0) return r;
  os_poller *from = r->p;
  os_poller *out = (r->events & OS_POLL_OUT) != 0 ? from : r->out_other;
  move_record(r, p);
  r->events = 0;
  r->out_other = out == p ? nullptr : out;
  return r;
}

// The socket's record, made at its first entry; null when it is no socket,
// its port is gone, or the heap refused.
record *entered(os_poller *p, SOCKET s, short events) {
  const auto it = g_socks.find(s);
  if (it != g_socks.end() && it->second.rec != nullptr) return taken_over(it->second.rec, p, events);
  sock_entry e = it != g_socks.end() ? it->second : sock_entry{};
  const sock_kind kind = kind_of(s);
  if (kind == sock_kind::unknown || e.port_gone) return nullptr;
  e.rec = make_record(p, s, kind);
  g_socks[s] = e;
  return e.rec;
}

os_poller *poller_of_handle(int handle) {
  if ((handle & 3) != 1) return nullptr;  // socket numbers are multiples of 4
  for (os_poller *p : g_pollers) {
    if (p->handle == handle && !p->destroyed) return p;
  }
  return nullptr;
}

// Enters poller `inner` into `p` as one entry, ready while `inner` has
// something listed.  Watched for OS_POLL_IN it is armed: inner's
// forwarding thread, started at the first arming, then waits on inner's
// port whenever no other thread does.
int watch_poller(os_poller *p, os_poller *inner, short events, uint64_t key) {
  if (inner == p) return -1;
  record *r = inner->watcher;
  if (r == nullptr) {
    r = make_record(p, INVALID_SOCKET, sock_kind::poller);
    if (r == nullptr) return -1;
    r->inner = inner;
    inner->watcher = r;
  }
  if (r->p != p) return -1;  // one watcher at a time
  const bool arm = (events & OS_POLL_IN) != 0;
  uint32_t tid = 0;
  if (arm && inner->forwarder == 0 && !os_thread_start(forward, inner, &inner->forwarder, &tid)) return -1;
  r->key = key;
  r->events = events;
  inner->armed = arm;
  if (arm) WakeConditionVariable(&inner->forwarder_cv);
  notify(inner);
  return 0;
}

}  // namespace

int win32_poller_set(os_poller *p, int sock_number, short events, uint64_t key) {
  if (sock_number < 0) return -1;
  const hold h;
  if (os_poller *inner = poller_of_handle(sock_number)) return watch_poller(p, inner, events, key);
  record *r = entered(p, sock(sock_number), events);
  if (r == nullptr) return -1;
  if (r->p == p) {
    r->key = key;
    r->events = events;
  } else {
    r->out_other = (events & OS_POLL_OUT) != 0 ? p : nullptr;
  }
  if ((r->events & OS_POLL_IN) != 0 && !arm_reading(r)) return -1;
  if ((watched(r) & OS_POLL_OUT) != 0) watch_out(r);
  if (readiness(r) != 0) list(r);
  notify(r->p);
  return 0;
}

// The record stays, with its operations posted, until the socket closes:
// cancelling them would close connections the pool's AcceptEx has already
// taken and drop datagrams already received, while the caller takes a
// socket out only for a while (a listener at rest, a connection between two
// channels) or just before it closes it.  Nothing is reported meanwhile.
void os_poller_remove(os_poller *p, int sock_number) {
  const hold h;
  const auto it = g_socks.find(sock(sock_number));
  if (it == g_socks.end() || it->second.rec == nullptr) return;
  record *r = it->second.rec;
  if (r->p == p) r->events = 0;
  if (r->out_other == p) r->out_other = nullptr;
}

namespace {

// Operations that come back through the port of `p`, whichever poller
// their records are in now.
int in_flight_through(const os_poller *p) {
  int n = 0;
  for (const os_poller *q : g_pollers) {
    for (const record *r : q->all) n += r->home == p ? r->in_flight : 0;
  }
  return n;
}

// Sockets that joined the port of `p` can join no other; those another
// poller holds now have their operations cancelled, which come back
// through this port.
void forget_port(os_poller *p) {
  for (auto &[s, e] : g_socks) {
    if (e.home != p) continue;
    e.home = nullptr;
    e.port_gone = true;
    if (e.rec != nullptr && e.rec->in_flight > 0) CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  }
}

// The entries between `p` and other pollers: its own in its watcher, the
// pollers it watches, and OS_POLL_OUT it asked of records another holds.
void unlink_watches(os_poller *p) {
  if (record *w = p->watcher) {
    p->watcher = nullptr;
    w->inner = nullptr;
    w->attached = false;
    release_if_unheld(w);
  }
  for (record *r : p->all) {
    if (r->kind != sock_kind::poller || r->inner == nullptr) continue;
    r->inner->watcher = nullptr;
    r->inner->armed = false;
    r->inner = nullptr;
    r->attached = false;
  }
  for (auto &[s, e] : g_socks) {
    if (e.rec != nullptr && e.rec->out_other == p) e.rec->out_other = nullptr;
  }
}

// Ends the forwarding thread: a packet takes it out of its wait.
void stop_forwarder(os_poller *p) {
  uintptr_t thread = 0;
  {
    const hold h;
    thread = p->forwarder;
    p->forwarder_stop = true;
    WakeConditionVariable(&p->forwarder_cv);
    if (thread != 0) PostQueuedCompletionStatus(p->port, 0, kKickKey, nullptr);
  }
  if (thread != 0) os_thread_join(thread);
}

}  // namespace

// Every operation is cancelled and waited for before its buffers go; what
// the kernel has not given back in kCancelWaitMs stays allocated, and so
// does the poller while a record of a socket that joined another port is
// still held.
void os_poller_destroy(os_poller *p) {
  stop_forwarder(p);
  {
    const hold h;
    for (auto &[s, e] : g_socks) {
      if (e.rec != nullptr && e.rec->p == p) {
        record *r = e.rec;
        e.rec = nullptr;
        detach(r);
      }
    }
    // Streams closed while holding bytes: their sends are given up too.
    for (record *r : p->all) {
      if (r->close_when_sent) CancelIoEx(reinterpret_cast<HANDLE>(r->s), nullptr);
    }
    unlink_watches(p);
    forget_port(p);
  }
  const ULONGLONG start = GetTickCount64();
  OVERLAPPED_ENTRY entries[kCompletionBatch];
  for (;;) {
    {
      const hold h;
      if (in_flight_through(p) == 0 || GetTickCount64() - start >= kCancelWaitMs) break;
    }
    const int got = take_completions(p->port, entries, 100);
    const hold h;
    complete_batch(p, entries, got);
  }
  const hold h;
  const std::vector<record *> left = p->all;
  for (record *r : left) {
    r->listed = false;
    r->on_out = false;
    release_if_unheld(r, true);
  }
  if (p->all.empty()) {
    free_poller(p);
  } else {
    p->destroyed = true;  // the kernel still holds buffers: the poller stays allocated too
  }
}

// Another poller watches this one through its handle (watch_poller).
int os_poller_handle(const os_poller *p) { return p->handle; }

// ---------------------------------- accepts and datagrams handed out ----

namespace {

record *record_of(SOCKET s, sock_kind kind) {
  const auto it = g_socks.find(s);
  if (it == g_socks.end() || it->second.rec == nullptr || it->second.rec->kind != kind) return nullptr;
  return it->second.rec;
}

void copy_addr(const sockaddr_in &from, void *addr, int *addrlen) {
  if (addr == nullptr || addrlen == nullptr) return;
  const int n = std::min<int>(*addrlen, sizeof from);
  std::memcpy(addr, &from, static_cast<size_t>(n));
  *addrlen = sizeof from;
}

// The oldest accepted connection of a pooled listener, made a full socket
// of its own (SO_UPDATE_ACCEPT_CONTEXT) with the peer's address AcceptEx
// wrote; the slot is posted again.
int hand_out_accept(record *r, void *addr, int *addrlen) {
  accept_slot &a = r->accepts[r->accepted.pop()];
  const SOCKET s = a.accepted;
  a.accepted = INVALID_SOCKET;
  setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char *>(&r->s), sizeof r->s);
  sockaddr *local = nullptr, *peer = nullptr;
  INT local_len = 0, peer_len = 0;
  const LPFN_GETACCEPTEXSOCKADDRS addrs_of = accept_addrs(r->s);
  if (addrs_of != nullptr)
    addrs_of(a.addrs, 0, kAcceptAddrRoom, kAcceptAddrRoom, &local, &local_len, &peer, &peer_len);
  if (peer != nullptr && peer_len >= static_cast<INT>(sizeof(sockaddr_in)))
    copy_addr(*reinterpret_cast<const sockaddr_in *>(peer), addr, addrlen);
  fill_accept_pool(r);
  return static_cast<int>(s);
}

// The oldest received datagram into `into`, cut to its room; the buffer is
// posted again.
void hand_out_dgram(record *r, os_dgram &into) {
  dgram_slot &d = r->dgrams[r->posted.pop()];
  into.len = std::min(d.got, into.cap);
  std::memcpy(into.data, d.data, static_cast<size_t>(into.len));
  into.addr = d.from.sin_addr.s_addr;
  into.port = d.from.sin_port;
  post_dgram(r, d);
}

}  // namespace

// A listener in a poller hands out what its AcceptEx pool took; with none
// taken it would block, unless nothing is posted because the system lacks
// descriptors, which is then what it reports.
bool win32_pooled_accept(int s, void *addr, int *addrlen, int *result) {
  const hold h;
  record *r = record_of(sock(s), sock_kind::listener);
  if (r == nullptr || r->accepts == nullptr) return false;
  if (!r->accepted.empty()) {
    *result = hand_out_accept(r, addr, addrlen);
    return true;
  }
  fill_accept_pool(r);
  const bool starved = r->accept_error != 0 && posted_accepts(r) == 0;
  WSASetLastError(starved ? r->accept_error : WSAEWOULDBLOCK);
  *result = -1;
  return true;
}

// A datagram socket in a poller hands out what its posted receives took.
bool win32_pooled_recv(int s, os_dgram *dgrams, int count, int *result) {
  const hold h;
  record *r = record_of(sock(s), sock_kind::dgram);
  if (r == nullptr || r->dgrams == nullptr) return false;
  int n = 0;
  while (n < count && dgram_waiting(r)) hand_out_dgram(r, dgrams[n++]);
  if (n == 0) refill_dgrams(r);
  // Reposted receives that took a datagram at once bring nothing through
  // the port: a thread asleep on it hears of them from here.
  if (dgram_waiting(r)) notify(r->p);
  if (n == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    n = -1;
  }
  *result = n;
  return true;
}

bool win32_pooled_recvfrom(int s, void *buf, int len, void *from, int *fromlen, int *result) {
  os_dgram one{buf, len, 0, 0, 0};
  if (!win32_pooled_recv(s, &one, 1, result)) return false;
  if (*result != 1) return true;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = one.addr;
  peer.sin_port = one.port;
  copy_addr(peer, from, fromlen);
  *result = one.len;
  return true;
}

// ---------------------------------------------------------------- sends ----

namespace {

int total_of(const os_iovec *parts, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].len;
  return total;
}

int plain_send(SOCKET s, const os_iovec *parts, int count) {
  WSABUF bufs[OS_SENDV_MAX];
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char *>(const_cast<void *>(parts[i].data));  // WSASend only reads them
    bufs[i].len = static_cast<ULONG>(parts[i].len);
  }
  DWORD sent = 0;
  if (WSASend(s, bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<int>(sent);
}

// Copies the bytes of `parts` from offset `skip` behind the held ones, as
// many as fit: how many.
int hold_bytes(record *r, const os_iovec *parts, int count, int skip) {
  int added = 0;
  for (int i = 0; i < count && r->held_len < kSendHeld; ++i) {
    int len = parts[i].len;
    const char *from = static_cast<const char *>(parts[i].data);
    if (skip >= len) {
      skip -= len;
      continue;
    }
    from += skip;
    len -= skip;
    skip = 0;
    const int n = std::min(len, kSendHeld - r->held_len);
    std::memcpy(r->held + r->held_len, from, static_cast<size_t>(n));
    r->held_len += n;
    added += n;
  }
  return added;
}

// Takes what the socket refused of a send that gave `sent` bytes: the rest,
// up to kSendHeld, is held and sent with an overlapped WSASend.
int hold_rest(record *r, const os_iovec *parts, int count, int sent) {
  if (r->held == nullptr && joined_port(r)) r->held = new (std::nothrow) char[kSendHeld];
  const int added = r->held == nullptr ? 0 : hold_bytes(r, parts, count, sent);
  if (added > 0 && !r->send.in_flight) post_send(r);
  if (sent + added > 0) return sent + added;
  WSASetLastError(WSAEWOULDBLOCK);
  return -1;
}

}  // namespace

// A stream in a poller never makes its caller wait for writability while
// it has room: bytes its socket refuses are held and sent with an
// overlapped WSASend, and reported taken; later sends queue behind them, in
// order, and past kSendHeld would block (OS_POLL_OUT is then reported once
// the held bytes are out).  The first attempt goes to the socket directly
// outside the lock; the caller sends on one socket from one thread at a
// time, as the connection manager's tx lock makes it.
bool win32_stream_send(int s, const os_iovec *parts, int count, int *result) {
  bool queue = false;
  {
    const shared_hold h;  // the common case only looks: senders on other sockets do not wait for each other
    const record *r = record_of(sock(s), sock_kind::stream);
    if (r == nullptr) return false;
    if (r->send_error != 0) {
      WSASetLastError(r->send_error);
      *result = -1;
      return true;
    }
    queue = r->held_len > 0;
  }
  int sent = 0;
  if (!queue) {
    const int n = plain_send(sock(s), parts, count);
    if (n == total_of(parts, count) || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
      *result = n;
      return true;
    }
    sent = std::max(n, 0);
  }
  const hold h;
  record *r = record_of(sock(s), sock_kind::stream);
  *result = r != nullptr ? hold_rest(r, parts, count, sent) : (sent > 0 ? sent : -1);  // -1: closed meanwhile
  return true;
}

// ------------------------------------------------------------- closing ----

// A socket that is closed leaves its poller here, before its number can be
// given to a new socket, and its operations are cancelled.  A stream that
// still holds bytes closes once they are out, as a socket closes after the
// bytes in its send buffer: only its other operations are cancelled now.
int os_sock_close(int s) {
  {
    const hold h;
    const auto it = g_socks.find(sock(s));
    if (it != g_socks.end()) {
      record *r = it->second.rec;
      g_socks.erase(it);
      if (r != nullptr && r->send.in_flight) {
        r->close_when_sent = true;
        r->attached = false;
        if (r->zero.in_flight) CancelIoEx(reinterpret_cast<HANDLE>(r->s), &r->zero.ov);
        return 0;
      }
      if (r != nullptr) detach(r);
    }
  }
  return ::closesocket(sock(s));
}

// -------------------------------------------------------------- wakeup ----
//
// A datagram socket bound to a loopback port and connected to itself, so
// that os_poll users see a signal as a readable socket.  Once the wakeup is
// entered into a poller, a signal is a packet posted to the poller's port
// instead.  The wakeup holds its own reference to the sockets layer, so it
// works whatever the host has started.

os_wakeup *os_wakeup_create() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long on = 1;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    WSACleanup();
    return nullptr;
  }
  auto *w = new (std::nothrow) os_wakeup{s, 0, 0, nullptr, nullptr};
  if (w == nullptr) {
    ::closesocket(s);
    WSACleanup();
    return nullptr;
  }
  const hold h;
  g_wakeups[s] = w;
  return w;
}

void os_wakeup_destroy(os_wakeup *w) {
  os_sock_close(static_cast<int>(w->s));
  {
    const hold h;
    g_wakeups.erase(w->s);
  }
  delete w;
  WSACleanup();
}

void os_wakeup_signal(os_wakeup *w) {
  if (InterlockedExchange(&w->signalled, 1) != 0) return;
  const shared_hold h;
  if (w->port != nullptr) {
    PostQueuedCompletionStatus(w->port, 0, reinterpret_cast<ULONG_PTR>(w->rec), nullptr);
  } else {
    InterlockedExchange(&w->via_socket, 1);
    const char one = 1;
    ::send(w->s, &one, 1, 0);
  }
}

// The reads come first and the flag is cleared after them: a signal that
// lands before the clear was already seen, and one that lands after it
// signals again.  Clearing first would let the reads swallow a racing
// signal's byte while its flag stays set, and every later signal would skip
// its call.
void os_wakeup_drain(os_wakeup *w) {
  if (InterlockedExchange(&w->via_socket, 0) != 0) {
    char buf[64];
    while (::recv(w->s, buf, sizeof buf, 0) > 0) {
    }
  }
  InterlockedExchange(&w->signalled, 0);
}

int os_wakeup_socket(const os_wakeup *w) { return static_cast<int>(w->s); }
