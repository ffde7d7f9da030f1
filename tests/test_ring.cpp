// test_ring.cpp - the byte ring buffer: write and read results at every
// position that matters around the wrap, the one byte that always stays
// free, refusals that change nothing, and a long run against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "vantrel.h"

// The 2 GB area of the overflow case cannot be reserved in a 32-bit Windows
// process, whose user address space is 2 GB in all: that case is POSIX-only.
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

constexpr int kSize = 8;

// A ring of 8 bytes whose area holds 0x10, 0x11, ... so that a read shows
// which cells it copied, with the positions set by hand.
class Ring8 : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ring_init(&ring_, kSize);
    for (int i = 0; i < kSize; ++i) ring_.data[i] = static_cast<uint8_t>(0x10 + i);
  }
  void TearDown() override { port_ring_free(&ring_); }
  void place(int rd, int wr) {
    ring_.read_pos = rd;
    ring_.write_pos = wr;
  }
  // The cells a read starting at `rd` must return, in order.
  static std::vector<uint8_t> cells_from(int rd, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(0x10 + (rd + i) % kSize));
    return v;
  }
  PORT_RING ring_{};
};

TEST_F(Ring8, InitGivesAZeroedEmptyArea) {
  PORT_RING r{};
  port_ring_init(&r, 16);
  EXPECT_EQ(r.size, 16);
  EXPECT_EQ(r.read_pos, 0);
  EXPECT_EQ(r.write_pos, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + 16), std::vector<uint8_t>(16, 0));
  port_ring_free(&r);
}

struct WriteCase {
  int rd, wr, len;
  int result;
  int wr_after;  // unchanged when refused
};

TEST_F(Ring8, WriteResultsAroundTheWrap) {
  const WriteCase cases[] = {
      {0, 0, 7, 0, 7},   // a new ring takes size - 1 bytes
      {0, 7, 1, -3, 7},  // ... and not one more
      {0, 0, 8, -3, 0},  // never the whole area
      {0, 5, 3, -3, 5},  // would fill the last free byte at the end
      {1, 5, 3, 0, 0},   // exactly the room to the end: write_pos wraps to 0
      {1, 5, 2, 0, 7},   // stays short of the end
      {4, 6, 5, 0, 3},   // crosses the end, tail at the start
      {4, 6, 6, -3, 6},  // one byte too many across the end
      {5, 2, 2, 0, 4},   // room between writer and reader
      {5, 2, 3, -3, 2},  // would meet the reader
      {3, 8, 2, 0, 2},   // write_pos at the end of the area is valid
      {3, 8, 3, -3, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rd " << c.rd << " wr " << c.wr << " len " << c.len);
    place(c.rd, c.wr);
    const std::vector<uint8_t> src(static_cast<size_t>(c.len), 0xAA);
    EXPECT_EQ(port_ring_write(&ring_, src.data(), c.len), c.result);
    EXPECT_EQ(ring_.write_pos, c.wr_after);
    EXPECT_EQ(ring_.read_pos, c.rd);
  }
}

TEST_F(Ring8, WriteAcrossTheEndReadsBackInOrder) {
  place(5, 5);
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(port_ring_write(&ring_, src, 6), 0);
  EXPECT_EQ(ring_.write_pos, 3);
  EXPECT_EQ(std::vector<uint8_t>(ring_.data, ring_.data + 3), (std::vector<uint8_t>{4, 5, 6}));
  uint8_t out[16] = {};
  ASSERT_EQ(port_ring_read(&ring_, out, 16), 6);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(src, src + 6));
  EXPECT_EQ(port_ring_is_empty(&ring_), 1);
}

struct ReadCase {
  int rd, wr, len;
  int result;
  int rd_after;
};

TEST_F(Ring8, ReadTakesTheSmallerOfLenAndHeld) {
  const ReadCase cases[] = {
      {2, 2, 4, 0, 2},  // empty
      {1, 5, 10, 4, 5},  // more asked than held: all of it
      {1, 5, 3, 3, 4},  // contiguous, part of it
      {1, 8, 3, 3, 4},  // write_pos at the end of the area
      {5, 2, 3, 3, 0},  // ends exactly at the end of the area: read_pos 0
      {5, 2, 2, 2, 7},
      {5, 2, 4, 4, 1},  // part of it, across the end
      {5, 2, 5, 5, 2},  // exactly what is held, across the end
      {5, 2, 9, 5, 2},  // more than held, across the end
      {7, 0, 3, 1, 0},  // held only up to the end
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rd " << c.rd << " wr " << c.wr << " len " << c.len);
    place(c.rd, c.wr);
    std::vector<uint8_t> out(static_cast<size_t>(c.len), 0xEE);
    ASSERT_EQ(port_ring_read(&ring_, out.data(), c.len), c.result);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.result), cells_from(c.rd, c.result));
    EXPECT_EQ(ring_.read_pos, c.rd_after);
    EXPECT_EQ(ring_.write_pos, c.wr);
  }
}

TEST_F(Ring8, BadArgumentsAndPositionsAreRefusedWithoutChange) {
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(port_ring_write(&ring_, nullptr, 1), -1);
  EXPECT_EQ(port_ring_write(&ring_, buf, 0), -1);
  EXPECT_EQ(port_ring_write(&ring_, buf, -4), -1);
  EXPECT_EQ(port_ring_read(&ring_, nullptr, 1), -1);
  EXPECT_EQ(port_ring_read(&ring_, buf, 0), -1);

  const struct {
    int rd, wr;
  } bad[] = {{-1, 0}, {8, 0}, {0, -1}, {0, 9}};
  for (const auto &b : bad) {
    SCOPED_TRACE(testing::Message() << "rd " << b.rd << " wr " << b.wr);
    place(b.rd, b.wr);
    EXPECT_EQ(port_ring_write(&ring_, buf, 1), -2);
    EXPECT_EQ(port_ring_read(&ring_, buf, 1), -2);
    EXPECT_EQ(ring_.read_pos, b.rd);
    EXPECT_EQ(ring_.write_pos, b.wr);
  }
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Ring, ZeroedRecordAndNonPositiveSizeAnswerMinusTwo) {
  uint8_t b = 0;
  PORT_RING zeroed{};
  EXPECT_EQ(port_ring_write(&zeroed, &b, 1), -2);
  EXPECT_EQ(port_ring_read(&zeroed, &b, 1), -2);
  for (int size : {0, -1, INT32_MIN}) {
    PORT_RING r{};
    port_ring_init(&r, size);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(port_ring_write(&r, &b, 1), -2);
    EXPECT_EQ(port_ring_read(&r, &b, 1), -2);
    port_ring_free(&r);
  }
}

TEST_F(Ring8, EmptinessTestsAndResetAgree) {
  EXPECT_EQ(port_ring_is_empty(&ring_), 1);
  EXPECT_EQ(port_ring_has_data(&ring_), 0);
  const uint8_t src[3] = {7, 8, 9};
  ASSERT_EQ(port_ring_write(&ring_, src, 3), 0);
  EXPECT_EQ(port_ring_is_empty(&ring_), 0);
  EXPECT_EQ(port_ring_has_data(&ring_), 1);
  port_ring_reset(&ring_);
  EXPECT_EQ(ring_.read_pos, 0);
  EXPECT_EQ(ring_.write_pos, 0);
  uint8_t out[3];
  EXPECT_EQ(port_ring_read(&ring_, out, 3), 0);
  EXPECT_EQ(ring_.data[0], 7);  // reset leaves the area alone
}

// Many writes and reads of mixed sizes over a small ring, checked byte for
// byte against a deque; catches any slip in the wrap arithmetic.
TEST(Ring, MatchesAQueueModelOverManyWraps) {
  constexpr int kRing = 61;
  PORT_RING ring{};
  port_ring_init(&ring, kRing);
  std::deque<uint8_t> model;
  std::mt19937 gen(12345);
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const int len = static_cast<int>(gen() % 70) + 1;
    if (gen() % 2 == 0) {
      std::vector<uint8_t> src(static_cast<size_t>(len));
      for (auto &b : src) b = next++;
      const int free_bytes = kRing - 1 - static_cast<int>(model.size());
      const int rc = port_ring_write(&ring, src.data(), len);
      ASSERT_EQ(rc, len <= free_bytes ? 0 : -3) << "step " << step;
      if (rc == 0) model.insert(model.end(), src.begin(), src.end());
      else next = static_cast<uint8_t>(next - len);
    } else {
      std::vector<uint8_t> out(static_cast<size_t>(len));
      const int n = port_ring_read(&ring, out.data(), len);
      ASSERT_EQ(n, std::min<int>(len, static_cast<int>(model.size()))) << "step " << step;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out[static_cast<size_t>(i)], model.front()) << "step " << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(port_ring_is_empty(&ring), model.empty() ? 1 : 0);
  }
  port_ring_free(&ring);
}

#if !defined(_WIN32)
// A ring of almost 2^31 bytes whose positions lie past the middle: the room
// and the held count must come out right without any sum passing the int
// range (the sanitizer build stops at such an overflow).  The area is a
// reserved mapping, so only the pages the copies touch take memory.
TEST(Ring, RoomAndHeldCountInAnAreaAbove1GiB) {
  constexpr int32_t kHuge = 2000000000;
  void *area = mmap(nullptr, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GB of address space";
  PORT_RING ring{static_cast<uint8_t *>(area), 1500000000, kHuge - 10, kHuge};
  std::vector<uint8_t> src(20);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(port_ring_write(&ring, src.data(), 20), 0);  // crosses the end
  EXPECT_EQ(ring.write_pos, 10);

  ring.read_pos = kHuge - 5;  // holds the last 5 bytes before the end and 10 after
  std::vector<uint8_t> out(64);
  EXPECT_EQ(port_ring_read(&ring, out.data(), 64), 15);
  EXPECT_EQ(ring.read_pos, 10);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 15),
            std::vector<uint8_t>(src.begin() + 5, src.end()));
  munmap(area, kHuge);
}
#endif

}  // namespace
