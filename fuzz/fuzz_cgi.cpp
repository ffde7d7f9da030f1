// fuzz_cgi.cpp - the CGI request parse on hostile input.
//
// Byte 0 picks the surface.  Even: the rest is form text for the pair
// parser and decoder.  Odd: the rest is a request, its parts separated by
// zero bytes in the order REQUEST_METHOD, CONTENT_TYPE, CONTENT_LENGTH,
// QUERY_STRING, body (missing parts are unset variables; the body may hold
// anything), run through cgiInit's parse with the body as standard input.
// Then every field is looked up into a buffer of exactly the size given,
// checking the results and that no decoded text outgrows its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port_internal.h"

namespace {

// Looks every field up with a buffer of exactly `size` bytes (ASan sees a
// write past it) and checks what the lookup promises.
void check_fields(size_t input_size, int size) {
  std::vector<char> dst(static_cast<size_t>(size));
  for (const CGI_FIELD *f = cgi_fields(); f != nullptr; f = f->next) {
    if (std::strlen(f->name) > input_size || std::strlen(f->value) > input_size) std::abort();
    const int result = cgiGetField(f->name, dst.data(), size);
    if (result != 0 && result != 1 && result != 3) std::abort();  // the field exists
    if (std::strlen(dst.data()) > static_cast<size_t>(size - 1)) std::abort();
    if (result == 3 && dst[0] != '\0') std::abort();
    if (std::memchr(dst.data(), '\r', std::strlen(dst.data())) != nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cgi_hooks.log_path = nullptr;  // the log would only grow a file in the current directory
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int lookup_size = 1 + data[0] / 2 % 32;
  const auto *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;

  if (data[0] % 2 == 0) {
    if (!cgi_parse_pairs(text, length)) std::abort();  // the real allocator does not fail here
  } else {
    // Up to four zero-terminated request values, then the body.
    std::vector<std::string> values;
    size_t at = 0;
    while (values.size() < 4 && at < length) {
      const void *zero = std::memchr(text + at, '\0', length - at);
      const size_t end = zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - text) : length;
      values.emplace_back(text + at, end - at);
      at = end + 1;
    }
    auto value = [&](size_t i) { return i < values.size() ? values[i].c_str() : nullptr; };
    const cgi_request request = {value(0), value(1), value(2), value(3)};
    std::string body = at < length ? std::string(text + at, length - at) : std::string();
    FILE *input = fmemopen(&body[0], body.size(), "rb");
    if (input == nullptr) std::abort();
    const int result = cgi_init_request(&request, input);
    std::fclose(input);
    if (result != 0 && result != -1) std::abort();
    if (result == -1 && cgi_fields() != nullptr) std::abort();
  }
  check_fields(length, lookup_size);
  cgi_free_fields();
  return 0;
}
