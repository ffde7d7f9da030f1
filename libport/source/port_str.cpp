// port_str.cpp - text and number utilities.
//
// Trimming, bounded copying, duplicating, lower-casing, cutting tokens off a
// line, finding an unescaped double quote, unquoting, appending to a growing
// buffer and reading a decimal number.  The routines keep no state; texts
// they make come from port_malloc and belong to the caller.  The random
// number calls live in port_random.cpp.
#include "port_internal.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The C runtime's isspace in its default locale.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The four bytes port_str_trim removes.
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t backslashes_before(const char *str, const char *at) {
  size_t n = 0;
  while (at > str && at[-1] == '\\') {
    --at;
    ++n;
  }
  return n;
}

// A new text of the `len` bytes at src and a zero; nullptr when the copy
// cannot be counted in port_malloc's int (2 GiB and more), rather than a
// block whose size wrapped.
char *copy_of(const char *src, size_t len, const char *file, int line) {
  if (len >= static_cast<size_t>(INT_MAX)) return nullptr;
  auto *copy = static_cast<char *>(port_malloc(file, line, static_cast<int>(len + 1)));
  std::memcpy(copy, src, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

int port_str_trim(char *str) {
  if (str == nullptr) return -1;
  if (*str == '\0') return 0;
  const char *first = str;
  while (*first != '\0' && is_trim_space(*first)) ++first;
  if (*first == '\0') {
    *str = '\0';
    return 0;
  }
  const char *end = first + std::strlen(first);
  while (is_trim_space(end[-1])) --end;
  const size_t kept = static_cast<size_t>(end - first);
  if (first != str) std::memmove(str, first, kept);
  str[kept] = '\0';
  return 0;
}

char *port_str_ncopy(char *dst, const char *src, int n) {
  // A negative count copies nothing: writing dst[n] would land before dst.
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  if (count > 0) std::memcpy(dst, src, count);
  dst[count] = '\0';
  return dst;
}

char *port_str_dup(const char *str, const char *file, int line) {
  if (str == nullptr || *str == '\0') return nullptr;
  return copy_of(str, std::strlen(str), file, line);
}

char *port_str_find_quote(const char *str) {
  const char *quote = std::strchr(str, '"');
  while (quote != nullptr && backslashes_before(str, quote) % 2 != 0) quote = std::strchr(quote + 1, '"');
  return const_cast<char *>(quote);  // like strchr: the text is the caller's
}

int port_str_lower(char *str) {
  for (char *p = str; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return 0;
}

int port_atoi(const char *str) {
  const char *p = str;
  while (is_c_space(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Accumulate in 64 bits and stop growing once past the int range, so an
  // overlong number saturates instead of overflowing.
  const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) value = limit;
  }
  return static_cast<int>(negative ? -value : value);
}

int port_str_token(char **token, const char *src, int delim, const char **next) {
  *next = nullptr;
  const char d = static_cast<char>(delim);
  const char *stop = src;
  while (*stop != d && *stop != '\0' && *stop != '\r' && *stop != '\n') ++stop;
  // A line end ends the field without being its delimiter, unless it is.
  if (*stop == '\0' || *stop != d || stop == src) return -1;
  char *copy = copy_of(src, static_cast<size_t>(stop - src), __FILE__, __LINE__);
  if (copy == nullptr) return -1;
  *token = copy;
  *next = stop + 1;
  return 0;
}

char *port_str_append(char *buf, int size, char *pos, const char *text) {
  // A negative size would grow the buffer to less than pos and the text need.
  if (size < 0) return nullptr;
  const size_t len = std::strlen(text);
  const int64_t used = pos - buf;
  if (used + static_cast<int64_t>(len) > size) {
    const int64_t grown = static_cast<int64_t>(size) + static_cast<int64_t>(len) + 10;
    if (grown > INT_MAX) return nullptr;
    auto *moved = static_cast<char *>(port_realloc(buf, static_cast<int>(grown)));
    if (moved == nullptr) return nullptr;  // buf is untouched and still the caller's
    pos = moved + used;
  }
  std::memcpy(pos, text, len + 1);
  return pos + len;
}

char *port_str_unquote(const char *str) {
  const size_t len = std::strlen(str);
  if (str[0] != '"') return copy_of(str, len, __FILE__, __LINE__);
  // Drops the first and the last byte, whatever the last one is.
  return copy_of(str + 1, len >= 2 ? len - 2 : 0, __FILE__, __LINE__);
}
