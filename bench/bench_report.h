// The console report every benchmark program prints, plus the times it keeps so that the
// program can print its comparison after the table, and the main() sequence around it.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tqbench {

class BenchReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // The program's own comparison, printed once every benchmark has run.
  virtual void printSummary() = 0;

 protected:
  // Keeps what the summary needs of one run. By default: the time per iteration of every
  // iteration run under its full name.
  virtual void record(const Run& run);

  std::map<std::string, double> times_;
};

// Parses the benchmark flags (an unknown flag ends the program with 1), calls prepare when
// given, runs the selected benchmarks through reporter and prints its summary.
int runBenchmarks(int argc, char** argv, BenchReporter& reporter, void (*prepare)() = nullptr);

}  // namespace tqbench
