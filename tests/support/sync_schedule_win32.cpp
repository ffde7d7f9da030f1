// sync_schedule_win32.cpp - guarded pages of sync_schedule.h on Windows.
// A released page is made inaccessible and kept reserved.  The mutexes and
// semaphores there are kernel objects without a wake-up hook, so no case
// needs a sleep ended: interrupt_sleep leaves the thread alone.
#include <windows.h>

#include <cstdlib>

#include "sync_schedule.h"

namespace vt {

namespace {

constexpr std::size_t kPage = 4096;

}  // namespace

void *guarded_alloc(std::size_t size) {
  if (size > kPage) std::abort();
  return VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void guarded_release(void *block) {
  DWORD previous = 0;
  VirtualProtect(block, kPage, PAGE_NOACCESS, &previous);
}

void interrupt_sleep(std::thread &) {}

}  // namespace vt
