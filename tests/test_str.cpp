// test_str.cpp - the text and number utilities: trimming, copying, the
// quote finder and the tokenizer as tables, unquoting, appending with and
// without growth (and when growth is refused), lower-casing and port_atoi.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "vantrel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_SANITIZED 1
#endif
#endif

// The refused-growth case needs an address-space limit: POSIX only, and not
// under the sanitizers, whose shadow memory cannot live with one.
#if !defined(VT_SANITIZED) && !defined(_WIN32)
#define VT_CAN_LIMIT_ADDRESS_SPACE 1
#include <sys/resource.h>
#endif

// Texts of 2 GiB are built from one small area mapped many times (POSIX),
// and not under ThreadSanitizer, whose shadow of a 2 GiB read would itself
// take gigabytes.
#if defined(__SANITIZE_THREAD__)
#define VT_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_THREAD_SANITIZED 1
#endif
#endif
#if !defined(_WIN32) && !defined(VT_THREAD_SANITIZED)
#define VT_CAN_MAP_LONG_TEXTS 1
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#ifdef VT_CAN_MAP_LONG_TEXTS
// A text of INT_MAX bytes 'a', then `tail` (under a page) and a zero, that
// costs one megabyte of memory: a 1 MiB area of 'a' mapped 2048 times side
// by side, the last time privately so that the tail can go in, and one
// zero page after it.
class LongText {
 public:
  explicit LongText(const char *tail) {
    fd_ = memfd_create("vt-long-text", 0);
    if (fd_ < 0 || ftruncate(fd_, kChunk) != 0) return;
    void *fill = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (fill == MAP_FAILED) return;
    std::memset(fill, 'a', kChunk);
    munmap(fill, kChunk);
    void *base = mmap(nullptr, kSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char *>(base);
    for (size_t at = 0; at < kTextSpan; at += kChunk) {
      const bool last = at + kChunk == kTextSpan;
      if (mmap(base_ + at, kChunk, last ? PROT_READ | PROT_WRITE : PROT_READ, (last ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED,
               fd_, 0) == MAP_FAILED)
        return;
    }
    if (mmap(base_ + kTextSpan, kSpan - kTextSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == MAP_FAILED)
      return;
    std::memcpy(base_ + INT_MAX, tail, std::strlen(tail) + 1);
    text_ = base_;
  }
  ~LongText() {
    if (base_ != nullptr) munmap(base_, kSpan);
    if (fd_ >= 0) close(fd_);
  }
  LongText(const LongText &) = delete;
  LongText &operator=(const LongText &) = delete;
  // Null when the mappings could not be made.
  const char *text() const { return text_; }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  static constexpr size_t kTextSpan = size_t{INT_MAX} + 1;  // 2048 chunks
  static constexpr size_t kSpan = kTextSpan + 4096;
  int fd_ = -1;
  char *base_ = nullptr;
  const char *text_ = nullptr;
};
#endif

// A port_malloc'ed text released at the end of the scope.
struct Owned {
  char *p;
  explicit Owned(char *text) : p(text) {}
  ~Owned() { port_free(p); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

TEST(Str, TrimRemovesTheFourWhitespaceBytesAtBothEnds) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"  ab c \t", "ab c"}, {"   ", ""},         {"", ""},        {"x", "x"},
      {"\r\n x\n", "x"},     {"a b", "a b"},     {"\vx\f", "\vx\f"},  // only blank, tab, LF, CR
      {"\t\t\tlong text", "long text"},
  };
  for (const auto &c : cases) {
    std::string buf(c.in);
    ASSERT_EQ(port_str_trim(buf.data()), 0) << c.in;
    EXPECT_STREQ(buf.c_str(), c.out) << "[" << c.in << "]";
  }
  EXPECT_EQ(port_str_trim(nullptr), -1);
}

TEST(Str, NcopyCopiesExactlyNBytesAndTerminates) {
  char dst[8];
  std::memset(dst, 'Z', sizeof dst);
  EXPECT_EQ(port_str_ncopy(dst, "abcdef", 3), dst);
  EXPECT_STREQ(dst, "abc");
  const char with_zero[] = {'a', '\0', 'b'};
  port_str_ncopy(dst, with_zero, 3);  // does not stop at the zero byte
  EXPECT_EQ(std::memcmp(dst, "a\0b\0", 4), 0);
  std::memset(dst, 'Z', sizeof dst);
  port_str_ncopy(dst + 1, "abc", -5);  // writes nothing before dst + 1
  EXPECT_EQ(dst[0], 'Z');
  EXPECT_STREQ(dst + 1, "");
}

TEST(Str, DupCopiesNonEmptyTextsOnly) {
  Owned copy(port_str_dup("hello", __FILE__, __LINE__));
  ASSERT_NE(copy.p, nullptr);
  EXPECT_STREQ(copy.p, "hello");
  EXPECT_EQ(port_str_dup("", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(port_str_dup(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(Str, FindQuoteSkipsQuotesEscapedByAnOddRunOfBackslashes) {
  const struct {
    const char *text;
    int at;  // -1: none
  } cases[] = {
      {"ab\"c", 2},      {"a\\\"b\"c", 4},     {"a\\\\\"b", 3},    {"\\\"", -1},
      {"\"x", 0},        {"no quote", -1},     {"", -1},           {"\\\\\\\"x\"", 5},
      {"a\\\"b\\\"", -1}, {"\\\\\"", 2},
  };
  for (const auto &c : cases) {
    const char *found = port_str_find_quote(c.text);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.text), c.at) << c.text;
  }
}

TEST(Str, LowerTurnsOnlyAsciiCapitals) {
  char text[] = "MiXeD 123 \xC4Z[@";
  EXPECT_EQ(port_str_lower(text), 0);
  EXPECT_STREQ(text, "mixed 123 \xC4z[@");
}

TEST(Str, AtoiReadsTheLeadingDecimalNumber) {
  const struct {
    const char *text;
    int value;
  } cases[] = {
      {"42", 42},          {"  -17xyz", -17},         {"+8", 8},          {"\t\n\v\f\r 5", 5},
      {"abc", 0},          {"", 0},                   {"- 3", 0},         {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"007", 7},
  };
  for (const auto &c : cases) EXPECT_EQ(port_atoi(c.text), c.value) << c.text;
}

TEST(Str, TokenCutsTheFieldBeforeTheDelimiter) {
  const struct {
    const char *src;
    char delim;
    const char *token;  // nullptr: refused
    int next_at;
  } cases[] = {
      {"key=value", '=', "key", 4},
      {"=value", '=', nullptr, 0},
      {"key", '=', nullptr, 0},
      {"key\n", '=', nullptr, 0},
      {"key\n", '\n', "key", 4},
      {"key\r\n", '\r', "key", 4},
      {"a=b\n=c", '=', "a", 2},
      {"ke\ny=v", '=', nullptr, 0},  // the line ended first
      {"", '=', nullptr, 0},
      {"a,b,c", ',', "a", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.src << "] delim " << static_cast<int>(c.delim));
    char *token = reinterpret_cast<char *>(0x1);  // must stay untouched when refused
    const char *next = c.src;
    const int rc = port_str_token(&token, c.src, c.delim, &next);
    if (c.token == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(token, reinterpret_cast<char *>(0x1));
      EXPECT_EQ(next, nullptr);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(token, c.token);
      EXPECT_EQ(next, c.src + c.next_at);
      port_free(token);
    }
  }
}

TEST(Str, TokenWalksALineFieldByField) {
  const char *line = "a,bb,ccc";
  const char *p = line;
  std::string fields;
  char *token = nullptr;
  while (p != nullptr && port_str_token(&token, p, ',', &p) == 0) {
    fields += std::string(token) + "|";
    port_free(token);
  }
  EXPECT_EQ(fields, "a|bb|");  // the last field has no delimiter after it
}

TEST(Str, UnquoteDropsTheFirstAndLastByteOfAQuotedText) {
  const struct {
    const char *in, *out;
  } cases[] = {{"\"abc\"", "abc"}, {"\"abc", "ab"}, {"abc", "abc"}, {"\"", ""},
               {"", ""},           {"\"\"", ""},    {"a\"b\"", "a\"b\""}};
  for (const auto &c : cases) {
    Owned out(port_str_unquote(c.in));
    EXPECT_STREQ(out.p, c.out) << c.in;
  }
}

// A buffer of `size` characters plus its terminator, on the port heap, as
// port_str_append expects it.
char *heap_text(const char *text, int size) {
  auto *buf = static_cast<char *>(port_malloc(__FILE__, __LINE__, size + 1));
  std::strcpy(buf, text);
  return buf;
}

TEST(Str, AppendFillsTheBufferToItsSizeWithoutGrowing) {
  char *buf = heap_text("abc", 8);
  char *end = port_str_append(buf, 8, buf + 3, "defgh");
  EXPECT_EQ(end, buf + 8);
  EXPECT_STREQ(buf, "abcdefgh");
  port_free(buf);
}

TEST(Str, AppendGrowsBySizePlusLenPlusTen) {
  char *buf = heap_text("abc", 8);
  char *end = port_str_append(buf, 8, buf + 3, "defghi");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '\0');
  char *grown = end - 9;  // the caller works out the new start from the result
  EXPECT_STREQ(grown, "abcdefghi");
  // 24 bytes are there: fill them under the sanitizers' eyes.
  std::memset(end + 1, 'x', 24 - 10);
  end = port_str_append(grown, 8 + 6 + 10 - 1, end, "0123456789abcd");
  EXPECT_EQ(end, grown + 23);
  EXPECT_STREQ(grown, "abcdefghi0123456789abcd");
  port_free(grown);
}

TEST(Str, AppendReturnsNullAndKeepsTheBufferWhenItCannotGrow) {
#ifndef VT_CAN_LIMIT_ADDRESS_SPACE
  GTEST_SKIP() << "needs an address-space limit (POSIX, no sanitizer)";
#else
  const std::string big(64u << 20, 'y');  // made before the limit is set
  char *buf = heap_text("abc", 8);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 0;  // any new mapping fails; what is mapped stays usable
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  char *end = port_str_append(buf, 8, buf + 3, big.c_str());
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(end, nullptr);
  EXPECT_STREQ(buf, "abc");
  port_free(buf);
#endif
}

TEST(Str, AppendWithANegativeSizeIsRefused) {
  char *buf = heap_text("abc", 8);
  EXPECT_EQ(port_str_append(buf, -8, buf + 3, "defghijkl"), nullptr);
  EXPECT_STREQ(buf, "abc");
  port_free(buf);
}

// A copy of INT_MAX bytes and its zero cannot be counted in port_malloc's
// int: the calls give no copy at all rather than one whose size wrapped.
TEST(Str, TextsOfTwoGibibytesGetNoCopy) {
#ifndef VT_CAN_MAP_LONG_TEXTS
  GTEST_SKIP() << "needs memory mappings (POSIX) and no ThreadSanitizer";
#else
  LongText plain("");
  LongText field("=rest");
  if (plain.text() == nullptr || field.text() == nullptr) GTEST_SKIP() << "cannot map 2 GiB of address space";
  EXPECT_EQ(port_str_dup(plain.text(), __FILE__, __LINE__), nullptr);
  EXPECT_EQ(port_str_unquote(plain.text()), nullptr);
  char *token = nullptr;
  const char *next = "unset";
  EXPECT_EQ(port_str_token(&token, field.text(), '=', &next), -1);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(next, nullptr);
#endif
}

}  // namespace
