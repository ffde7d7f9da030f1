// port_os_win32_fault.cpp - Win32 backend of the timer thread's fault trap:
// a vectored exception handler that ends the process when a processor
// fault hits the marked thread, and leaves every other exception to the
// handlers that follow it.
//
// The handler is added once, on the first mark, and stays.  It looks only
// at faults (access violations, bad instructions, arithmetic and stack
// faults); software exceptions such as debugger notices pass untouched.
// Nothing here decides which thread is marked.
#if !defined(_WIN32)
#error "port_os_win32_fault.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace {

// Room kept on the marked thread's stack for the handler after a stack
// overflow has used up the guard page.
constexpr ULONG kStackGuarantee = 64 * 1024;

std::atomic<DWORD> g_marked_tid{0};  // id of the marked thread, 0 for none
std::atomic<int> g_exit_status{1};   // status the marked thread's fault ends the process with
std::once_flag g_install_once;

bool is_processor_fault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

// Ends the process at once, without exit handlers, as _exit does on POSIX.
LONG CALLBACK fault_handler(EXCEPTION_POINTERS *info) {
  const DWORD marked = g_marked_tid.load(std::memory_order_acquire);
  if (marked != 0 && marked == GetCurrentThreadId() && is_processor_fault(info->ExceptionRecord->ExceptionCode)) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_exit_status.load(std::memory_order_relaxed)));
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void install_handler() { AddVectoredExceptionHandler(1, fault_handler); }

}  // namespace

void os_fault_exit_begin(int exit_status) {
  std::call_once(g_install_once, install_handler);
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);  // best effort: without it small overflows are still caught
  g_exit_status.store(exit_status, std::memory_order_relaxed);
  g_marked_tid.store(GetCurrentThreadId(), std::memory_order_release);
}

void os_fault_exit_end() {
  DWORD self = GetCurrentThreadId();
  g_marked_tid.compare_exchange_strong(self, 0, std::memory_order_acq_rel);
}
