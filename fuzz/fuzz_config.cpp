// fuzz_config.cpp - port_config_load on arbitrary file contents: long
// tokens, long lines, many lines, stray delimiters and zero bytes.  Each
// input is written to a file beside the fuzzer, loaded, and the record is
// checked: the count within the record, every text terminated inside its
// field, every key a non-empty token without delimiters, and every key found
// again by port_config_get with the value of its first entry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantrel.h"

namespace {

std::string g_name;  // as port_config_load takes it
std::string g_path;  // where the input is written

const char kDelimiters[] = " =\r\t\n";

void remove_input() { std::remove(g_path.c_str()); }

void check(bool ok) {
  if (!ok) std::abort();
}

// A stored text: terminated inside its field and free of delimiters.
size_t checked_text(const char *field) {
  const void *end = std::memchr(field, '\0', PORT_CONFIG_TEXT_SIZE);
  check(end != nullptr);
  const size_t len = static_cast<const char *>(end) - field;
  check(std::strcspn(field, kDelimiters) == len);
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[PORT_CONFIG_PATH_SIZE];
  if (port_get_module_dir(dir) != 0) std::abort();
  g_name = "fuzz-config-" + std::to_string(getpid()) + ".cfg";
  g_path = std::string(dir) + g_name;
  std::atexit(remove_input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A fresh file each time: truncating one in place makes some file
  // systems flush it to disk on close, which slows the run down tenfold.
  std::remove(g_path.c_str());
  std::FILE *f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  PORT_CONFIG cfg;
  std::memset(&cfg, 0xAB, sizeof cfg);
  const int rc = port_config_load(g_name.c_str(), &cfg);
  check(rc == 0 || rc == -3);
  check(cfg.count >= 0 && cfg.count <= PORT_CONFIG_ENTRIES);
  for (int i = 0; i < cfg.count; ++i) {
    check(checked_text(cfg.entries[i].key) > 0);
    checked_text(cfg.entries[i].value);
    char value[PORT_CONFIG_TEXT_SIZE];
    check(port_config_get(&cfg, cfg.entries[i].key, value) == 0);
    int first = 0;
    while (std::strcmp(cfg.entries[first].key, cfg.entries[i].key) != 0) ++first;
    check(std::strcmp(value, cfg.entries[first].value) == 0);
  }
  return 0;
}
