// test_win32_exports.cpp - vantrel.dll as a Windows host sees it: loaded
// with LoadLibraryA and bound by number with GetProcAddress.  Every number
// of the module definition resolves to the entry its name says, pairs share
// one function, empty numbers and the names of numbered entries resolve to
// nothing, the export table names only the calls that have no number, the
// DLL needs no runtime DLL beside it, and its version resource is 1.0.0.1.
// Windows only.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "def_file.h"
#include "vantrel.h"

namespace {

constexpr int kHighestNumber = 346;

// Every name of a numbered line, aliases included: none may resolve by name.
std::set<std::string> numbered_names(const vt::def_table &def) {
  std::set<std::string> names;
  for (const auto &[number, entry] : def.numbered) {
    names.insert(entry.name);
    names.insert(entry.target);
  }
  return names;
}

FARPROC by_number(HMODULE h, int n) { return GetProcAddress(h, MAKEINTRESOURCEA(n)); }

// The DLL is found beside the test program, where the build puts both.
struct LoadedDll : ::testing::Test {
  void SetUp() override {
    def = vt::read_def_file();
    ASSERT_FALSE(def.numbered.empty()) << "could not read " << VANTREL_DEF_FILE;
    dll = LoadLibraryA("vantrel.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibraryA failed: " << GetLastError();
  }
  void TearDown() override {
    if (dll != nullptr) FreeLibrary(dll);
  }
  const BYTE *image() const { return reinterpret_cast<const BYTE *>(dll); }
  const IMAGE_DATA_DIRECTORY &directory(int index) const {
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image());
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(image() + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[index];
  }

  vt::def_table def;
  HMODULE dll = nullptr;
};

TEST_F(LoadedDll, EveryNumberResolvesAsTheDefinitionSays) {
  for (int n = 1; n <= kHighestNumber; ++n) {
    EXPECT_EQ(by_number(dll, n) != nullptr, def.numbered.count(n) != 0) << "number " << n;
  }
}

// The DLL's own number table is made from the names of the .def lines, so
// equal addresses mean that each number leads to the function of its name.
TEST_F(LoadedDll, EachNumberLeadsToTheEntryOfItsName) {
  auto lookup = reinterpret_cast<void *(PORT_CALL *)(int)>(GetProcAddress(dll, "port_ordinal_lookup"));
  ASSERT_NE(lookup, nullptr);
  for (int n = 1; n <= kHighestNumber; ++n) {
    EXPECT_EQ(reinterpret_cast<void *>(by_number(dll, n)), lookup(n)) << "number " << n;
  }
}

TEST_F(LoadedDll, PairsGiveOneAddress) {
  const std::pair<int, int> pairs[] = {{37, 39}, {311, 312}, {47, 313}};
  for (const auto &[first, second] : pairs) {
    EXPECT_NE(by_number(dll, first), nullptr) << first;
    EXPECT_EQ(by_number(dll, first), by_number(dll, second)) << first << " and " << second;
  }
}

TEST_F(LoadedDll, EmptyNumbersAndNamesOfNumberedEntriesResolveToNothing) {
  for (int n : {13, 53, 99, 107, 200, 219, 299, 338}) EXPECT_EQ(by_number(dll, n), nullptr) << n;
  for (const std::string &name : numbered_names(def)) {
    EXPECT_EQ(GetProcAddress(dll, name.c_str()), nullptr) << name;
  }
}

TEST_F(LoadedDll, CallsWithoutANumberResolveByNameAboveTheTable) {
  std::set<std::string> by_name(def.named);
  by_name.insert("port_ordinal_lookup");
  const IMAGE_DATA_DIRECTORY &dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image() + dir.VirtualAddress);
  EXPECT_STREQ(reinterpret_cast<const char *>(image() + exports->Name), "vantrel.dll");
  const auto *names = reinterpret_cast<const DWORD *>(image() + exports->AddressOfNames);
  const auto *ordinals = reinterpret_cast<const WORD *>(image() + exports->AddressOfNameOrdinals);
  std::set<std::string> listed;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const std::string name = reinterpret_cast<const char *>(image() + names[i]);
    listed.insert(name);
    const DWORD number = exports->Base + ordinals[i];
    EXPECT_GT(number, static_cast<DWORD>(kHighestNumber)) << name;
    EXPECT_EQ(by_number(dll, static_cast<int>(number)), GetProcAddress(dll, name.c_str())) << name;
  }
  EXPECT_EQ(listed, by_name);
}

TEST_F(LoadedDll, DataItemIsNullBeforeCgiInit) {
  if (def.numbered.count(342) == 0) GTEST_SKIP() << "number 342 is not in the module definition yet";
  EXPECT_EQ(def.numbered.at(342).name, "cgiOutStream");
  auto *stream = reinterpret_cast<FILE **>(by_number(dll, 342));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(*stream, nullptr);
}

TEST_F(LoadedDll, StubsAnswerThroughTheirNumbers) {
  auto zero = reinterpret_cast<int(PORT_CALL *)(int, const char *, void *)>(by_number(dll, 39));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero(7, "x", nullptr), 0);
  auto nothing = reinterpret_cast<void(PORT_CALL *)(int)>(by_number(dll, 312));
  ASSERT_NE(nothing, nullptr);
  nothing(42);
}

// Nothing ships beside the DLL: it imports only from the system's DLLs.
TEST_F(LoadedDll, ImportsOnlySystemDlls) {
  const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll"};
  const IMAGE_DATA_DIRECTORY &dir = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  for (auto *imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image() + dir.VirtualAddress); imp->Name != 0;
       ++imp) {
    std::string name = reinterpret_cast<const char *>(image() + imp->Name);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(system.count(name), 1u) << "vantrel.dll imports " << name;
  }
}

TEST_F(LoadedDll, VersionResourceIs1001) {
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(dll, path, sizeof path), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  const DWORD ms = (VANTREL_VERSION_MAJOR << 16) | VANTREL_VERSION_MINOR;
  const DWORD ls = (VANTREL_VERSION_PATCH << 16) | VANTREL_VERSION_TWEAK;
  EXPECT_EQ(ms, 0x00010000u);
  EXPECT_EQ(ls, 0x00000001u);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
}

int thread_count() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snap);
  return count;
}

TEST(Win32Dll, LoadingStartsNoThread) {
  const int before = thread_count();
  ASSERT_GT(before, 0);
  HMODULE dll = LoadLibraryA("vantrel.dll");
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(thread_count(), before);
  FreeLibrary(dll);
}

}  // namespace
