// bench_report.h - the console report that the Google Benchmark programs
// share: colour codes only on a terminal (a file or a pipe gets plain text,
// as the library's own reporter does), and after the usual table one line
// per case with its time beside its reference's time from the same run
// (RatioReporter), or with its time, processor time and rate beside the
// reference's at each thread count (CpuRatioReporter).
// Header-only: each benchmark is one program of its own.
#ifndef VANTREL_BENCH_REPORT_H
#define VANTREL_BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Output options for a reporter made by the program itself, which the
// library's --benchmark_color flag does not reach: that flag is read here
// the same way ("auto", the default, means colour on a terminal only).
inline benchmark::ConsoleReporter::OutputOptions console_options(int argc, char **argv) {
  const char *choice = "auto";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_color=", 18) == 0) choice = argv[i] + 18;
  }
  bool colour;
  if (std::strcmp(choice, "auto") == 0) {
    const char *term = std::getenv("TERM");
    colour = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  } else {
    colour = std::strcmp(choice, "true") == 0 || std::strcmp(choice, "yes") == 0 || std::strcmp(choice, "1") == 0;
  }
  return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

// A case and the reference it is measured against: runs of `subject` are
// paired with the runs of `reference` that carry the same arguments (the
// part of the name after the function's name).
struct Pairing {
  std::string subject;    // benchmark function name, e.g. "BM_RingWriteRead"
  std::string reference;  // e.g. "BM_MemcpyInOut"
  std::string label;      // how the ratio line names the pair
};

// The console table, then "time ratio" lines: the subject's median time per
// iteration over the reference's (below 1.00: faster than the reference).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(OutputOptions options, std::vector<Pairing> pairings)
      : ConsoleReporter(options), pairings_(std::move(pairings)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime() * ns_per_unit(r.time_unit));
      order_.push_back(r.benchmark_name());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSame-run time ratios (median time per iteration; below 1.00 the library is faster)\n");
    for (const Pairing &p : pairings_) {
      for (const std::string &name : names_of(p.subject)) {
        const std::string args = name.substr(p.subject.size());
        const auto ref = times_.find(p.reference + args);
        if (ref == times_.end()) continue;
        const double mine = median(times_[name]), theirs = median(ref->second);
        std::printf("%-34s %-30s %10.1f ns vs %10.1f ns  %6.2fx\n", p.label.c_str(), args.c_str() + 1, mine, theirs,
                    mine / theirs);
      }
    }
  }

 private:
  static double ns_per_unit(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  // Names of the runs of one function, in the order they ran, each once.
  std::vector<std::string> names_of(const std::string &function) const {
    std::vector<std::string> names;
    for (const std::string &name : order_) {
      if (name.rfind(function + "/", 0) == 0 && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    }
    return names;
  }

  std::vector<Pairing> pairings_;
  std::map<std::string, std::vector<double>> times_;  // nanoseconds per iteration, by run name
  std::vector<std::string> order_;
};

// What the closing table shows per row: `iterations` benchmark iterations
// make one operation (2 for a push/pop pair counted on both threads), named
// `unit`.
struct Operation {
  std::string unit;
  double iterations;
};

// The console table, then one row per case and thread count: time,
// processor time (all threads) and rate per operation beside the
// reference's from the same run, and their ratios.  Cases are registered as
// "<case>/<column>", the library's column named `library`, so the pairs
// need no list.
class CpuRatioReporter : public benchmark::ConsoleReporter {
 public:
  CpuRatioReporter(OutputOptions options, std::string library, std::map<std::string, Operation> operations)
      : ConsoleReporter(options),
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
      // Each row once, in the order the cases first ran (repetitions run
      // interleaved with --benchmark_enable_random_interleaving).
      const Key key{name.substr(0, slash), r.threads};
      if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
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

#endif
