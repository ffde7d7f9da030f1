// test_timer.cpp - the timer table (positions, removal results), the tick
// rules on a fake clock (due time, lateness, clock set back, interval 0,
// what a callback receives), the timer thread, removal while a callback
// runs, and the fault trap of the timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "port_internal.h"
#include "port_os.h"
#include "test_support.h"
#include "timer_fault.h"
#include "vantrel.h"

namespace {

std::atomic<int64_t> g_now{1000};
int64_t fake_now() { return g_now.load(); }

// The timer thread ticks about every millisecond (and a stop still wakes it).
void quick_pause(os_sem *signal, uint32_t) { os_default_hooks.pause_wait(signal, 1); }

struct Call {
  int index, user1, user2;
  void *data;
};

std::vector<Call> g_calls;  // written by callbacks that run on the test thread only

int PORT_CALL record_call(int index, int user1, int user2, void *data) {
  g_calls.push_back({index, user1, user2, data});
  ++static_cast<uint8_t *>(data)[0];  // seen again at the next call
  return 0;
}

PORT_TIMER_PARAM param_of(int interval, PORT_TIMER_FN callback, int user1 = 0, int user2 = 0) {
  PORT_TIMER_PARAM p{};
  p.user1 = user1;
  p.interval = interval;
  p.callback = callback;
  p.user2 = user2;
  return p;
}

class Timer : public testing::Test {
 protected:
  Timer() {
    os_hooks.time_now = fake_now;
    os_hooks.pause_wait = quick_pause;
    g_now = 1000;
    g_calls.clear();
    port_timer_init();
  }
  ~Timer() override { port_timer_stop(); }

  // Ticks once at each clock reading and returns the readings at which
  // the recorded callback ran.
  static std::vector<int64_t> fired_at(const std::vector<int64_t> &readings) {
    std::vector<int64_t> fired;
    for (int64_t t : readings) {
      const size_t before = g_calls.size();
      g_now = t;
      timer_tick();
      if (g_calls.size() > before) fired.push_back(t);
    }
    return fired;
  }

  vt::HooksGuard hooks_;
};

// ------------------------------------------------------------------ table --

TEST_F(Timer, AddTakesTheLowestFreePosition) {
  for (int i = 0; i < PORT_TIMER_COUNT; ++i) EXPECT_EQ(port_timer_add(param_of(1, nullptr)), i);
  EXPECT_EQ(port_timer_add(param_of(1, nullptr)), PORT_TIMER_FULL);
  EXPECT_EQ(port_timer_remove(3), 0);
  EXPECT_EQ(port_timer_add(param_of(1, nullptr)), 3);
  EXPECT_EQ(port_timer_remove_all(), 0);
  EXPECT_EQ(port_timer_add(param_of(1, nullptr)), 0);
}

TEST_F(Timer, RemoveResults) {
  for (int i = 0; i <= 5; ++i) port_timer_add(param_of(1, nullptr));
  EXPECT_EQ(port_timer_remove(5), 0);
  EXPECT_EQ(port_timer_remove(5), -1);
  EXPECT_EQ(port_timer_remove(6), -1);  // never added
  EXPECT_EQ(port_timer_remove(PORT_TIMER_COUNT), -1);
  EXPECT_EQ(port_timer_remove(-1), -1);
}

TEST_F(Timer, InitRemovesEveryTimer) {
  port_timer_add(param_of(0, record_call));
  port_timer_init();
  timer_tick();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(port_timer_remove(0), -1);
}

// ------------------------------------------------------------ tick rules --

struct TickCase {
  const char *what;
  int interval;
  std::vector<int64_t> readings;  // the clock at each tick; added at 1000
  std::vector<int64_t> fired;
};

void PrintTo(const TickCase &c, std::ostream *os) { *os << c.what; }

class TimerTicks : public Timer, public testing::WithParamInterface<TickCase> {};

TEST_P(TimerTicks, FiresWhenDueCountingFromTheLastFiring) {
  ASSERT_EQ(port_timer_add(param_of(GetParam().interval, record_call)), 0);
  EXPECT_EQ(fired_at(GetParam().readings), GetParam().fired);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, TimerTicks,
    testing::Values(TickCase{"interval_2", 2, {1000, 1001, 1002, 1002, 1003, 1004, 1005, 1006}, {1002, 1004, 1006}},
                    TickCase{"interval_0_every_tick", 0, {1000, 1000, 1001}, {1000, 1000, 1001}},
                    TickCase{"lateness_not_made_up", 2, {1007, 1008, 1009}, {1007, 1009}},
                    TickCase{"clock_set_back", 10, {990, 995, 999, 1000}, {990, 1000}}),
    [](const testing::TestParamInfo<TickCase> &info) { return std::string(info.param.what); });

TEST_F(Timer, CallbackGetsItsValuesAndItsOwnData) {
  PORT_TIMER_PARAM p = param_of(0, record_call, 11, 22);
  std::memset(p.data, 0x40, sizeof p.data);
  port_timer_add(param_of(5, nullptr));
  ASSERT_EQ(port_timer_add(p), 1);
  p.data[0] = 0;  // the timer keeps its own copy
  timer_tick();
  timer_tick();
  ASSERT_EQ(g_calls.size(), 2u);
  for (const Call &c : g_calls) {
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.user1, 11);
    EXPECT_EQ(c.user2, 22);
    EXPECT_EQ(c.data, g_calls[0].data);
  }
  const uint8_t *data = static_cast<const uint8_t *>(g_calls[0].data);
  EXPECT_EQ(data[0], 0x42);  // two increments on the copied 0x40
  EXPECT_EQ(data[PORT_TIMER_DATA_SIZE - 1], 0x40);
}

TEST_F(Timer, NullCallbackIsKeptAndNeverCalled) {
  ASSERT_EQ(port_timer_add(param_of(0, nullptr)), 0);
  timer_tick();
  ASSERT_EQ(port_timer_add(param_of(0, record_call)), 1);
  timer_tick();
  EXPECT_EQ(g_calls.size(), 1u);
}

int PORT_CALL remove_self(int index, int, int, void *) {
  g_calls.push_back({index, 0, 0, nullptr});
  EXPECT_EQ(port_timer_remove(index), 0);
  EXPECT_EQ(port_timer_remove(index), -1);  // already on its way out
  return 0;
}

TEST_F(Timer, CallbackMayRemoveItsOwnTimer) {
  ASSERT_EQ(port_timer_add(param_of(0, remove_self)), 0);
  timer_tick();
  timer_tick();
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(port_timer_add(param_of(0, nullptr)), 0);  // freed once the callback returned
}

// ------------------------------------------------------------ the thread --

std::atomic<int> g_thread_calls{0};

int PORT_CALL count_call(int, int, int, void *) {
  ++g_thread_calls;
  return 0;
}

TEST_F(Timer, ThreadFiresUntilStopped) {
  os_hooks.time_now = os_default_hooks.time_now;
  ASSERT_EQ(port_timer_add(param_of(0, count_call)), 0);
  EXPECT_EQ(port_timer_start(), 0);
  for (int i = 0; i < 5000 && g_thread_calls.load() < 3; ++i) os_default_hooks.sleep_ms(1);
  EXPECT_EQ(port_timer_stop(), 0);
  const int calls = g_thread_calls.load();
  EXPECT_GE(calls, 3);
  os_default_hooks.sleep_ms(10);
  EXPECT_EQ(g_thread_calls.load(), calls);
}

// The stop wakes the thread out of its 500 ms pause instead of waiting it
// out: it returns at once, well before the pause would have ended.
TEST_F(Timer, StopCutsThePauseShort) {
  os_hooks.pause_wait = os_default_hooks.pause_wait;
  ASSERT_EQ(port_timer_add(param_of(0, count_call)), 0);
  port_timer_start();
  os_default_hooks.sleep_ms(20);  // the thread is in its first pause now
  const uint64_t before = os_default_hooks.monotonic_ms();
  EXPECT_EQ(port_timer_stop(), 0);
  EXPECT_LT(os_default_hooks.monotonic_ms() - before, 250u);
  EXPECT_EQ(g_thread_calls.load(), 0);  // no tick came before the pause's end
}

TEST_F(Timer, StartAfterStopNeedsInit) {
  ASSERT_EQ(port_timer_add(param_of(0, count_call)), 0);
  port_timer_start();
  port_timer_stop();
  port_timer_start();  // the stop flag is still set: the thread ends at once
  port_timer_stop();
  const int calls = g_thread_calls.load();
  os_default_hooks.sleep_ms(10);
  EXPECT_EQ(g_thread_calls.load(), calls);
}

// ----------------------------------------------------------- concurrency --

std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_callback_entered{false};

int PORT_CALL slow_callback(int, int, int, void *data) {
  g_in_callback = true;
  g_callback_entered = true;
  os_default_hooks.sleep_ms(30);
  static_cast<uint8_t *>(data)[0] = 1;
  g_in_callback = false;
  return 0;
}

TEST_F(Timer, ConcurrentRemoveWaitsForTheRunningCallback) {
  ASSERT_EQ(port_timer_add(param_of(0, slow_callback)), 0);
  port_timer_start();
  for (int i = 0; i < 5000 && !g_callback_entered.load(); ++i) os_default_hooks.sleep_ms(1);
  ASSERT_TRUE(g_callback_entered.load());
  EXPECT_EQ(port_timer_remove(0), 0);
  EXPECT_FALSE(g_in_callback.load());
  // The entry is free and no longer written by the old callback.
  PORT_TIMER_PARAM p = param_of(1000, nullptr);
  ASSERT_EQ(port_timer_add(p), 0);
  port_timer_stop();
}

int PORT_CALL touch_data(int, int, int, void *data) {
  ++static_cast<uint8_t *>(data)[1];
  ++g_thread_calls;
  return 0;
}

TEST_F(Timer, ConcurrentAddAndRemoveWhileTicking) {
  os_hooks.time_now = os_default_hooks.time_now;
  port_timer_start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        const int index = port_timer_add(param_of(0, touch_data));
        if (index != PORT_TIMER_FULL) {
          os_default_hooks.sleep_ms(0);
          EXPECT_EQ(port_timer_remove(index), 0);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  port_timer_remove_all();
  port_timer_stop();
}

// ---------------------------------------------------------------- faults --

std::atomic<void (*)()> g_fault{nullptr};

int PORT_CALL faulting_callback(int, int, int, void *) {
  g_fault.load()();
  return 0;
}

// Runs timers with a faulting callback and waits for the end.
[[noreturn]] void fault_in_callback(const vt::FaultKind &kind) {
  g_fault = kind.cause;
  port_timer_init();
  port_timer_add(param_of(0, faulting_callback));
  port_timer_start();
  for (;;) os_default_hooks.sleep_ms(10);
}

class TimerFault : public Timer, public testing::WithParamInterface<vt::FaultKind> {};

TEST_P(TimerFault, FaultInACallbackEndsTheProcessWithAFailureStatus) {
  EXPECT_EXIT(fault_in_callback(GetParam()), testing::ExitedWithCode(PORT_TIMER_FAULT_STATUS), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerFault, testing::ValuesIn(vt::fault_kinds()),
                         [](const testing::TestParamInfo<vt::FaultKind> &info) {
                           return std::string(info.param.name);
                         });

// The host's own handling was there first (set up by `host`); timers
// start; then a thread other than the timer thread faults: a thread of its
// own by a bad write, or this thread by a fault sent by software.
[[noreturn]] void fault_elsewhere(bool own_thread, void (*host)()) {
  host();
  port_timer_init();
  port_timer_add(param_of(0, nullptr));
  port_timer_start();
  if (own_thread) {
    std::thread(vt::fault_now).join();
  } else {
    vt::raise_fault();
  }
  for (;;) os_default_hooks.sleep_ms(10);
}

void host_exits_42() { vt::install_host_fault_handler(42); }

TEST_F(Timer, FaultOnAnotherThreadKeepsThePreviousHandler) {
  EXPECT_EXIT(fault_elsewhere(true, host_exits_42), testing::ExitedWithCode(42), "");
  EXPECT_EXIT(fault_elsewhere(false, host_exits_42), testing::ExitedWithCode(42), "");
}

TEST_F(Timer, FaultOnAnotherThreadKeepsTheDefaultAction) {
  EXPECT_EXIT(fault_elsewhere(false, vt::keep_default_fault_action), vt::ended_by_fault, "");
  EXPECT_EXIT(fault_elsewhere(true, vt::keep_default_fault_action), vt::ended_by_fault, "");
}

}  // namespace
