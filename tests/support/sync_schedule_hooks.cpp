// sync_schedule_hooks.cpp - the held wake-up call of sync_schedule.h: the
// hooks table entries it sets and the state they share with the case.
// One schedule runs at a time, so the state is the process's own.
#include <atomic>
#include <chrono>

#include "sync_schedule.h"

namespace vt {

namespace {

std::atomic<std::thread *> expected_user{nullptr};
std::atomic<bool> user_released{false};
std::atomic<int> held_calls{0};

constexpr auto kLongestHold = std::chrono::milliseconds(5);

bool held_wake(const void *word) {
  if (std::thread *user = expected_user.exchange(nullptr)) {
    ++held_calls;
    interrupt_sleep(*user);
    const auto until = std::chrono::steady_clock::now() + kLongestHold;
    while (!user_released.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  return os_default_hooks.sync_wake(word);
}

}  // namespace

HeldWakes::HeldWakes() : saved_(os_hooks) {
  os_hooks.sync_alloc = guarded_alloc;
  os_hooks.sync_release = guarded_release;
  os_hooks.sync_wake = held_wake;
}

HeldWakes::~HeldWakes() { os_hooks = saved_; }

void HeldWakes::expect(std::thread &user) {
  user_released = false;
  expected_user = &user;
}

void HeldWakes::released() { user_released = true; }

int HeldWakes::entered() const { return held_calls.load(); }

}  // namespace vt
