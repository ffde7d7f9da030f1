// test_frame.cpp - the export table: every number of the module definition
// resolves through port_ordinal_lookup to the entry point of its name, pairs
// share one function, empty numbers resolve to nothing, and the shared
// library exports exactly the listed names.  Also the loaded library's
// version, the inert entry points and that loading the library starts
// nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "def_file.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(PortFrame, EveryNumberResolvesAsTheDefinitionSays) {
  const vt::def_table def = vt::read_def_file();
  ASSERT_FALSE(def.numbered.empty()) << "could not read " << VANTREL_DEF_FILE;
  for (int n = -1; n <= 347; ++n) {
    const bool filled = def.numbered.count(n) != 0;
    EXPECT_EQ(port_ordinal_lookup(n) != nullptr, filled) << "number " << n;
  }
}

TEST(PortFrame, PairsShareOneFunction) {
  const std::pair<int, int> pairs[] = {{37, 39}, {311, 312}, {47, 313}};
  for (const auto &[first, second] : pairs) {
    EXPECT_NE(port_ordinal_lookup(first), nullptr) << first;
    EXPECT_EQ(port_ordinal_lookup(first), port_ordinal_lookup(second)) << first << " and " << second;
  }
}

TEST(PortFrame, EmptyNumbersResolveToNothing) {
  for (int n : {13, 53, 99, 107, 200, 219, 299, 338, 0, 347}) EXPECT_EQ(port_ordinal_lookup(n), nullptr) << n;
}

TEST(PortFrame, NumbersMatchTheNamesInTheSharedLibrary) {
  const vt::def_table def = vt::read_def_file();
  void *lib = dlopen(VANTREL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto lookup = reinterpret_cast<void *(*)(int)>(dlsym(lib, "port_ordinal_lookup"));
  ASSERT_NE(lookup, nullptr);
  for (const auto &[number, entry] : def.numbered) {
    EXPECT_EQ(lookup(number), dlsym(lib, entry.target.c_str())) << number << " " << entry.target;
  }
  dlclose(lib);
}

// The dynamic symbol table holds the listed names, port_ordinal_lookup, and
// nothing else: no internal helper, no alias name.
TEST(PortFrame, SharedLibraryExportsExactlyTheListedNames) {
  const vt::def_table def = vt::read_def_file();
  std::set<std::string> expected(def.named);
  expected.insert("port_ordinal_lookup");
  for (const auto &[number, entry] : def.numbered) expected.insert(entry.target);

  const std::string cmd = std::string("nm -D --defined-only ") + VANTREL_SHARED_LIBRARY;
  FILE *nm = popen(cmd.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400] = {0};
    if (std::sscanf(line, "%*s %c %399s", &type, name) != 2) continue;
    if (type == 'A') continue;  // the version node itself
    std::string symbol(name);
    symbol = symbol.substr(0, symbol.find('@'));
    exported.insert(symbol);
  }
  ASSERT_EQ(pclose(nm), 0) << "nm failed";
  EXPECT_EQ(exported, expected);
}

TEST(PortVersion, GivesTheHeadersVersionAsNumberAndText) {
  const PORT_VERSION *version = port_version();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->number, 0x01000001u);  // 1.0.0.1, a byte each
  EXPECT_EQ(version->number, static_cast<uint32_t>(VANTREL_VERSION_NUMBER));
  EXPECT_STREQ(version->text, "1.0.0.1");
  EXPECT_STREQ(version->text, VANTREL_VERSION_STRING);
  EXPECT_EQ(port_version(), version);
}

// What the shared library says of itself by name is the version in its
// file name (libvantrel.so.1.0.0.1), which the build takes from the project.
TEST(PortVersion, SharedLibraryAnswersByNameWithItsFileVersion) {
  void *lib = dlopen(VANTREL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto version = reinterpret_cast<const PORT_VERSION *(*)(void)>(dlsym(lib, "port_version"));
  ASSERT_NE(version, nullptr);
  const std::string file(VANTREL_SHARED_LIBRARY);
  const std::string suffix = std::string(".so.") + version()->text;
  EXPECT_EQ(file.substr(file.size() - std::min(file.size(), suffix.size())), suffix) << file;
  EXPECT_EQ(version()->number, static_cast<uint32_t>(VANTREL_VERSION_NUMBER));
  dlclose(lib);
}

TEST(PortFrame, StubZeroIgnoresWhateverItIsPassed) {
  // Hosts call the stub through their own prototypes; it must answer 0 to all.
  auto with_args = reinterpret_cast<int (*)(int, const char *, void *)>(port_ordinal_lookup(39));
  EXPECT_EQ(with_args(7, "x", nullptr), 0);
  EXPECT_EQ(port_stub_zero(), 0);
  auto stub_void = reinterpret_cast<void (*)(int)>(port_ordinal_lookup(312));
  stub_void(42);
}

TEST(PortFrame, LoadingStartsNoThread) {
  const int before = thread_count();
  void *lib = dlopen(VANTREL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(thread_count(), before);
  dlclose(lib);
}

}  // namespace
