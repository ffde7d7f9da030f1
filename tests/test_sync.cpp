// test_sync.cpp - mutexes and semaphores: null records, counts, recursion,
// the blocking behaviour seen from a second thread, and records freed by
// their last user while another thread's unlock or post is still waking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "port_os.h"
#include "sync_schedule.h"
#include "vantrel.h"

namespace {

struct MutexFixture : ::testing::Test {
  PORT_MUTEX *m = port_mutex_create(__FILE__, __LINE__);
  ~MutexFixture() override {
    port_mutex_destroy(m);
    port_free(m);
  }
};

struct SemFixture : ::testing::Test {
  PORT_SEM *make(int initial) { return sems[used++] = port_sem_create(__FILE__, __LINE__, initial); }
  ~SemFixture() override {
    for (int i = 0; i < used; ++i) {
      port_sem_destroy(sems[i]);
      port_free(sems[i]);
    }
  }
  PORT_SEM *sems[4] = {};
  int used = 0;
};

TEST(PortSync, NullRecordsAreRefusedWithMinusOne) {
  EXPECT_EQ(port_mutex_lock(nullptr), -1);
  EXPECT_EQ(port_mutex_unlock(nullptr), -1);
  EXPECT_EQ(port_sem_post(nullptr), -1);
  EXPECT_EQ(port_sem_wait(nullptr), -1);
  EXPECT_EQ(port_sem_trywait(nullptr), -1);
  port_mutex_destroy(nullptr);
  EXPECT_EQ(port_sem_destroy(nullptr), 0);
}

TEST_F(SemFixture, TrywaitTakesTheInitialCountThenReports16) {
  PORT_SEM *s = make(2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(port_sem_trywait(s), 0);
  EXPECT_EQ(port_sem_trywait(s), 0);
  EXPECT_EQ(port_sem_trywait(s), 16);
  EXPECT_EQ(port_sem_post(s), 0);
  EXPECT_EQ(port_sem_trywait(s), 0);
}

TEST_F(SemFixture, PostAtTheMaximumCountStillReturnsZero) {
  PORT_SEM *s = make(2147483647);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(port_sem_post(s), 0);
  EXPECT_EQ(port_sem_wait(s), 0);
}

TEST_F(SemFixture, NegativeInitialCountIsRefused) {
  EXPECT_EQ(port_sem_create(nullptr, 0, -1), nullptr);
}

TEST_F(MutexFixture, HolderLocksAgain) {
  EXPECT_EQ(port_mutex_lock(m), 0);
  EXPECT_EQ(port_mutex_lock(m), 0);
  EXPECT_EQ(port_mutex_unlock(m), 0);
  EXPECT_EQ(port_mutex_unlock(m), 0);
}

// Another thread gets the mutex only after as many unlocks as locks.
TEST_F(MutexFixture, ConcurrentLockerWaitsForTheLastUnlock) {
  ASSERT_EQ(port_mutex_lock(m), 0);
  ASSERT_EQ(port_mutex_lock(m), 0);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_EQ(port_mutex_lock(m), 0);
    acquired = true;
    port_mutex_unlock(m);
  });
  port_usleep(20000);
  port_mutex_unlock(m);
  port_usleep(20000);
  EXPECT_FALSE(acquired);
  port_mutex_unlock(m);
  other.join();
  EXPECT_TRUE(acquired);
}

// Not a Concurrent case: the thread sanitizer reports the refused unlock itself.
TEST_F(MutexFixture, UnlockByANonHolderIsIgnored) {
  ASSERT_EQ(port_mutex_lock(m), 0);
  std::thread([&] { EXPECT_EQ(port_mutex_unlock(m), 0); }).join();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    port_mutex_lock(m);
    acquired = true;
    port_mutex_unlock(m);
  });
  port_usleep(20000);
  EXPECT_FALSE(acquired) << "the foreign unlock released the mutex";
  port_mutex_unlock(m);
  other.join();
}

TEST_F(MutexFixture, ConcurrentIncrementsLoseNothing) {
  int counter = 0;
  std::thread threads[4];
  for (auto &t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        port_mutex_lock(m);
        ++counter;
        port_mutex_unlock(m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

// The holder now and then keeps the lock long enough for the others to go
// to sleep in the kernel, so every unlock after that must wake one of them:
// a wake-up lost between a sleeper's count and its sleep, or an unlock that
// thinks someone else is on the way, leaves lockers asleep for ever and the
// test runs into its time limit.
TEST_F(MutexFixture, ConcurrentLockersThatSleepAreAllWoken) {
  constexpr int kThreads = 5;
  constexpr int kRounds = 3000;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        port_mutex_lock(m);
        ++counter;
        if ((i + t) % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        port_mutex_unlock(m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// A host may free a mutex or a semaphore as soon as its last user is done
// with it: a counted record that holds its own mutex is freed by the user
// that drops the last reference, right after its unlock, and a semaphore by
// the waiter that took its last unit.  The schedule is forced for each of
// many records: the other user sleeps in the kernel, the unlock or post
// that wakes it is held inside its wake-up call while the sleeper leaves its
// sleep (as if it had not yet got there), and the sleeper frees the record
// if it can.  The objects sit on guarded pages, so an unlock or a post that
// still touches the object after that ends the test with a fault (and the
// sanitizer builds report the record's own use after free).  A locker left
// asleep on a free mutex runs the test into its time limit.
struct CountedRecord {
  PORT_MUTEX *mutex;
  int users;  // guarded by mutex
};

void drop_user(CountedRecord *record, vt::HeldWakes &held) {
  port_mutex_lock(record->mutex);
  const bool last = --record->users == 0;
  port_mutex_unlock(record->mutex);
  if (!last) return;
  port_mutex_destroy(record->mutex);
  port_free(record->mutex);
  delete record;
  held.released();
}

constexpr int kLifetimeRecords = 40;
constexpr int kSleeperGetsThereUs = 2000;  // far past a locker's or a waiter's spin

TEST(SyncLifetime, ConcurrentLastUserFreesTheMutexWhileTheUnlockWakesIt) {
  if (!vt::HeldWakes::supported()) GTEST_SKIP() << "this system's mutexes are kernel objects";
  vt::HeldWakes held;
  for (int i = 0; i < kLifetimeRecords; ++i) {
    auto *record = new CountedRecord{port_mutex_create(__FILE__, __LINE__), 2};
    ASSERT_NE(record->mutex, nullptr);
    port_mutex_lock(record->mutex);
    std::thread other([record, &held] { drop_user(record, held); });
    held.expect(other);
    port_usleep(kSleeperGetsThereUs);
    --record->users;  // this user's reference, dropped under the lock
    port_mutex_unlock(record->mutex);
    other.join();
  }
  EXPECT_GT(held.entered(), 0) << "no unlock found the other user asleep";
}

TEST(SyncLifetime, ConcurrentWaiterFreesTheSemaphoreWhileThePostWakesIt) {
  if (!vt::HeldWakes::supported()) GTEST_SKIP() << "this system's semaphores are kernel objects";
  vt::HeldWakes held;
  for (int i = 0; i < kLifetimeRecords; ++i) {
    PORT_SEM *sem = port_sem_create(__FILE__, __LINE__, 0);
    ASSERT_NE(sem, nullptr);
    std::thread waiter([sem, &held] {
      EXPECT_EQ(port_sem_wait(sem), 0);
      port_sem_destroy(sem);
      port_free(sem);
      held.released();
    });
    held.expect(waiter);
    port_usleep(kSleeperGetsThereUs);
    EXPECT_EQ(port_sem_post(sem), 0);
    waiter.join();
  }
  EXPECT_GT(held.entered(), 0) << "no post found the waiter asleep";
}

TEST_F(SemFixture, ConcurrentWaitIsReleasedByAPost) {
  PORT_SEM *s = make(0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(port_sem_wait(s), 0);
    woke = true;
  });
  port_usleep(20000);
  EXPECT_FALSE(woke);
  port_sem_post(s);
  waiter.join();
  EXPECT_TRUE(woke);
}

// Waiters that go to sleep and posters that race with them: a wake-up lost
// between a waiter's last look at the count and its sleep leaves a waiter
// blocked for ever, and the test runs into its time limit.
TEST_F(SemFixture, ConcurrentPostsReachEverySleeper) {
  PORT_SEM *s = make(0);
  constexpr int kThreads = 4;
  constexpr int kUnits = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < kUnits; ++i) EXPECT_EQ(port_sem_wait(s), 0);
    });
    threads.emplace_back([s, t] {
      for (int i = 0; i < kUnits; ++i) {
        port_sem_post(s);
        if ((i + t) % 64 == 0) std::this_thread::yield();  // let the waiters drain it and sleep
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_NE(port_sem_trywait(s), 0) << "more units were left than posted";
}

// Posts that follow each other before any woken waiter has run: each unit
// needs a waiter of its own, so a post must wake one more sleeper while the
// sleepers outnumber the units already posted, not only the post that
// raised the count from zero.
TEST_F(SemFixture, ConcurrentPostsInARowWakeEverySleeper) {
  PORT_SEM *s = make(0);
  constexpr int kWaiters = 4;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(port_sem_wait(s), 0);
      ++woke;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the spin: all asleep
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(port_sem_post(s), 0);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_EQ(port_sem_trywait(s), 16);
}

// A mutex and a semaphore made together work as two objects and may be
// destroyed in either order; the leak checker sees their storage released
// once, by the second destroy.
TEST(OsSyncPair, BothWorkAndEitherDestroyOrderReleasesThem) {
  for (const bool mutex_first : {true, false}) {
    os_mutex *m = nullptr;
    os_sem *s = nullptr;
    ASSERT_TRUE(os_sync_pair(1, &m, &s));
    EXPECT_TRUE(os_mutex_lock(m));
    EXPECT_EQ(os_sem_trywait(s), os_wait::ok);
    EXPECT_EQ(os_sem_trywait(s), os_wait::timeout);
    EXPECT_TRUE(os_sem_post(s));
    EXPECT_TRUE(os_mutex_unlock(m));
    EXPECT_EQ(os_sem_wait(s), os_wait::ok);
    if (mutex_first) {
      os_mutex_destroy(m);
      os_sem_destroy(s);
    } else {
      os_sem_destroy(s);
      os_mutex_destroy(m);
    }
  }
  os_mutex *m = nullptr;
  os_sem *s = nullptr;
  EXPECT_FALSE(os_sync_pair(-1, &m, &s));
}

TEST(OsSemTimedwait, TimesOutTakesAWaitingUnitAndWakesOnAPost) {
  os_sem *s = os_sem_create(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(os_sem_timedwait(s, 1000), os_wait::ok);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(os_sem_timedwait(s, 20), os_wait::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  std::thread poster([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    os_sem_post(s);
  });
  EXPECT_EQ(os_sem_timedwait(s, 10000), os_wait::ok);
  poster.join();
  os_sem_destroy(s);
}

}  // namespace
