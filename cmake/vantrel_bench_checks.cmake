# Short runs of the benchmarks whose report the test suite checks: written
# to a pipe (as ctest reads them) the output has no colour codes, and it
# ends with each case's same-run ratio to its reference.  Included after the
# benchmarks, so that their targets are known; nothing when they are not built.
if(NOT VANTREL_BUILD_TESTS OR NOT TARGET bench_ring)
  return()
endif()

string(ASCII 27 VANTREL_ESC)
add_test(NAME BenchReport.RingEndsWithItsRatiosToMemcpy
         COMMAND bench_ring --benchmark_min_time=0.01)
set_tests_properties(BenchReport.RingEndsWithItsRatiosToMemcpy PROPERTIES
  PASS_REGULAR_EXPRESSION "ring write\\+read vs memcpy in\\+out +64 +[0-9.]+ ns vs +[0-9.]+ ns +[0-9.]+x\n[^\n]+ 4096 ")
add_test(NAME BenchReport.TraceEndsWithItsRatiosToFprintf
         COMMAND bench_trace --benchmark_min_time=0.01)
set_tests_properties(BenchReport.TraceEndsWithItsRatiosToFprintf PROPERTIES
  PASS_REGULAR_EXPRESSION "port_trace_write vs fprintf\\+fflush +real_time/threads:1 .*x\n[^\n]+threads:4 ")
add_test(NAME BenchReport.CryptoEndsWithItsRatiosInPlainText
         COMMAND bench_crypto "--benchmark_filter=crc32 64 B/(vantrel|libdeflate)" --benchmark_min_time=0.001)
set_tests_properties(BenchReport.CryptoEndsWithItsRatiosInPlainText PROPERTIES
  PASS_REGULAR_EXPRESSION "crc32 64 B +vantrel +[0-9.]+ +[0-9.]+x libdeflate")
add_test(NAME BenchReport.QueueEndsWithTimeAndCpuRatiosPerPair
         COMMAND bench_queue "--benchmark_filter=threads:(2|16)$" --benchmark_min_time=0.01)
set_tests_properties(BenchReport.QueueEndsWithTimeAndCpuRatiosPerPair PROPERTIES
  PASS_REGULAR_EXPRESSION "queue +2 std[ 0-9.]+\\(op: push/pop pair\\)\n[^\n]+ 16 std ")
add_test(NAME BenchReport.SyncEndsWithTimeAndCpuRatios
         COMMAND bench_sync "--benchmark_filter=mutex/.*threads:2|ping" --benchmark_min_time=0.01)
set_tests_properties(BenchReport.SyncEndsWithTimeAndCpuRatios PROPERTIES
  PASS_REGULAR_EXPRESSION "mutex +2 std[ 0-9.]+\\(op: lock\\+unlock\\)\nsem ping-pong +1 sem_t ")
# Repetitions of two cases run interleaved still give one row per case.
add_test(NAME BenchReport.InterleavedRepetitionsGiveEachRowOnce
         COMMAND bench_sync "--benchmark_filter=^mutex.*threads:2$" --benchmark_min_time=0.01
                 --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true)
set_tests_properties(BenchReport.InterleavedRepetitionsGiveEachRowOnce PROPERTIES
  PASS_REGULAR_EXPRESSION " cpu\n[^\n]+\\(op: lock\\+unlock\\)\n[^\n]+\\(op: lock\\+unlock\\)\n$")
set_tests_properties(BenchReport.RingEndsWithItsRatiosToMemcpy BenchReport.TraceEndsWithItsRatiosToFprintf
  BenchReport.CryptoEndsWithItsRatiosInPlainText BenchReport.QueueEndsWithTimeAndCpuRatiosPerPair
  BenchReport.SyncEndsWithTimeAndCpuRatios BenchReport.InterleavedRepetitionsGiveEachRowOnce PROPERTIES
  LABELS quick TIMEOUT 120 FAIL_REGULAR_EXPRESSION "${VANTREL_ESC}")
