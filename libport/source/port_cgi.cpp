// port_cgi.cpp - CGI form input and the one response header line.
//
// cgiInit reads one request from the environment (and a POST body from
// standard input), decodes its form fields into a process-wide list that
// cgiGetField searches, and writes an always-on debug log, cgidebug.txt, in
// the current directory.  Unlike the rest of the library this file allocates
// with the C runtime directly and reports a failed allocation through
// cgiInit's result instead of ending the process.  No lock: one thread
// drives the calls of the one request a CGI process serves.
//
// Map: state and seams / debug log / decoder and pair parser / request /
//      entry points.
#include "port_internal.h"
#include "port_os.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FILE *cgiOutStream = nullptr;

namespace {

void *runtime_reallocate(void *mem, size_t size) { return std::realloc(mem, size); }

}  // namespace

cgi_hooks_table cgi_hooks = {"cgidebug.txt", runtime_reallocate};

namespace {

// --------------------------------------------------------- state ----

CGI_FIELD *field_head = nullptr;  // first field, in the order of the request
CGI_FIELD *field_tail = nullptr;  // last field, where the parser appends

// A POST body is read in pieces of this size, growing the buffer only as the
// bytes arrive: a CONTENT_LENGTH far beyond the real body then costs no more
// memory than the body itself (about twice at most), not the claimed size.
constexpr size_t kCgiBodyPiece = 64 * 1024;

constexpr const char *kCgiFormType = "application/x-www-form-urlencoded";

// Value of each byte as a hex digit; every byte that is not one counts as 0.
constexpr std::array<uint8_t, 256> make_hex_digit_table() {
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}
constexpr std::array<uint8_t, 256> hex_digit = make_hex_digit_table();

void *allocate(size_t size) { return cgi_hooks.reallocate(nullptr, size); }

// ----------------------------------------------------- debug log ----

// One log event: the file is opened in append mode, `write` adds its lines
// and the file is closed at once, so the log is complete even if the CGI
// program is killed later.  Returns 0, or EOF when the file could not be
// opened (the lines are then skipped) or its close failed.  A null log path
// (tests, the fuzz target) turns the log off; every event then succeeds.
template <typename Write>
int log_event(Write write) {
  if (cgi_hooks.log_path == nullptr) return 0;
  FILE *log = os_file_open(cgi_hooks.log_path, "a");
  if (log == nullptr) return EOF;
  write(log);
  return std::fclose(log) == 0 ? 0 : EOF;
}

int log_line(const char *line) {
  return log_event([line](FILE *log) { std::fputs(line, log); });
}

// Writes the query string with every value replaced by "***".  The log is
// always on and usually lands in the cgi-bin folder, so the values (a
// password, say) must not reach it; the names stay, so the log still tells
// which fields came.  Pairs are split exactly as the pair parser splits them.
// A control byte of a name is written as its form escape ("%0A"), which
// decodes to the same name, so that a line feed in a name cannot start a
// line of its own in the log.
void write_name_byte(FILE *log, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    std::fprintf(log, "%%%02X", byte);
  } else {
    std::fputc(c, log);
  }
}

void write_masked_query(FILE *log, const char *query) {
  bool in_value = false;
  for (const char *p = query; *p != '\0'; ++p) {
    if (in_value) {
      if (*p == '&') {
        std::fputc('&', log);
        in_value = false;
      }
    } else if (*p == '=') {
      std::fputs("=***", log);
      in_value = true;
    } else {
      write_name_byte(log, *p);
    }
  }
}

// ------------------------------------- decoder and pair parser ----

// A new zero-terminated text of `count` bytes of form text with "+" made a
// blank and "%XY" escapes made bytes; nullptr when the allocation failed.
// Bad digits count as 0 (so "%zz" gives a zero byte, which ends the text for
// every reader), and an escape cut off by the end yields nothing.
char *decode(const char *bytes, size_t count) {
  char *text = static_cast<char *>(allocate(count + 1));
  if (text == nullptr) return nullptr;
  enum class state { ordinary, first_digit, second_digit };
  state now = state::ordinary;
  unsigned high = 0;  // the first digit's value times 16, while in second_digit
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    switch (now) {
      case state::ordinary:
        if (byte == '%') {
          now = state::first_digit;
        } else {
          text[length++] = byte == '+' ? ' ' : static_cast<char>(byte);
        }
        break;
      case state::first_digit:
        high = hex_digit[byte] * 16u;
        now = state::second_digit;
        break;
      case state::second_digit:
        text[length++] = static_cast<char>(high + hex_digit[byte]);
        now = state::ordinary;
        break;
    }
  }
  text[length] = '\0';
  return text;
}

void free_field(CGI_FIELD *field) {
  std::free(field->name);
  std::free(field->value);
  std::free(field);
}

// Decodes one pair and appends it to the list; false when an allocation failed
// (nothing is appended then).
bool append_field(const char *name, size_t name_count, const char *value, size_t value_count) {
  auto *field = static_cast<CGI_FIELD *>(allocate(sizeof(CGI_FIELD)));
  if (field == nullptr) return false;
  field->name = decode(name, name_count);
  field->value = field->name != nullptr ? decode(value, value_count) : nullptr;
  field->next = nullptr;
  if (field->value == nullptr) {
    free_field(field);
    return false;
  }
  if (field_tail != nullptr) {
    field_tail->next = field;
  } else {
    field_head = field;
  }
  field_tail = field;
  return true;
}

// ------------------------------------------------------- request ----

// Letters compared by their ASCII lower-case form, whatever the locale.
bool equals_ignoring_case(const char *a, const char *b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// The decimal value at the start of the text, as atoi reads it (leading
// blanks, a sign, digits; 0 when none), with values beyond the int range
// pinned to its ends instead of atoi's undefined result.
int content_length_of(const char *text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Reads exactly `length` body bytes from `input` and parses them.  Fails for
// a negative length, a body that ends early, a read error or an allocation
// failure; the body buffer is released in every case.
bool post_form_input(int length, FILE *input) {
  if (length == 0) return true;
  if (length < 0) return false;
  const auto wanted = static_cast<size_t>(length);
  char *body = nullptr;
  size_t have = 0;
  size_t capacity = 0;
  bool complete = true;
  while (have < wanted) {
    if (have == capacity) {
      const size_t grown_size = capacity == 0 ? kCgiBodyPiece : capacity * 2;
      const size_t next = grown_size < wanted ? grown_size : wanted;
      auto *grown = static_cast<char *>(cgi_hooks.reallocate(body, next));
      if (grown == nullptr) {
        complete = false;
        break;
      }
      body = grown;
      capacity = next;
    }
    const size_t room = capacity - have;
    const size_t got = std::fread(body + have, 1, room, input);
    have += got;
    if (got < room) {
      complete = false;  // end of input (or a read error) before the whole body
      break;
    }
  }
  const bool parsed = complete && cgi_parse_pairs(body, have);
  std::free(body);
  return parsed;
}

bool get_form_input(const char *query) { return cgi_parse_pairs(query, std::strlen(query)); }

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Logs the failure line, drops the fields parsed so far and reports failure.
int fail_request(const char *line) {
  log_line(line);
  cgi_free_fields();
  return -1;
}

}  // namespace

bool cgi_parse_pairs(const char *bytes, size_t count) {
  const char *const end = bytes + count;
  const char *at = bytes;
  while (at < end) {
    const auto *equals = static_cast<const char *>(std::memchr(at, '=', static_cast<size_t>(end - at)));
    if (equals == nullptr) return true;  // a trailing part without "=" is dropped
    const char *value = equals + 1;
    const auto *amp = static_cast<const char *>(std::memchr(value, '&', static_cast<size_t>(end - value)));
    const char *value_end = amp != nullptr ? amp : end;
    if (!append_field(at, static_cast<size_t>(equals - at), value, static_cast<size_t>(value_end - value))) {
      return false;
    }
    if (amp == nullptr) return true;
    at = amp + 1;
  }
  return true;
}

const CGI_FIELD *cgi_fields() { return field_head; }

void cgi_free_fields() {
  CGI_FIELD *field = field_head;
  while (field != nullptr) {
    CGI_FIELD *next = field->next;
    free_field(field);
    field = next;
  }
  field_head = nullptr;
  field_tail = nullptr;
}

int cgi_init_request(const cgi_request *request, FILE *input) {
  const char *cgiRequestMethod = or_empty(request->cgiRequestMethod);
  const char *cgiContentType = or_empty(request->cgiContentType);
  const char *cgiContentLengthString = or_empty(request->cgiContentLengthString);
  const char *cgiQueryString = or_empty(request->cgiQueryString);
  const int cgiContentLength = content_length_of(cgiContentLengthString);

  log_event([&](FILE *log) {
    std::fprintf(log, "cgiContentLength :%d\n", cgiContentLength);
    std::fprintf(log, "cgiRequestMethod :%s\n", cgiRequestMethod);
    std::fprintf(log, "cgiContentType   :%s\n", cgiContentType);
    std::fputs("cgiQueryString   :", log);
    write_masked_query(log, cgiQueryString);
    std::fputc('\n', log);
    std::fprintf(log, "cgiContentLengthString :%s\n", cgiContentLengthString);
  });

  // A request's fields live until cgiUninit; should a host skip it, the
  // earlier fields are released here rather than lost.
  cgi_free_fields();
  cgiOutStream = stdout;

  if (equals_ignoring_case(cgiRequestMethod, "post")) {
    log_line("POST recognized\n");
    // The whole text must match: a type with parameters (a charset) does not.
    if (!equals_ignoring_case(cgiContentType, kCgiFormType)) return 0;
    // The log lines keep the parsers' old names: readers of the log know them.
    log_line("Calling PostFormInput\n");
    // CONTENT_LENGTH counts bytes: CR LF and ^Z must reach the parser as sent.
    if (input == stdin) os_stdin_set_binary();
    if (!post_form_input(cgiContentLength, input)) return fail_request("PostFormInput failed\n");
    log_line("PostFormInput succeeded\n");
    return 0;
  }
  if (equals_ignoring_case(cgiRequestMethod, "get")) {
    if (!get_form_input(cgiQueryString)) return fail_request("GetFormInput failed\n");
    log_line("GetFormInput succeeded\n");
    return 0;
  }
  return 0;
}

// ------------------------------------------------- entry points ----

int cgiInit(void) {
  const cgi_request request = {std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_TYPE"),
                               std::getenv("CONTENT_LENGTH"), std::getenv("QUERY_STRING")};
  return cgi_init_request(&request, stdin);
}

int cgiGetField(const char *name, char *dst, int size) {
  if (size < 1) return 1;  // not even the terminating zero fits
  const CGI_FIELD *field = field_head;
  while (field != nullptr && std::strcmp(field->name, name) != 0) field = field->next;
  if (field == nullptr) {
    dst[0] = '\0';
    return 4;
  }
  const auto room = static_cast<size_t>(size - 1);
  size_t copied = 0;
  bool full = false;
  for (const char *p = field->value;; ++p) {
    if (copied == room) {
      full = true;
      break;
    }
    if (*p == '\0') break;
    if (*p == '\r' || *p == '\n') continue;
    dst[copied++] = *p;
  }
  dst[copied] = '\0';
  if (full) return 1;
  return copied == 0 ? 3 : 0;
}

// Both header lines end in two line feeds written as %c with 10: the
// formats are the library's own texts, kept as they stand.
int cgiPrintContentType(const char *type) {
  if (cgiOutStream == nullptr) return -1;
  return std::fprintf(cgiOutStream, "Content-type: %s%c%c", type, 10, 10);
}

int cgiPrintLocation(const char *url) {
  if (cgiOutStream == nullptr) return -1;
  return std::fprintf(cgiOutStream, "Location: %s%c%c", url, 10, 10);
}

int cgiUninit(void) {
  log_line("In cgiUninit \n");
  cgi_free_fields();
  std::fflush(stdout);
  os_sleep_ms(1);  // the pause between the flush and the last line that this call has always made
  return log_line("End of Cgi processing\n\n\n") == 0 ? 0 : -1;
}
