// test_win32_exports.cpp - vantrel.dll as a Windows host sees it: loaded
// with LoadLibraryA and bound by number with GetProcAddress, in both of its
// forms.  The default form exports exactly the numbered table (346 slots,
// no names); the form built with VANTREL_WIN32_NAMED_EXPORTS adds the calls
// beyond the table by name above 346.  In both, every number resolves to the
// entry its name says (checked against the DLL's own symbol table), pairs
// share one function, empty numbers and the names of numbered entries
// resolve to nothing, the DLL needs no runtime DLL beside it, and its
// version resource is 1.0.0.1.  Windows only.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "def_file.h"
#include "vantrel.h"

namespace {

constexpr int kHighestNumber = 346;
// 32-bit Windows C names carry a leading underscore in the symbol table.
constexpr const char *kSymbolPrefix = "_";

struct DllForm {
  const char *name;  // the case's name
  const char *dir;   // folder beside the test program, "" or "<name>/"
  bool named;        // built with VANTREL_WIN32_NAMED_EXPORTS
};

const DllForm kForms[] = {{"TableOnly", VANTREL_DLL_TABLE_ONLY_DIR, false},
                          {"NamedExports", VANTREL_DLL_NAMED_EXPORTS_DIR, true}};

std::string beside_this_program(const std::string &relative) {
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, len);
  dir.erase(dir.find_last_of("\\/") + 1);
  std::string rest = relative;
  for (char &c : rest) c = c == '/' ? '\\' : c;  // LoadLibraryA wants backslashes
  return dir + rest;
}

// Every name of a numbered line, aliases included: none may resolve by name.
std::set<std::string> numbered_names(const vt::def_table &def) {
  std::set<std::string> names;
  for (const auto &[number, entry] : def.numbered) {
    names.insert(entry.name);
    names.insert(entry.target);
  }
  return names;
}

// The calls beyond the table: what the named form exports by name.
std::set<std::string> beyond_table_names(const vt::def_table &def) {
  std::set<std::string> names(def.named);
  names.insert("port_ordinal_lookup");
  return names;
}

FARPROC by_number(HMODULE h, int n) { return GetProcAddress(h, MAKEINTRESOURCEA(n)); }

template <typename T>
T read_at(const std::vector<char> &file, size_t offset) {
  T value{};
  if (offset + sizeof value <= file.size()) std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// The image offset (RVA) of every external symbol in the DLL file's COFF
// symbol table, which the GNU linker keeps unless told to strip it.
std::map<std::string, DWORD> symbol_rvas(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto dos = read_at<IMAGE_DOS_HEADER>(file, 0);
  const size_t header_at = static_cast<size_t>(dos.e_lfanew) + sizeof(DWORD);
  const auto header = read_at<IMAGE_FILE_HEADER>(file, header_at);
  const size_t sections_at = header_at + sizeof header + header.SizeOfOptionalHeader;
  const size_t strings_at = header.PointerToSymbolTable + size_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
  std::map<std::string, DWORD> rvas;
  for (DWORD i = 0; header.PointerToSymbolTable != 0 && i < header.NumberOfSymbols; ++i) {
    const size_t at = header.PointerToSymbolTable + size_t{i} * IMAGE_SIZEOF_SYMBOL;
    const auto symbol = read_at<IMAGE_SYMBOL>(file, at);
    i += symbol.NumberOfAuxSymbols;
    if (symbol.StorageClass != IMAGE_SYM_CLASS_EXTERNAL || symbol.SectionNumber <= 0) continue;
    std::string name;
    if (symbol.N.Name.Short != 0) {
      name.assign(reinterpret_cast<const char *>(symbol.N.ShortName),
                  strnlen(reinterpret_cast<const char *>(symbol.N.ShortName), 8));
    } else if (strings_at + symbol.N.Name.Long < file.size()) {
      name = file.data() + strings_at + symbol.N.Name.Long;
    }
    const auto section =
        read_at<IMAGE_SECTION_HEADER>(file, sections_at + (symbol.SectionNumber - 1) * sizeof(IMAGE_SECTION_HEADER));
    rvas[name] = section.VirtualAddress + symbol.Value;
  }
  return rvas;
}

struct ExportTable : ::testing::TestWithParam<DllForm> {
  void SetUp() override {
    def = vt::read_def_file();
    ASSERT_FALSE(def.numbered.empty()) << "could not read " << VANTREL_DEF_FILE;
    path = beside_this_program(std::string(GetParam().dir) + "vantrel.dll");
    dll = LoadLibraryA(path.c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibraryA(" << path << ") failed: " << GetLastError();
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
  const IMAGE_EXPORT_DIRECTORY *exports() const {
    const IMAGE_DATA_DIRECTORY &dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    return dir.VirtualAddress == 0 ? nullptr
                                   : reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image() + dir.VirtualAddress);
  }

  vt::def_table def;
  std::string path;
  HMODULE dll = nullptr;
};

TEST_P(ExportTable, EveryNumberResolvesAsTheDefinitionSays) {
  for (int n = 1; n <= kHighestNumber; ++n) {
    EXPECT_EQ(by_number(dll, n) != nullptr, def.numbered.count(n) != 0) << "number " << n;
  }
}

// Each number leads to the function (or, for 342, the variable) of its name.
TEST_P(ExportTable, EachNumberLeadsToTheEntryOfItsName) {
  const std::map<std::string, DWORD> rvas = symbol_rvas(path);
  ASSERT_FALSE(rvas.empty()) << path << " has no symbol table (linked with -s?)";
  for (const auto &[number, entry] : def.numbered) {
    const auto found = rvas.find(kSymbolPrefix + entry.target);
    ASSERT_NE(found, rvas.end()) << entry.target << " is not in the symbol table";
    const auto address = reinterpret_cast<const BYTE *>(by_number(dll, number));
    EXPECT_EQ(address, image() + found->second) << "number " << number << " " << entry.target;
  }
}

TEST_P(ExportTable, PairsGiveOneAddress) {
  const std::pair<int, int> pairs[] = {{37, 39}, {311, 312}, {47, 313}};
  for (const auto &[first, second] : pairs) {
    EXPECT_NE(by_number(dll, first), nullptr) << first;
    EXPECT_EQ(by_number(dll, first), by_number(dll, second)) << first << " and " << second;
  }
}

TEST_P(ExportTable, EmptyNumbersAndNamesOfNumberedEntriesResolveToNothing) {
  for (int n : {13, 53, 99, 107, 200, 219, 299, 338}) EXPECT_EQ(by_number(dll, n), nullptr) << n;
  for (const std::string &name : numbered_names(def)) {
    EXPECT_EQ(GetProcAddress(dll, name.c_str()), nullptr) << name;
  }
}

// The default form names nothing and ends at 346; the named form adds the
// calls beyond the table, each by name under a number above 346.
TEST_P(ExportTable, NamesExactlyTheCallsOfItsForm) {
  const IMAGE_EXPORT_DIRECTORY *table = exports();
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(image() + table->Name), "vantrel.dll");
  const std::set<std::string> beyond = beyond_table_names(def);
  const DWORD highest = table->Base + table->NumberOfFunctions - 1;
  if (!GetParam().named) {
    EXPECT_EQ(table->NumberOfNames, 0u);
    EXPECT_EQ(highest, static_cast<DWORD>(kHighestNumber));
    for (const std::string &name : beyond) EXPECT_EQ(GetProcAddress(dll, name.c_str()), nullptr) << name;
    return;
  }
  EXPECT_EQ(highest, kHighestNumber + beyond.size());
  const auto *names = reinterpret_cast<const DWORD *>(image() + table->AddressOfNames);
  const auto *ordinals = reinterpret_cast<const WORD *>(image() + table->AddressOfNameOrdinals);
  std::set<std::string> listed;
  for (DWORD i = 0; i < table->NumberOfNames; ++i) {
    const std::string name = reinterpret_cast<const char *>(image() + names[i]);
    listed.insert(name);
    const DWORD number = table->Base + ordinals[i];
    EXPECT_GT(number, static_cast<DWORD>(kHighestNumber)) << name;
    EXPECT_NE(GetProcAddress(dll, name.c_str()), nullptr) << name;
    EXPECT_EQ(by_number(dll, static_cast<int>(number)), GetProcAddress(dll, name.c_str())) << name;
  }
  EXPECT_EQ(listed, beyond);
}

TEST_P(ExportTable, DataItemIsNullBeforeCgiInit) {
  EXPECT_EQ(def.numbered.at(342).name, "cgiOutStream");
  auto *stream = reinterpret_cast<FILE **>(by_number(dll, 342));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(*stream, nullptr);
}

TEST_P(ExportTable, StubsAnswerThroughTheirNumbers) {
  auto zero = reinterpret_cast<int(PORT_CALL *)(int, const char *, void *)>(by_number(dll, 39));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero(7, "x", nullptr), 0);
  auto nothing = reinterpret_cast<void(PORT_CALL *)(int)>(by_number(dll, 312));
  ASSERT_NE(nothing, nullptr);
  nothing(42);
}

// Nothing ships beside the DLL: it imports only from the system's DLLs.
TEST_P(ExportTable, ImportsOnlySystemDlls) {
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

TEST_P(ExportTable, VersionResourceIs1001) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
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

// CTest names each case by what this prints (.../TableOnly, .../NamedExports).
void PrintTo(const DllForm &form, std::ostream *out) { *out << form.name; }

INSTANTIATE_TEST_SUITE_P(Win32Dll, ExportTable, ::testing::ValuesIn(kForms));

// The calls beyond the table answer by name in the named form.
TEST(Win32DllNamedExports, VersionAndNumberLookupAnswerByName) {
  const std::string path = beside_this_program(std::string(VANTREL_DLL_NAMED_EXPORTS_DIR) + "vantrel.dll");
  HMODULE dll = LoadLibraryA(path.c_str());
  ASSERT_NE(dll, nullptr) << path;
  auto version = reinterpret_cast<const PORT_VERSION *(PORT_CALL *)(void)>(GetProcAddress(dll, "port_version"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version()->number, static_cast<uint32_t>(VANTREL_VERSION_NUMBER));
  EXPECT_STREQ(version()->text, VANTREL_VERSION_STRING);
  auto lookup = reinterpret_cast<void *(PORT_CALL *)(int)>(GetProcAddress(dll, "port_ordinal_lookup"));
  ASSERT_NE(lookup, nullptr);
  for (int n = 1; n <= kHighestNumber; ++n) {
    EXPECT_EQ(reinterpret_cast<void *>(by_number(dll, n)), lookup(n)) << "number " << n;
  }
  FreeLibrary(dll);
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
