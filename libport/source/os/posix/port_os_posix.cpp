// port_os_posix.cpp - POSIX backend of the platform layer: time, sleep,
// mutexes, semaphores, threads, processes, files and the hooks table.
//
// Only OS calls live here; argument checks, result codes and console texts
// belong to the facility files.  Sockets, the readiness wait and the wakeup
// are in port_os_posix_socket.cpp.
#if defined(_WIN32)
#error "port_os_posix.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern char **environ;

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the thread handle");

// ---------------------------------------------------------------- time ----

namespace {

int64_t posix_time_now() { return static_cast<int64_t>(::time(nullptr)); }

uint64_t posix_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void posix_sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void posix_out_of_memory(size_t size) {
  std::fprintf(stderr, "vantrel: out of memory (%zu bytes asked for)\n", size);
  std::exit(EXIT_FAILURE);
}

void *posix_heap_alloc(size_t size, bool zeroed) { return zeroed ? std::calloc(1, size) : std::malloc(size); }

}  // namespace

bool os_localtime(int64_t t, std::tm *out) {
  const time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

// ---------------------------------------------- mutexes and semaphores ----
//
// Both are futex words.  Taking and leaving costs one atomic instruction
// each when nobody waits; an unlock or a post makes a system call only when
// a thread may be asleep, and then wakes one thread, the one that can use
// what was freed.
//
// A locker of one of the library's own locks spins a few microseconds
// before it sleeps (a host's mutex sleeps at once, see os_mutex), looking
// at the lock only now and then (kLockPolls, kLockPollGap), and only while
// no other locker sleeps: once one does, the lock is busy enough that a
// spinner would only take it from the running holder.  A locker that a
// wake-up woke spins as long before it sleeps again.  A semaphore
// waiter spins longer, as a thread answering another (a ping-pong) posts
// within a microsecond, and a sleep and a wake-up cost tens of
// microseconds on virtual processors.

namespace {

// One pause takes some tens of nanoseconds on current x86 processors, so
// spins are counted in pauses.
void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Without a spin a locker that registered to sleep was nearly always
// overtaken by the holder's next unlock and re-lock before it reached the
// kernel, so the unlock's wake-up found nobody and the sleep returned at
// once.  A spin that looks at the word after every pause costs more than it
// saves, though: each look pulls the lock's line away from the running
// holder, whose next write must fetch it back, and each look that finds
// the lock free in the moment between an unlock and the holder's re-lock
// hands the lock, and the line, across.  At two threads on one lock that
// made lock and unlock 1.2 to 1.4 times as dear as the standard mutex's
// (whose waiters sleep at once).  Looking every 64 pauses (about 2 us),
// twice, before sleeping left them at 0.6 to 0.9 of its time and
// processor time at two threads and unchanged at four, on 2 and on 15
// processors; looking every pause or after 1, 2, 4 ... pauses kept the
// cost, and longer spins only burned more processor time.
constexpr int32_t kLockPolls = 2;
constexpr int kLockPollGap = 64;

void pause_between_polls() {
  for (int i = 0; i < kLockPollGap; ++i) pause_once();
}

// A semaphore waiter spins this many pauses (about 14 us) for a unit before
// it sleeps.  A two-thread ping-pong takes 0.5 us a round trip while both
// spin; with a quarter of this spin one side sometimes slept, and each
// sleep cost the pair some tens of microseconds.
constexpr int kSemSpin = 512;

// How a futex wait ended.
enum class futex_end { woken, not_woken, timed_out };

// Sleeps while *word holds `expected`, until woken, a signal, or the
// deadline (CLOCK_MONOTONIC, absolute; null for none) has passed.  A wait
// that finds the word changed, or that a signal ends, was not woken.
futex_end futex_wait(const void *word, uint32_t expected, const timespec *deadline = nullptr) {
  const long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  if (rc == 0) return futex_end::woken;
  return errno == ETIMEDOUT ? futex_end::timed_out : futex_end::not_woken;
}

// True when a thread asleep on the word was woken.
bool futex_wake_one(const void *word) { return syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) > 0; }

// The calling thread's own thread pointer: distinct for every running
// thread, like pthread_self (which returns the same value on glibc), and
// read with one instruction instead of a call into the C library.
uintptr_t self_handle() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

}  // namespace

// Each object has a cache line of its own, so a lock word or a count is
// never on a line that other data's writers pull away; a mutex made with a
// semaphore shares its line with that semaphore only (os_sync_pair).  The
// lines come through the hooks table (sync_alloc, sync_release).
//
// There are two word protocols, chosen when the mutex is made, and owner
// and depth add recursion on top of either.
//
// A host's mutex (os_mutex_create, behind PORT_MUTEX) is free, locked or
// contended, and its lockers sleep on the word at once, as the standard
// mutex's do.  Hosts hold their locks across work of their own, and at two
// threads on a lock that is nearly always held a spinner never found it
// free: each spin ended in a sleep all the same, after pulling the lock's
// line from the running holder, and lock and unlock cost 1.6 to 1.9 times
// the standard mutex's time and twice its processor time, pinned.
// Sleeping at once, two and four threads take 1.0 to 1.1 times its time at
// 1.05 to 1.15 times its processor time, pinned and unpinned, with little
// spread between runs.
//
// The library's own locks (the queue's mutex and the connection manager's
// locks, os_sync_pair and os_lock) are held for a few instructions between
// operations on other objects, so their lockers spin first, and at most one
// wake-up is in flight: the queue on a host's protocol ran at half the
// standard queue's rate at 1 + 1 and at 8 + 8 producers and consumers.
// That word holds the lock bit, a "waking" bit, an "unlocking" bit, a
// "nobody" bit and the number of lockers registered to sleep, so that a
// locker and an unlocker see all of them in one atomic step.  Sleepers wait
// on `wakes`, which every wake-up raises, not on the word: the lock bit
// changes with every lock and unlock, and a sleep on it would be cut short
// by each of them.
//
// A host may free the mutex as soon as it has taken and left it and no
// other thread uses it (a counted record that holds its own mutex is freed
// by its last user right after the unlock), so an unlock touches nothing of
// the mutex after the exchange that frees the lock.  A host's mutex's
// exchange tells the unlock whether a locker may sleep, and the wake-up
// call on the address that follows is harmless on memory already freed.
// In the library's own lock an unlock whose word shows a registered locker
// and no wake-up in flight wakes one while it still holds the lock, with
// the unlocking bit set, and lets go last, in one exchange that also says
// who owns the waking bit: the locker the kernel woke, or, when the call
// found nobody asleep (every registered locker was still on its way to the
// kernel and finds `wakes` raised), the first registered locker that
// claims it (the nobody bit).  No locker goes to sleep while the unlocking
// bit is set (it spins until the exchange that clears it), so none can fall
// asleep between the call and the release.  One wake-up is in flight at a
// time, however often the lock changes hands before the woken locker runs.
//
// models/host_mutex.pml and models/mutex.pml are these protocols step by
// step, checked by Spin; a change here changes them in the same commit.
struct sync_pair;

struct os_mutex {
  std::atomic<uint32_t> word{0};    // the lock; a host's mutex's sleepers wait on it
  std::atomic<uint32_t> wakes{0};   // an own lock's: raised before each wake-up call, its sleepers' futex word
  std::atomic<uintptr_t> owner{0};  // the holder's self_handle, 0 when free
  uint32_t depth = 0;               // the holder's lock count (holder only)
  bool spins = false;               // the library's own lock (spins, hands the waking bit over), or a host's
  sync_pair *pair = nullptr;        // the storage shared with a semaphore, or none
};

// The semaphore: one 64-bit word, the count in its low half (the futex
// word, little-endian) and the number of waiters asleep or about to sleep
// in its high half, so that a post reads both in the one atomic instruction
// that raises the count.
struct os_sem {
  std::atomic<uint64_t> state{0};
  sync_pair *pair = nullptr;  // the storage shared with a mutex, or none
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex words must be the low halves of their words");

namespace {

constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) lone_mutex {
  os_mutex mutex;
};
struct alignas(kCacheLine) lone_sem {
  os_sem sem;
};

}  // namespace

// A mutex and a semaphore on one line; whichever is destroyed second
// releases it.
struct alignas(kCacheLine) sync_pair {
  os_mutex mutex;
  os_sem sem;
  int left = 2;  // objects not yet destroyed (both are destroyed by the same owner)
};
static_assert(sizeof(sync_pair) == kCacheLine, "a mutex and its semaphore must share one cache line");

namespace {

// Objects on a line of their own from the hooks table's allocator.
template <typename T>
T *make_line() {
  static_assert(sizeof(T) % kCacheLine == 0, "a whole number of cache lines");
  void *block = os_hooks.sync_alloc(sizeof(T));
  return block != nullptr ? new (block) T : nullptr;
}

template <typename T>
void release_line(T *object) {
  object->~T();
  os_hooks.sync_release(object);
}

void release_pair(sync_pair *pair) {
  if (--pair->left == 0) release_line(pair);
}

void *posix_sync_alloc(size_t size) { return std::aligned_alloc(kCacheLine, size); }

}  // namespace

namespace {

os_mutex *make_mutex(bool spins) {
  auto *lone = make_line<lone_mutex>();
  if (lone == nullptr) return nullptr;
  lone->mutex.spins = spins;
  return &lone->mutex;
}

}  // namespace

os_mutex *os_mutex_create() { return make_mutex(false); }

void os_mutex_destroy(os_mutex *m) {
  if (m->pair != nullptr) {
    release_pair(m->pair);
  } else {
    release_line(reinterpret_cast<lone_mutex *>(m));
  }
}

bool os_sync_pair(int initial, os_mutex **m, os_sem **s) {
  if (initial < 0) return false;
  auto *pair = make_line<sync_pair>();
  if (pair == nullptr) return false;
  pair->mutex.pair = pair;
  pair->mutex.spins = true;
  pair->sem.pair = pair;
  pair->sem.state.store(static_cast<uint32_t>(initial), std::memory_order_relaxed);
  *m = &pair->mutex;
  *s = &pair->sem;
  return true;
}

namespace {

// A host's mutex: free, locked, or contended (locked while a locker may
// be asleep on the word).
constexpr uint32_t kFree = 0;
constexpr uint32_t kContended = 2;

// A host's mutex taken: every exchange that finds the lock free takes it
// contended, as it cannot tell whether another locker still sleeps, so
// its unlock wakes one; a wake-up that finds nobody costs one system call.
[[gnu::noinline]] void lock_sleeping(os_mutex *m) {
  if (m->word.load(std::memory_order_relaxed) == kContended) futex_wait(&m->word, kContended);
  while (m->word.exchange(kContended, std::memory_order_acquire) != kFree) futex_wait(&m->word, kContended);
}

// The library's own lock: the lock bit and the bits and count below.
constexpr uint32_t kLocked = 1;
constexpr uint32_t kWaking = 2;
constexpr uint32_t kUnlocking = 4;  // the holder is inside its wake-up call
constexpr uint32_t kNobody = 8;     // the waking bit is for a registered locker to claim
constexpr uint32_t kSleeper = 16;   // one registered sleeper; the count is the rest of the word

bool has_sleepers(uint32_t word) { return word >= kSleeper; }

// A locker that found the lock taken spins (see kLockPolls), then registers
// as a sleeper and sleeps until a wake-up.  It stays registered until the
// exchange of the word that takes the lock.  A locker that a wake-up woke,
// or that claimed the waking bit nobody was woken for, owns the bit and
// clears it in its next exchange, the one that takes the lock or the one
// that puts it to sleep again, so that the next unlock may wake another.
// A registered locker that takes the lock while the bit waits for a claim
// takes it off too.
//
// `wakes` is read before the word each time round: an unlock that follows
// the word seen (a sleeper's registration included) raises it after setting
// its unlocking bit, so the sleep ends at once instead of missing that
// unlock's wake-up, and a locker that reads the raised value sees the bit
// and does not sleep.  A sleep that ends so was not woken: the wake-up went
// to a locker in the kernel, or found nobody, and the bit is not this
// locker's until it claims it.  When every such locker took the bit as its
// own, each cleared it, each clear let the next unlock wake one more, and
// at 16 threads on one lock (or 8 + 8 on the queue) the lock spent its time
// handing over to lockers just woken, at two thirds of the standard mutex's
// rate (half the standard queue's).
//
// A locker that is not registered leaves a free lock whose waking bit waits
// for a claim to the registered ones for one poll gap: the unlock that
// found nobody asleep had just cut short their sleep, and the holder taking
// the lock straight back left them to register and be cut short again, one
// wake-up call per unlock (half the standard queue's rate at 1 + 1).
[[gnu::noinline]] void lock_slowly(os_mutex *m) {
  // What this locker's next exchange of the word takes off it: nothing at
  // first, its registration once it has registered, and the waking bit
  // once a wake-up has woken it or it has claimed the bit.
  uint32_t leaving = 0;
  int32_t polls = kLockPolls;
  bool deferred = false;
  for (;;) {
    const uint32_t wakes = m->wakes.load(std::memory_order_seq_cst);
    uint32_t seen = m->word.load(std::memory_order_seq_cst);
    const bool registered = (leaving & kSleeper) != 0;
    if ((seen & kLocked) == 0 && !registered && (seen & kNobody) != 0 && !deferred) {
      deferred = true;
      pause_between_polls();
      continue;
    }
    if ((seen & kLocked) == 0) {
      const uint32_t unclaimed = registered && (seen & kNobody) != 0 ? kWaking | kNobody : 0;
      const uint32_t next = ((seen | kLocked) - (leaving & kSleeper)) & ~((leaving & kWaking) | unclaimed);
      if (m->word.compare_exchange_weak(seen, next, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    // The holder lets go as soon as its wake-up call returns, and a sleep
    // begun now could start after that call and miss it.  The look comes
    // after every pause here: the lock is free for a moment only if the
    // holder takes it again at once.
    if ((seen & kUnlocking) != 0) {
      pause_once();
      continue;
    }
    if (registered && (leaving & kWaking) == 0 && (seen & kNobody) != 0) {
      if (m->word.compare_exchange_weak(seen, seen & ~kNobody, std::memory_order_seq_cst)) {
        leaving |= kWaking;
        polls = kLockPolls;
      }
      continue;
    }
    if (polls > 0 && (leaving != 0 || !has_sleepers(seen))) {
      --polls;
      pause_between_polls();
      continue;
    }
    const uint32_t next = (seen + (kSleeper - (leaving & kSleeper))) & ~(leaving & kWaking);
    if (next != seen && !m->word.compare_exchange_weak(seen, next, std::memory_order_seq_cst)) continue;
    if (futex_wait(&m->wakes, wakes) == futex_end::woken) {
      leaving = kSleeper | kWaking;
      polls = kLockPolls;
    } else {
      leaving = kSleeper;
    }
  }
}

// The unlock of a word that shows more than the lock bit.  Unless no locker
// is registered or a woken one is already on its way, it wakes one while it
// holds the lock, then lets go in the exchange that is its last access: the
// waking bit stays with the lock's release, for the locker the call woke or,
// with the nobody bit, for a registered locker to claim when the call found
// nobody asleep (each locker counted was still on its way and finds `wakes`
// raised).
[[gnu::noinline]] void unlock_slowly(os_mutex *m, uint32_t seen) {
  while (!has_sleepers(seen) || (seen & kWaking) != 0) {
    if (m->word.compare_exchange_weak(seen, seen & ~kLocked, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  while (!m->word.compare_exchange_weak(seen, seen | kWaking | kUnlocking, std::memory_order_seq_cst)) {
  }
  m->wakes.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t unclaimed = os_hooks.sync_wake(&m->wakes) ? 0 : kNobody;
  // A locker that a stray wake-up (one meant for an earlier object at this
  // address) ended may have taken the waking bit off meanwhile, so the
  // nobody bit is set, not added.
  seen = m->word.load(std::memory_order_relaxed);
  while (!m->word.compare_exchange_weak(seen, (seen & ~(kLocked | kUnlocking)) | unclaimed,
                                        std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void take_host_word(os_mutex *m) {
  uint32_t seen = kFree;
  if (!m->word.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
    lock_sleeping(m);
  }
}

// A free lock with sleepers registered is taken here too: after a
// contended spell the word keeps their count while the holders that are
// running take and leave it.  So the exchange is made on the word as read,
// not on a guess of a bare free word: a wrong guess cost a second atomic
// instruction in each lock and unlock for as long as sleepers were
// registered (at four threads on one lock, 1.5 times the time and twice
// the processor time of exchanging on the word read).
void take_own_word(os_mutex *m) {
  uint32_t seen = m->word.load(std::memory_order_relaxed);
  if ((seen & (kLocked | kNobody)) != 0 ||
      !m->word.compare_exchange_strong(seen, seen | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
    lock_slowly(m);
  }
}

// The exchange that lets go is the last access to the mutex.
void leave_host_word(os_mutex *m) {
  if (m->word.exchange(kFree, std::memory_order_release) == kContended) os_hooks.sync_wake(&m->word);
}

void leave_own_word(os_mutex *m) {
  uint32_t seen = m->word.load(std::memory_order_relaxed);
  if (seen != kLocked ||
      !m->word.compare_exchange_strong(seen, 0, std::memory_order_release, std::memory_order_relaxed)) {
    unlock_slowly(m, seen);
  }
}

}  // namespace

// Only the holder itself can ever read its own handle in owner, so the
// relaxed read is enough to tell a recursive lock from a contended one.
bool os_mutex_lock(os_mutex *m) {
  const uintptr_t self = self_handle();
  if (m->owner.load(std::memory_order_relaxed) == self) {
    ++m->depth;
    return true;
  }
  if (m->spins) {
    take_own_word(m);
  } else {
    take_host_word(m);
  }
  m->owner.store(self, std::memory_order_relaxed);
  m->depth = 1;
  return true;
}

// An unlock by a thread that does not hold the mutex is refused.
bool os_mutex_unlock(os_mutex *m) {
  if (m->owner.load(std::memory_order_relaxed) != self_handle()) return false;
  if (--m->depth > 0) return true;
  m->owner.store(0, std::memory_order_relaxed);
  if (m->spins) {
    leave_own_word(m);
  } else {
    leave_host_word(m);
  }
  return true;
}

// The futex mutex is in user mode already: the lock holds one.
struct os_lock {
  os_mutex *mutex;
};

size_t os_lock_bytes() { return sizeof(os_lock); }

bool os_lock_init(os_lock *l) {
  l->mutex = make_mutex(true);
  return l->mutex != nullptr;
}

void os_lock_fini(os_lock *l) { os_mutex_destroy(l->mutex); }
void os_lock_acquire(os_lock *l) { os_mutex_lock(l->mutex); }
void os_lock_release(os_lock *l) { os_mutex_unlock(l->mutex); }

os_sem *os_sem_create(int initial) {
  if (initial < 0) return nullptr;
  auto *lone = make_line<lone_sem>();
  if (lone == nullptr) return nullptr;
  lone->sem.state.store(static_cast<uint32_t>(initial), std::memory_order_relaxed);
  return &lone->sem;
}

void os_sem_destroy(os_sem *s) {
  if (s->pair != nullptr) {
    release_pair(s->pair);
  } else {
    release_line(reinterpret_cast<lone_sem *>(s));
  }
}

namespace {

constexpr uint32_t kSemMax = 2147483647u;
constexpr uint64_t kSemSleeper = uint64_t{1} << 32;

uint32_t count_of(uint64_t state) { return static_cast<uint32_t>(state); }
uint32_t sleepers_of(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
const void *count_word(const os_sem *s) { return &s->state; }

// Takes a unit if there is one; `leaving` also takes the caller off the
// sleepers in the same step.
bool sem_take(os_sem *s, uint64_t leaving = 0) {
  uint64_t seen = s->state.load(std::memory_order_relaxed);
  while (count_of(seen) > 0) {
    if (s->state.compare_exchange_weak(seen, seen - 1 - leaving, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool take_soon(os_sem *s) {
  for (int spin = 0; spin < kSemSpin; ++spin) {
    if (count_of(s->state.load(std::memory_order_relaxed)) > 0 && sem_take(s)) return true;
    pause_once();
  }
  return sem_take(s);
}

// A waiter counts itself among the sleepers only in the atomic step that
// shows it a zero count, and a post raises the count in the step that
// shows it the sleepers: whichever comes second sees the other, and a post
// never counts a waiter that then takes a unit without sleeping.  Once
// counted, the waiter leaves the sleepers in the step that takes its unit.
bool register_sleeper(os_sem *s) {
  uint64_t seen = s->state.load(std::memory_order_relaxed);
  while (count_of(seen) == 0) {
    if (s->state.compare_exchange_weak(seen, seen + kSemSleeper, std::memory_order_relaxed)) return true;
  }
  return false;
}

os_wait sem_wait_until(os_sem *s, const timespec *deadline, bool spin) {
  if (spin ? take_soon(s) : sem_take(s)) return os_wait::ok;
  for (;;) {
    if (!register_sleeper(s)) {
      if (sem_take(s)) return os_wait::ok;
      continue;
    }
    for (;;) {
      if (futex_wait(count_word(s), 0, deadline) == futex_end::timed_out) {
        if (sem_take(s, kSemSleeper)) return os_wait::ok;  // a post that came with the deadline
        s->state.fetch_sub(kSemSleeper, std::memory_order_relaxed);
        return os_wait::timeout;
      }
      if (sem_take(s, kSemSleeper)) return os_wait::ok;
    }
  }
}

}  // namespace

// A post wakes a sleeper only while the sleepers outnumber the units posted
// before it: each of those units already has a thread on its way, woken by
// its own post (or one that found the count raised before it slept).  So a
// sleeper is woken once, however many pushes come before it runs.
bool os_sem_raise(os_sem *s, bool *wake) {
  uint64_t seen = s->state.load(std::memory_order_relaxed);
  do {
    if (count_of(seen) >= kSemMax) {
      *wake = false;
      return false;
    }
  } while (!s->state.compare_exchange_weak(seen, seen + 1, std::memory_order_release, std::memory_order_relaxed));
  *wake = count_of(seen) < sleepers_of(seen);
  return true;
}

void os_sem_wake(os_sem *s) { os_hooks.sync_wake(count_word(s)); }

bool os_sem_post(os_sem *s) {
  bool wake = false;
  const bool raised = os_sem_raise(s, &wake);
  if (wake) os_sem_wake(s);
  return raised;
}

os_wait os_sem_wait(os_sem *s) { return sem_wait_until(s, nullptr, true); }

os_wait os_sem_sleep(os_sem *s) { return sem_wait_until(s, nullptr, false); }

os_wait os_sem_trywait(os_sem *s) { return sem_take(s) ? os_wait::ok : os_wait::timeout; }

os_wait os_sem_timedwait(os_sem *s, uint32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000u);
  deadline.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return sem_wait_until(s, &deadline, true);
}

// ------------------------------------------------------------- threads ----

namespace {

// Handed to the new thread.  The creator waits until the thread has
// published its kernel id; whichever side lets go last frees the record.
struct thread_launch {
  os_thread_start_fn start;
  void *arg;
  std::atomic<uint32_t> tid{0};
  std::atomic<int> holders{2};
};

void release_launch(thread_launch *launch) {
  if (launch->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete launch;
}

void *thread_trampoline(void *p) {
  auto *launch = static_cast<thread_launch *>(p);
  const os_thread_start_fn start = launch->start;
  void *const arg = launch->arg;
  launch->tid.store(os_thread_self_id(), std::memory_order_release);
  launch->tid.notify_one();
  release_launch(launch);
  start(arg);
  return nullptr;
}

}  // namespace

bool os_thread_start(os_thread_start_fn start, void *arg, uintptr_t *handle, uint32_t *tid) {
  auto *launch = new (std::nothrow) thread_launch{start, arg};
  if (launch == nullptr) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, thread_trampoline, launch) != 0) {
    delete launch;
    return false;
  }
  launch->tid.wait(0, std::memory_order_acquire);
  *tid = launch->tid.load(std::memory_order_acquire);
  *handle = static_cast<uintptr_t>(thread);
  release_launch(launch);
  return true;
}

bool os_thread_join(uintptr_t handle) {
  return pthread_join(static_cast<pthread_t>(handle), nullptr) == 0;
}

void os_thread_exit() { pthread_exit(nullptr); }

uint32_t os_thread_self_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// ----------------------------------------------------------- processes ----

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The program name: up to the first blank, or a double-quoted run; no
// backslash processing, as on Windows.
const char *split_program(const char *p, std::string *out) {
  while (is_blank(*p)) ++p;
  if (*p == '"') {
    for (++p; *p != '\0' && *p != '"'; ++p) out->push_back(*p);
    if (*p == '"') ++p;
  } else {
    for (; *p != '\0' && !is_blank(*p); ++p) out->push_back(*p);
  }
  return p;
}

// One argument by the Windows rules: blanks separate outside quotes, quotes
// toggle grouping, 2n backslashes before a quote give n and the quote acts,
// 2n+1 give n and a literal quote, "" inside quotes is a literal quote.
const char *split_argument(const char *p, std::string *out) {
  bool quoted = false;
  while (*p != '\0' && (quoted || !is_blank(*p))) {
    size_t backslashes = 0;
    while (*p == '\\') {
      ++backslashes;
      ++p;
    }
    if (*p == '"') {
      out->append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        out->push_back('"');
        ++p;
      } else if (quoted && p[1] == '"') {
        out->push_back('"');
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
    } else {
      out->append(backslashes, '\\');
      if (*p != '\0' && (quoted || !is_blank(*p))) out->push_back(*p++);
    }
  }
  return p;
}

std::vector<std::string> split_command_line(const char *cmdline) {
  std::vector<std::string> args(1);
  const char *p = split_program(cmdline, &args[0]);
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    args.emplace_back();
    p = split_argument(p, &args.back());
  }
  return args;
}

}  // namespace

int os_process_spawn(const char *cmdline, os_process *out) {
  std::vector<std::string> args = split_command_line(cmdline);
  if (args[0].empty()) return ENOENT;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own is the POSIX form of a console of its own: the
  // child is out of the host's terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  out->process = static_cast<uintptr_t>(pid);
  out->thread = static_cast<uintptr_t>(pid);
  out->process_id = static_cast<uint32_t>(pid);
  out->thread_id = static_cast<uint32_t>(pid);
  return 0;
}

// POSIX cannot hand an exit code to a killed process; SIGKILL ends it at once.
bool os_process_kill(uintptr_t process, unsigned /*exit_code*/) {
  const pid_t pid = static_cast<pid_t>(process);
  if (pid <= 0) return false;
  return kill(pid, SIGKILL) == 0;
}

// ------------------------------------------------ files and directories ----

const char os_path_separator = '/';

bool os_exe_path(char *buf, size_t size) {
  if (size == 0) return false;
  const ssize_t n = readlink("/proc/self/exe", buf, size);
  if (n <= 0 || static_cast<size_t>(n) >= size) return false;
  buf[n] = '\0';
  return true;
}

// The creation time is the birth time where the file system records one;
// elsewhere the time of the last modification stands in for it.
bool os_file_info_get(const char *path, os_file_info *out) {
  struct statx st {};
  if (statx(AT_FDCWD, path, 0, STATX_SIZE | STATX_BTIME | STATX_MTIME, &st) != 0) return false;
  out->size = static_cast<int64_t>(st.stx_size);
  out->created = (st.stx_mask & STATX_BTIME) != 0 ? static_cast<int64_t>(st.stx_btime.tv_sec)
                                                  : static_cast<int64_t>(st.stx_mtime.tv_sec);
  return true;
}

namespace {

// Opened close-on-exec ("e"), as the sockets are: a child that
// port_process_create starts must not hold a trace file open past its
// rotation, nor write into it.
std::FILE *posix_file_open(const char *path, const char *mode) {
  char with_cloexec[8];
  if (std::snprintf(with_cloexec, sizeof with_cloexec, "%se", mode) >= static_cast<int>(sizeof with_cloexec)) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, with_cloexec);
}

bool posix_file_delete(const char *path) { return unlink(path) == 0; }

}  // namespace

int os_dir_find(const char *pattern, os_dir_visit_fn visit, void *ctx) {
  const char *slash = std::strrchr(pattern, '/');
  const std::string dir = slash != nullptr ? std::string(pattern, slash == pattern ? 1 : slash - pattern) : ".";
  const char *name_pattern = slash != nullptr ? slash + 1 : pattern;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int visited = 0;
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (fnmatch(name_pattern, e->d_name, 0) != 0) continue;
    visit(e->d_name, ctx);
    ++visited;
  }
  closedir(d);
  return visited;
}

// --------------------------------------------------------------- hooks ----

constexpr os_hooks_table os_default_hooks = {
    .time_now = posix_time_now,
    .monotonic_ms = posix_monotonic_ms,
    .sleep_ms = posix_sleep_ms,
    .out_of_memory = posix_out_of_memory,
    .heap_alloc = posix_heap_alloc,
    .pause_wait = os_pause_wait_real,
    .sync_alloc = posix_sync_alloc,
    .sync_release = std::free,
    .sync_wake = futex_wake_one,
    .sock_open = posix_sock_open,
    .sock_connect = posix_sock_connect,
    .sock_accept = posix_sock_accept,
    .sock_send = posix_sock_send,
    .sock_sendv = posix_sock_sendv,
    .sock_sendto = posix_sock_sendto,
    .sock_recv = posix_sock_recv,
    .sock_recvfrom = posix_sock_recvfrom,
    .sock_recv_batch = posix_sock_recv_batch,
    .sock_send_batch = posix_sock_send_batch,
    .poll = posix_poll,
    .poller_set = posix_poller_set,
    .poller_wait = posix_poller_wait,
    .file_open = posix_file_open,
    .file_delete = posix_file_delete,
};
os_hooks_table os_hooks = os_default_hooks;
