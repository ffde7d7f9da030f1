// bench_ring.cpp - the byte ring buffer's write-then-read of one record
// beside the plain memcpy of the same bytes in and out, in the same run, for
// 64-byte and 4 KiB records.  The ring is 64 KiB, so writes keep crossing
// the end of the area and the two-copy paths are part of the figure.  Ends
// with the ring's time over memcpy's for each record size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_report.h"
#include "vantrel.h"

namespace {

constexpr int kRingBytes = 64 * 1024;

void BM_RingWriteRead(benchmark::State &state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<uint8_t> src(static_cast<size_t>(len), 0x5A);
  std::vector<uint8_t> dst(static_cast<size_t>(len));
  PORT_RING ring{};
  // 61 spare bytes make the record boundaries drift across the wrap point.
  port_ring_init(&ring, kRingBytes + 61);
  for (auto _ : state) {
    if (port_ring_write(&ring, src.data(), len) != 0) state.SkipWithError("write refused");
    if (port_ring_read(&ring, dst.data(), len) != len) state.SkipWithError("short read");
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  port_ring_free(&ring);
}

// The same bytes copied into a 64 KiB area and out again at a moving offset.
void BM_MemcpyInOut(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(len, 0x5A);
  std::vector<uint8_t> dst(len);
  std::vector<uint8_t> area(kRingBytes + len);
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(area.data() + at, src.data(), len);
    benchmark::ClobberMemory();
    std::memcpy(dst.data(), area.data() + at, len);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    at = (at + len + 61) % kRingBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

}  // namespace

BENCHMARK(BM_RingWriteRead)->Arg(64)->Arg(4096);
BENCHMARK(BM_MemcpyInOut)->Arg(64)->Arg(4096);

int main(int argc, char **argv) {
  bench::RatioReporter reporter(bench::console_options(argc, argv),
                                {{"BM_RingWriteRead", "BM_MemcpyInOut", "ring write+read vs memcpy in+out"}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
