// port_net_lane.cpp - the send lane thread: half of a batch of joined
// datagrams, and the joined replies of a stream connection a host moved on from.
//
// On loopback and fast links most of a datagram's cost is the kernel's
// work inside the send call, so one thread sending an endpoint's replies
// caps the endpoint at what one processor can push.  A batch of joined
// datagrams is therefore cut into two lanes by a hash of the destination:
// the sending thread sends one lane while the lane thread sends the other
// on the same socket (an unconnected UDP send takes no socket lock), and
// the batch is complete when both have left.  Datagrams of one peer are
// always in the same lane, in their order, so no peer sees them reordered.
// The lane thread is one for the process and takes one batch at a time:
// when it is busy or has not picked a lane up by the time the sender's own
// lane is out, the sender sends that lane itself.  The thread is woken as
// a batch starts joining, so that it is running by the time it leaves.
// The call returns only once every datagram of the batch has left, so the
// caller's buffer and socket stay its own as before (close, detach and
// free wait on the tx lock).
//
// The same thread also sends for a host that reads the events of many
// stream connections: when the host moves on from one connection's events
// to another's, the replies it joined for the first leave from the lane
// thread while it is free, so that the host goes on reading and joining
// instead of spending most of its time in the kernel's send.  That send is
// the host's own (net_flush_joined, under the slot's tx lock), made from
// another thread; a busy lane thread leaves it to the host.
#include "port_net_internal.h"

namespace {

// Datagrams below this leave from the calling thread alone: the lane
// thread's wake-up would cost more than the half of the sending it saves.
constexpr int kSplitMin = 8;
constexpr int kWaitSpins = 2048;  // pauses on a lane under way before the sender yields
// Pauses the woken lane thread looks for a job after its last before it
// sleeps (about 64 us).  16384 measured no faster on one endpoint or eight,
// and cost a host that sends a batch now and then 0.5 ms of a processor a
// batch.
constexpr int kReadySpins = 2048;

// Where the one lane job stands.
enum : int32_t { kLaneFree = 0, kLaneFilling = 1, kLanePosted = 2, kLaneTaken = 3, kLaneDone = 4 };

struct lane_job {
  std::atomic<int32_t> state{kLaneFree};
  // Written by the sender before kLanePosted, read by the lane thread after it.
  int sock = -1;
  const os_dgram *dgrams = nullptr;
  int count = 0;
  // Written by the lane thread before kLaneDone.
  net_dgram_tally tally{};
};

struct lane_thread {
  os_sem *signal = nullptr;  // posted by whoever finds the thread asleep
  uintptr_t handle = 0;      // 0: no lane thread; every batch leaves from its sender
  std::atomic<int32_t> stop{0};
  // 1 while the thread is awake and looks at the job; a sender that sets it
  // from 0 posts the signal.
  std::atomic<int32_t> awake{0};
  lane_job job;
};

lane_thread lane;

// Wakes the lane thread unless it is awake already.
void wake_lane() {
  if (lane.awake.exchange(1) == 0) os_sem_post(lane.signal);
}

// Sends the posted job, unless its sender has taken it back: true when
// there was one to send.
bool run_posted_job() {
  int32_t posted = kLanePosted;
  if (!lane.job.state.compare_exchange_strong(posted, kLaneTaken)) return false;
  lane.job.tally = net_send_dgrams(lane.job.sock, lane.job.dgrams, lane.job.count);
  lane.job.state.store(kLaneDone, std::memory_order_release);
  return true;
}

// The stream flush posted to the lane thread: channel id and connection
// id, 0 when there is none.  Set by a host from 0, cleared by the lane
// thread once it has sent the bytes.
std::atomic<uint64_t> stream_flush{0};

uint64_t stream_flush_of(int chan, int conn) {
  return static_cast<uint64_t>(static_cast<uint32_t>(chan)) << 32 | static_cast<uint32_t>(conn);
}

// Sends the posted stream flush: true when there was one.
bool run_stream_flush() {
  const uint64_t job = stream_flush.load();
  if (job == 0) return false;
  net_flush_joined(static_cast<int>(job >> 32), static_cast<int>(job & 0xFFFFFFFFu));
  stream_flush.store(0, std::memory_order_release);
  return true;
}

// One look at both jobs: true when either was there.
bool run_jobs() {
  const bool lane_sent = run_posted_job();
  const bool stream_sent = run_stream_flush();
  return lane_sent || stream_sent;
}

// Once woken the thread looks at the job for kReadySpins pauses after its
// last one, then it says that it sleeps, looks a last time and sleeps.  A
// batch wakes it when it starts joining (net_lane_expect): woken only when
// the batch left, it often came to run after its sender had sent its own
// lane, and a quarter to a third of the batches then left from one thread.
// A sender posts its job before it looks at `awake`, so either the thread
// sees the job or the sender sees it asleep and wakes it.
uint32_t lane_main(void *) {
  for (;;) {
    for (int spins = 0; spins < kReadySpins; ++spins) {
      if (lane.stop.load(std::memory_order_acquire) != 0) return 0;
      if (run_jobs()) spins = 0;
      cpu_pause();
    }
    lane.awake.store(0);
    if (run_jobs()) {
      lane.awake.store(1);
      continue;
    }
    os_sem_wait(lane.signal);
    lane.awake.store(1);
  }
}

// The lane of a destination: one bit of a multiplicative hash of the
// address and the port.
int lane_of(const os_dgram &d) {
  const uint32_t key = d.addr ^ (static_cast<uint32_t>(d.port) << 16 | d.port);
  return static_cast<int>((key * 0x9E3779B1u) >> 31);
}

void add_tally(net_dgram_tally &to, const net_dgram_tally &from) {
  to.bytes += from.bytes;
  to.refused += from.refused;
}

// Waits for the lane thread to finish the lane it took.
void wait_done() {
  int spins = 0;
  while (lane.job.state.load(std::memory_order_acquire) != kLaneDone) {
    if (++spins == kWaitSpins) {
      os_sleep_ms(0);
      spins = 0;
    }
    cpu_pause();
  }
}

// Batches of datagrams are split unless several hosts of busy channels
// serve them: at eight UDP endpoints the lane thread's spin after each job
// took a processor the hosts needed, and the rate was higher without it.
// (Stream flushes still go to it: four TCP hosts lost a tenth of their rate
// without it.)
bool lanes_in_use() { return lane.handle != 0 && net.hosts_serve_alone.load(std::memory_order_relaxed) == 0; }

}  // namespace

net_dgram_tally net_send_dgrams(int s, const os_dgram *dgrams, int count) {
  net_dgram_tally t{};
  int i = 0;
  while (i < count) {
    const int n = os_sock_send_batch(s, dgrams + i, count - i);
    if (n > 0) {
      for (int k = i; k < i + n; ++k) t.bytes += dgrams[k].len;
      i += n;
      t.last_sent = i == count;
      continue;
    }
    t.last_error = os_sock_last_error();
    const int lost = os_sock_error_would_block(t.last_error) ? count - i : 1;
    t.refused += lost;
    i += lost;
    t.last_sent = false;
  }
  return t;
}

net_dgram_tally net_send_dgrams_split(int s, const os_dgram *dgrams, int count) {
  int32_t free_job = kLaneFree;
  if (count < kSplitMin || !lanes_in_use() ||
      !lane.job.state.compare_exchange_strong(free_job, kLaneFilling, std::memory_order_acquire))
    return net_send_dgrams(s, dgrams, count);
  os_dgram lanes[2][kNetDgramBatchMax];
  int counts[2] = {0, 0};
  for (int i = 0; i < count; ++i) {
    const int l = lane_of(dgrams[i]);
    lanes[l][counts[l]++] = dgrams[i];
  }
  // The lane of the last datagram says whether it was sent.
  const int last_lane = lane_of(dgrams[count - 1]);
  if (counts[0] == 0 || counts[1] == 0) {
    lane.job.state.store(kLaneFree, std::memory_order_release);
    return net_send_dgrams(s, dgrams, count);
  }
  lane.job.sock = s;
  lane.job.dgrams = lanes[1];
  lane.job.count = counts[1];
  lane.job.state.store(kLanePosted);
  wake_lane();
  net_dgram_tally own = net_send_dgrams(s, lanes[0], counts[0]);
  net_dgram_tally other;
  int32_t posted = kLanePosted;
  if (lane.job.state.compare_exchange_strong(posted, kLaneFilling, std::memory_order_acquire)) {
    other = net_send_dgrams(s, lanes[1], counts[1]);  // not picked up yet: sent here
  } else {
    wait_done();
    other = lane.job.tally;
  }
  lane.job.state.store(kLaneFree, std::memory_order_release);
  net_dgram_tally t = last_lane == 0 ? own : other;
  add_tally(t, last_lane == 0 ? other : own);
  return t;
}

bool net_lane_flush_stream(int chan, int conn) {
  uint64_t none = 0;
  if (lane.handle == 0 || !stream_flush.compare_exchange_strong(none, stream_flush_of(chan, conn))) return false;
  wake_lane();
  return true;
}

void net_lane_expect() {
  if (lanes_in_use() && lane.awake.load(std::memory_order_relaxed) == 0) wake_lane();
}

bool net_lane_start() {
  if (os_sock_send_batch_max() <= 1) return true;  // datagrams are not joined here
  lane.stop.store(0);
  lane.awake.store(1);  // until it first sleeps
  lane.job.state.store(kLaneFree);
  stream_flush.store(0);
  lane.signal = os_sem_create(0);
  if (lane.signal == nullptr) return false;
  uint32_t tid = 0;
  if (os_thread_start(lane_main, nullptr, &lane.handle, &tid)) return true;
  lane.handle = 0;
  os_sem_destroy(lane.signal);
  lane.signal = nullptr;
  return false;
}

void net_lane_stop() {
  if (lane.handle != 0) {
    lane.stop.store(1, std::memory_order_release);
    os_sem_post(lane.signal);
    os_thread_join(lane.handle);
    lane.handle = 0;
  }
  if (lane.signal != nullptr) os_sem_destroy(lane.signal);
  lane.signal = nullptr;
}
