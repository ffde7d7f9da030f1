// bench_sync.cpp - the cost of the synchronisation wrappers beside the raw
// primitives they stand for, in the same run: uncontended and contended
// lock/unlock (PORT_MUTEX against std::recursive_mutex) and a two-thread
// semaphore ping-pong (PORT_SEM against a plain POSIX semaphore).
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "vantrel.h"

namespace {

std::recursive_mutex shared_std_mutex;

// A PORT_MUTEX made before the threads start; the benchmark library has no
// per-run setup hook that runs before every thread.
void BM_PortMutexLockUnlockShared(benchmark::State &state) {
  static PORT_MUTEX *m = port_mutex_create(nullptr, 0);
  for (auto _ : state) {
    port_mutex_lock(m);
    port_mutex_unlock(m);
  }
}
void BM_StdRecursiveMutexLockUnlock(benchmark::State &state) {
  for (auto _ : state) {
    shared_std_mutex.lock();
    shared_std_mutex.unlock();
  }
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

BENCHMARK(BM_PortMutexLockUnlockShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdRecursiveMutexLockUnlock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_PortSemPingPong)->UseRealTime();
BENCHMARK(BM_PosixSemPingPong)->UseRealTime();

BENCHMARK_MAIN();
