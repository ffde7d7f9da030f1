// timer_fault_win32.cpp - the Windows form of timer_fault.h: faults are
// processor exceptions, the host's handler a vectored exception handler
// added before the library's.
//
// Nothing here writes to page 0: a 32-bit process under wine may have it
// mapped, so the bad write goes to a page reserved with no access at all.
#if !defined(_WIN32)
#error "timer_fault_win32.cpp is the Windows form of timer_fault.cpp"
#endif

#include "timer_fault.h"

#include <windows.h>

#include <atomic>

namespace vt {

namespace {

std::atomic<int> g_host_exit_status{0};  // read by the host's handler
volatile int g_zero = 0;                 // divisor the compiler cannot see through
volatile int g_never = 0;                // keeps the recursion below finite to the compiler

LONG CALLBACK host_handler(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_host_exit_status.load()));
  return EXCEPTION_CONTINUE_SEARCH;
}

void cause_trap() { __builtin_trap(); }

void cause_divide_by_zero() {
  volatile int one = 1;
  volatile int quotient = one / g_zero;
  (void)quotient;
}

int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_never == 1) return pad[0];
  return recurse(depth + 1) + pad[0];
}

void cause_stack_overflow() { recurse(0); }

}  // namespace

const std::vector<FaultKind> &fault_kinds() {
  static const std::vector<FaultKind> kinds = {{"bad_write", fault_now},
                                               {"trap", cause_trap},
                                               {"divide_by_zero", cause_divide_by_zero},
                                               {"stack_overflow", cause_stack_overflow}};
  return kinds;
}

void fault_now() {
  auto *volatile page = static_cast<int *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
  *page = 1;
}

void raise_fault() { RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr); }

// Added first in the chain now; the library's trap, added later also as
// first, goes in front of it.
void install_host_fault_handler(int exit_status) {
  g_host_exit_status = exit_status;
  AddVectoredExceptionHandler(1, host_handler);
}

void keep_default_fault_action() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

bool ended_by_fault(int exit_status) { return static_cast<DWORD>(exit_status) == EXCEPTION_ACCESS_VIOLATION; }

}  // namespace vt
