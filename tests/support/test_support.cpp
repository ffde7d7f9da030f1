// test_support.cpp - the shared fixtures of test_support.h.
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vt {

TempDir::TempDir(bool enter) {
#if defined(_WIN32)
  // A name from the process id and a counter; create_directory fails on a
  // name that exists already, so the loop ends on a fresh one.
  static unsigned serial = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::filesystem::path dir;
  do {
    dir = base / ("vantrel-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++));
  } while (!std::filesystem::create_directory(dir));
  path_ = dir.string();
#else
  std::string templ = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
#endif
  if (enter) {
    previous_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!previous_cwd_.empty()) std::filesystem::current_path(previous_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

#if defined(_WIN32)
// Windows has no descriptor table: the process's open handles stand in.
int open_descriptor_count() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<int>(count);
}
#else
int open_descriptor_count() {
  int count = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    count -= 3;  // ".", ".." and the descriptor of the listing itself
  }
  return count;
}
#endif

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace vt
