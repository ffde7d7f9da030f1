// port_timer.cpp - the process-wide table of ten periodic timers and the
// timer thread that ticks every 500 ms and calls the due callbacks, one
// after another, on itself.
//
// The table is shared by the timer thread and any thread that adds or
// removes, so every entry is read and written under g_lock; the lock is
// never held while a callback runs.  A remove waits for the entry's running
// callback to return, so a callback never writes into an entry that has
// been handed to another timer.  Faults on the timer thread end the process
// (the backends' fault trap, os/*/port_os_*_fault.cpp); one-shot timers and
// sub-second periods are not offered.
#include "port_internal.h"
#include "port_os.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kTickMs = 500;
constexpr int kThreadReserved = 20000;  // passed on to port_thread_create, which ignores it
constexpr int kNone = -1;

// What a removal of an entry whose callback is running has left to do.
enum removal : uint8_t {
  kNoRemoval = 0,      // nothing pending
  kRemoverWaits = 1,   // a remover waits for the callback and then clears the entry
  kClearAfterRun = 2,  // the callback removed its own timer; the tick clears the entry
};

struct timer_table {
  PORT_TIMER entries[PORT_TIMER_COUNT];  // under g_lock
  PORT_THREAD *thread;                   // the timer thread; touched by init, start and stop only
  std::atomic<int> stop;                 // 1 tells the timer thread to end
  sync_pause pause;                      // between two ticks; the stop cuts it short
};

timer_table g_table{};
std::mutex g_lock;
std::condition_variable g_callback_done;   // signalled under g_lock when a callback has returned
int g_running = kNone;                     // under g_lock: entry whose callback runs
uint32_t g_running_thread = 0;             // under g_lock: the thread that runs it
uint8_t g_removal[PORT_TIMER_COUNT] = {};  // under g_lock: removal state of each entry

void clear_entry(int index) {
  std::memset(&g_table.entries[index], 0, sizeof g_table.entries[index]);
  g_removal[index] = kNoRemoval;
}

bool is_due(const PORT_TIMER &e, uint32_t now) {
  return now - static_cast<uint32_t>(e.last_fired) >= static_cast<uint32_t>(e.interval);
}

// Fires entry `index` if it is due: moves last_fired to now and runs its
// callback with the lock released.
void fire_if_due(int index, uint32_t now) {
  std::unique_lock<std::mutex> lock(g_lock);
  PORT_TIMER &e = g_table.entries[index];
  if (e.in_use == 0 || g_removal[index] != kNoRemoval || !is_due(e, now)) return;
  e.last_fired = static_cast<int32_t>(now);
  const PORT_TIMER_FN callback = e.param.callback;
  if (callback == nullptr) return;
  const int32_t user1 = e.param.user1;
  const int32_t user2 = e.param.user2;
  void *const data = e.param.data;
  g_running = index;
  g_running_thread = os_thread_self_id();
  lock.unlock();

  callback(index, user1, user2, data);

  lock.lock();
  g_running = kNone;
  if (g_removal[index] == kClearAfterRun) clear_entry(index);
  lock.unlock();
  g_callback_done.notify_all();
}

uint32_t PORT_CALL timer_main(void * /*table*/) {
  os_fault_exit_begin(PORT_TIMER_FAULT_STATUS);
  while (g_table.stop.load(std::memory_order_relaxed) == 0) {
    sync_pause_wait(&g_table.pause, kTickMs);
    if (g_table.stop.load(std::memory_order_relaxed) != 0) break;
    timer_tick();
  }
  os_fault_exit_end();
  return 0;
}

}  // namespace

void timer_tick(void) {
  const uint32_t now = static_cast<uint32_t>(os_time_now());
  for (int i = 0; i < PORT_TIMER_COUNT; ++i) fire_if_due(i, now);
}

int port_timer_init(void) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < PORT_TIMER_COUNT; ++i) clear_entry(i);
  }
  g_table.thread = nullptr;
  g_table.stop.store(0, std::memory_order_relaxed);
  return 0;
}

int port_timer_start(void) {
  sync_pause_open(&g_table.pause);
  g_table.thread = port_thread_create(kThreadReserved, nullptr, timer_main, &g_table);
  if (g_table.thread == nullptr) sync_pause_close(&g_table.pause);
  return 0;
}

// Returns within the tick in progress: the wake ends the thread's pause.
int port_timer_stop(void) {
  g_table.stop.store(1, std::memory_order_relaxed);
  if (g_table.thread != nullptr) {
    sync_pause_wake(&g_table.pause);
    port_thread_join(g_table.thread);
    port_free(g_table.thread);
    g_table.thread = nullptr;
    sync_pause_close(&g_table.pause);
  }
  return 0;
}

int port_timer_add(PORT_TIMER_PARAM param) {
  const int32_t now = static_cast<int32_t>(os_time_now());
  std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < PORT_TIMER_COUNT; ++i) {
    PORT_TIMER &e = g_table.entries[i];
    if (e.in_use != 0 || g_removal[i] != kNoRemoval) continue;
    e.in_use = 1;
    e.param = param;
    e.index = i;
    e.interval = param.interval;
    e.last_fired = now;
    return i;
  }
  return PORT_TIMER_FULL;
}

int port_timer_remove(int index) {
  if (index < 0 || index >= PORT_TIMER_COUNT) return -1;
  std::unique_lock<std::mutex> lock(g_lock);
  if (g_table.entries[index].in_use == 0 || g_removal[index] != kNoRemoval) return -1;
  if (g_running == index) {
    if (g_running_thread == os_thread_self_id()) {
      g_removal[index] = kClearAfterRun;  // the callback itself: waiting would never end
      return 0;
    }
    g_removal[index] = kRemoverWaits;
    g_callback_done.wait(lock, [index] { return g_running != index; });
  }
  clear_entry(index);
  return 0;
}

int port_timer_remove_all(void) {
  for (int i = 0; i < PORT_TIMER_COUNT; ++i) port_timer_remove(i);
  return 0;
}
