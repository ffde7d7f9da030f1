// child_process.h - a second process for the two-process tests: it runs one
// named body of the test program with a few integer arguments and an
// optional file as its standard input, exchanges 32-bit values with the
// parent over two pipes, and is ended by the parent whatever the outcome.
// Linux forks the running test (child_process.cpp); Windows cannot, so the
// test program is started again and runs only the disabled case that hands
// the body over through Child::serve (child_process_win32.cpp).
#ifndef VANTREL_CHILD_PROCESS_H
#define VANTREL_CHILD_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

class Child {
 public:
  // The child's side; its result becomes the child's exit status.
  using Body = int (*)(Child &self);

  // Starts the child.  `test_case` is the disabled case ("Suite.DISABLED_Name")
  // whose body is `Child::serve(body)`; on Linux `body` runs in a fork made
  // at once, so construct the Child before this process starts any library
  // thread.  `stdin_path`, when not empty, names a file the child reads as
  // its standard input, opened as the system opens a program's input.
  Child(const char *test_case, Body body, std::vector<int32_t> args = {}, const std::string &stdin_path = "");
  ~Child();  // ends a child that is still running
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // In the child: runs `body` when this process was started as the child
  // of a Child and ends the process with its result; returns at once in
  // any other process (the disabled case then does nothing).
  static void serve(Body body);

  bool started() const { return process_ != 0; }
  // The child's arguments (0 beyond the last one).
  int32_t arg(size_t i) const { return i < args_.size() ? args_[i] : 0; }
  // Sends or receives one 32-bit value over the pipes (either side).
  void put(int32_t value);
  bool get(int32_t *value, int timeout_ms = 5000);
  // Waits for the end: the exit status, or -1 on timeout or a signal.
  int wait(int timeout_ms = 30000);

 private:
  Child() = default;  // the child's own side, made by serve

  std::vector<int32_t> args_;
  intptr_t process_ = 0;                // Linux: the pid; Windows: the process handle; 0: none
  intptr_t to_child_[2] = {-1, -1};     // read and write ends (descriptors or handles); -1: closed
  intptr_t to_parent_[2] = {-1, -1};
  bool in_child_ = false;
};

}  // namespace vt

#endif  // VANTREL_CHILD_PROCESS_H
