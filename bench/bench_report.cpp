#include "bench_report.h"

namespace tqbench {

void BenchReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) record(run);
}

void BenchReporter::record(const Run& run) {
  if (run.run_type == Run::RT_Iteration && run.iterations > 0)
    times_[run.benchmark_name()] = run.GetAdjustedRealTime();
}

int runBenchmarks(int argc, char** argv, BenchReporter& reporter, void (*prepare)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (prepare != nullptr) prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tqbench
