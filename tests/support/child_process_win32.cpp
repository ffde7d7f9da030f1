// child_process_win32.cpp - the Windows form of the two-process helper
// (child_process.h).  Windows cannot fork: the test program is started
// again with only the named disabled case selected, and the pipe handles
// and arguments travel in one environment variable that serve() reads.
// The child's standard output and error go to NUL, its exit code is the
// body's result.
#if !defined(_WIN32)
#error "child_process_win32.cpp is the Windows form of child_process.cpp"
#endif

#include "child_process.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace vt {

namespace {

// "<read handle> <write handle> <argument>...", the child's ends.
constexpr const char *kChildVariable = "VANTREL_TEST_CHILD";

HANDLE handle(intptr_t end) { return reinterpret_cast<HANDLE>(end); }
intptr_t end_of(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

void close_end(intptr_t *end) {
  if (*end != -1) CloseHandle(handle(*end));
  *end = -1;
}

// A pipe whose end `child_end` (0 read, 1 write) the child inherits.
bool make_pipe(intptr_t ends[2], int child_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
  ends[0] = end_of(read_end);
  ends[1] = end_of(write_end);
  SetHandleInformation(handle(ends[1 - child_end]), HANDLE_FLAG_INHERIT, 0);
  return true;
}

HANDLE open_inheritable(const char *path, DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string this_program() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

}  // namespace

Child::Child(const char *test_case, Body, std::vector<int32_t> args, const std::string &stdin_path)
    : args_(std::move(args)) {
  if (!make_pipe(to_child_, 0) || !make_pipe(to_parent_, 1)) return;
  const HANDLE input = open_inheritable(stdin_path.empty() ? "NUL" : stdin_path.c_str(), GENERIC_READ);
  const HANDLE output = open_inheritable("NUL", GENERIC_WRITE);
  std::ostringstream handed_over;
  handed_over << to_child_[0] << ' ' << to_parent_[1];
  for (int32_t a : args_) handed_over << ' ' << a;
  SetEnvironmentVariableA(kChildVariable, handed_over.str().c_str());

  std::string cmd = "\"" + this_program() + "\" --gtest_also_run_disabled_tests --gtest_filter=" + test_case;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
      CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    process_ = end_of(info.hProcess);
  }
  SetEnvironmentVariableA(kChildVariable, nullptr);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  close_end(&to_child_[0]);
  close_end(&to_parent_[1]);
}

Child::~Child() {
  if (process_ != 0) {
    TerminateProcess(handle(process_), 99);
    WaitForSingleObject(handle(process_), 5000);
    CloseHandle(handle(process_));
  }
  for (intptr_t *end : {&to_child_[0], &to_child_[1], &to_parent_[0], &to_parent_[1]}) close_end(end);
}

void Child::serve(Body body) {
  const char *handed_over = std::getenv(kChildVariable);
  if (handed_over == nullptr) return;
  Child self;
  self.in_child_ = true;
  std::istringstream in(handed_over);
  in >> self.to_child_[0] >> self.to_parent_[1];
  for (int32_t a; in >> a;) self.args_.push_back(a);
  const int rc = body(self);
  std::fflush(nullptr);
  std::_Exit(rc);
}

void Child::put(int32_t value) {
  DWORD written = 0;
  WriteFile(handle(in_child_ ? to_parent_[1] : to_child_[1]), &value, sizeof value, &written, nullptr);
}

bool Child::get(int32_t *value, int timeout_ms) {
  const HANDLE from = handle(in_child_ ? to_child_[0] : to_parent_[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) return false;  // the other side is gone
    if (available >= sizeof *value) {
      DWORD got = 0;
      return ReadFile(from, value, sizeof *value, &got, nullptr) && got == sizeof *value;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(1);
  }
}

int Child::wait(int timeout_ms) {
  if (process_ == 0) return -1;
  if (WaitForSingleObject(handle(process_), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(handle(process_), &code);
  CloseHandle(handle(process_));
  process_ = 0;
  return static_cast<int>(code);
}

}  // namespace vt
