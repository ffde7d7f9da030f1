// bench_sync.cpp - the cost of the synchronisation wrappers beside the raw
// primitives they stand for, in the same run: lock/unlock on 1, 2 and 4
// threads (PORT_MUTEX against std::recursive_mutex), bare and with a little
// work inside and outside the lock, and a two-thread semaphore ping-pong
// (PORT_SEM against a POSIX semaphore).  Each thread count of a case runs
// for the library and the reference one after the other; the closing table
// gives time and processor time (all threads) per operation.
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bench_report.h"
#include "vantrel.h"

namespace {

// Made before the threads start; the benchmark library has no per-run setup
// hook that runs before every thread.
PORT_MUTEX *shared_port_mutex() {
  static PORT_MUTEX *m = port_mutex_create(nullptr, 0);
  return m;
}

std::recursive_mutex shared_std_mutex;

// What the "work" cases do: a few writes to data the lock guards (two cache
// lines, as a small record would take) and some arithmetic of the thread's
// own between two locks.
struct alignas(64) Guarded {
  uint64_t words[16];
};
Guarded guarded;

void touch_guarded() {
  for (uint64_t &w : guarded.words) ++w;
}

uint64_t work_outside(uint64_t seed) {
  for (int i = 0; i < 32; ++i) seed = seed * 6364136223846793005u + 1442695040888963407u;
  return seed;
}

struct PortLock {
  void lock() { port_mutex_lock(shared_port_mutex()); }
  void unlock() { port_mutex_unlock(shared_port_mutex()); }
};
struct StdLock {
  void lock() { shared_std_mutex.lock(); }
  void unlock() { shared_std_mutex.unlock(); }
};

template <typename Lock>
void BM_LockUnlock(benchmark::State &state) {
  Lock lock;
  for (auto _ : state) {
    lock.lock();
    lock.unlock();
  }
}

template <typename Lock>
void BM_LockWithWork(benchmark::State &state) {
  Lock lock;
  uint64_t seed = static_cast<uint64_t>(state.thread_index()) + 1;
  for (auto _ : state) {
    lock.lock();
    touch_guarded();
    lock.unlock();
    seed = work_outside(seed);
  }
  benchmark::DoNotOptimize(seed);
}

// One round trip: the main thread posts `ping`, the partner waits on it and
// posts `pong`, the main thread waits on `pong`.
template <typename Sem, typename Post, typename Wait>
void ping_pong(benchmark::State &state, Sem *ping, Sem *pong, Post post, Wait wait) {
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      wait(ping);
      if (stop.load(std::memory_order_acquire)) return;
      post(pong);
    }
  });
  for (auto _ : state) {
    post(ping);
    wait(pong);
  }
  stop.store(true, std::memory_order_release);
  post(ping);
  partner.join();
}

void BM_PortSemPingPong(benchmark::State &state) {
  PORT_SEM *ping = port_sem_create(nullptr, 0, 0);
  PORT_SEM *pong = port_sem_create(nullptr, 0, 0);
  ping_pong(state, ping, pong, [](PORT_SEM *s) { port_sem_post(s); }, [](PORT_SEM *s) { port_sem_wait(s); });
  port_sem_destroy(ping);
  port_sem_destroy(pong);
  port_free(ping);
  port_free(pong);
}

void BM_PosixSemPingPong(benchmark::State &state) {
  sem_t ping, pong;
  sem_init(&ping, 0, 0);
  sem_init(&pong, 0, 0);
  ping_pong(state, &ping, &pong, [](sem_t *s) { sem_post(s); }, [](sem_t *s) { sem_wait(s); });
  sem_destroy(&ping);
  sem_destroy(&pong);
}

}  // namespace

int main(int argc, char **argv) {
  shared_port_mutex();
  // glibc leaves the lock prefix out of its mutexes while a process has
  // only one thread; a host of this library always has several, so one
  // more thread waits out the run and the references pay what they pay
  // there.
  std::thread([] { std::this_thread::sleep_for(std::chrono::hours(24)); }).detach();
  for (int threads : {1, 2, 4}) {
    benchmark::RegisterBenchmark("mutex/vantrel", BM_LockUnlock<PortLock>)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("mutex/std", BM_LockUnlock<StdLock>)->Threads(threads)->UseRealTime();
  }
  for (int threads : {1, 2, 4}) {
    benchmark::RegisterBenchmark("mutex+work/vantrel", BM_LockWithWork<PortLock>)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("mutex+work/std", BM_LockWithWork<StdLock>)->Threads(threads)->UseRealTime();
  }
  // The partner thread's processor time is not counted; the ratio of real
  // times is the one to read.
  benchmark::RegisterBenchmark("sem ping-pong/vantrel", BM_PortSemPingPong)->UseRealTime();
  benchmark::RegisterBenchmark("sem ping-pong/sem_t", BM_PosixSemPingPong)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  bench::CpuRatioReporter reporter(
      bench::console_options(argc, argv), "vantrel",
      {{"mutex", {"lock+unlock", 1}}, {"mutex+work", {"lock+unlock", 1}}, {"sem ping-pong", {"round trip", 1}}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
