// bench_report.h - the console table of a benchmark plus a closing table of
// same-run ratios: each case's time, processor time and rate per operation
// beside its reference's, measured by the same process minutes apart.
//
// Cases are registered as "<case>/<column>" (column "vantrel" or the
// reference's name) and may run at several thread counts; a row pairs the
// library's column with the reference's at the same thread count.  Colour
// codes appear only when standard output is a terminal.
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// What the closing table shows per row: `iterations` benchmark iterations
// make one operation (2 for a push/pop pair counted on both threads), named
// `unit`.
struct Operation {
  std::string unit;
  double iterations;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string library, std::map<std::string, Operation> operations)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        library_(std::move(library)),
        operations_(std::move(operations)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string &name = r.run_name.function_name;
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      Measured &m = measured_[{name.substr(0, slash), r.threads}][name.substr(slash + 1)];
      m.ns = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
      m.cpu_ns = r.cpu_accumulated_time / static_cast<double>(r.iterations) * 1e9;
      if (order_.empty() || order_.back() != std::make_pair(name.substr(0, slash), r.threads))
        order_.emplace_back(name.substr(0, slash), r.threads);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSame-run ratios, %s / reference (below 1: %s is faster or uses less processor time)\n",
                library_.c_str(), library_.c_str());
    std::printf("%-18s %7s %-10s %10s %10s %10s %10s %6s %6s %6s\n", "case", "threads", "reference", "ns/op",
                "cpu ns/op", "ref ns/op", "ref cpu", "rate", "time", "cpu");
    for (const auto &key : order_) print_row(key);
  }

 private:
  struct Measured {
    double ns = 0;
    double cpu_ns = 0;
  };
  using Key = std::pair<std::string, int64_t>;

  void print_row(const Key &key) {
    auto &columns = measured_[key];
    const auto mine = columns.find(library_);
    if (mine == columns.end()) return;
    const auto op = operations_.find(key.first);
    const double per = op != operations_.end() ? op->second.iterations : 1.0;
    const std::string unit = op != operations_.end() ? op->second.unit : "op";
    for (const auto &[column, ref] : columns) {
      if (column == library_ || ref.ns <= 0 || ref.cpu_ns <= 0) continue;
      std::printf("%-18s %7lld %-10s %10.1f %10.1f %10.1f %10.1f %6.2f %6.2f %6.2f  (op: %s)\n",
                  key.first.c_str(), static_cast<long long>(key.second), column.c_str(), mine->second.ns * per,
                  mine->second.cpu_ns * per, ref.ns * per, ref.cpu_ns * per, ref.ns / mine->second.ns,
                  mine->second.ns / ref.ns, mine->second.cpu_ns / ref.cpu_ns, unit.c_str());
    }
  }

  std::string library_;
  std::map<std::string, Operation> operations_;
  std::map<Key, std::map<std::string, Measured>> measured_;
  std::vector<Key> order_;
};

}  // namespace bench

#endif  // BENCH_REPORT_H
