// test_config.cpp - the configuration file reader: the executable's
// directory rule, the line and token rules as a table of file contents,
// the limits of the record, and the argument and file errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config_file.h"
#include "port_internal.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A record full of a byte no load ever writes, to see that it stays untouched.
PORT_CONFIG poisoned_record() {
  PORT_CONFIG cfg;
  std::memset(&cfg, 0xAB, sizeof cfg);
  return cfg;
}

bool untouched(const PORT_CONFIG &cfg) {
  const PORT_CONFIG poison = poisoned_record();
  return std::memcmp(&cfg, &poison, sizeof cfg) == 0;
}

// ------------------------------------------------------- module directory --

struct DirCase {
  const char *what;
  const char *exe;
  const char *dir;
};

void PrintTo(const DirCase &c, std::ostream *os) { *os << c.what; }

class ModuleDirRule : public testing::TestWithParam<DirCase> {};

TEST_P(ModuleDirRule, CutsAfterTheLastSeparator) {
  char buf[PORT_CONFIG_PATH_SIZE];
  std::strcpy(buf, GetParam().exe);
  config_cut_to_dir(buf);
  EXPECT_STREQ(buf, GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(Paths, ModuleDirRule,
                         testing::Values(DirCase{"backslashes", "D:\\srv\\bin\\app.exe", "D:\\srv\\bin\\"},
                                         DirCase{"slashes", "/usr/lib/host/app", "/usr/lib/host/"},
                                         DirCase{"separator_at_2", "ab/app", "ab/"},
                                         DirCase{"separator_at_1", "a/app", "C:\\"},
                                         DirCase{"separator_at_0", "/app", "C:\\"},
                                         DirCase{"no_separator", "C:app.exe", "C:\\"},
                                         DirCase{"empty", "", "C:\\"}),
                         [](const testing::TestParamInfo<DirCase> &info) { return std::string(info.param.what); });

TEST(PortConfig, ModuleDirIsTheRunningExecutablesDirectory) {
  char buf[PORT_CONFIG_PATH_SIZE];
  ASSERT_EQ(port_get_module_dir(buf), 0);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/') + 1));
}

// ------------------------------------------------------------ file rules --

struct LoadCase {
  const char *what;
  std::string contents;
  int result;
  Pairs pairs;  // every entry in order
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.what; }

class ConfigLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, StoresThePairsInFileOrder) {
  const LoadCase &c = GetParam();
  vt::ConfigFile file(c.contents);
  PORT_CONFIG cfg = poisoned_record();
  EXPECT_EQ(port_config_load(file.name().c_str(), &cfg), c.result);
  ASSERT_EQ(cfg.count, static_cast<int32_t>(c.pairs.size()));
  for (size_t i = 0; i < c.pairs.size(); ++i) {
    EXPECT_STREQ(cfg.entries[i].key, c.pairs[i].first.c_str()) << "entry " << i;
    EXPECT_STREQ(cfg.entries[i].value, c.pairs[i].second.c_str()) << "entry " << i;
  }
  // Everything past the stored entries is cleared.
  const char *tail = reinterpret_cast<const char *>(&cfg.entries[cfg.count]);
  const char *end = reinterpret_cast<const char *>(&cfg + 1);
  EXPECT_EQ(std::count(tail, end, '\0'), end - tail);
}

const std::string kLong(30, 'k');
const std::string kLongCut(19, 'k');

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLoad,
    testing::Values(
        LoadCase{"spaced_sign", "a = b\n", 0, {{"a", "b"}}}, LoadCase{"bare_sign", "a=b\n", 0, {{"a", "b"}}},
        LoadCase{"one_space", "a b\n", 0, {{"a", "b"}}}, LoadCase{"tab", "a\tb\n", 0, {{"a", "b"}}},
        LoadCase{"rest_ignored", "x=1=2\n", 0, {{"x", "1"}}}, LoadCase{"key_only", "flag\n", 0, {{"flag", ""}}},
        LoadCase{"leading_delimiters", "  \t=max_file_size = 20000000 # note\n", 0, {{"max_file_size", "20000000"}}},
        LoadCase{"crlf", "a=1\r\nb=2\r\n", 0, {{"a", "1"}, {"b", "2"}}},
        LoadCase{"no_final_line_end", "a=1\nb=2", 0, {{"a", "1"}, {"b", "2"}}},
        LoadCase{"duplicates_kept", "k=first\nk=second\n", 0, {{"k", "first"}, {"k", "second"}}},
        LoadCase{"empty_file", "", 0, {}}, LoadCase{"empty_line_stops", "a=1\n\nb=2\n", -3, {{"a", "1"}}},
        LoadCase{"final_blank_line", "a=1\nb=2\n\n", -3, {{"a", "1"}, {"b", "2"}}},
        LoadCase{"delimiters_only_line", "a=1\n \t= \nb=2\n", -3, {{"a", "1"}}},
        LoadCase{"long_line_in_pieces", "a=1" + std::string(100, ' ') + "b=2\n", 0, {{"a", "1"}, {"b", "2"}}},
        // A line that just fills one read: its line end is no empty line.
        LoadCase{"line_of_99", "a=1" + std::string(96, ' ') + "\nb=2\n", 0, {{"a", "1"}, {"b", "2"}}},
        LoadCase{"line_of_99_crlf", "a=1" + std::string(96, ' ') + "\r\nb=2\r\n", 0, {{"a", "1"}, {"b", "2"}}},
        LoadCase{"line_of_98", "a=1" + std::string(95, ' ') + "\n\nb=2\n", -3, {{"a", "1"}}},
        LoadCase{"long_texts_cut", kLong + "=" + kLong + "\nz=1\n", 0, {{kLongCut, kLongCut}, {"z", "1"}}},
        LoadCase{"exactly_19", std::string(19, 'q') + "=v\n", 0, {{std::string(19, 'q'), "v"}}}),
    [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.what); });

TEST(PortConfig, LinesPastTheFiftiethAreReadButNotStored) {
  std::string contents;
  for (int i = 0; i < 60; ++i) contents += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  vt::ConfigFile file(contents + "\n");
  PORT_CONFIG cfg;
  EXPECT_EQ(port_config_load(file.name().c_str(), &cfg), -3);  // the blank line past them still counts
  EXPECT_EQ(cfg.count, PORT_CONFIG_ENTRIES);
  EXPECT_STREQ(cfg.entries[49].key, "k49");
  char value[PORT_CONFIG_TEXT_SIZE];
  EXPECT_EQ(port_config_get(&cfg, "k50", value), -1);
}

// ---------------------------------------------------------------- lookups --

TEST(PortConfig, LookupFindsTheFirstExactKey) {
  vt::ConfigFile file("max_file_size=1\nflag\nmax_file_size=2\n");
  PORT_CONFIG cfg;
  ASSERT_EQ(port_config_load(file.name().c_str(), &cfg), 0);
  char value[PORT_CONFIG_TEXT_SIZE] = "untouched";
  EXPECT_EQ(port_config_get(&cfg, "max_file_size", value), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(port_config_get(&cfg, "flag", value), 0);
  EXPECT_STREQ(value, "");

  std::strcpy(value, "untouched");
  for (const char *absent : {"Max_File_Size", "max_file", "max_file_size_x", ""}) {
    EXPECT_EQ(port_config_get(&cfg, absent, value), -1) << absent;
  }
  EXPECT_STREQ(value, "untouched");
}

TEST(PortConfig, LookupInAClearedRecordFindsNothing) {
  PORT_CONFIG cfg{};
  char value[PORT_CONFIG_TEXT_SIZE];
  EXPECT_EQ(port_config_get(&cfg, "a", value), -1);
}

TEST(PortConfig, NullArgumentsAreRefused) {
  PORT_CONFIG cfg{};
  char value[PORT_CONFIG_TEXT_SIZE];
  EXPECT_EQ(port_config_get(nullptr, "a", value), -2);
  EXPECT_EQ(port_config_get(&cfg, nullptr, value), -2);
  EXPECT_EQ(port_config_get(&cfg, "a", nullptr), -2);
}

// ----------------------------------------------------------------- errors --

TEST(PortConfig, BadArgumentsLeaveTheRecordUntouched) {
  PORT_CONFIG cfg = poisoned_record();
  EXPECT_EQ(port_config_load(nullptr, &cfg), -2);
  EXPECT_EQ(port_config_load("", &cfg), -2);
  EXPECT_EQ(port_config_load("x.cfg", nullptr), -2);
  EXPECT_TRUE(untouched(cfg));
}

TEST(PortConfig, MissingFileOrOverlongPathLeavesTheRecordUntouched) {
  PORT_CONFIG cfg = poisoned_record();
  EXPECT_EQ(port_config_load("vt-no-such-file.cfg", &cfg), -3);
  EXPECT_EQ(port_config_load(std::string(PORT_CONFIG_PATH_SIZE, 'n').c_str(), &cfg), -3);
  EXPECT_TRUE(untouched(cfg));
}

TEST(PortConfig, DirectoryCannotBeRead) {
  char dir[PORT_CONFIG_PATH_SIZE];
  ASSERT_EQ(port_get_module_dir(dir), 0);
  const vt::ConfigFile unique("");  // a name no other process uses
  const std::string name = unique.name() + ".d";
  std::filesystem::create_directory(std::string(dir) + name);
  PORT_CONFIG cfg = poisoned_record();
  EXPECT_EQ(port_config_load(name.c_str(), &cfg), -3);
  EXPECT_TRUE(untouched(cfg));
  std::filesystem::remove(std::string(dir) + name);
}

TEST(PortConfig, PathPastTheBufferIsRefusedEvenWhenTheFileExists) {
  char dir[PORT_CONFIG_PATH_SIZE];
  ASSERT_EQ(port_get_module_dir(dir), 0);
  const size_t room = PORT_CONFIG_PATH_SIZE - 1 - std::strlen(dir);  // characters a name may have
  if (room + 1 > 255) GTEST_SKIP() << "the directory is too short to reach the limit with one name";
  const std::string fits(room, 'f');
  const std::string over(room + 1, 'f');
  for (const std::string &name : {fits, over}) vt::write_file(std::string(dir) + name, "a=1\n");
  PORT_CONFIG cfg = poisoned_record();
  EXPECT_EQ(port_config_load(over.c_str(), &cfg), -3);
  EXPECT_TRUE(untouched(cfg));
  EXPECT_EQ(port_config_load(fits.c_str(), &cfg), 0);
  EXPECT_EQ(cfg.count, 1);
  for (const std::string &name : {fits, over}) std::filesystem::remove(std::string(dir) + name);
}


// A file that exists but cannot be opened now (the process has no
// descriptor left, say) is reported as one that cannot be read, and the
// load is whole once it can be opened again.
TEST(PortConfig, FileThatCannotBeOpenedIsReportedAndTheRecordUntouched) {
  char dir[PORT_CONFIG_PATH_SIZE];
  ASSERT_EQ(port_get_module_dir(dir), 0);
  const std::string path = std::string(dir) + "vt-open-fault.cfg";
  vt::write_file(path, "a=1\nb=2\n");
  PORT_CONFIG cfg = poisoned_record();
  {
    vt::HooksGuard guard;
    os_hooks.file_open = [](const char *, const char *) -> std::FILE * { return nullptr; };
    EXPECT_EQ(port_config_load("vt-open-fault.cfg", &cfg), -3);
  }
  EXPECT_TRUE(untouched(cfg));
  EXPECT_EQ(port_config_load("vt-open-fault.cfg", &cfg), 0);
  EXPECT_EQ(cfg.count, 2);
  std::filesystem::remove(path);
}

}  // namespace
