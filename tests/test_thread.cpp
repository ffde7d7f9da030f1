// test_thread.cpp - threads (records, ids, join, exit) and processes (the
// Windows command-line rules, PATH search, a session of its own, the
// console texts, termination).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "port_os.h"
#include "test_support.h"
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
  int status;
};

ChildRun run_child(std::string cmdline) {
  ChildRun run{};
  testing::internal::CaptureStdout();
  run.rc = port_process_create(cmdline.data(), &run.info);
  run.console = testing::internal::GetCapturedStdout();
  if (run.rc == 0) waitpid(static_cast<pid_t>(run.info.process_id), &run.status, 0);
  return run;
}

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
  // sh is only the program that reports what it was given: the command line
  // itself is split by the library, never by a shell.
  const std::string prefix = "sh -c \"printf '[%s]' \\\"$@\\\" > " + out + "\" sh ";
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
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << c.tail;
    EXPECT_EQ(vt::read_file(out), c.argv) << c.tail;
  }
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
  EXPECT_NE(getsid(0), static_cast<pid_t>(run.info.process_id));
}

TEST(PortProcess, UnknownProgramIsRefusedWithTheErrorNumber) {
  const ChildRun run = run_child("vantrel-no-such-program --flag");
  EXPECT_EQ(run.rc, -3);
  EXPECT_EQ(run.console, "\r\nErr = 2");
}

TEST(PortProcess, TerminateEndsTheChildAtOnce) {
  PORT_PROCESS_INFO info{};
  char cmd[] = "sleep 30";
  testing::internal::CaptureStdout();
  ASSERT_EQ(port_process_create(cmd, &info), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(port_process_terminate(info.process, 3), 0);
  int status = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(info.process_id), &status, 0), static_cast<pid_t>(info.process_id));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(port_process_terminate(info.process, 0), -1);  // reaped: nothing is left to end
  EXPECT_EQ(port_process_terminate(0, 0), -1);
}

}  // namespace
