// port_os_posix_fault.cpp - POSIX backend of the timer thread's fault trap:
// a handler for the processor-fault signals that ends the process when the
// fault hits the marked thread and hands every other fault on to the
// handling that was in place before.
//
// The handler is installed once, on the first mark, and stays; the marked
// thread gets an alternate signal stack of its own so that a stack overflow
// in a callback is caught too.  Nothing here decides which thread is marked.
#if defined(_WIN32)
#error "port_os_posix_fault.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kAltStackSize = 64 * 1024;

// Both are read inside the signal handler, so they are lock-free atomics.
std::atomic<long> g_marked_tid{0};  // kernel id of the marked thread, 0 for none
std::atomic<int> g_exit_status{1};  // status the marked thread's fault ends the process with
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

struct sigaction g_previous[NSIG];  // dispositions before the handler went in; written once
std::once_flag g_install_once;

thread_local void *t_alt_stack = nullptr;  // the marked thread's own signal stack, if it got one

long current_tid() { return syscall(SYS_gettid); }

// Hands a fault that is not the marked thread's to what was there before.
// A default or ignored disposition is put back and the signal raised again:
// a fault that repeats on return then gets the default action, and a signal
// sent by kill() is delivered under the old disposition once the handler
// returns (it is blocked until then).
void forward_to_previous(int sig, siginfo_t *info, void *context) {
  const struct sigaction &prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  if (prev.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) return;  // sent, and ignored before
  sigaction(sig, &prev, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void fault_handler(int sig, siginfo_t *info, void *context) {
  const long marked = g_marked_tid.load(std::memory_order_acquire);
  if (marked != 0 && marked == current_tid()) _exit(g_exit_status.load(std::memory_order_relaxed));
  forward_to_previous(sig, info, context);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_sigaction = fault_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // The old disposition is saved before the new one goes in, so a fault on
  // another thread in between already finds it.
  for (int sig : kFaultSignals) {
    sigaction(sig, nullptr, &g_previous[sig]);
    sigaction(sig, &sa, nullptr);
  }
}

// Gives the calling thread an alternate signal stack unless it has one.
void ensure_alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void *mem = std::malloc(kAltStackSize);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  t_alt_stack = mem;
}

void release_alt_stack() {
  if (t_alt_stack == nullptr) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  if (sigaltstack(&ss, nullptr) == 0) {
    std::free(t_alt_stack);
    t_alt_stack = nullptr;
  }
}

}  // namespace

void os_fault_exit_begin(int exit_status) {
  std::call_once(g_install_once, install_handlers);
  ensure_alt_stack();
  g_exit_status.store(exit_status, std::memory_order_relaxed);
  g_marked_tid.store(current_tid(), std::memory_order_release);
}

void os_fault_exit_end() {
  long self = current_tid();
  g_marked_tid.compare_exchange_strong(self, 0, std::memory_order_acq_rel);
  release_alt_stack();
}
