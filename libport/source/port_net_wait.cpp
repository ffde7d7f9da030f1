// port_net_wait.cpp - port_net_wait: who reads a channel's sockets, and the
// hosts that sleep until its events come.
//
// A channel has one reader at a time, named by its `reader` word: the I/O
// thread, or the host thread inside port_net_wait that took the channel on
// entry.  Every move is one atomic step at a named point (the table is in
// docs/ARCHITECTURE.md, the checked model in models/net_channel.pml):
//
//   I/O thread or away -> host   a host enters the wait on an empty channel
//   host -> away                 the reading host leaves; one sleeping waiter
//                                is woken and takes the channel if it is
//                                still empty
//   away -> I/O thread           the I/O thread, kNetHostAwayMs after the
//                                host left (port_net_io.cpp)
//
// Only the holder moves a channel out of `host`, so that move is a store;
// the others are compare-and-swaps.  The I/O thread's entry for the
// channel's poller is its own business: it arms the entry when it takes the
// channel and disarms it when a readiness shows the channel is a host's.
//
// Other hosts inside the wait sleep on the channel's semaphore.  A waiter
// counts itself in `sleepers` and then looks at the ring and the reader
// word; a poster raises `queued` and then looks at `sleepers` (both steps
// sequentially consistent), so an event either is seen by the waiter or
// finds it counted.  A waker takes the waiters it wakes off the count (one
// compare-and-swap) and posts one unit for each; a waiter whose sleep ended
// without a unit takes itself off, or, when a waker took it off first,
// takes the unit that waker is posting.  So every unit posted is taken by
// exactly one waiter, and none is left behind to wake a later wait early.
#include <algorithm>
#include <climits>

#include "port_net_internal.h"

namespace {

bool channel_gone(const PORT_NET_CHANNEL &ch, uint32_t epoch) {
  return ch.in_use.load() != 1 || ch.epoch.load() != epoch;
}

// A host may read the channel's sockets itself: the platform's poller can
// be watched by another, and the channel has one.
bool readable_by_host(const PORT_NET_CHANNEL &ch) { return ch.poller.load(std::memory_order_acquire) != nullptr; }

// Takes the channel for the calling host, from the I/O thread or from
// nobody: what it took it from, or kNetReaderHost when another host holds it.
int32_t take_reader(PORT_NET_CHANNEL &ch) {
  int32_t seen = ch.reader.load();
  while (seen != kNetReaderHost) {
    if (ch.reader.compare_exchange_weak(seen, kNetReaderHost)) return seen;
  }
  return kNetReaderHost;
}

// The reading host leaves.  The time goes first, so that the I/O thread,
// which reads it after it has seen `away`, never finds an older one; a
// waiter still asleep is woken to take the channel over.
void leave_reader(PORT_NET_CHANNEL &ch) {
  const uint64_t now = os_monotonic_ms();
  ch.left_ms.store(now, std::memory_order_relaxed);
  ch.reader.store(kNetReaderAway);
  if (ch.sleepers.load() > 0) net_wake_sleepers(ch, 1);
  net_io_note_away(now);
}

// The reading host's buffers, made at the first wait that holds the
// channel; only the holder touches `area`.
bool ensure_area(PORT_NET_CHANNEL &ch) {
  if (ch.area == nullptr) ch.area = net_rx_area_make();
  return ch.area != nullptr;
}

// Serves the channel from the calling host, which holds it, until its ring
// holds an event, `deadline` passes (one round is served even when the time
// is up) or the channel is freed; then lets it go.  A host that may sleep
// says so before it looks at the ring a last time; a poster looks at that
// after it has published, so an event published meanwhile either is seen
// here or signals the wakeup.  What port_net_wait returns, or -1 when the
// event that ended the stay was taken by another waiter meanwhile and the
// time is not up: the caller then waits on.
int read_as_host(PORT_NET_CHANNEL &ch, uint64_t deadline, uint32_t epoch) {
  os_poller *p = ch.poller.load(std::memory_order_acquire);
  bool ok = true;
  for (bool looked = false;; looked = true) {
    if (net_channel_has_event(ch) || channel_gone(ch, epoch)) break;
    const uint64_t now = os_monotonic_ms();
    if (now >= deadline && looked) break;
    const int ms = static_cast<int>(std::min<uint64_t>(now >= deadline ? 0 : deadline - now, INT_MAX));
    if (ms > 0) ch.host_asleep.store(1);
    ok = net_channel_has_event(ch) || net_serve_round(ch, p, *ch.area, ms);
    if (ms > 0) ch.host_asleep.store(0);
    if (!ok) break;
  }
  leave_reader(ch);
  if (net_channel_has_event(ch)) return 1;
  return ok && !channel_gone(ch, epoch) && os_monotonic_ms() < deadline ? -1 : 0;
}

// Takes the channel and serves it when the calling host can: -1 when it
// cannot (another host holds it, or the heap refuses the buffers, and the
// channel then goes back to whoever had it) or the caller is to wait on
// (read_as_host), else what port_net_wait returns.
int try_reading(PORT_NET_CHANNEL &ch, uint64_t deadline, uint32_t epoch, bool &may_read) {
  const int32_t was = take_reader(ch);
  if (was == kNetReaderHost) return -1;
  if (ensure_area(ch)) return read_as_host(ch, deadline, epoch);
  ch.reader.store(was);
  may_read = false;  // sleep as a waiter while the I/O thread reads
  return -1;
}

// Takes the caller off the sleepers after a sleep that no waker ended.  A
// waker that took it off first is posting its unit, which is taken here.
void stop_sleeping(PORT_NET_CHANNEL &ch) {
  int32_t seen = ch.sleepers.load();
  while (seen > 0) {
    if (ch.sleepers.compare_exchange_weak(seen, seen - 1)) return;
  }
  os_sem_wait(ch.signal);
}

// Sleeps until a waker wakes the caller or `deadline` passes; false when
// the time ran out (or the sleep failed).  Nothing to sleep for when an
// event or a free is there already, or a channel that the caller may read
// and no host holds.  A sleep that the semaphore's clock ended before the
// platform clock's deadline goes on.
bool sleep_as_waiter(PORT_NET_CHANNEL &ch, uint64_t deadline, uint32_t epoch, bool may_read) {
  ch.sleepers.fetch_add(1);
  const bool take_it = may_read && ch.reader.load() != kNetReaderHost;
  if (net_channel_has_event(ch) || take_it || channel_gone(ch, epoch)) {
    stop_sleeping(ch);
    return true;
  }
  const uint64_t now = os_monotonic_ms();
  const uint32_t ms = static_cast<uint32_t>(std::min<uint64_t>(now < deadline ? deadline - now : 0, UINT32_MAX));
  const os_wait slept = ms > 0 ? os_sem_timedwait(ch.signal, ms) : os_wait::timeout;
  if (slept == os_wait::ok) return true;
  stop_sleeping(ch);
  return slept == os_wait::timeout && os_monotonic_ms() < deadline;
}

}  // namespace

void net_wake_sleepers(PORT_NET_CHANNEL &ch, int count) {
  int32_t seen = ch.sleepers.load();
  while (seen > 0 && count > 0) {
    const int32_t woken = std::min(seen, count);
    if (!ch.sleepers.compare_exchange_weak(seen, seen - woken)) continue;
    for (int i = 0; i < woken; ++i) os_sem_post(ch.signal);
    return;
  }
}

// The reading host takes one of the events itself: it is awake and looks at
// the ring before every round, or asleep and signalled here.
void net_wake_for_events(PORT_NET_CHANNEL &ch, int count) {
  int others = count;
  if (ch.reader.load() == kNetReaderHost) {
    if (ch.host_asleep.load() != 0) os_wakeup_signal(ch.host_wakeup);
    --others;
  }
  if (others > 0 && ch.sleepers.load() > 0) net_wake_sleepers(ch, others);
}

int port_net_wait(int chan, int timeout_ms) {
  PORT_NET_CHANNEL *found = net_channel(chan);
  if (found == nullptr || found->in_use.load(std::memory_order_acquire) != 1) return -1;
  PORT_NET_CHANNEL &ch = *found;
  const uint32_t epoch = ch.epoch.load();
  net_consumer_done();  // the replies this thread joined leave before it waits
  const uint64_t deadline = os_monotonic_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  bool may_read = readable_by_host(ch);
  for (;;) {
    if (net_channel_has_event(ch)) return 1;
    if (channel_gone(ch, epoch)) return 0;
    if (may_read) {
      const int served = try_reading(ch, deadline, epoch, may_read);
      if (served >= 0) return served;
    }
    if (!sleep_as_waiter(ch, deadline, epoch, may_read)) return net_channel_has_event(ch) ? 1 : 0;
  }
}
