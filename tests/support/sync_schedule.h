// sync_schedule.h - what the lifetime cases of the mutex, the semaphore and
// the queue use to force their schedule: storage whose every later access
// faults once released, and a nudge that ends another thread's sleep in
// the kernel as if it had not yet got there.  The hooks table entries for
// the objects' storage and wake-up call are set by the cases themselves.
#ifndef VANTREL_SYNC_SCHEDULE_H
#define VANTREL_SYNC_SCHEDULE_H

#include <cstddef>
#include <thread>

#include "port_os.h"

namespace vt {

// A page of its own for `size` bytes (at most a page); after
// guarded_release nothing of it may be read or written again, so a late
// access ends the test with a fault even without a sanitizer.  The address
// is never handed out again while the test program runs.
void *guarded_alloc(std::size_t size);
void guarded_release(void *block);

// Ends the kernel sleep of `thread`, if it sleeps, with a signal whose
// handler does nothing: its wait reports that it was not woken.
void interrupt_sleep(std::thread &thread);

// While it lives, the mutexes and semaphores are made on guarded pages and
// the first wake-up call after expect() is held: it ends the sleep of the
// expected thread (its user), then waits until that thread says it has
// released the record or 5 ms have passed (an unlock that keeps the lock
// through its call stops the user from getting there), and only then wakes.
// Without a wake-up hook (Windows) the schedule cannot be forced.
class HeldWakes {
 public:
  HeldWakes();
  ~HeldWakes();
  HeldWakes(const HeldWakes &) = delete;
  HeldWakes &operator=(const HeldWakes &) = delete;
  static bool supported() { return os_default_hooks.sync_wake != nullptr; }
  void expect(std::thread &user);
  void released();  // called by the user once the record is freed
  int entered() const;  // wake-up calls held so far

 private:
  os_hooks_table saved_;
};

}  // namespace vt

#endif  // VANTREL_SYNC_SCHEDULE_H
