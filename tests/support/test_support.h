// test_support.h - small fixtures shared by the test programs: a temporary
// directory that is also the current directory, a guard that puts the
// hooks table back, and a count of the process's open descriptors.
#ifndef VANTREL_TEST_SUPPORT_H
#define VANTREL_TEST_SUPPORT_H

#include <string>

#include "port_os.h"

namespace vt {

// Creates a fresh directory under the system's temporary folder and removes
// it with its contents on destruction.  With `enter`, it is also the current
// directory for the object's lifetime.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_cwd_;
};

// Saves the hooks table and puts it back when the scope ends.
class HooksGuard {
 public:
  HooksGuard() : saved_(os_hooks) {}
  ~HooksGuard() { os_hooks = saved_; }
  HooksGuard(const HooksGuard &) = delete;
  HooksGuard &operator=(const HooksGuard &) = delete;

 private:
  os_hooks_table saved_;
};

// Number of open file descriptors of this process.
int open_descriptor_count();

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);

}  // namespace vt

#endif  // VANTREL_TEST_SUPPORT_H
