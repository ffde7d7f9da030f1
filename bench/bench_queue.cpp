// bench_queue.cpp - push/pop pairs per second through the blocking queue
// beside a std::mutex + std::condition_variable + std::deque queue, in the
// same run, with 1, 2, 4 and 8 producers and as many consumers, each thread
// count of the two queues one after the other.  Half of each run's threads
// push one item per iteration and the other half pop one, so every run
// moves the same number of items in as out; items_per_second counts pairs,
// and the closing table gives time and processor time (all threads) per
// pair.  Both queues refuse a push at PORT_QUEUE_MAX_ITEMS and the producer
// then yields and tries again, so neither grows without bound when the
// producers run ahead.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_report.h"
#include "vantrel.h"

namespace {

// The reference: the usual standard-library blocking queue, woken outside
// the lock, with the same item limit.
class StdQueue {
 public:
  bool push(void *item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (items_.size() >= PORT_QUEUE_MAX_ITEMS) return false;
      items_.push_back(item);
    }
    ready_.notify_one();
    return true;
  }
  void *pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !items_.empty(); });
    void *item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<void *> items_;
};

// Made once, before any benchmark thread starts; empty again after each run.
PORT_QUEUE *port_queue() {
  static PORT_QUEUE *q = [] {
    static PORT_QUEUE storage;
    port_queue_init(&storage);
    return &storage;
  }();
  return q;
}

StdQueue &std_queue() {
  static StdQueue q;
  return q;
}

bool is_producer(const benchmark::State &state) { return state.thread_index() % 2 == 0; }

void BM_PortQueuePairs(benchmark::State &state) {
  PORT_QUEUE *q = port_queue();
  void *item = reinterpret_cast<void *>(uintptr_t{1});
  if (is_producer(state)) {
    for (auto _ : state) {
      while (port_queue_push(q, item) != 0) std::this_thread::yield();  // full
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(port_queue_pop(q));
  }
}

void BM_StdQueuePairs(benchmark::State &state) {
  StdQueue &q = std_queue();
  void *item = reinterpret_cast<void *>(uintptr_t{1});
  if (is_producer(state)) {
    for (auto _ : state) {
      while (!q.push(item)) std::this_thread::yield();  // full
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(q.pop());
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (int pairs : {1, 2, 4, 8}) {
    benchmark::RegisterBenchmark("queue/vantrel", BM_PortQueuePairs)->Threads(2 * pairs)->UseRealTime();
    benchmark::RegisterBenchmark("queue/std", BM_StdQueuePairs)->Threads(2 * pairs)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  bench::CpuRatioReporter reporter(bench::console_options(argc, argv), "vantrel",
                                   {{"queue", {"push/pop pair", 2}}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
