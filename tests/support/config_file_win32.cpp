// config_file_win32.cpp - the Windows form of the configuration file
// fixture (config_file.h): the file goes beside the running executable.
#if !defined(_WIN32)
#error "config_file_win32.cpp is the Windows form of config_file.cpp"
#endif

#include "config_file.h"

#include <windows.h>

#include <atomic>
#include <filesystem>

#include "test_support.h"

namespace vt {

namespace {
std::atomic<int> g_serial{0};
}

ConfigFile::ConfigFile(const std::string &contents) {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  const std::filesystem::path dir = std::filesystem::path(std::string(exe, n)).parent_path();
  name_ = "vt-config-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(g_serial++) + ".cfg";
  path_ = (dir / name_).string();
  write_file(path_, contents);
}

ConfigFile::~ConfigFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace vt
