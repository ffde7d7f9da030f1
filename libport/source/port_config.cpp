// port_config.cpp - the configuration file reader: the executable's
// directory, loading a key/value file that lies beside the executable into
// the caller's PORT_CONFIG, and lookups by key.
//
// No writing, sections, comments or escapes, and no state between calls:
// the record is the caller's.  Texts longer than a field are cut and lines
// past the record's capacity are skipped, so nothing is written past it.
#include "port_internal.h"
#include "port_os.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// The record is shared with hosts that allocate it themselves: its layout is
// fixed, two 20-byte texts per entry after a 32-bit count.
static_assert(sizeof(PORT_CONFIG_ENTRY) == 40 && offsetof(PORT_CONFIG_ENTRY, value) == 20);
static_assert(sizeof(PORT_CONFIG) == 4 + 50 * 40 && offsetof(PORT_CONFIG, entries) == 4);

namespace {

constexpr size_t kLineSize = 100;  // one read: at most 99 characters and a zero
constexpr const char kDelimiters[] = " =\r\t\n";
constexpr const char kFallbackDir[] = "C:\\";

bool is_delimiter(char c) { return c != '\0' && std::strchr(kDelimiters, c) != nullptr; }

// The next token at or after *pos: its start and length, and *pos moved past
// it.  False when only delimiters are left.
bool next_token(const char *line, size_t *pos, const char **start, size_t *len) {
  size_t i = *pos;
  while (is_delimiter(line[i])) ++i;
  if (line[i] == '\0') return false;
  const size_t begin = i;
  while (line[i] != '\0' && !is_delimiter(line[i])) ++i;
  *start = line + begin;
  *len = i - begin;
  *pos = i;
  return true;
}

// Copies a token into a cleared field, cut to leave the field's last byte zero.
void store_token(char *field, const char *token, size_t len) {
  const size_t room = PORT_CONFIG_TEXT_SIZE - 1;
  std::memcpy(field, token, len < room ? len : room);
}

void store_line(const char *line, PORT_CONFIG_ENTRY *entry, const char *key, size_t key_len, size_t pos) {
  store_token(entry->key, key, key_len);
  const char *value = nullptr;
  size_t value_len = 0;
  if (next_token(line, &pos, &value, &value_len)) store_token(entry->value, value, value_len);
}

// True for a piece that holds nothing but a line end.
bool is_line_end(const char *piece) { return std::strcmp(piece, "\n") == 0 || std::strcmp(piece, "\r\n") == 0; }

// True when a read filled the whole buffer without reaching the line's end.
bool is_cut(const char *piece) {
  const size_t len = std::strlen(piece);
  return len == kLineSize - 1 && piece[len - 1] != '\n';
}

enum class read_outcome { whole, empty_line, unreadable };

// Reads the pairs of an open file into a cleared record, 99 characters at a
// time: what is left of a longer line is read as a line of its own, except
// that a line end left over from a piece that just filled the buffer ends
// that line (a line of exactly 99 characters is one line).  Stops at the
// first line without a key, or when the file cannot be read (a directory).
read_outcome read_pairs(std::FILE *file, PORT_CONFIG *cfg) {
  char line[kLineSize];
  bool after_cut = false;
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, file) == nullptr) {
      return std::ferror(file) != 0 ? read_outcome::unreadable : read_outcome::whole;
    }
    const bool leftover_end = after_cut && is_line_end(line);
    after_cut = is_cut(line);
    if (leftover_end) continue;
    size_t pos = 0;
    const char *key = nullptr;
    size_t key_len = 0;
    if (!next_token(line, &pos, &key, &key_len)) return read_outcome::empty_line;
    if (cfg->count < PORT_CONFIG_ENTRIES) {
      store_line(line, &cfg->entries[cfg->count], key, key_len, pos);
      ++cfg->count;
    }
  }
}

}  // namespace

void config_cut_to_dir(char *path) {
  const size_t len = std::strlen(path);
  size_t cut = 0;  // one past the last separator, 0 for none
  for (size_t i = len; i > 0; --i) {
    if (path[i - 1] == '/' || path[i - 1] == '\\') {
      cut = i;
      break;
    }
  }
  if (cut <= 2) {
    std::memcpy(path, kFallbackDir, sizeof kFallbackDir);
    return;
  }
  path[cut] = '\0';
}

int port_get_module_dir(char *buf) {
  if (!os_exe_path(buf, PORT_CONFIG_PATH_SIZE)) {
    buf[0] = '\0';
    return -1;
  }
  config_cut_to_dir(buf);
  return 0;
}

int port_config_load(const char *name, PORT_CONFIG *cfg) {
  if (name == nullptr || cfg == nullptr || name[0] == '\0') return -2;
  char path[PORT_CONFIG_PATH_SIZE];
  port_get_module_dir(path);  // on failure path is "" and the name stands alone
  const size_t dir_len = std::strlen(path);
  const size_t name_len = std::strlen(name);
  if (dir_len + name_len >= sizeof path) return -3;
  std::memcpy(path + dir_len, name, name_len + 1);

  std::FILE *file = os_file_open(path, "r");  // text mode: CR LF and LF both end a line
  if (file == nullptr) return -3;
  // Read into a record of our own: a file that cannot be read (POSIX opens
  // a directory, then fails its reads) leaves the caller's record as it
  // was, as a file that cannot be opened does.
  PORT_CONFIG loaded;
  std::memset(&loaded, 0, sizeof loaded);
  const read_outcome outcome = read_pairs(file, &loaded);
  std::fclose(file);
  if (outcome == read_outcome::unreadable) return -3;
  std::memcpy(cfg, &loaded, sizeof loaded);
  return outcome == read_outcome::whole ? 0 : -3;
}

int port_config_get(const PORT_CONFIG *cfg, const char *key, char *value) {
  if (cfg == nullptr || key == nullptr || value == nullptr) return -2;
  // A record filled by port_config_load never counts past its entries; the
  // bound keeps a damaged one from being read past its end.
  const int count = cfg->count < PORT_CONFIG_ENTRIES ? cfg->count : PORT_CONFIG_ENTRIES;
  for (int i = 0; i < count; ++i) {
    const PORT_CONFIG_ENTRY &entry = cfg->entries[i];
    const size_t key_len = strnlen(entry.key, sizeof entry.key - 1);
    if (std::strncmp(entry.key, key, key_len) != 0 || key[key_len] != '\0') continue;
    const size_t value_len = strnlen(entry.value, sizeof entry.value - 1);
    std::memcpy(value, entry.value, value_len);
    value[value_len] = '\0';
    return 0;
  }
  return -1;
}
