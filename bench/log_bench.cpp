// The log against spdlog writing the same lines to a file:
//   - a call site whose trace gate is off, beside an spdlog call below the logger's level (its
//     out-of-line call, and its inline level check should_log, the fair comparison);
//   - lines per second in the synchronous mode (the caller writes the file);
//   - lines per second in the asynchronous mode, counted until the writer thread has written
//     every line of a batch (the log's flush; spdlog: its sink has seen every line).
// Both sides do the same work for a line: the local time to the millisecond
// ("YYYY-MM-DD HH:MM:SS.mmm"), the category as a field of the call (spdlog: the logger's name,
// %n), the empty severity word of an info line, and the message formatted from the same
// arguments (the log's printf engine with "%08d %s", spdlog's fmt with "{:08d} {}"), then the
// line and its line feed appended to a stdio file. Neither flushes per line (the log flushes
// error and fatal lines only; spdlog's flush level is off). The synchronous file has stdio's
// default buffer on both sides; in the asynchronous mode the log gives its file a 64 KiB
// buffer, and spdlog's sink gets the same one. spdlog's asynchronous logger formats the message
// on the caller's thread and the rest of the line on its worker; the log formats the whole
// line on the caller's thread.
// After the runs it prints the log's time over spdlog's for each pair (below 1: faster).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TqSys.h"
#include "bench_report.h"

namespace {

// The message part of every line; the time stamp, category and severity come before it.
const char kPayload[] = "order book update for instrument FDAX-2024-12 accepted";
constexpr int kAsyncBatch = 10000;

struct Setup {
  std::string dir;
  CIniImpl* ini = nullptr;
  TqLogImpl* syncLog = nullptr;
  TqLogImpl* asyncLog = nullptr;

  Setup() {
    char tmpl[] = "/tmp/tqlogbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/bench.ini")
        << "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfiledepth=1\nlogfile=" << dir
        << "/sync.log\n"
        << "[async]\nlogasync=1\nlogtoconsole=0\nlogtosyslog=0\nlogfiledepth=1\nlogfile=" << dir
        << "/async.log\n";
    TqIniCustOpen(&ini, (dir + "/bench.ini").c_str());
    TqLogCustOpenEx(&syncLog, "tqsyslog", ini);
    TqLogCustOpenEx(&asyncLog, "async", ini);
  }
  ~Setup() {
    TqLogCustClose(syncLog);
    TqLogCustClose(asyncLog);
    TqIniCustClose(ini);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// spdlog's lines: "2024-12-01 10:00:00.123;bench;;<message>", as the log writes them; the
// loggers are named "bench", the category of the log's calls.
const char kSpdlogPattern[] = "%Y-%m-%d %H:%M:%S.%e;%n;;%v";

// The buffer the log gives its file in the asynchronous mode.
spdlog::file_event_handlers asyncFileBuffer() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
  };
  return handlers;
}

// Hands lines to a file sink and counts them, so that a batch can wait for the writer thread.
class CountingSink : public spdlog::sinks::sink {
 public:
  explicit CountingSink(const std::string& file)
      : file_(std::make_shared<spdlog::sinks::basic_file_sink_st>(file, true, asyncFileBuffer())) {}
  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    count.fetch_add(1, std::memory_order_release);
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    file_->set_formatter(std::move(f));
  }
  std::atomic<uint64_t> count{0};

 private:
  std::shared_ptr<spdlog::sinks::basic_file_sink_st> file_;
};

void BM_Log_GatedOff(benchmark::State& state) {
  TqLogImpl* log = setup().syncLog;
  int i = 0;
  for (auto _ : state) {
    TQLOG_GATED0(TqLogCustInfoEx, log, "bench", "gated off %d", i);
    ++i;
  }
}

void BM_Spdlog_LevelOff(benchmark::State& state) {
  auto logger = spdlog::basic_logger_mt("off", setup().dir + "/off.log", true);
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    logger->debug("gated off {}", i);
    ++i;
  }
  spdlog::drop("off");
}

void BM_Log_Sync(benchmark::State& state) {
  TqLogImpl* log = setup().syncLog;
  int i = 0;
  for (auto _ : state) TqLogCustInfoEx(log, "bench", "%08d %s", i++, kPayload);
  TqLogCustFlush(log);
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog_Sync(benchmark::State& state) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(setup().dir + "/spd_sync.log",
                                                                   true);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_pattern(kSpdlogPattern);
  int i = 0;
  for (auto _ : state) logger->info("{:08d} {}", i++, kPayload);
  logger->flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_Log_Async(benchmark::State& state) {
  TqLogImpl* log = setup().asyncLog;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kAsyncBatch; ++k) TqLogCustInfoEx(log, "bench", "%08d %s", i++, kPayload);
    TqLogCustFlush(log);
  }
  state.SetItemsProcessed(state.iterations() * kAsyncBatch);
}

void BM_Spdlog_Async(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>(setup().dir + "/spd_async.log");
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(kSpdlogPattern);
  int i = 0;
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int k = 0; k < kAsyncBatch; ++k) logger->info("{:08d} {}", i++, kPayload);
    expected += kAsyncBatch;
    while (sink->count.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    sink->flush();
  }
  state.SetItemsProcessed(state.iterations() * kAsyncBatch);
}

// Bounded runs keep the files at a few tens of megabytes.
void BM_Spdlog_LevelOffInline(benchmark::State& state) {
  auto logger = spdlog::basic_logger_mt("offinline", setup().dir + "/offinline.log", true);
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    if (logger->should_log(spdlog::level::debug)) logger->debug("gated off {}", i);
    ++i;
  }
  spdlog::drop("offinline");
}

BENCHMARK(BM_Log_GatedOff);
BENCHMARK(BM_Spdlog_LevelOff);
BENCHMARK(BM_Spdlog_LevelOffInline);
BENCHMARK(BM_Log_Sync)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_Spdlog_Sync)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_Log_Async)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Spdlog_Async)->Iterations(10)->UseRealTime();

// The summary: time per line (per call for the gated-off pair) from the medians of the
// repetitions, each with its spread.
class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nlog / spdlog time per line (below 1.0: the log is faster; medians, spread)\n");
    // The goals: lines per second at least spdlog's in both file modes (a ratio of at most 1).
    struct Pair {
      const char* label;
      const char* ours;
      const char* theirs;
      bool goal;
    } pairs[] = {{"gated off", "BM_Log_GatedOff", "BM_Spdlog_LevelOffInline", false},
                 {"(call)", "BM_Log_GatedOff", "BM_Spdlog_LevelOff", false},
                 {"sync file", "BM_Log_Sync", "BM_Spdlog_Sync", true},
                 {"async file", "BM_Log_Async", "BM_Spdlog_Async", true}};
    for (const Pair& p : pairs) {
      tqbench::Figure ours = perLine(p.ours), theirs = perLine(p.theirs);
      if (!ours.valid() || !theirs.valid()) continue;
      double ratio = ours.median / theirs.median;
      std::printf("  %-10s  %8.2f ns %s vs %8.2f ns %s  ratio %.2f  (%.2f M lines/s vs %.2f M)",
                  p.label, ours.median, spread(ours).c_str(), theirs.median,
                  spread(theirs).c_str(), ratio, 1e3 / ours.median, 1e3 / theirs.median);
      if (p.goal) std::printf("  goal <= 1.00: %s", ratio <= 1.0 ? "met" : "MISSED");
      std::printf("\n");
    }
  }

 private:
  // Nanoseconds per line: from the line rate where the benchmark counts lines, else its time.
  tqbench::Figure perLine(const std::string& name) const {
    tqbench::Figure rate = counter(name, "items_per_second");
    if (rate.valid()) return tqbench::Figure{1e9 / rate.median, rate.cv};
    return time(name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, [] { setup(); });
}
