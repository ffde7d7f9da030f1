// test_trace.cpp - trace files: names, numbering and console lines of the
// initialisation, the rotation's size, date and age checks with their
// switch rules, the rotation thread's rhythm, and port_trace_write taking
// up recorded successors.
//
// Every case runs in a temporary current directory with a fake clock.  The
// rotation thread is parked in its pause hook, so only the work passes a
// case runs itself (trace_rotation_pass) happen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>  // _get_osfhandle
#endif

#include "config_file.h"
#include "port_internal.h"
#include "port_os.h"
#include "test_support.h"
#include "thread_child.h"
#include "vantrel.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> g_now{0};
std::atomic<bool> g_release{false};

int64_t fake_now() { return g_now.load(); }

// Keeps the rotation thread in its first pause until the case ends; after
// that, short real pauses until it sees the stop flag.
void parked_pause(os_sem *signal, uint32_t) {
  while (!g_release.load()) os_default_hooks.sleep_ms(1);
  os_default_hooks.pause_wait(signal, 5);
}

int64_t local_noon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

std::string date_of(int64_t t) {
  std::tm tm{};
  os_localtime(t, &tm);
  return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday);
}

std::string mp_file(const std::string &date, const std::string &number = "") {
  return "run-trace-Module(mp)" + date + number + ".txt";
}

constexpr int64_t kDay = 86400;

// Trace files are written in text mode, so each line ends in the
// platform's line end; and they are C runtime streams, so a file left open
// shows as one more open descriptor.
#if defined(_WIN32)
constexpr const char *kLineEnd = "\r\n";
// The runtime's own descriptors: wine counts no process handles.
int open_files() {
  int count = 0;
  for (int fd = 0; fd < 2048; ++fd) count += _get_osfhandle(fd) != -1;
  return count;
}
#else
constexpr const char *kLineEnd = "\n";
int open_files() { return vt::open_descriptor_count(); }
#endif

// `lines` with each line feed as a trace file holds it.
std::string as_written(const std::string &lines) {
  std::string out;
  for (char c : lines) out += c == '\n' ? std::string(kLineEnd) : std::string(1, c);
  return out;
}

class Trace : public testing::Test {
 protected:
  Trace() {
    os_hooks.time_now = fake_now;
    os_hooks.pause_wait = parked_pause;
    g_now = local_noon(2005, 1, 21);
  }
  ~Trace() override { stop(); }

  // Starts trace with a configuration file of `config` beside the program.
  void start(const std::string &config, const char *modules) {
    config_.emplace(config);
    port_trace_init(0, config_->name().c_str(), modules);
  }
  void stop() {
    g_release = true;
    port_trace_close();
  }
  // Starts slot 1 (mp) today with its present file unopenable, so that the
  // slot holds no file and the age check may delete that file; the
  // directory is openable again afterwards.  The present file's name.
  std::string start_holding_no_file();
  static trace_slot_view slot(int i) {
    trace_slot_view v{};
    trace_slot_get(i, &v);
    return v;
  }
  static bool exists(const std::string &name) { return fs::exists(fs::symlink_status(name)); }

  vt::HooksGuard hooks_;
  vt::TempDir dir_{true};
  std::optional<vt::ConfigFile> config_;
};

// ------------------------------------------------------- initialisation --

TEST_F(Trace, InitOpensEmptyFilesAndPrintsItsLines) {
  testing::internal::CaptureStdout();
  start("", "01");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r\n\r\nBegin trace initializing...\r\nconfig filename=" + config_->name() +
                     "\n"
                     "\r\nInfo :open log file run-trace-Module(libport)2005-1-21.txt succesfully!i = 0"
                     "\r\nInfo :open log file run-trace-Module(mp)2005-1-21.txt succesfully!i = 1");
  for (const char *name : {"run-trace-Module(libport)2005-1-21.txt", "run-trace-Module(mp)2005-1-21.txt"}) {
    ASSERT_TRUE(exists(name)) << name;
    EXPECT_EQ(fs::file_size(name), 0u) << name;
  }
  EXPECT_STREQ(slot(1).current_name, "run-trace-Module(mp)2005-1-21.txt");
  EXPECT_TRUE(slot(1).has_file);
  for (int i = 2; i < 16; ++i) EXPECT_STREQ(slot(i).current_name, "") << "slot " << i;
}

struct ModulesCase {
  const char *what;
  const char *modules;
  std::vector<int> opened;  // in the order of the console lines
};

void PrintTo(const ModulesCase &c, std::ostream *os) { *os << c.what; }

class TraceModules : public Trace, public testing::WithParamInterface<ModulesCase> {};

TEST_P(TraceModules, OpensInDigitOrderAndSkipsOtherCharacters) {
  testing::internal::CaptureStdout();
  start("", GetParam().modules);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<int> opened;
  for (size_t at = out.find("i = "); at != std::string::npos; at = out.find("i = ", at + 1)) {
    opened.push_back(out[at + 4] - '0');
  }
  EXPECT_EQ(opened, GetParam().opened);
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(".")) files += entry.is_regular_file();
  EXPECT_EQ(files, GetParam().opened.size());
}

INSTANTIATE_TEST_SUITE_P(Digits, TraceModules,
                         testing::Values(ModulesCase{"in_digit_order", "10", {0, 1}},
                                         ModulesCase{"beyond_7_and_letters", "89x", {}},
                                         ModulesCase{"repeated_digit", "7a7", {7}}, ModulesCase{"none", "", {}}),
                         [](const testing::TestParamInfo<ModulesCase> &info) { return std::string(info.param.what); });

TEST_F(Trace, InitNumbersPastExistingFiles) {
  vt::write_file(mp_file("2005-1-21"), "old");
  vt::write_file(mp_file("2005-1-21", "(1)"), "old");
  start("", "1");
  EXPECT_STREQ(slot(1).current_name, mp_file("2005-1-21", "(2)").c_str());
  EXPECT_TRUE(exists(mp_file("2005-1-21", "(2)")));
}

TEST_F(Trace, FileThatCannotBeOpenedFallsBackToStandardOutput) {
  testing::internal::CaptureStdout();
  start("runtrace_file_name nodir/run.txt\n", "1");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\r\nError:open log file nodir/run-Module(mp)2005-1-21.txt failed!"), std::string::npos) << out;
  EXPECT_FALSE(slot(1).has_file);

  testing::internal::CaptureStdout();
  EXPECT_EQ(port_trace_write(1, "to the console"), 0);
  stop();
  std::printf("still usable");
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "to the console\nstill usable");
}

TEST_F(Trace, CloseClosesEveryFileItOpened) {
  const int before = open_files();
  start("", "0123");
  EXPECT_GE(open_files(), before + 4);
  stop();
  EXPECT_EQ(open_files(), before);
}

#if !defined(_WIN32)
// A process the host starts while trace files are open holds none of them
// (Windows: port_process_create passes no handles on).
TEST_F(Trace, StartedProcessesInheritNoTraceFile) {
  start("", "01");
  std::string cmd = "/bin/sh -c \"ls -l /proc/self/fd > child-fds.txt\"";
  PORT_PROCESS_INFO info{};
  testing::internal::CaptureStdout();
  const int rc = port_process_create(cmd.data(), &info);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vt::wait_child(info).ended);
  const std::string fds = vt::read_file("child-fds.txt");
  ASSERT_NE(fds.find("child-fds.txt"), std::string::npos) << "the listing shows the child's descriptors";
  EXPECT_EQ(fds.find("run-trace-"), std::string::npos) << fds;
}
#endif

// ------------------------------------------------ names and their successors --

struct NameCase {
  const char *what;
  const char *config;
  int year, month, day;
  const char *present;
  const char *size_successor;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.what; }

class TraceNames : public Trace, public testing::WithParamInterface<NameCase> {};

TEST_P(TraceNames, PresentNameAndItsNumberedSuccessor) {
  const NameCase &c = GetParam();
  g_now = local_noon(c.year, c.month, c.day);
  start(c.config, "1");
  EXPECT_STREQ(slot(1).current_name, c.present);
  EXPECT_EQ(port_trace_write(1, "x"), 0);
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 1);
  EXPECT_STREQ(slot(1).pending_name, c.size_successor);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TraceNames,
    testing::Values(NameCase{"defaults", "max_file_size 0\n", 2005, 1, 21, "run-trace-Module(mp)2005-1-21.txt",
                             "run-trace-Module(mp)2005-1-21(1).txt"},
                    NameCase{"no_dot_gets_log", "runtrace_file_name server\nmax_file_size=0\n", 2005, 1, 21,
                             "server-Module(mp)2005-1-21.log", "server-Module(mp)2005-1-21(1).log"},
                    NameCase{"split_at_first_dot", "runtrace_file_name=run.trace.txt\nmax_file_size=0\n", 2005, 1, 21,
                             "run-Module(mp)2005-1-21.trace.txt", "run-Module(mp)2005-1-21.trace(1).txt"},
                    NameCase{"no_leading_zeros", "max_file_size 0\n", 2005, 3, 5, "run-trace-Module(mp)2005-3-5.txt",
                             "run-trace-Module(mp)2005-3-5(1).txt"},
                    NameCase{"size_without_digits_is_zero", "max_file_size abc\n", 2005, 1, 21,
                             "run-trace-Module(mp)2005-1-21.txt", "run-trace-Module(mp)2005-1-21(1).txt"}));

// ------------------------------------------------------------- size check --

TEST_F(Trace, SizeSwitchOnlyPastTheLimit) {
  start("max_file_size 10\n", "1");
  vt::write_file(mp_file("2005-1-21"), std::string(10, 'x'));
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 0);
  vt::write_file(mp_file("2005-1-21"), std::string(11, 'x'));
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 1);
}

struct WindowCase {
  int present;    // number of the present file (0: none); files before it exist
  int successor;  // number of the recorded successor
  int deleted;    // numbered file deleted by the pass (0: none)
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << "present (" << c.present << ")"; }

class TraceWindow : public Trace, public testing::WithParamInterface<WindowCase> {};

std::string numbered(int n) {
  return n == 0 ? mp_file("2005-1-21") : mp_file("2005-1-21", "(" + std::to_string(n) + ")");
}

TEST_P(TraceWindow, KeepsTheConfiguredNumberOfFiles) {
  const WindowCase &c = GetParam();
  for (int n = 0; n < c.present; ++n) vt::write_file(numbered(n), "old");
  start("max_file_size 0\ntrace_file_max_num 20\n", "1");
  ASSERT_STREQ(slot(1).current_name, numbered(c.present).c_str());
  ASSERT_EQ(port_trace_write(1, "grown"), 0);
  trace_rotation_pass();
  EXPECT_STREQ(slot(1).pending_name, numbered(c.successor).c_str());
  for (int n = 0; n <= c.present; ++n) EXPECT_EQ(exists(numbered(n)), n != c.deleted || c.deleted == 0) << n;
}

INSTANTIATE_TEST_SUITE_P(Numbers, TraceWindow,
                         testing::Values(WindowCase{0, 1, 0}, WindowCase{19, 20, 0}, WindowCase{20, 21, 1},
                                         WindowCase{21, 22, 2}),
                         [](const testing::TestParamInfo<WindowCase> &info) {
                           return "present_" + std::to_string(info.param.present);
                         });

// ------------------------------------------------------------- date check --

struct DateCase {
  const char *what;
  int start[3];
  int today[3];
  int flag;
  const char *pending;
};

void PrintTo(const DateCase &c, std::ostream *os) { *os << c.what; }

class TraceDates : public Trace, public testing::WithParamInterface<DateCase> {};

TEST_P(TraceDates, DateSwitchFromTheNextDayNumber) {
  const DateCase &c = GetParam();
  g_now = local_noon(c.start[0], c.start[1], c.start[2]);
  start("", "1");
  g_now = local_noon(c.today[0], c.today[1], c.today[2]);
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, c.flag);
  EXPECT_STREQ(slot(1).pending_name, c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Days, TraceDates,
    testing::Values(DateCase{"same_day", {2005, 1, 21}, {2005, 1, 21}, 0, ""},
                    DateCase{"next_day", {2005, 1, 21}, {2005, 1, 22}, 2, "run-trace-Module(mp)2005-1-22.txt"},
                    DateCase{"31st_to_1st_same_number", {2005, 1, 31}, {2005, 2, 1}, 0, ""},
                    DateCase{"31st_to_2nd", {2005, 1, 31}, {2005, 2, 2}, 2, "run-trace-Module(mp)2005-2-2.txt"},
                    DateCase{"clock_set_back", {2005, 1, 21}, {2005, 1, 20}, 0, ""}),
    [](const testing::TestParamInfo<DateCase> &info) { return std::string(info.param.what); });

TEST_F(Trace, DatedSuccessorDropsTheNumber) {
  vt::write_file(numbered(0), "old");
  vt::write_file(numbered(1), "old");
  start("", "1");
  ASSERT_STREQ(slot(1).current_name, numbered(2).c_str());
  g_now += kDay;
  trace_rotation_pass();
  EXPECT_STREQ(slot(1).pending_name, mp_file("2005-1-22").c_str());
}

TEST_F(Trace, SwitchFlagRules) {
  start("max_file_size 0\n", "1");
  ASSERT_EQ(port_trace_write(1, "x"), 0);
  // Recorded here, the size switch and its name are kept by later size checks.
  trace_rotation_pass();
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 1);
  EXPECT_STREQ(slot(1).pending_name, mp_file("2005-1-21", "(1)").c_str());
  // A date switch replaces it; once 2, neither check changes it.
  g_now += kDay;
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 2);
  EXPECT_STREQ(slot(1).pending_name, mp_file("2005-1-22").c_str());
  g_now += kDay;
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 2);
  EXPECT_STREQ(slot(1).pending_name, mp_file("2005-1-22").c_str());
}

// -------------------------------------------------------------- age check --

TEST_F(Trace, AgeCheckNeverDeletesAFileTheLibraryWritesInto) {
  g_now = std::time(nullptr);
  start("expired_time 0\n", "1");
  const std::string present = slot(1).current_name;
  trace_rotation_pass();
  g_now += 40 * kDay;
  trace_rotation_pass();
  EXPECT_TRUE(exists(present));
  EXPECT_EQ(port_trace_write(1, "still here"), 0);
  EXPECT_EQ(slot(1).switch_flag, 0);  // the write took up the date switch
}

// Makes a present file name exist on disk but unopenable while the trace
// starts, so that its slot falls back to standard output and holds no file,
// and then lets the file be found by the search with an age of 0.
#if defined(_WIN32)
// A file this process holds open with no sharing cannot be opened again.
HANDLE g_held = INVALID_HANDLE_VALUE;
void make_unopenable(const std::string &name) {
  g_held =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(g_held, INVALID_HANDLE_VALUE);
}
void make_openable() { CloseHandle(g_held); }
#else
// A dangling link cannot be opened; once its target exists it is found.
void make_unopenable(const std::string &name) { fs::create_symlink("target-dir/target", name); }
void make_openable() {
  fs::create_directory("target-dir");
  vt::write_file("target-dir/target", "");
}
#endif

std::string Trace::start_holding_no_file() {
  g_now = std::time(nullptr);
  const std::string present = mp_file(date_of(g_now));
  make_unopenable(present);
  testing::internal::CaptureStdout();
  start("", "1");
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(slot(1).current_name, present.c_str());
  EXPECT_FALSE(slot(1).has_file);
  make_openable();
  return present;
}

TEST_F(Trace, AgeCheckDeletesOnlyExpiredFilesOfSlotsThatHoldNoFile) {
  const std::string present = start_holding_no_file();
  const std::string other = mp_file("2001-1-1");
  vt::write_file(other, "");

  trace_rotation_pass();
  EXPECT_TRUE(exists(present));  // age 0 of 30
  g_now += 40 * kDay;
  trace_rotation_pass();
  EXPECT_FALSE(exists(present));
  EXPECT_TRUE(exists(other));  // no slot's present file, however old
}

// A delete that the system refuses leaves the expired file in place; the
// next pass tries it again.
TEST_F(Trace, RefusedDeleteIsTriedAgainAtTheNextPass) {
  const std::string present = start_holding_no_file();
  g_now += 40 * kDay;
  os_hooks.file_delete = [](const char *) { return false; };  // the rotation thread is parked
  trace_rotation_pass();
  EXPECT_TRUE(exists(present));
  os_hooks.file_delete = os_default_hooks.file_delete;
  trace_rotation_pass();
  EXPECT_FALSE(exists(present));
}

// ------------------------------------------------------ the rotation thread --

std::atomic<int> g_wakes{0};
std::atomic<bool> g_go{false};
int g_flag_at_wake[8];  // written by the rotation thread before it counts the wake

// Records slot 1's flag at each of the first seven pauses, holds the first
// one until the case has grown the file, and parks from the seventh on.
void counting_pause(os_sem *signal, uint32_t ms) {
  const int wake = g_wakes.load() + 1;
  if (wake <= 7) {
    trace_slot_view v{};
    trace_slot_get(1, &v);
    g_flag_at_wake[wake] = v.switch_flag;
  }
  g_wakes.store(wake);
  if (wake == 1) {
    while (!g_go.load()) os_default_hooks.sleep_ms(1);
  }
  if (wake >= 7) parked_pause(signal, ms);
}

TEST_F(Trace, RotationThreadWorksOnEverySixthWake) {
  os_hooks.pause_wait = counting_pause;
  start("max_file_size 0\n", "1");
  ASSERT_EQ(port_trace_write(1, "x"), 0);
  g_go = true;
  for (int i = 0; i < 5000 && g_wakes.load() < 7; ++i) os_default_hooks.sleep_ms(1);
  ASSERT_GE(g_wakes.load(), 7);
  for (int wake = 1; wake <= 5; ++wake) EXPECT_EQ(g_flag_at_wake[wake], 0) << "wake " << wake;
  EXPECT_EQ(g_flag_at_wake[6], 1);
}

// The close wakes the thread out of its 5-second pause instead of waiting
// it out: it returns long before the pause would have ended.
TEST_F(Trace, CloseCutsThePauseShort) {
  os_hooks.pause_wait = os_default_hooks.pause_wait;
  start("", "1");
  os_default_hooks.sleep_ms(20);  // the thread is in its first pause now
  const uint64_t before = os_default_hooks.monotonic_ms();
  port_trace_close();
  EXPECT_LT(os_default_hooks.monotonic_ms() - before, 1000u);
  EXPECT_FALSE(slot(1).has_file);
}

// ---------------------------------------------------------------- writing --

TEST_F(Trace, WriteAppendsWholeLines) {
  start("", "1");
  EXPECT_EQ(port_trace_write(1, "value %d of %s", 7, "mp"), 0);
  EXPECT_EQ(port_trace_write(1, "ends in its own line feed\n"), 0);
  const std::string long_line(3000, 'L');
  EXPECT_EQ(port_trace_write(1, "%s", long_line.c_str()), 0);
  EXPECT_EQ(vt::read_file(mp_file("2005-1-21")),
            as_written("value 7 of mp\nends in its own line feed\n" + long_line + "\n"));
}

TEST_F(Trace, WriteRefusals) {
  EXPECT_EQ(port_trace_write(1, "before init"), -2);
  start("", "1");
  EXPECT_EQ(port_trace_write(-1, "x"), -1);
  EXPECT_EQ(port_trace_write(PORT_TRACE_MODULES, "x"), -1);
  EXPECT_EQ(port_trace_write(1, nullptr), -1);
  EXPECT_EQ(port_trace_write(2, "not started"), -2);
  stop();
  EXPECT_EQ(port_trace_write(1, "after close"), -2);
}

TEST_F(Trace, WriteTakesUpASizeSwitch) {
  start("max_file_size 0\n", "1");
  ASSERT_EQ(port_trace_write(1, "first"), 0);
  trace_rotation_pass();
  const int descriptors = open_files();
  ASSERT_EQ(port_trace_write(1, "second"), 0);
  EXPECT_EQ(vt::read_file(numbered(0)), as_written("first\n"));
  EXPECT_EQ(vt::read_file(numbered(1)), as_written("second\n"));
  EXPECT_STREQ(slot(1).current_name, numbered(1).c_str());
  EXPECT_EQ(slot(1).switch_flag, 0);
  EXPECT_EQ(open_files(), descriptors);  // the old file was closed
}

TEST_F(Trace, WriteTakesUpADateSwitchOnceAndNumbersWithinTheNewDay) {
  start("max_file_size 10\n", "1");
  g_now += kDay;
  trace_rotation_pass();
  ASSERT_EQ(port_trace_write(1, "next day"), 0);
  EXPECT_STREQ(slot(1).current_name, mp_file("2005-1-22").c_str());
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 0);  // the present file already carries today's date

  ASSERT_EQ(port_trace_write(1, "grows past ten bytes"), 0);
  trace_rotation_pass();
  ASSERT_EQ(port_trace_write(1, "numbered"), 0);
  EXPECT_STREQ(slot(1).current_name, mp_file("2005-1-22", "(1)").c_str());
  trace_rotation_pass();
  EXPECT_EQ(slot(1).switch_flag, 0);  // no move back to the full file of the day
}

TEST_F(Trace, WriteStaysOnThePresentFileWhileTheSuccessorCannotBeOpened) {
  start("max_file_size 0\n", "1");
  ASSERT_EQ(port_trace_write(1, "a"), 0);
  trace_rotation_pass();
  fs::create_directory(numbered(1));
  EXPECT_EQ(port_trace_write(1, "b"), 0);
  EXPECT_EQ(vt::read_file(numbered(0)), as_written("a\nb\n"));
  EXPECT_EQ(slot(1).switch_flag, 1);
  fs::remove(numbered(1));
  EXPECT_EQ(port_trace_write(1, "c"), 0);
  EXPECT_EQ(vt::read_file(numbered(1)), as_written("c\n"));
}

// ------------------------------------------------------------ concurrency --

TEST_F(Trace, ConcurrentWritersAndRotationLoseNoLine) {
  start("max_file_size 200\ntrace_file_max_num 100000\n", "1");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread rotation([&] {
    while (!done.load()) {
      trace_rotation_pass();
      passes.fetch_add(1);
    }
  });
  // Half-way each writer lets a whole pass run over what it wrote, so that
  // a switch falls among the writes however the threads are scheduled.
  auto whole_pass = [&passes] {
    const int before = passes.load();
    while (passes.load() < before + 2) std::this_thread::yield();
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &whole_pass] {
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) whole_pass();
        ASSERT_EQ(port_trace_write(1, "writer %d line %d", t, i), 0);
      }
    });
  }
  for (std::thread &w : writers) w.join();
  done = true;
  rotation.join();
  stop();

  std::vector<int> seen(kThreads * kLines, 0);
  int files = 0;
  for (const auto &entry : fs::directory_iterator(".")) {
    ++files;
    std::string text = vt::read_file(entry.path().string());
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(text.substr(pos, end - pos).c_str(), "writer %d line %d", &t, &i), 2);
      ++seen[t * kLines + i];
    }
  }
  EXPECT_GT(files, 1);
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "line " << k;
}

}  // namespace
