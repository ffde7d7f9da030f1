// test_thread.cpp - threads (records, ids, join, exit) and processes (the
// Windows command-line rules, PATH search, a session or console of its
// own, the console texts, termination).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_os.h"
#include "test_support.h"
#include "thread_child.h"
#include "vantrel.h"

namespace {

uint32_t PORT_CALL record_own_id(void *arg) {
  static_cast<std::atomic<uint32_t> *>(arg)->store(os_thread_self_id());
  return 7;
}

TEST(PortThread, AllocatedRecordCarriesTheNewThreadsId) {
  std::atomic<uint32_t> seen{0};
  PORT_THREAD *t = port_thread_create(20000, nullptr, record_own_id, &seen);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->handle, 0u);
  const uint32_t id = t->thread_id;
  EXPECT_EQ(port_thread_join(t), 0);
  EXPECT_EQ(id, seen.load());
  EXPECT_NE(id, os_thread_self_id());
  port_free(t);
}

TEST(PortThread, CallerRecordIsFilledAndReturned) {
  std::atomic<uint32_t> seen{0};
  PORT_THREAD record{};
  EXPECT_EQ(port_thread_create(0, &record, record_own_id, &seen), &record);
  port_usleep(20000);  // the thread has ended before the join
  EXPECT_EQ(port_thread_join(&record), 0);
  EXPECT_EQ(record.thread_id, seen.load());
}

TEST(PortThread, JoinOfNothingFails) {
  EXPECT_EQ(port_thread_join(nullptr), -1);
  PORT_THREAD never_started{};
  EXPECT_EQ(port_thread_join(&never_started), -1);
}

std::atomic<bool> after_exit{false};

uint32_t PORT_CALL exit_early(void *) {
  port_thread_exit();
  after_exit = true;  // never reached
  return 0;
}

TEST(PortThread, ExitEndsOnlyTheCallingThread) {
  PORT_THREAD *t = port_thread_create(0, nullptr, exit_early, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(port_thread_join(t), 0);
  EXPECT_FALSE(after_exit);
  port_free(t);
}

// Runs `cmdline` through port_process_create and waits for the child.
struct ChildRun {
  int rc;
  std::string console;
  PORT_PROCESS_INFO info;
  vt::ChildEnd end;
};

ChildRun run_child(std::string cmdline) {
  ChildRun run{};
  testing::internal::CaptureStdout();
  run.rc = port_process_create(cmdline.data(), &run.info);
  run.console = testing::internal::GetCapturedStdout();
  if (run.rc == 0) run.end = vt::wait_child(run.info);
  return run;
}

// Children that do one thing each.  argument_reporter(out) is the start of
// a command line whose child writes the arguments that follow it, each in
// brackets, to the file `out`; the arguments are split by the library (or,
// on Windows, by the child's runtime from the line the library passed on),
// never by a shell.
#if defined(_WIN32)
// On Windows the children are this program, running one disabled case.
std::string self_child(const char *test) {
  char exe[1024];
  EXPECT_TRUE(os_exe_path(exe, sizeof exe));
  return "\"" + std::string(exe) + "\" --gtest_also_run_disabled_tests --gtest_filter=ThreadChild." + test;
}

std::string argument_reporter(const std::string &out) {
  return self_child("DISABLED_ReportArguments") + " \"" + out + "\" ";
}

// The arguments after the gtest flags: the output file, then the ones to report.
TEST(ThreadChild, DISABLED_ReportArguments) {
  std::vector<std::string> args;
  for (const std::string &arg : testing::internal::GetArgvs()) {
    if (arg.rfind("--gtest_", 0) != 0) args.push_back(arg);
  }
  ASSERT_GE(args.size(), 2u);
  std::string brackets;
  for (size_t i = 2; i < args.size(); ++i) brackets += "[" + args[i] + "]";
  vt::write_file(args[1], brackets);
}

// The ids of the processes attached to the child's console, one a line.
TEST(ThreadChild, DISABLED_ReportConsole) {
  const std::vector<std::string> args = testing::internal::GetArgvs();
  DWORD ids[64];
  const DWORD n = GetConsoleProcessList(ids, 64);
  std::string lines;
  for (DWORD i = 0; i < n && i < 64; ++i) lines += std::to_string(ids[i]) + "\n";
  vt::write_file(args.back(), lines);
}

TEST(ThreadChild, DISABLED_WaitLong) { std::this_thread::sleep_for(std::chrono::seconds(30)); }
#else
// sh only reports what it was given.
std::string argument_reporter(const std::string &out) { return "sh -c \"printf '[%s]' \\\"$@\\\" > " + out + "\" sh "; }
#endif

TEST(PortProcess, NullArgumentsGiveMinusTwoAndPrintNothing) {
  PORT_PROCESS_INFO info{};
  char cmd[] = "true";
  testing::internal::CaptureStdout();
  EXPECT_EQ(port_process_create(nullptr, &info), -2);
  EXPECT_EQ(port_process_create(cmd, nullptr), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(PortProcess, ArgumentsAreSplitByTheWindowsRules) {
  vt::TempDir dir;
  const std::string out = dir.file("args");
  const std::string prefix = argument_reporter(out);
  const struct {
    const char *tail;
    const char *argv;
  } cases[] = {
      {"a b", "[a][b]"},
      {"\"two words\"", "[two words]"},
      {"  spaced\t  out  ", "[spaced][out]"},
      {"a\\b", "[a\\b]"},
      {"a\\\"b", "[a\"b]"},
      {"a\\\\\"b c\"", "[a\\b c]"},
      {"\"x\"\"y\"", "[x\"y]"},
      {"\"\"", "[]"},
      {"$HOME;'q'", "[$HOME;'q']"},
  };
  for (const auto &c : cases) {
    const ChildRun run = run_child(prefix + c.tail);
    ASSERT_EQ(run.rc, 0) << c.tail;
    ASSERT_TRUE(run.end.ended) << c.tail;
    EXPECT_EQ(run.end.exit_code, 0) << c.tail;
    EXPECT_EQ(vt::read_file(out), c.argv) << c.tail;
  }
}

TEST(PortProcess, UnknownProgramIsRefusedWithTheErrorNumber) {
  const ChildRun run = run_child("vantrel-no-such-program --flag");
  EXPECT_EQ(run.rc, -3);
  EXPECT_EQ(run.console, "\r\nErr = 2");
}

#if defined(_WIN32)
// A console of its own: the child is the only process attached to its
// console, where a child that shared this program's console would list this
// program too, and one started without a console would list nothing.
TEST(PortProcess, SuccessPrintsTheHandleAndTheChildHasItsOwnConsole) {
  if (GetConsoleWindow() == nullptr) AllocConsole();  // wine refuses it; its children still get consoles
  vt::TempDir dir;
  const std::string out = dir.file("console");
  const ChildRun run = run_child(self_child("DISABLED_ReportConsole") + " \"" + out + "\"");
  ASSERT_EQ(run.rc, 0);
  EXPECT_EQ(run.console, "\r\nport_process_create OK! hProc = " + std::to_string(run.info.process));
  ASSERT_TRUE(run.end.ended);
  EXPECT_EQ(vt::read_file(out), std::to_string(run.info.process_id) + "\n");
}

TEST(PortProcess, TerminateEndsTheChildAtOnce) {
  std::string cmd = self_child("DISABLED_WaitLong");
  PORT_PROCESS_INFO info{};
  testing::internal::CaptureStdout();
  ASSERT_EQ(port_process_create(cmd.data(), &info), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(port_process_terminate(info.process, 3), 0);
  const vt::ChildEnd end = vt::wait_child(info, 5000);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 3);
  EXPECT_EQ(port_process_terminate(0, 0), -1);
}
#else
// The session id, field 6 of /proc/<pid>/stat (the program names here hold
// no spaces).
unsigned long session_in_stat(const std::string &stat) {
  std::istringstream in(stat);
  std::string pid, comm, state, ppid, pgrp;
  unsigned long sid = 0;
  in >> pid >> comm >> state >> ppid >> pgrp >> sid;
  return sid;
}

TEST(PortProcess, SuccessPrintsTheHandleAndTheChildHasItsOwnSession) {
  vt::TempDir dir;
  const std::string out = dir.file("sid");
  const ChildRun run =
      run_child("sh -c \"read -r pid comm state ppid pgrp sid rest < /proc/self/stat; echo $sid > " + out + "\"");
  ASSERT_EQ(run.rc, 0);
  EXPECT_EQ(run.console, "\r\nport_process_create OK! hProc = " + std::to_string(run.info.process));
  EXPECT_EQ(run.info.process_id, run.info.process);
  EXPECT_EQ(std::stoul(vt::read_file(out)), run.info.process_id);
  EXPECT_NE(session_in_stat(vt::read_file("/proc/self/stat")), run.info.process_id);
}

TEST(PortProcess, TerminateEndsTheChildAtOnce) {
  PORT_PROCESS_INFO info{};
  char cmd[] = "sleep 30";
  testing::internal::CaptureStdout();
  ASSERT_EQ(port_process_create(cmd, &info), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(port_process_terminate(info.process, 3), 0);
  const vt::ChildEnd end = vt::wait_child(info, 5000);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(port_process_terminate(info.process, 0), -1);  // reaped: nothing is left to end
  EXPECT_EQ(port_process_terminate(0, 0), -1);
}
#endif

}  // namespace
