// timer_fault.h - processor faults caused on purpose, and the host's own
// handling of faults, for the tests of the timer thread's fault trap.  The
// kinds of fault and the way a host handles them are the platform's; the
// promises the tests check are the same everywhere.
#ifndef VANTREL_TIMER_FAULT_H
#define VANTREL_TIMER_FAULT_H

#include <ostream>
#include <vector>

namespace vt {

// One kind of processor fault, caused on the calling thread.
struct FaultKind {
  const char *name;  // for test names
  void (*cause)();   // returns only if the process's handling lets the thread go on
};
inline void PrintTo(const FaultKind &kind, std::ostream *os) { *os << kind.name; }

// The kinds this platform can cause (POSIX: one per fault signal).
const std::vector<FaultKind> &fault_kinds();

// A write to memory the process may not touch.
void fault_now();
// The same fault delivered by software instead of the processor (POSIX:
// raise(SIGSEGV); Windows: the access-violation code raised as an exception).
void raise_fault();

// The host's handling of faults, set up before the library's trap goes in:
// a handler of its own that ends the process with `exit_status`, or the
// system's default action (POSIX: SIG_DFL; Windows: no error box).
void install_host_fault_handler(int exit_status);
void keep_default_fault_action();
// Whether a process's exit status is the default action's end for an
// access violation (POSIX: killed by SIGSEGV; Windows: its exception code).
bool ended_by_fault(int exit_status);

}  // namespace vt

#endif  // VANTREL_TIMER_FAULT_H
