// port_random.cpp - the library's pseudo-random generator and the two
// random-number entry points.
//
// One process-wide linear congruential generator whose draws lie in 0 to
// 32767, the range the callers were written for (the platform's rand may be
// wider).  Its state is one atomic word, so seeding and drawing from several
// threads at once is free of data races.  Not for secrets: the sequence is
// known from the seed, and the entry points seed from the clock.
#include "port_internal.h"
#include "port_os.h"

#include <atomic>

namespace {

constexpr uint32_t kMultiplier = 1103515245u;
constexpr uint32_t kIncrement = 12345u;
constexpr uint32_t kSeqScale = 20000000u;  // port_rand_seq draws k in [0, kSeqScale)
constexpr int kInitDiscards = 3;           // draws port_rand_init takes after seeding

std::atomic<uint32_t> g_state{1};        // the generator; 1 until first seeded
std::atomic<uint32_t> g_seq_calls{0};    // port_rand_seq's call counter

uint32_t step(uint32_t state) { return state * kMultiplier + kIncrement; }

int output_of(uint32_t state) { return static_cast<int>((state >> 16) & 0x7FFFu); }

// Seeds and takes `draws` steps as one store, so another thread's draw can
// never fall between the seeding and the draws that belong to it.
int seed_and_draw(uint32_t seed, int draws) {
  uint32_t state = seed;
  for (int i = 0; i < draws; ++i) state = step(state);
  g_state.store(state, std::memory_order_relaxed);
  return output_of(state);
}

uint32_t clock_seed() { return static_cast<uint32_t>(os_time_now()); }

}  // namespace

void rand_seed(uint32_t seed) { g_state.store(seed, std::memory_order_relaxed); }

int rand_next(void) {
  uint32_t state = g_state.load(std::memory_order_relaxed);
  uint32_t next = step(state);
  while (!g_state.compare_exchange_weak(state, next, std::memory_order_relaxed)) next = step(state);
  return output_of(next);
}

int port_rand_seq(void) {
  // Reseeding from the clock on every call is what makes results within one
  // second share their draw and differ only by the counter.
  const int r = seed_and_draw(clock_seed(), 1);
  const uint32_t calls = g_seq_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t k = static_cast<uint32_t>(static_cast<uint64_t>(r) * kSeqScale / 32768u);
  // Unsigned arithmetic: after 2^31 calls the result wraps instead of
  // overflowing.
  return static_cast<int>(calls + 5u + 4u * k);
}

void port_rand_init(void) { seed_and_draw(clock_seed(), kInitDiscards); }
