// test_random.cpp - the library's generator (range, seeding) and the two
// random entry points, with the clock fixed through the hooks table so that
// every expected value can be worked out from the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "port_internal.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

constexpr int64_t kNow = 1767000000;

// The draw port_rand_seq must use when the clock reads kNow.
int first_draw_at_now() {
  rand_seed(static_cast<uint32_t>(kNow));
  return rand_next();
}

class Random : public ::testing::Test {
 protected:
  void SetUp() override { os_hooks.time_now = [] { return kNow; }; }
  vt::HooksGuard guard_;
};

TEST(RandomGenerator, DrawsCoverExactlyZeroTo32767) {
  rand_seed(99);
  int lo = 32767, hi = 0;
  for (int i = 0; i < 200000; ++i) {
    const int r = rand_next();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 32767);
}

TEST(RandomGenerator, ASeedFixesTheSequence) {
  std::vector<int> a, b, c;
  rand_seed(7);
  for (int i = 0; i < 16; ++i) a.push_back(rand_next());
  rand_seed(8);
  for (int i = 0; i < 16; ++i) c.push_back(rand_next());
  rand_seed(7);
  for (int i = 0; i < 16; ++i) b.push_back(rand_next());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(std::set<int>(a.begin(), a.end()).size(), 12u);
}

TEST_F(Random, InitSeedsFromTheClockAndTakesThreeDraws) {
  rand_seed(static_cast<uint32_t>(kNow));
  std::vector<int> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(rand_next());
  rand_seed(12345);
  port_rand_init();
  EXPECT_EQ(rand_next(), expected[3]);
  EXPECT_EQ(rand_next(), expected[4]);
}

TEST_F(Random, SeqIsCounterPlusFivePlusFourTimesTheScaledDraw) {
  const int r = first_draw_at_now();
  const int k = static_cast<int>(static_cast<int64_t>(r) * 20000000 / 32768);
  const int first = port_rand_seq();
  const int second = port_rand_seq();
  EXPECT_EQ(second - first, 1);  // same second, same draw: only the counter moved
  // The counter starts at 0 in this process, so the first call counted 1.
  EXPECT_EQ(first, 1 + 5 + 4 * k);
  EXPECT_EQ(((second - 2) % 4 + 4) % 4, 1);
  // The draw is taken right after seeding, whatever was drawn before.
  rand_next();
  rand_next();
  EXPECT_EQ(port_rand_seq(), first + 2);
}

TEST_F(Random, SeqChangesWithTheSecond) {
  const int a = port_rand_seq();
  os_hooks.time_now = [] { return kNow + 1; };
  const int b = port_rand_seq();
  rand_seed(static_cast<uint32_t>(kNow + 1));
  const int k = static_cast<int>(static_cast<int64_t>(rand_next()) * 20000000 / 32768);
  EXPECT_EQ(b, 2 + 5 + 4 * k);
  EXPECT_NE(b - a, 1);
}

// With the clock fixed every result is the counter plus one constant, so
// duplicates would mean increments were lost between threads.
TEST_F(Random, ConcurrentSeqCallsNeverShareACount) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  std::vector<std::vector<int>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        results[t].push_back(port_rand_seq());
        rand_next();  // other users of the generator at the same time
      }
    });
  }
  for (auto &th : threads) th.join();
  std::set<int> all;
  for (const auto &r : results) all.insert(r.begin(), r.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kCalls - 1);
}

TEST(RandomGenerator, ConcurrentDrawsStayInRange) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (i % 1000 == 0) rand_seed(static_cast<uint32_t>(t * 1000 + i));
        const int r = rand_next();
        if (r < 0 || r > 32767) ++bad;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
