// The console report every benchmark program prints, plus the figures it keeps so that the
// program can print its comparison after the table, and the main() sequence around it.
//
// Every program runs its benchmarks in repetitions, randomly interleaved, so that a busy
// machine slows both sides of a comparison alike, and its comparison uses the medians of the
// repetitions, each shown with its spread (the coefficient of variation, stddev / mean, over
// the repetitions). Flags on the command line come after the defaults and win.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tqbench {

// One figure of a benchmark: the median over the repetitions and its relative spread (0 when
// there was a single run).
struct Figure {
  double median = 0;
  double cv = 0;
  bool valid() const { return median > 0; }
};

class BenchReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // The program's own comparison, printed once every benchmark has run.
  virtual void printSummary() = 0;

  // key: the function name, plus "/" and the arguments when the benchmark has any.
  // The real time per iteration in the benchmark's own time unit (nanoseconds unless it sets
  // one); a counter ("items_per_second", "p99", ...).
  Figure time(const std::string& key) const;
  Figure counter(const std::string& key, const std::string& name) const;
  // "+-4.1%": a figure's spread for printing.
  static std::string spread(const Figure& f);

 protected:
  // Keeps what the summary needs of one run: the median and the cv aggregates (or a single
  // iteration run when repetitions were turned off).
  virtual void record(const Run& run);
  static std::string keyOf(const Run& run);

  std::map<std::string, Figure> times_;
  std::map<std::string, std::map<std::string, Figure>> counters_;
};

// Sets the counters p50_us and p99_us of a run from its samples in microseconds (reorders
// them); nothing when there are none.
void setPercentiles(benchmark::State& state, std::vector<double>& samplesUs);

// Parses the benchmark flags after the defaults (repetitions, random interleaving, aggregates
// only; none when repetitions is 1, for a program that interleaves its own repeated runs; an
// unknown flag ends the program with 1), calls prepare when given, runs the selected benchmarks
// through reporter and prints its summary.
int runBenchmarks(int argc, char** argv, BenchReporter& reporter, void (*prepare)() = nullptr,
                  int repetitions = 7);

}  // namespace tqbench
