// config_file.cpp - the configuration file fixture of config_file.h.
#include "config_file.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "test_support.h"

namespace vt {

namespace {
std::atomic<int> g_serial{0};
}

ConfigFile::ConfigFile(const std::string &contents) {
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  name_ = "vt-config-" + std::to_string(getpid()) + "-" + std::to_string(g_serial++) + ".cfg";
  path_ = (exe.parent_path() / name_).string();
  write_file(path_, contents);
}

ConfigFile::~ConfigFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace vt
