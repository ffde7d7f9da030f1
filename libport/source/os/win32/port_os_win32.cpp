// port_os_win32.cpp - Win32 backend of the platform layer: the DLL entry,
// time, sleep, mutexes, semaphores, threads, processes, files and the hooks
// table.
//
// Only OS calls live here, mirroring port_os_posix.cpp; argument checks,
// result codes and console texts belong to the facility files.  Sockets and
// the readiness wait are in port_os_win32_socket.cpp, the poller and the
// wakeup in port_os_win32_iocp.cpp.
#if !defined(_WIN32)
#error "port_os_win32.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os_win32.h"
#include "vantrel.h"

#include <windows.h>
#include <process.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The records of the interface carry the OS's own values and layouts.
static_assert(sizeof(HANDLE) <= sizeof(uintptr_t), "a HANDLE must fit the record's handle field");
template <typename Record>
constexpr bool laid_out_as_process_information() {
  return sizeof(Record) == sizeof(PROCESS_INFORMATION) &&
         offsetof(Record, process) == offsetof(PROCESS_INFORMATION, hProcess) &&
         offsetof(Record, thread) == offsetof(PROCESS_INFORMATION, hThread) &&
         offsetof(Record, process_id) == offsetof(PROCESS_INFORMATION, dwProcessId) &&
         offsetof(Record, thread_id) == offsetof(PROCESS_INFORMATION, dwThreadId);
}
static_assert(laid_out_as_process_information<os_process>(), "os_process must be laid out as PROCESS_INFORMATION");
static_assert(laid_out_as_process_information<PORT_PROCESS_INFO>(),
              "PORT_PROCESS_INFO must be laid out as PROCESS_INFORMATION");

// ----------------------------------------------------------- DLL entry ----

// Loading starts nothing: the library keeps no per-thread state, so it asks
// not to be called for every thread that starts and ends in the host.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}

// ---------------------------------------------------------------- time ----

namespace {

int64_t win32_time_now() { return static_cast<int64_t>(std::time(nullptr)); }

uint64_t win32_monotonic_ms() { return static_cast<uint64_t>(GetTickCount64()); }

// Sleep(0) gives up the rest of the time slice, the meaning of a sleep
// below one millisecond.
void win32_sleep_ms(uint32_t ms) { Sleep(ms == INFINITE ? INFINITE - 1 : ms); }

[[noreturn]] void win32_out_of_memory(size_t size) {
  std::fprintf(stderr, "vantrel: out of memory (%lu bytes asked for)\n", static_cast<unsigned long>(size));
  std::exit(EXIT_FAILURE);
}

void *win32_heap_alloc(size_t size, bool zeroed) { return zeroed ? std::calloc(1, size) : std::malloc(size); }

}  // namespace

bool os_localtime(int64_t t, std::tm *out) {
  const __time64_t tt = static_cast<__time64_t>(t);
  return _localtime64_s(out, &tt) == 0;
}

// ---------------------------------------------- mutexes and semaphores ----
// os_mutex and os_sem stand for the kernel object's HANDLE itself, so the
// interface's records hold real Win32 handles.

namespace {

HANDLE handle_of(os_mutex *m) { return static_cast<HANDLE>(static_cast<void *>(m)); }
HANDLE handle_of(os_sem *s) { return static_cast<HANDLE>(static_cast<void *>(s)); }

os_wait wait_result(DWORD rc) {
  if (rc == WAIT_OBJECT_0) return os_wait::ok;
  if (rc == WAIT_TIMEOUT) return os_wait::timeout;
  return os_wait::failed;
}

}  // namespace

os_mutex *os_mutex_create() { return static_cast<os_mutex *>(static_cast<void *>(CreateMutexA(nullptr, FALSE, nullptr))); }

void os_mutex_destroy(os_mutex *m) { CloseHandle(handle_of(m)); }

// An abandoned mutex (its holder ended while holding it) counts as
// acquired: the caller does hold it now and must unlock it, and reporting a
// failure would leave it held by a thread that believes it is not.
bool os_mutex_lock(os_mutex *m) {
  const DWORD rc = WaitForSingleObject(handle_of(m), INFINITE);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
}

bool os_mutex_unlock(os_mutex *m) { return ReleaseMutex(handle_of(m)) != 0; }

// A critical section: recursive like the mutex, in user mode while the
// lock is free or soon free again (it spins this many times before it
// waits in the kernel), which the short holds of the connection manager
// almost always are.
constexpr DWORD kLockSpins = 4000;

struct os_lock {
  CRITICAL_SECTION section;
};

size_t os_lock_bytes() { return sizeof(os_lock); }

bool os_lock_init(os_lock *l) { return InitializeCriticalSectionAndSpinCount(&l->section, kLockSpins) != 0; }
void os_lock_fini(os_lock *l) { DeleteCriticalSection(&l->section); }
void os_lock_acquire(os_lock *l) { EnterCriticalSection(&l->section); }
void os_lock_release(os_lock *l) { LeaveCriticalSection(&l->section); }

os_sem *os_sem_create(int initial) {
  if (initial < 0) return nullptr;
  return static_cast<os_sem *>(static_cast<void *>(CreateSemaphoreA(nullptr, initial, 2147483647, nullptr)));
}

void os_sem_destroy(os_sem *s) { CloseHandle(handle_of(s)); }

// Kernel objects share nothing: two of them.
bool os_sync_pair(int initial, os_mutex **m, os_sem **s) {
  *m = os_mutex_create();
  if (*m == nullptr) return false;
  *s = os_sem_create(initial);
  if (*s == nullptr) {
    os_mutex_destroy(*m);
    return false;
  }
  return true;
}

bool os_sem_post(os_sem *s) { return ReleaseSemaphore(handle_of(s), 1, nullptr) != 0; }

// The kernel's release both counts and wakes.
bool os_sem_raise(os_sem *s, bool *wake) {
  *wake = false;
  return os_sem_post(s);
}

void os_sem_wake(os_sem *) {}

os_wait os_sem_wait(os_sem *s) {
  const os_wait w = wait_result(WaitForSingleObject(handle_of(s), INFINITE));
  return w == os_wait::ok ? w : os_wait::failed;
}

// The kernel's wait does not spin.
os_wait os_sem_sleep(os_sem *s) { return os_sem_wait(s); }

os_wait os_sem_trywait(os_sem *s) { return wait_result(WaitForSingleObject(handle_of(s), 0)); }

os_wait os_sem_timedwait(os_sem *s, uint32_t ms) {
  return wait_result(WaitForSingleObject(handle_of(s), ms == INFINITE ? INFINITE - 1 : ms));
}

// ------------------------------------------------------------- threads ----

namespace {

// Handed to the new thread on the creator's stack.  As on POSIX, the
// creator returns only once the thread runs: it waits for `started`, and
// the thread no longer touches the record after setting it.  (An event, not
// std::atomic::wait, which can miss its wakeup in this C++ runtime.)
struct thread_launch {
  os_thread_start_fn start;  // the caller's start function
  void *arg;                 // and its argument
  HANDLE started;            // manual-reset event, set by the thread
};

// _beginthreadex wants a __stdcall function; the library's start functions
// are cdecl.
unsigned __stdcall thread_trampoline(void *p) {
  auto *launch = static_cast<thread_launch *>(p);
  const os_thread_start_fn start = launch->start;
  void *const arg = launch->arg;
  SetEvent(launch->started);
  return start(arg);
}

}  // namespace

// The C runtime's thread start, so that its per-thread data exists for the
// thread; the id comes back with the handle.
bool os_thread_start(os_thread_start_fn start, void *arg, uintptr_t *handle, uint32_t *tid) {
  thread_launch launch{start, arg, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (launch.started == nullptr) return false;
  unsigned id = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, &launch, 0, &id);
  if (h != 0) WaitForSingleObject(launch.started, INFINITE);
  CloseHandle(launch.started);
  if (h == 0) return false;
  *handle = h;
  *tid = id;
  return true;
}

bool os_thread_join(uintptr_t handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return false;
  CloseHandle(h);
  return true;
}

void os_thread_exit() {
  _endthreadex(0);
  __builtin_unreachable();
}

uint32_t os_thread_self_id() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// ----------------------------------------------------------- processes ----

// The OS splits the command line (its first token is the program, found by
// the usual search); CreateProcessA may write into the line, so it gets a
// copy.  Flags 0x30: a console of its own, normal priority.
int os_process_spawn(const char *cmdline, os_process *out) {
  std::string line(cmdline);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &info)) {
    const DWORD err = GetLastError();
    return err != 0 ? static_cast<int>(err) : ERROR_GEN_FAILURE;
  }
  std::memcpy(out, &info, sizeof info);
  return 0;
}

bool os_process_kill(uintptr_t process, unsigned exit_code) {
  return TerminateProcess(reinterpret_cast<HANDLE>(process), exit_code) != 0;
}

// ------------------------------------------------ files and directories ----

const char os_path_separator = '\\';

bool os_exe_path(char *buf, size_t size) {
  if (size == 0 || size > 0xFFFFFFFFu) return false;
  const DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(size));
  return n > 0 && n < size;
}

namespace {

// FILETIME counts 100 ns steps from 1601; calendar seconds count from 1970.
int64_t calendar_seconds(const FILETIME &ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
  return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kTicksFrom1601To1970)) / 10000000;
}

}  // namespace

// Opened with no access at all: size and times need none, and the file may
// stay open for writing elsewhere (a trace file being written).
bool os_file_info_get(const char *path, os_file_info *out) {
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  const DWORD low = GetFileSize(h, &high);
  FILETIME created{};
  const bool ok = !(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) &&
                  GetFileTime(h, &created, nullptr, nullptr) != 0;
  CloseHandle(h);
  if (!ok) return false;
  out->size = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  out->created = calendar_seconds(created);
  return true;
}

namespace {

std::FILE *win32_file_open(const char *path, const char *mode) { return std::fopen(path, mode); }

bool win32_file_delete(const char *path) { return DeleteFileA(path) != 0; }

}  // namespace

// The OS matches the pattern ('*', '?') itself.  A directory without a
// matching name gives 0; one that cannot be read gives -1.
int os_dir_find(const char *pattern, os_dir_visit_fn visit, void *ctx) {
  WIN32_FIND_DATAA found;
  const HANDLE h = FindFirstFileA(pattern, &found);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
  int visited = 0;
  do {
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    visit(found.cFileName, ctx);
    ++visited;
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return visited;
}

// --------------------------------------------------------------- hooks ----

constexpr os_hooks_table os_default_hooks = {
    .time_now = win32_time_now,
    .monotonic_ms = win32_monotonic_ms,
    .sleep_ms = win32_sleep_ms,
    .out_of_memory = win32_out_of_memory,
    .heap_alloc = win32_heap_alloc,
    .pause_wait = os_pause_wait_real,
    .sync_alloc = nullptr,  // the mutexes and semaphores are kernel objects
    .sync_release = nullptr,
    .sync_wake = nullptr,
    .sock_open = win32_sock_open,
    .sock_connect = win32_sock_connect,
    .sock_accept = win32_sock_accept,
    .sock_send = win32_sock_send,
    .sock_sendv = win32_sock_sendv,
    .sock_sendto = win32_sock_sendto,
    .sock_recv = win32_sock_recv,
    .sock_recvfrom = win32_sock_recvfrom,
    .sock_recv_batch = win32_sock_recv_batch,
    .sock_send_batch = win32_sock_send_batch,
    .poll = win32_poll,
    .poller_set = win32_poller_set,
    .poller_wait = win32_poller_wait,
    .file_open = win32_file_open,
    .file_delete = win32_file_delete,
};
os_hooks_table os_hooks = os_default_hooks;
