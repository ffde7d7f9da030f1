// child_process.cpp - the Linux form of the two-process helper
// (child_process.h): the running test is forked and the child runs the
// body at once, so serve() has nothing to do here.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace vt {

namespace {

int fd(intptr_t end) { return static_cast<int>(end); }

void close_end(intptr_t *end) {
  if (*end >= 0) ::close(fd(*end));
  *end = -1;
}

bool wait_readable(int d, int timeout_ms) {
  pollfd p{d, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

bool make_pipe(intptr_t ends[2]) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ends[0] = p[0];
  ends[1] = p[1];
  return true;
}

}  // namespace

Child::Child(const char *, Body body, std::vector<int32_t> args, const std::string &stdin_path)
    : args_(std::move(args)) {
  if (!make_pipe(to_child_) || !make_pipe(to_parent_)) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    in_child_ = true;
    close_end(&to_child_[1]);
    close_end(&to_parent_[0]);
    if (!stdin_path.empty() && std::freopen(stdin_path.c_str(), "r", stdin) == nullptr) ::_exit(125);
    ::_exit(body(*this));
  }
  close_end(&to_child_[0]);
  close_end(&to_parent_[1]);
  process_ = pid > 0 ? pid : 0;
}

Child::~Child() {
  if (process_ != 0) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
  }
  for (intptr_t *end : {&to_child_[0], &to_child_[1], &to_parent_[0], &to_parent_[1]}) close_end(end);
}

void Child::serve(Body) {}

void Child::put(int32_t value) {
  const int d = fd(in_child_ ? to_parent_[1] : to_child_[1]);
  [[maybe_unused]] const ssize_t n = ::write(d, &value, sizeof value);
}

bool Child::get(int32_t *value, int timeout_ms) {
  const int d = fd(in_child_ ? to_child_[0] : to_parent_[0]);
  return wait_readable(d, timeout_ms) && ::read(d, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

int Child::wait(int timeout_ms) {
  if (process_ == 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) == process_) {
      process_ = 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vt
