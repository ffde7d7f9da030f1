// timer_fault.cpp - the POSIX form of timer_fault.h: faults are the four
// fault signals, the host's handling a signal disposition for SIGSEGV.
#include "timer_fault.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vt {

namespace {

std::atomic<int> g_host_exit_status{0};  // read by the host's handler

void host_handler(int) { _exit(g_host_exit_status.load()); }

void cause_trap() { __builtin_trap(); }
void cause_fpe() { raise(SIGFPE); }
void cause_bus() { raise(SIGBUS); }

}  // namespace

const std::vector<FaultKind> &fault_kinds() {
  static const std::vector<FaultKind> kinds = {
      {"bad_write", fault_now}, {"trap", cause_trap}, {"fpe", cause_fpe}, {"bus", cause_bus}};
  return kinds;
}

// Page 0 is never mapped for a process.
void fault_now() { *reinterpret_cast<volatile int *>(static_cast<uintptr_t>(16)) = 1; }

void raise_fault() { raise(SIGSEGV); }

void install_host_fault_handler(int exit_status) {
  g_host_exit_status = exit_status;
  signal(SIGSEGV, host_handler);
}

void keep_default_fault_action() { signal(SIGSEGV, SIG_DFL); }

bool ended_by_fault(int exit_status) { return WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == SIGSEGV; }

}  // namespace vt
