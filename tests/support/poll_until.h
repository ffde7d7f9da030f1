// poll_until.h - waiting in tests for something another thread does: a
// condition looked at every 200 microseconds up to a time limit, and the
// milliseconds since a moment.  For cases that must not sleep longer than
// they need and must not spin a processor that the library's threads want.
#ifndef VANTREL_POLL_UNTIL_H
#define VANTREL_POLL_UNTIL_H

#include <chrono>
#include <cstdint>
#include <thread>

namespace vt {

using SteadyClock = std::chrono::steady_clock;

inline int64_t ms_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// True once `done()` holds; false when `ms` milliseconds passed first.
template <typename Done>
bool poll_until(Done done, int ms) {
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vt

#endif  // VANTREL_POLL_UNTIL_H
