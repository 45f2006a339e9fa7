// The library's printf engine against glibc's snprintf on the same formats and arguments.
// After the runs it prints, per conversion, the engine's time over glibc's (below 1: faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "TqSys.h"
#include "bench_report.h"

namespace {

// Each table holds exactly eight values, so run's `i++ & 7` walks through all of them in turn;
// they mix zero, signs, extremes and short and long texts, so one timing covers easy and hard
// inputs alike.
const int kInts[8] = {0, 7, -42, 1234, -98765, 2147483647, 314159, -1};
const unsigned kHex[8] = {0, 0xF, 0xBEEF, 0xDEADBEEF, 0x12345678, 0xFFFFFFFF, 0x80, 0xA5A5};
const double kDoubles[8] = {0.0, 1.5, -3.14159, 123456.789, 0.000123, 99.99, -1e6, 42.0};
const char* const kStrings[8] = {"", "a", "hello", "message router", "TqMQ",
                                 "a somewhat longer text of a log line", "x", "node.app"};

using Formatter = int (*)(char*, int, const char*, ...);

// Wraps vsnprintf in the same Formatter signature as TqSysSNPrintf, so both sides go through the
// identical call in run.
int glibc(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, static_cast<size_t>(size), format, args);
  va_end(args);
  return n;
}

template <typename T>
void run(benchmark::State& state, Formatter format, const char* spec, const T (&values)[8]) {
  // 128 bytes holds the longest output of any table (the 36-character text, or "-1000000.000000"
  // for %f), so neither formatter truncates.
  char buffer[128];
  size_t i = 0;
  for (auto _ : state) {
    // `i++ & 7` wraps the index, e.g. i = 9 picks values[1]; DoNotOptimize keeps the returned
    // length and ClobberMemory keeps the buffer writes from being dropped.
    benchmark::DoNotOptimize(format(buffer, sizeof(buffer), spec, values[i++ & 7]));
    benchmark::ClobberMemory();
  }
}

void BM_Engine_d(benchmark::State& s) { run(s, TqSysSNPrintf, "%d", kInts); }
void BM_Glibc_d(benchmark::State& s) { run(s, glibc, "%d", kInts); }
void BM_Engine_s(benchmark::State& s) { run(s, TqSysSNPrintf, "%s", kStrings); }
void BM_Glibc_s(benchmark::State& s) { run(s, glibc, "%s", kStrings); }
void BM_Engine_f(benchmark::State& s) { run(s, TqSysSNPrintf, "%f", kDoubles); }
void BM_Glibc_f(benchmark::State& s) { run(s, glibc, "%f", kDoubles); }
void BM_Engine_X(benchmark::State& s) { run(s, TqSysSNPrintf, "%X", kHex); }
void BM_Glibc_X(benchmark::State& s) { run(s, glibc, "%X", kHex); }

BENCHMARK(BM_Engine_d);
BENCHMARK(BM_Glibc_d);
BENCHMARK(BM_Engine_s);
BENCHMARK(BM_Glibc_s);
BENCHMARK(BM_Engine_f);
BENCHMARK(BM_Glibc_f);
BENCHMARK(BM_Engine_X);
BENCHMARK(BM_Glibc_X);

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nengine / glibc time (target: at most 1.0; medians, spread of each side)\n");
    // The names must match the BM_Engine_/BM_Glibc_ functions registered above; a conversion with
    // either side missing or invalid is skipped.
    for (const char* conversion : {"d", "s", "f", "X"}) {
      const tqbench::Figure engine = time(std::string("BM_Engine_") + conversion);
      const tqbench::Figure theirs = time(std::string("BM_Glibc_") + conversion);
      if (!engine.valid() || !theirs.valid()) continue;
      // `%%%s` prints a literal percent sign before the conversion, e.g. "%d"; the ratio is engine
      // over glibc, so 45 ns against 60 ns prints 0.75.
      std::printf("  %%%s  %.2f  (%.1f ns %s vs %.1f ns %s)\n", conversion,
                  engine.median / theirs.median, engine.median, spread(engine).c_str(),
                  theirs.median, spread(theirs).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
