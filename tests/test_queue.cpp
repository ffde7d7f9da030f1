// test_queue.cpp - the blocking queue: order, state, the item limit, a pop
// that waits for a push from another thread, and many producers and
// consumers at once losing and duplicating nothing while the record stays
// true for a host that reads it under the mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sync_schedule.h"
#include "vantrel.h"

namespace {

void *as_item(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t as_value(void *item) { return reinterpret_cast<uintptr_t>(item); }

// A queue that is drained and destroyed whatever the test did, so the leak
// checker sees every node released.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override { port_queue_init(&q_); }
  void TearDown() override {
    while (port_queue_count(&q_) > 0) port_queue_trypop(&q_);
    port_queue_destroy(&q_);
  }
  PORT_QUEUE q_{};
};

TEST_F(Queue, InitGivesAnEmptyQueueThatTakesItemsInOrder) {
  ASSERT_NE(q_.mutex, nullptr);
  ASSERT_NE(q_.sem, nullptr);
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_EMPTY);
  EXPECT_EQ(port_queue_trypop(&q_), nullptr);

  EXPECT_EQ(port_queue_push(&q_, as_item(0xA)), 0);
  EXPECT_EQ(port_queue_count(&q_), 1);
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_ITEMS);
  EXPECT_EQ(port_queue_push(&q_, as_item(0xB)), 0);
  EXPECT_EQ(port_queue_push(&q_, as_item(0xC)), 0);
  EXPECT_EQ(port_queue_pop(&q_), as_item(0xA));
  EXPECT_EQ(port_queue_trypop(&q_), as_item(0xB));
  EXPECT_EQ(port_queue_pop(&q_), as_item(0xC));
  EXPECT_EQ(port_queue_count(&q_), 0);
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_EMPTY);
  EXPECT_EQ(q_.head, nullptr);
  EXPECT_EQ(q_.tail, nullptr);
  EXPECT_EQ(port_queue_trypop(&q_), nullptr);
}

TEST_F(Queue, NullItemsAreQueuedLikeAnyOther) {
  EXPECT_EQ(port_queue_push(&q_, nullptr), 0);
  EXPECT_EQ(port_queue_push(&q_, as_item(1)), 0);
  EXPECT_EQ(port_queue_trypop(&q_), nullptr);
  EXPECT_EQ(port_queue_count(&q_), 1);
  EXPECT_EQ(port_queue_trypop(&q_), as_item(1));
}

TEST_F(Queue, RefusesThePushBeyondTheLimitUntilAnItemLeaves) {
  for (uintptr_t i = 1; i <= PORT_QUEUE_MAX_ITEMS; ++i) ASSERT_EQ(port_queue_push(&q_, as_item(i)), 0) << i;
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_FULL);
  EXPECT_EQ(port_queue_push(&q_, as_item(0xF00D)), -1);
  EXPECT_EQ(port_queue_count(&q_), PORT_QUEUE_MAX_ITEMS);

  EXPECT_EQ(port_queue_pop(&q_), as_item(1));
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_ITEMS);
  EXPECT_EQ(port_queue_push(&q_, as_item(0xBEEF)), 0);
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_FULL);
  // The refused item never entered; the accepted one is last.
  for (uintptr_t i = 2; i <= PORT_QUEUE_MAX_ITEMS; ++i) ASSERT_EQ(port_queue_trypop(&q_), as_item(i)) << i;
  EXPECT_EQ(port_queue_trypop(&q_), as_item(0xBEEF));
  EXPECT_EQ(q_.state, PORT_QUEUE_STATE_EMPTY);
}

// Taken nodes are kept for later pushes until the destroy.  A burst, then a
// larger one: the second runs on the first one's nodes, in their order,
// then on fresh ones, and must still come out whole and in order; the leak
// checker sees whether destroy released the kept nodes.
TEST_F(Queue, BurstsReuseTakenNodesAndKeepTheirOrder) {
  constexpr uintptr_t kBursts[] = {5000, 7000};
  std::vector<PORT_QUEUE_NODE *> first_nodes;
  for (uintptr_t round = 0; round < 2; ++round) {
    const uintptr_t burst = kBursts[round];
    for (uintptr_t i = 0; i < burst; ++i) ASSERT_EQ(port_queue_push(&q_, as_item(round << 20 | i)), 0);
    ASSERT_EQ(port_queue_count(&q_), static_cast<int>(burst));
    PORT_QUEUE_NODE *node = q_.head;
    for (uintptr_t i = 0; i < burst; ++i, node = node->next) {
      if (round == 0) first_nodes.push_back(node);
      if (round == 1 && i < kBursts[0]) ASSERT_EQ(node, first_nodes[i]) << "node " << i << " was not reused";
    }
    for (uintptr_t i = 0; i < burst; ++i) ASSERT_EQ(port_queue_trypop(&q_), as_item(round << 20 | i)) << i;
    EXPECT_EQ(q_.head, nullptr);
    EXPECT_EQ(q_.tail, nullptr);
    EXPECT_EQ(q_.state, PORT_QUEUE_STATE_EMPTY);
  }
  // Interleaved single pushes and takes run on one kept node over and over.
  for (uintptr_t i = 0; i < 100; ++i) {
    ASSERT_EQ(port_queue_push(&q_, as_item(i)), 0);
    ASSERT_EQ(port_queue_push(&q_, as_item(i + 1000)), 0);
    ASSERT_EQ(port_queue_pop(&q_), as_item(i));
    ASSERT_EQ(port_queue_pop(&q_), as_item(i + 1000));
  }
  EXPECT_EQ(port_queue_count(&q_), 0);
}

// Hosts may lock the queue's mutex field themselves to hold pushes and takes
// off for a moment; it stays a working mutex record.
TEST_F(Queue, MutexFieldWorksAsAMutexRecord) {
  ASSERT_EQ(port_mutex_lock(q_.mutex), 0);
  EXPECT_EQ(port_queue_push(&q_, as_item(9)), 0);  // the mutex is recursive
  EXPECT_EQ(port_mutex_unlock(q_.mutex), 0);
  EXPECT_EQ(port_queue_trypop(&q_), as_item(9));
}

// Destroy releases the nodes the queue kept for reuse and leaves the queued
// ones, which the host may still walk and release itself: a kept node freed
// twice, a queued one freed by destroy or a kept one never freed shows up
// under the address and leak checkers.
TEST(QueueDestroy, ReleasesKeptNodesAndLeavesQueuedOnesToTheHost) {
  PORT_QUEUE q{};
  port_queue_init(&q);
  for (uintptr_t i = 0; i < 3000; ++i) ASSERT_EQ(port_queue_push(&q, as_item(i)), 0);
  for (uintptr_t i = 0; i < 2000; ++i) ASSERT_EQ(port_queue_trypop(&q), as_item(i));
  for (uintptr_t i = 3000; i < 3500; ++i) ASSERT_EQ(port_queue_push(&q, as_item(i)), 0);  // reuses kept nodes
  PORT_QUEUE_NODE *node = q.head;
  port_queue_destroy(&q);
  uintptr_t expected = 2000;
  while (node != nullptr) {
    EXPECT_EQ(node->item, as_item(expected++));
    PORT_QUEUE_NODE *next = node->next;
    port_free(node);
    node = next;
  }
  EXPECT_EQ(expected, 3500u);
}

TEST(QueueDestroy, NullDoesNothingAndARecordCanBeReused) {
  port_queue_destroy(nullptr);
  PORT_QUEUE q{};
  port_queue_init(&q);
  port_queue_destroy(&q);
  port_queue_init(&q);
  EXPECT_EQ(port_queue_push(&q, as_item(5)), 0);
  EXPECT_EQ(port_queue_pop(&q), as_item(5));
  port_queue_destroy(&q);
}

TEST_F(Queue, ConcurrentPopWaitsUntilAnotherThreadPushes) {
  std::atomic<bool> returned{false};
  void *got = nullptr;
  std::thread consumer([&] {
    got = port_queue_pop(&q_);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(port_queue_push(&q_, as_item(0x77)), 0);
  consumer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, as_item(0x77));
}

// A host may destroy and free the queue once the pop that took its last
// item has returned and no call is in progress: here the consumer does, as
// soon as it has the item.  The push is held inside its wake-up call (of
// the queue's mutex, which the producer holds around the push while the
// consumer sleeps on it, or of the semaphore the consumer sleeps on) while
// the consumer leaves its sleep and frees the queue if it can.  The record
// and the mutex and semaphore sit on guarded pages, so a push that touches
// any of them after that ends the test with a fault.
struct QueueLifetimeCase {
  const char *name;
  bool producer_holds_the_mutex;  // else the consumer sleeps on the semaphore
};

void PrintTo(const QueueLifetimeCase &c, std::ostream *os) { *os << c.name; }

class QueueLifetime : public ::testing::TestWithParam<QueueLifetimeCase> {};

TEST_P(QueueLifetime, ConcurrentConsumerFreesTheQueueWhileThePushWakesIt) {
  if (!vt::HeldWakes::supported()) GTEST_SKIP() << "this system's mutexes are kernel objects";
  vt::HeldWakes held;
  constexpr int kQueues = 40;
  for (int i = 0; i < kQueues; ++i) {
    auto *q = static_cast<PORT_QUEUE *>(vt::guarded_alloc(sizeof(PORT_QUEUE)));
    port_queue_init(q);
    ASSERT_NE(q->mutex, nullptr);
    if (GetParam().producer_holds_the_mutex) port_mutex_lock(q->mutex);
    std::thread consumer([q, &held] {
      EXPECT_EQ(port_queue_pop(q), as_item(0x1F));
      port_queue_destroy(q);
      vt::guarded_release(q);
      held.released();
    });
    held.expect(consumer);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // far past the consumer's spin
    EXPECT_EQ(port_queue_push(q, as_item(0x1F)), 0);
    if (GetParam().producer_holds_the_mutex) port_mutex_unlock(q->mutex);
    consumer.join();
  }
  EXPECT_GT(held.entered(), 0) << "no push found the consumer asleep";
}

INSTANTIATE_TEST_SUITE_P(Schedules, QueueLifetime,
                         ::testing::Values(QueueLifetimeCase{"ConsumerAsleepOnTheMutex", true},
                                           QueueLifetimeCase{"ConsumerAsleepOnTheSemaphore", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Consumers asleep on an empty queue and pushes in a row, before any of
// them runs: every item reaches a consumer of its own.
TEST_F(Queue, ConcurrentPushesInARowReachEverySleepingConsumer) {
  constexpr int kConsumers = 4;
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      if (port_queue_pop(&q_) == as_item(0x5)) ++got;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kConsumers; ++i) ASSERT_EQ(port_queue_push(&q_, as_item(0x5)), 0);
  for (auto &t : consumers) t.join();
  EXPECT_EQ(got.load(), kConsumers);
  EXPECT_EQ(port_queue_count(&q_), 0);
}

// Items are (producer << 24 | sequence) + 1; each consumer must see every
// producer's items in rising order, and together they must see each exactly
// once.  The stop marks go in after all items, one per consumer.
TEST_F(Queue, ConcurrentProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr uintptr_t kPerProducer = 20000;
  constexpr uintptr_t kStop = ~uintptr_t{0};
  std::vector<std::vector<uintptr_t>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      for (unsigned attempt = 0;; ++attempt) {
        // Alternate the two take calls; trypop may find nothing.
        void *item = attempt % 2 == 0 ? port_queue_pop(&q_) : port_queue_trypop(&q_);
        if (item == nullptr) continue;
        if (as_value(item) == kStop) return;
        seen[c].push_back(as_value(item));
      }
    });
  }
  std::vector<std::thread> producers;
  for (uintptr_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uintptr_t i = 0; i < kPerProducer; ++i) ASSERT_EQ(port_queue_push(&q_, as_item((p << 24 | i) + 1)), 0);
    });
  }
  for (auto &t : producers) t.join();
  for (int c = 0; c < kConsumers; ++c) ASSERT_EQ(port_queue_push(&q_, as_item(kStop)), 0);
  for (auto &t : threads) t.join();

  std::vector<int> times_seen(kProducers * kPerProducer, 0);
  for (const auto &list : seen) {
    std::vector<intptr_t> last(kProducers, -1);
    for (uintptr_t v : list) {
      const uintptr_t p = (v - 1) >> 24;
      const uintptr_t i = (v - 1) & 0xFFFFFF;
      ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
      ASSERT_GT(static_cast<intptr_t>(i), last[p]) << "out of order from producer " << p;
      last[p] = static_cast<intptr_t>(i);
      ++times_seen[p * kPerProducer + i];
    }
  }
  for (size_t k = 0; k < times_seen.size(); ++k) ASSERT_EQ(times_seen[k], 1) << "item " << k;
  EXPECT_EQ(port_queue_count(&q_), 0);
}

// What a host that locks the mutex may rely on: count is the number of
// nodes from head to tail, the newest node ends the chain, and state
// follows count.  Empty when the record holds, else what is wrong.
std::string record_fault(const PORT_QUEUE &q) {
  if ((q.head == nullptr) != (q.tail == nullptr)) return "only one of head and tail is null";
  int32_t nodes = 0;
  const PORT_QUEUE_NODE *last = nullptr;
  for (const PORT_QUEUE_NODE *n = q.head; n != nullptr && nodes <= q.count; n = n->next) {
    last = n;
    ++nodes;
    if (n == q.tail) break;
  }
  if (nodes != q.count) return "count " + std::to_string(q.count) + " but " + std::to_string(nodes) + " nodes";
  if (last != q.tail) return "the chain from head does not end at tail";
  if (q.tail != nullptr && q.tail->next != nullptr) return "tail has a next node";
  const int32_t state = q.count == 0                      ? PORT_QUEUE_STATE_EMPTY
                        : q.count >= PORT_QUEUE_MAX_ITEMS ? PORT_QUEUE_STATE_FULL
                                                          : PORT_QUEUE_STATE_ITEMS;
  if (q.state != state) return "state " + std::to_string(q.state) + " for count " + std::to_string(q.count);
  return "";
}

// Eight producers and eight consumers, the consumers sleeping whenever the
// queue runs dry, while a host thread keeps locking the mutex and reading
// the record: every item arrives exactly once, no consumer is left asleep
// with an item queued (the joins would hang), and the record is whole at
// every look.
TEST_F(Queue, ConcurrentManyPairsKeepTheRecordTrueUnderTheMutex) {
  constexpr int kPairs = 8;
  constexpr uintptr_t kPerProducer = 5000;
  std::vector<std::atomic<int>> times_seen(kPairs * kPerProducer);
  std::atomic<int> strays{0};  // null or unknown items from a pop
  std::atomic<bool> done{false};
  std::string fault;
  int looks = 0;
  std::thread host([&] {
    while (!done.load() && fault.empty()) {
      port_mutex_lock(q_.mutex);
      fault = record_fault(q_);
      port_mutex_unlock(q_.mutex);
      ++looks;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int c = 0; c < kPairs; ++c) {
    threads.emplace_back([&] {
      for (uintptr_t i = 0; i < kPerProducer; ++i) {
        const uintptr_t v = as_value(port_queue_pop(&q_));
        if (v == 0 || v > times_seen.size()) {
          ++strays;
        } else {
          ++times_seen[v - 1];
        }
      }
    });
  }
  for (uintptr_t p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      for (uintptr_t i = 0; i < kPerProducer; ++i) {
        ASSERT_EQ(port_queue_push(&q_, as_item(p * kPerProducer + i + 1)), 0);
        if (i % 64 == 0) std::this_thread::yield();  // lets the queue run dry now and then
      }
    });
  }
  for (auto &t : threads) t.join();
  done = true;
  host.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(looks, 0);
  EXPECT_EQ(strays.load(), 0);
  for (size_t k = 0; k < times_seen.size(); ++k) ASSERT_EQ(times_seen[k].load(), 1) << "item " << k;
  EXPECT_EQ(port_queue_count(&q_), 0);
  EXPECT_EQ(record_fault(q_), "");
}

}  // namespace
