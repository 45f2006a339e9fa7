/*
 * Collects the figures that each program's summary compares while the console table is printing.
 * ReportRuns prints each batch as the console reporter would, then hands every run to record.
 * record files the median and cv under the run's key in times_ and, per counter name, in
 * counters_. time and counter read these back, and return a default Figure, which is invalid, when
 * a key is missing. runBenchmarks puts the default flags in front of the user's, runs everything
 * through the reporter, and calls printSummary only after every run has been recorded.
 */
#include "bench_report.h"

#include <algorithm>
#include <cstdio>

namespace tqbench {

void BenchReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) record(run);
}

std::string BenchReporter::keyOf(const Run& run) {
  const std::string& args = run.run_name.args;
  // With function name BM_Evp_Sha1 and args "1024" the key is "BM_Evp_Sha1/1024".
  return args.empty() ? run.run_name.function_name : run.run_name.function_name + "/" + args;
}

void BenchReporter::record(const Run& run) {
  // Errored or skipped runs are never stored, so the summary sees them as invalid and skips them.
  if (run.error_occurred) return;
  const std::string key = keyOf(run);
  if (run.run_type == Run::RT_Aggregate) {
    if (run.aggregate_name == "median") {
      times_[key].median = run.GetAdjustedRealTime();
      for (const auto& [name, c] : run.counters) counters_[key][name].median = c.value;
    } else if (run.aggregate_name == "cv") {
      // A cv aggregate holds the ratio itself, not a time.
      times_[key].cv = run.real_accumulated_time;
      for (const auto& [name, c] : run.counters) counters_[key][name].cv = c.value;
    }
    return;
  }
  // A plain iteration run is kept only when it was not repeated. With repetitions, only the
  // aggregates above fill in the figures.
  if (run.run_type == Run::RT_Iteration && run.iterations > 0 && run.repetitions <= 1) {
    times_[key].median = run.GetAdjustedRealTime();
    for (const auto& [name, c] : run.counters) counters_[key][name].median = c.value;
  }
}

Figure BenchReporter::time(const std::string& key) const {
  auto it = times_.find(key);
  return it == times_.end() ? Figure() : it->second;
}

Figure BenchReporter::counter(const std::string& key, const std::string& name) const {
  auto it = counters_.find(key);
  if (it == counters_.end()) return Figure();
  auto c = it->second.find(name);
  return c == it->second.end() ? Figure() : c->second;
}

std::string BenchReporter::spread(const Figure& f) {
  char text[32];
  std::snprintf(text, sizeof text, "+-%.1f%%", f.cv * 100);
  return text;
}

void setPercentiles(benchmark::State& state, std::vector<double>& samplesUs) {
  if (samplesUs.empty()) return;
  auto at = [&](double q) {
    // k = floor(q * (n - 1)). With 100 samples, p99 picks index 98, since 0.99 * 99 = 98.01.
    size_t k = static_cast<size_t>(q * static_cast<double>(samplesUs.size() - 1));
    std::nth_element(samplesUs.begin(), samplesUs.begin() + static_cast<long>(k),
                     samplesUs.end());
    return samplesUs[k];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

int runBenchmarks(int argc, char** argv, BenchReporter& reporter, void (*prepare)(),
                  int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  // The defaults go right after the program name, so any flag the user writes later overrides
  // them.
  if (repetitions > 1) args.insert(args.begin() + 1, {reps.data(), interleave, aggregates});
  argc = static_cast<int>(args.size());
  // Keeps argv[argc] null, as in an ordinary argv.
  args.push_back(nullptr);
  benchmark::Initialize(&argc, args.data());
  // Any argument that Initialize did not consume makes the program return 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 1;
  if (prepare != nullptr) prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tqbench
