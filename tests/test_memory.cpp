// test_memory.cpp - heap calls, port_memset and the millisecond truncation
// of port_usleep.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_support.h"
#include "vantrel.h"

namespace {

TEST(PortMemory, MallocGivesUsableBlocksEvenForZeroBytes) {
  void *empty = port_malloc(nullptr, 0, 0);
  port_free(empty);
  auto *block = static_cast<unsigned char *>(port_malloc(__FILE__, __LINE__, 4096));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 4096);
  EXPECT_EQ(block[4095], 0xAB);
  port_free(block);
  port_free(nullptr);
}

TEST(PortMemoryDeathTest, ExhaustedHeapEndsTheProcessWithFailure) {
  // A negative size is a request no heap can satisfy.
  EXPECT_EXIT(port_malloc(nullptr, 0, -1), ::testing::ExitedWithCode(EXIT_FAILURE), "out of memory");
}

TEST(PortMemory, ReallocKeepsContentsAndFailsWithoutLosingTheBlock) {
  auto *block = static_cast<char *>(port_malloc(nullptr, 0, 8));
  std::memcpy(block, "abcdefg", 8);
  block = static_cast<char *>(port_realloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abcdefg");
  EXPECT_EQ(port_realloc(block, -1), nullptr);  // refused: the old block stays valid
  EXPECT_STREQ(block, "abcdefg");
  port_free(block);
  void *fresh = port_realloc(nullptr, 16);  // a null block allocates
  EXPECT_NE(fresh, nullptr);
  port_free(fresh);
}

TEST(PortMemory, MemsetUsesOnlyTheLowByte) {
  unsigned char buf[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(port_memset(buf, 0x141, 4), 0);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), (std::vector<unsigned char>{0x41, 0x41, 0x41, 0x41, 1, 1}));
}

TEST(PortMemory, MemsetWithANegativeCountWritesNothing) {
  unsigned char buf[4] = {1, 2, 3, 4};
  for (int len : {-1, INT_MIN}) EXPECT_EQ(port_memset(buf, 0, len), 0) << len;
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
}

std::vector<uint32_t> slept;

TEST(PortMemory, UsleepTruncatesToWholeMilliseconds) {
  vt::HooksGuard guard;
  os_hooks.sleep_ms = [](uint32_t ms) { slept.push_back(ms); };
  const struct {
    int usec;
    uint32_t ms;
  } cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {500000, 500}, {-5, 0}};
  for (const auto &c : cases) {
    slept.clear();
    port_usleep(c.usec);
    ASSERT_EQ(slept.size(), 1u) << c.usec;
    EXPECT_EQ(slept[0], c.ms) << c.usec;
  }
}

}  // namespace
