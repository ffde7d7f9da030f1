// sync_schedule.cpp - guarded pages and the sleep-ending signal of
// sync_schedule.h on POSIX.  A released page is made inaccessible and kept
// mapped, so that no later allocation lands on it.
#include "sync_schedule.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace vt {

namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void do_nothing(int) {}

// SIGUSR1 with a handler and without SA_RESTART, installed once.
int sleep_signal() {
  static const int signal_number = [] {
    struct sigaction action {};
    action.sa_handler = do_nothing;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    return SIGUSR1;
  }();
  return signal_number;
}

}  // namespace

void *guarded_alloc(std::size_t size) {
  if (size > page_size()) std::abort();
  void *page = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

void guarded_release(void *block) { mprotect(block, page_size(), PROT_NONE); }

void interrupt_sleep(std::thread &thread) { pthread_kill(thread.native_handle(), sleep_signal()); }

}  // namespace vt
