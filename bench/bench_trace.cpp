// bench_trace.cpp - the cost of one trace line: port_trace_write (format,
// slot lock, switch check, write, flush) beside the same line written by
// hand with fprintf and fflush on a stream of its own, from one thread and
// from four threads sharing the module's file; ends with the ratio of the
// two for each thread count.
//
// Runs in a temporary directory; the rotation thread is parked in its pause
// hook for the whole run, so only the writers are measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_report.h"
#include "port_os.h"
#include "vantrel.h"

namespace {

std::atomic<bool> g_closing{false};

void parked_pause(os_sem *, uint32_t) {
  while (!g_closing.load()) os_default_hooks.sleep_ms(1);
}

std::FILE *g_reference = nullptr;  // the hand-written counterpart of module 1's file

void BM_TraceWrite(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(port_trace_write(1, "bench line %d of module %s", ++i, "mp"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWrite)->Threads(1)->Threads(4)->UseRealTime();

void BM_FprintfFlush(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::fprintf(g_reference, "bench line %d of module %s\n", ++i, "mp"));
    std::fflush(g_reference);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlush)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "vantrel-bench-trace-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  os_hooks.pause_wait = parked_pause;
  std::printf("trace files in %s\n", dir.c_str());
  port_trace_init(0, "no-such-config.cfg", "1");
  std::printf("\n");
  g_reference = std::fopen("reference.txt", "a");

  bench::RatioReporter reporter(bench::console_options(argc, argv),
                                {{"BM_TraceWrite", "BM_FprintfFlush", "port_trace_write vs fprintf+fflush"}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::fclose(g_reference);
  g_closing = true;
  port_trace_close();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  return 0;
}
