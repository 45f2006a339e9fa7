// The router's task pool (a completion port over epoll with its order, state and queue locks)
// against a plain queue of std::mutex + std::condition_variable served by the same number of
// worker threads, measured in the same run:
//   Throughput/P  P posting threads post 200000 tasks in all to 3 workers; the time runs until
//                 the last task has run. Each poster keeps at most 1024 of its tasks in flight
//                 (a task object is reused only after it ran), the same for both queues.
//   Latency       one thread posts one task and waits until it ran; the time from before the
//                 post to the start of the task's work, 20000 samples per run, p50 and p99.
// Each case runs 5 times, the two queues interleaved (ours, plain, ours, plain, ...), and the
// summary compares medians. The machine is shared with other work: read the ratios as rough.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "router/core/engine/iocp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWorkers = 3;
constexpr int kTasks = 200000;
constexpr int kWindow = 1024;
constexpr int kSamples = 20000;
constexpr int kRepetitions = 5;

// What a task does: count itself and note when it started.
struct Work {
  std::atomic<int>* done = nullptr;
  std::atomic<int64_t> startedNs{0};
  void run() {
    startedNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    done->fetch_add(1, std::memory_order_release);
  }
};

// ---- the router's pool

class PoolTask final : public iocp::CIocpTask {
 public:
  void Run(ICs* lock) override {
    if (lock) lock->Leave();
    work.run();
  }
  const char* GetName() override { return "PoolTask"; }
  Work work;
};

class OurQueue {
 public:
  using Task = PoolTask;
  OurQueue() { port_.Start(nullptr, kWorkers, kWorkers, nullptr); }
  ~OurQueue() { port_.Stop(); }
  static Task* make() { return new PoolTask; }
  static void destroy(Task* t) { t->Release(); }
  void post(Task* t) { port_.Post(t); }

 private:
  iocp::CIocp port_;
};

// ---- the plain queue

class PlainQueue {
 public:
  struct Task {
    Work work;
  };
  PlainQueue() {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  static Task* make() { return new Task; }
  static void destroy(Task* t) { delete t; }
  void post(Task* t) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(t);
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      Task* t;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        t = q_.front();
        q_.pop_front();
      }
      t->work.run();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task*> q_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// ---- cases

template <class Q>
void BM_Throughput(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  const int perPoster = kTasks / posters;
  Q queue;
  std::atomic<int> done{0};
  std::vector<std::vector<typename Q::Task*>> tasks(posters);
  std::vector<std::atomic<int>> doneOf(posters);
  for (int p = 0; p < posters; ++p)
    for (int i = 0; i < kWindow; ++i) {
      tasks[p].push_back(Q::make());
      tasks[p].back()->work.done = &doneOf[p];
    }
  for (auto _ : state) {
    for (auto& d : doneOf) d.store(0);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < perPoster; ++i) {
          // Reuse a task object only after it ran.
          while (i - doneOf[p].load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
          queue.post(tasks[p][i % kWindow]);
        }
      });
    for (auto& t : threads) t.join();
    for (int p = 0; p < posters; ++p)
      while (doneOf[p].load(std::memory_order_acquire) < perPoster) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * perPoster * posters);
  for (auto& v : tasks)
    for (auto* t : v) Q::destroy(t);
  (void)done;
}

// Latency samples of the last run of each benchmark, by name.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

template <class Q>
void BM_Latency(benchmark::State& state, std::string name) {
  Q queue;
  std::atomic<int> done{0};
  auto* task = Q::make();
  task->work.done = &done;
  std::vector<double> lat;
  lat.reserve(kSamples);
  for (auto _ : state) {
    lat.clear();
    auto begin = Clock::now();
    for (int i = 0; i < kSamples; ++i) {
      int before = done.load(std::memory_order_acquire);
      auto t0 = Clock::now().time_since_epoch().count();
      queue.post(task);
      while (done.load(std::memory_order_acquire) == before) {
      }
      lat.push_back(static_cast<double>(task->work.startedNs.load() - t0));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::sort(lat.begin(), lat.end());
  samples()[name] = lat;
  Q::destroy(task);
}

void registerAll() {
  for (int r = 0; r < kRepetitions; ++r) {
    for (int posters : {1, 4}) {
      std::string suffix = "/" + std::to_string(posters) + "/rep" + std::to_string(r);
      benchmark::RegisterBenchmark(("Throughput_Ours" + suffix).c_str(), BM_Throughput<OurQueue>)
          ->Arg(posters)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Throughput_Plain" + suffix).c_str(), BM_Throughput<PlainQueue>)
          ->Arg(posters)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
    std::string suffix = "/rep" + std::to_string(r);
    benchmark::RegisterBenchmark(("Latency_Ours" + suffix).c_str(), BM_Latency<OurQueue>,
                                 "Latency_Ours" + suffix)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Latency_Plain" + suffix).c_str(), BM_Latency<PlainQueue>,
                                 "Latency_Plain" + suffix)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nTask pool against a mutex + condition variable queue, %d workers each "
                "(medians of %d interleaved runs; shared machine, noisy):\n",
                kWorkers, kRepetitions);
    for (int posters : {1, 4}) {
      std::string key = "/" + std::to_string(posters);
      double ours = median(rate_["Throughput_Ours" + key]);
      double plain = median(rate_["Throughput_Plain" + key]);
      if (ours > 0 && plain > 0)
        std::printf("  throughput, %d poster(s)  %10.0f vs %10.0f tasks/s  ratio %5.2fx (goal >= 0.8)\n",
                    posters, ours, plain, ours / plain);
    }
    std::vector<double> p50o, p99o, p50p, p99p;
    for (auto& [name, lat] : samples()) {
      bool ours = name.rfind("Latency_Ours", 0) == 0;
      (ours ? p50o : p50p).push_back(percentile(lat, 0.50));
      (ours ? p99o : p99p).push_back(percentile(lat, 0.99));
    }
    double a50 = median(p50o), b50 = median(p50p), a99 = median(p99o), b99 = median(p99p);
    if (a50 > 0 && b50 > 0)
      std::printf("  latency p50  %8.2f us vs %8.2f us  ratio %5.2fx (goal <= 1.5)\n", a50 / 1000,
                  b50 / 1000, a50 / b50);
    if (a99 > 0 && b99 > 0)
      std::printf("  latency p99  %8.2f us vs %8.2f us  ratio %5.2fx (goal <= 2)\n", a99 / 1000,
                  b99 / 1000, a99 / b99);
  }

 protected:
  void record(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) return;
    auto items = run.counters.find("items_per_second");
    if (items == run.counters.end()) return;
    // "Throughput_Ours/1/rep0/..." -> "Throughput_Ours/1"
    std::string name = run.run_name.function_name;
    size_t rep = name.find("/rep");
    if (rep != std::string::npos) name.resize(rep);
    rate_[name].push_back(items->second);
  }

 private:
  std::map<std::string, std::vector<double>> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
