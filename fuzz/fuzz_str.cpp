// fuzz_str.cpp - the text routines on arbitrary bytes.
//
// The input, cut at its first zero byte, is fed to trim, find_quote, token,
// unquote, lower, atoi and append; each result is checked against what the
// routine promises (a plain re-derivation, not a second implementation),
// and ASan watches every read and write.  The first byte picks the token's
// delimiter and the append buffer's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantrel.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void fuzz_trim(const std::string &text) {
  std::string buf = text;
  check(port_str_trim(&buf[0]) == 0);
  const std::string got(buf.c_str());
  size_t b = 0, e = text.size();
  while (b < e && trim_space(text[b])) ++b;
  while (e > b && trim_space(text[e - 1])) --e;
  check(got == text.substr(b, e - b));
}

void fuzz_find_quote(const std::string &text) {
  const char *found = port_str_find_quote(text.c_str());
  // The answer is the first quote preceded by an even run of backslashes.
  const char *expect = nullptr;
  for (size_t i = 0; i < text.size() && expect == nullptr; ++i) {
    if (text[i] != '"') continue;
    size_t run = 0;
    while (run < i && text[i - 1 - run] == '\\') ++run;
    if (run % 2 == 0) expect = text.c_str() + i;
  }
  check(found == expect);
}

void fuzz_token(const std::string &text, char delim) {
  char *token = nullptr;
  const char *next = text.c_str();
  const int rc = port_str_token(&token, text.c_str(), delim, &next);
  const size_t stop = text.find_first_of(std::string{delim, '\r', '\n'});
  const bool ok = delim != '\0' && stop != std::string::npos && stop > 0 && text[stop] == delim;
  if (!ok) {
    check(rc == -1 && next == nullptr && token == nullptr);
    return;
  }
  check(rc == 0);
  check(std::string(token) == text.substr(0, stop));
  check(next == text.c_str() + stop + 1);
  port_free(token);
}

void fuzz_unquote(const std::string &text) {
  char *out = port_str_unquote(text.c_str());
  if (!text.empty() && text[0] == '"') {
    check(std::string(out) == (text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string()));
  } else {
    check(std::string(out) == text);
  }
  port_free(out);
}

void fuzz_lower_and_atoi(const std::string &text) {
  std::string buf = text;
  check(port_str_lower(&buf[0]) == 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    check(buf[i] == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c));
  }
  const long long wide = std::strtoll(text.c_str(), nullptr, 10);
  const int expect = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int>(wide);
  check(port_atoi(text.c_str()) == expect);
}

// Appends the text twice into a buffer of `size` characters, growing it as
// needed, and checks the whole contents.
void fuzz_append(const std::string &text, int size) {
  auto *buf = static_cast<char *>(port_malloc(__FILE__, __LINE__, size + 1));
  buf[0] = '\0';
  char *end = port_str_append(buf, size, buf, text.c_str());
  check(end != nullptr);
  const int len = static_cast<int>(text.size());
  if (len > size) {
    buf = end - len;
    size = size + len + 10 - 1;
  }
  char *end2 = port_str_append(buf, size, end, text.c_str());
  check(end2 != nullptr);
  if (static_cast<int>(2 * text.size()) > size) buf = end2 - 2 * len;
  check(std::string(buf) == text + text);
  port_free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char delim = static_cast<char>(data[0]);
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string c_text(text.c_str());  // up to the first zero byte
  fuzz_trim(c_text);
  fuzz_find_quote(c_text);
  fuzz_token(c_text, delim);
  fuzz_unquote(c_text);
  fuzz_lower_and_atoi(c_text);
  fuzz_append(c_text, data[0] % 32);
  return 0;
}
