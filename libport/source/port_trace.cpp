// port_trace.cpp - trace files: the five settings from the configuration
// file, the run-trace file of each requested module (named from module and
// date, numbered past files that exist), the table of 16 slots, the
// rotation thread that records size and date successors and deletes
// expired files, and port_trace_write, which takes a recorded successor up.
//
// Map: state / names and dates / initialisation and close / rotation /
//      writing / test seams.
//
// Locking: every slot field that the rotation thread and writers share is
// read and written under the slot's own lock; no code holds two slot locks
// at once.  The settings and start_day are written by port_trace_init before
// the rotation thread starts and only read afterwards.
#include "port_internal.h"
#include "port_os.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------- state ----

namespace {

constexpr int kSlotCount = 16;  // slots 0-7 run-trace, 8+d debug-trace of module d
constexpr int kGroupSize = PORT_TRACE_MODULES;
constexpr size_t kNameMax = PORT_TRACE_NAME_SIZE - 1;  // characters of a stored name
constexpr size_t kPatternExtMax = 11;                  // characters of the extension in a search pattern
constexpr int kWorkEveryPasses = 6;                    // the rotation thread works on every sixth wake
constexpr uint32_t kPauseMs = 5000;                    // between two wakes
constexpr int kLineBufferSize = 512;                   // lines up to this length are formatted on the stack

const char *const kModuleNames[PORT_TRACE_MODULES] = {
    "libport", "mp", "confapp", "pcp", "sprotocol", "ccapp", "maintain", "statics",
};

const char kDefaultDebugName[] = "debug-trace.txt";
const char kDefaultRunName[] = "run-trace.txt";
constexpr int32_t kDefaultMaxFileSize = 20000000;
constexpr int32_t kDefaultMaxNum = 20;
constexpr int32_t kDefaultExpiredDays = 30;

struct trace_settings {
  std::string debug_base;                       // debug-trace name before its first "."
  std::string debug_ext;                        // the first "." and the rest
  std::string run_base;                         // run-trace name before its first "."
  std::string run_ext;                          // likewise
  std::string debug_pattern;                    // <debug_base>*<debug_ext, at most 11 characters>
  std::string run_pattern;                      // likewise for the run-trace name
  int32_t max_file_size = kDefaultMaxFileSize;  // bytes, compared as unsigned
  int32_t max_num = kDefaultMaxNum;             // numbered files kept, compared as unsigned
  int32_t expired_time = kDefaultExpiredDays;   // days
};

struct trace_slot {
  char current_name[PORT_TRACE_NAME_SIZE];  // under lock: the present file, "" for none
  char pending_name[PORT_TRACE_NAME_SIZE];  // under lock: recorded successor
  trace_switch switch_flag;                 // under lock: the switch pending, if any
  os_lock *lock;                            // created by init, freed by close; may be null
  std::FILE *stream;                        // under lock (slots 0-7): file, stdout or null
  bool owns_stream;                         // under lock: stream is a file the library opened
};

trace_settings g_settings;  // written by init before the rotation thread starts
int g_start_day = 0;        // day number of the local date at init
trace_slot g_slots[kSlotCount];
PORT_THREAD *g_thread = nullptr;  // the rotation thread; host thread only
std::atomic<int> g_stop{0};       // 1 tells the rotation thread to end
sync_pause g_pause{};             // between two wakes; the close cuts it short

// Holds a slot's lock for a scope.  A slot without a lock is never written
// by port_trace_write, so reading it unlocked is safe.  It is the library's
// own lock, whose lockers spin before they sleep: a writer holds it across
// one write of a line, about a microsecond, and four writers on a lock
// that slept at once took 1.1 times fprintf's time against 0.6 to 1.0.
class slot_guard {
 public:
  explicit slot_guard(const trace_slot &slot) : lock_(slot.lock) {
    if (lock_ != nullptr) os_lock_acquire(lock_);
  }
  ~slot_guard() {
    if (lock_ != nullptr) os_lock_release(lock_);
  }
  slot_guard(const slot_guard &) = delete;
  slot_guard &operator=(const slot_guard &) = delete;

 private:
  os_lock *lock_;
};

// ------------------------------------------------------ names and dates ----

void cut_name(std::string *name) {
  if (name->size() > kNameMax) name->resize(kNameMax);
}

void store_name(char *field, const std::string &name) {
  const size_t len = name.size() < kNameMax ? name.size() : kNameMax;
  std::memcpy(field, name.data(), len);
  field[len] = '\0';
}

// The coarse day count of the trace rules: every month 30 days, every year
// 365.  Only differences are used.
int day_number(const std::tm &t) { return 365 * (t.tm_year + 1900) + 30 * (t.tm_mon + 1) + t.tm_mday; }

// Year-month-day without leading zeros: 2005-1-21.
std::string date_text(const std::tm &t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

std::tm local_now() {
  std::tm t{};
  os_localtime(os_time_now(), &t);
  return t;
}

// Where a name's number goes: before its last "."; `open` is the "(" of a
// "(n)" that ends the text before it, npos when there is none.
struct name_parts {
  size_t dot;
  size_t open;
};

name_parts split_number(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) dot = name.size();
  if (dot > 0 && name[dot - 1] == ')') {
    const size_t open = name.rfind('(', dot - 1);
    if (open != std::string::npos) return {dot, open};
  }
  return {dot, std::string::npos};
}

// The numbered successor: "(1)" inserted before the last ".", or "(n)"
// there raised to "(n+1)".  When n+1 exceeds `window`, *expired (if given)
// gets the name of the file that falls out of the window, else "".
std::string numbered_successor(const std::string &name, uint32_t window, std::string *expired) {
  if (expired != nullptr) expired->clear();
  const name_parts p = split_number(name);
  const std::string ext = name.substr(p.dot);
  if (p.open == std::string::npos) return name.substr(0, p.dot) + "(1)" + ext;
  const uint32_t next = static_cast<uint32_t>(port_atoi(name.c_str() + p.open + 1)) + 1u;
  const std::string head = name.substr(0, p.open);
  if (expired != nullptr && next > window) *expired = head + "(" + std::to_string(next - window) + ")" + ext;
  std::string successor = head + "(" + std::to_string(next) + ")" + ext;
  cut_name(&successor);
  return successor;
}

// True when the text right after a name's first ")" is `date` itself,
// followed by the extension or a number.
bool carries_date(const char *after_paren, const std::string &date) {
  if (std::strncmp(after_paren, date.c_str(), date.size()) != 0) return false;
  const char next = after_paren[date.size()];
  return next == '.' || next == '(' || next == '\0';
}

bool file_readable(const std::string &name) {
  std::FILE *f = os_file_open(name.c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// True when a run-trace slot holds `name` open as its own file.  Takes each
// slot's lock in turn; the caller holds none.
bool held_open(const char *name) {
  for (int i = 0; i < kGroupSize; ++i) {
    const trace_slot &slot = g_slots[i];
    slot_guard guard(slot);
    if (slot.owns_stream && std::strcmp(slot.current_name, name) == 0) return true;
  }
  return false;
}

// Deletes a file unless the library writes into it: on POSIX an open file
// can be unlinked, and the live trace would vanish under its writer.
void delete_unless_held(const std::string &name) {
  if (!held_open(name.c_str())) os_file_delete(name.c_str());
}

// ------------------------------------------- initialisation and close ----

// A configured name, or the default; ".log" appended when it has no ".".
std::string name_setting(const PORT_CONFIG &cfg, const char *key, const char *fallback) {
  char value[PORT_CONFIG_TEXT_SIZE];
  std::string name = port_config_get(&cfg, key, value) == 0 ? value : fallback;
  if (name.find('.') == std::string::npos) name += ".log";
  cut_name(&name);
  return name;
}

int32_t number_setting(const PORT_CONFIG &cfg, const char *key, int32_t fallback) {
  char value[PORT_CONFIG_TEXT_SIZE];
  return port_config_get(&cfg, key, value) == 0 ? port_atoi(value) : fallback;
}

void split_at_first_dot(const std::string &name, std::string *base, std::string *ext) {
  const size_t dot = name.find('.');
  *base = name.substr(0, dot);
  *ext = dot == std::string::npos ? std::string() : name.substr(dot);
}

void load_settings(const char *config_name) {
  PORT_CONFIG cfg;
  std::memset(&cfg, 0, sizeof cfg);
  port_config_load(config_name, &cfg);  // whatever was loaded is used; missing keys take defaults
  trace_settings &s = g_settings;
  split_at_first_dot(name_setting(cfg, "trace_file_name", kDefaultDebugName), &s.debug_base, &s.debug_ext);
  split_at_first_dot(name_setting(cfg, "runtrace_file_name", kDefaultRunName), &s.run_base, &s.run_ext);
  s.debug_pattern = s.debug_base + "*" + s.debug_ext.substr(0, kPatternExtMax);
  s.run_pattern = s.run_base + "*" + s.run_ext.substr(0, kPatternExtMax);
  s.max_file_size = number_setting(cfg, "max_file_size", kDefaultMaxFileSize);
  s.max_num = number_setting(cfg, "trace_file_max_num", kDefaultMaxNum);
  s.expired_time = number_setting(cfg, "expired_time", kDefaultExpiredDays);
}

void clear_slots() {
  for (trace_slot &slot : g_slots) {
    slot.current_name[0] = '\0';
    slot.pending_name[0] = '\0';
    slot.switch_flag = kTraceSwitchNone;
    slot.lock = sync_lock_try_create();
    slot.stream = nullptr;
    slot.owns_stream = false;
  }
}

// Moves past existing files by the numbering rule, opens the first free
// name for appending and makes it module d's present file.
void open_module_file(int d, const std::string &date) {
  std::string name = g_settings.run_base + "-Module(" + kModuleNames[d] + ")" + date + g_settings.run_ext;
  cut_name(&name);
  while (file_readable(name)) {
    std::string next = numbered_successor(name, 0, nullptr);
    if (next == name) break;  // the number cannot grow further
    name = std::move(next);
  }
  trace_slot &slot = g_slots[d];
  store_name(slot.current_name, name);
  std::FILE *file = os_file_open(name.c_str(), "a");
  if (file != nullptr) {
    slot.stream = file;
    slot.owns_stream = true;
    // The console text hosts know, misspelling included.
    std::printf("\r\nInfo :open log file %s succesfully!i = %d", slot.current_name, d);
  } else {
    slot.stream = stdout;
    std::printf("\r\nError:open log file %s failed!", slot.current_name);
  }
}

uint32_t PORT_CALL rotation_main(void *arg);

}  // namespace

void port_trace_init(int /*reserved*/, const char *config_name, const char *modules) {
  g_stop.store(0, std::memory_order_relaxed);
  load_settings(config_name);
  const std::tm today = local_now();
  g_start_day = day_number(today);
  const std::string date = date_text(today);
  std::printf("\r\n\r\nBegin trace initializing...\r\nconfig filename=%s\n", config_name != nullptr ? config_name : "");
  clear_slots();

  bool wanted[PORT_TRACE_MODULES] = {};
  for (const char *p = modules != nullptr ? modules : ""; *p != '\0'; ++p) {
    if (*p >= '0' && *p < '0' + PORT_TRACE_MODULES) wanted[*p - '0'] = true;
  }
  for (int d = 0; d < PORT_TRACE_MODULES; ++d) {
    if (wanted[d]) open_module_file(d, date);
  }
  std::fflush(stdout);
  sync_pause_open(&g_pause);
  g_thread = port_thread_create(0, nullptr, rotation_main, nullptr);
  if (g_thread == nullptr) sync_pause_close(&g_pause);
}

// Returns within the work pass in progress: the wake ends the thread's pause.
void port_trace_close(void) {
  g_stop.store(1, std::memory_order_relaxed);
  if (g_thread != nullptr) {
    sync_pause_wake(&g_pause);
    port_thread_join(g_thread);
    port_free(g_thread);
    g_thread = nullptr;
    sync_pause_close(&g_pause);
  }
  for (int i = 0; i < kGroupSize; ++i) {
    trace_slot &slot = g_slots[i];
    slot_guard guard(slot);
    if (slot.owns_stream) std::fclose(slot.stream);
    slot.stream = nullptr;
    slot.owns_stream = false;
  }
  for (trace_slot &slot : g_slots) {
    sync_lock_free(slot.lock);
    slot.lock = nullptr;
  }
}

// ------------------------------------------------------------- rotation ----

namespace {

// Records the numbered successor of every slot file that has grown past
// max_file_size, and deletes the numbered file that drops out of the window.
void size_check() {
  for (trace_slot &slot : g_slots) {
    char name[PORT_TRACE_NAME_SIZE];
    {
      slot_guard guard(slot);
      std::memcpy(name, slot.current_name, sizeof name);
    }
    os_file_info info{};
    if (name[0] == '\0' || !os_file_info_get(name, &info)) continue;
    // The whole length counts: a file past 4 GiB must not look small.
    if (static_cast<uint64_t>(info.size) <= static_cast<uint32_t>(g_settings.max_file_size)) continue;
    std::string expired;
    const std::string next = numbered_successor(name, static_cast<uint32_t>(g_settings.max_num), &expired);
    if (!expired.empty()) delete_unless_held(expired);
    slot_guard guard(slot);
    if (slot.switch_flag == kTraceSwitchNone && std::strcmp(slot.current_name, name) == 0) {
      store_name(slot.pending_name, next);
      slot.switch_flag = kTraceSwitchSize;
    }
  }
}

// Records the successor named after today, over a pending size switch too.
// A present file that already carries today's date (a write moved to it)
// needs none.  Called with the slot's lock held.
void record_date_switch(trace_slot &slot, const std::string &today) {
  if (slot.switch_flag == kTraceSwitchDate) return;
  const char *paren = std::strchr(slot.current_name, ')');
  if (paren == nullptr || carries_date(paren + 1, today)) return;
  const char *dot = std::strrchr(slot.current_name, '.');
  const std::string next = std::string(slot.current_name, static_cast<size_t>(paren + 1 - slot.current_name)) + today +
                           (dot != nullptr ? dot : "");
  store_name(slot.pending_name, next);
  slot.switch_flag = kTraceSwitchDate;
}

void collect_name(const char *name, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->emplace_back(name); }

// Date and age check of the files matching `pattern` against the slots
// first .. first + 7.  A file created "after today" is not expired, and one
// whose creation time cannot be read is never deleted.
void search_group(const std::string &pattern, int first, const std::tm &today) {
  std::vector<std::string> found;
  os_dir_find(pattern.c_str(), collect_name, &found);
  if (found.empty()) return;
  const int today_day = day_number(today);
  const int days_since_start = today_day - g_start_day;
  const std::string today_text = date_text(today);
  for (const std::string &file : found) {
    os_file_info info{};
    std::tm created{};
    const bool has_age = os_file_info_get(file.c_str(), &info) && os_gmtime(info.created, &created);
    const int age = has_age ? today_day - day_number(created) : 0;
    bool expired = false;
    for (int i = first; i < first + kGroupSize; ++i) {
      trace_slot &slot = g_slots[i];
      slot_guard guard(slot);
      if (std::strcmp(slot.current_name, file.c_str()) != 0) continue;
      if (days_since_start > 0) record_date_switch(slot, today_text);
      if (has_age && age >= 0 && age >= g_settings.expired_time) expired = true;
    }
    if (expired) delete_unless_held(file);
  }
}

void rotation_work(const std::tm &today) {
  size_check();
  search_group(g_settings.debug_pattern, kGroupSize, today);
  search_group(g_settings.run_pattern, 0, today);
}

uint32_t PORT_CALL rotation_main(void * /*arg*/) {
  int passes = 0;
  while (g_stop.load(std::memory_order_relaxed) == 0) {
    const std::tm today = local_now();
    if (++passes >= kWorkEveryPasses) {
      passes = 0;
      rotation_work(today);
    }
    sync_pause_wait(&g_pause, kPauseMs);
  }
  return 0;
}

// -------------------------------------------------------------- writing ----

// Takes up the recorded successor: opens it, then lets the present file go.
// When it cannot be opened the slot stays as it is and the next write tries
// again.  Called with the slot's lock held.
void move_to_pending(trace_slot &slot) {
  if (slot.pending_name[0] == '\0') {
    slot.switch_flag = kTraceSwitchNone;
    return;
  }
  std::FILE *next = os_file_open(slot.pending_name, "a");
  if (next == nullptr) return;
  if (slot.owns_stream) std::fclose(slot.stream);
  slot.stream = next;
  slot.owns_stream = true;
  std::memcpy(slot.current_name, slot.pending_name, sizeof slot.current_name);
  slot.pending_name[0] = '\0';
  slot.switch_flag = kTraceSwitchNone;
}

int write_line(trace_slot &slot, const char *text, size_t len) {
  slot_guard guard(slot);
  if (slot.stream == nullptr) return -2;
  if (slot.switch_flag != kTraceSwitchNone) move_to_pending(slot);
  std::clearerr(slot.stream);
  std::fwrite(text, 1, len, slot.stream);
  if (len == 0 || text[len - 1] != '\n') std::fputc('\n', slot.stream);
  return std::fflush(slot.stream) == 0 && std::ferror(slot.stream) == 0 ? 0 : -3;
}

}  // namespace

int port_trace_write(int module, const char *format, ...) {
  if (module < 0 || module >= PORT_TRACE_MODULES || format == nullptr) return -1;
  trace_slot &slot = g_slots[module];
  if (slot.lock == nullptr) return -2;

  // Formatted before the lock is taken, so a slow format never holds it.
  char small[kLineBufferSize];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int len = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  char *text = small;
  if (len >= static_cast<int>(sizeof small)) {
    text = static_cast<char *>(port_malloc(__FILE__, __LINE__, len + 1));
    std::vsnprintf(text, static_cast<size_t>(len) + 1, format, again);
  }
  va_end(again);
  const int rc = len < 0 ? -3 : write_line(slot, text, static_cast<size_t>(len));
  if (text != small) port_free(text);
  return rc;
}

// ----------------------------------------------------------- test seams ----

void trace_rotation_pass(void) { rotation_work(local_now()); }

bool trace_slot_get(int slot, trace_slot_view *out) {
  if (slot < 0 || slot >= kSlotCount) return false;
  const trace_slot &s = g_slots[slot];
  slot_guard guard(s);
  std::memcpy(out->current_name, s.current_name, sizeof out->current_name);
  std::memcpy(out->pending_name, s.pending_name, sizeof out->pending_name);
  out->switch_flag = s.switch_flag;
  out->has_file = s.owns_stream;
  return true;
}
