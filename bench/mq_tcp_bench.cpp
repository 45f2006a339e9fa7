// The MQ client over TCP on loopback, through the router stand-in of the test tree
// (tests/support/test_router_peer.h):
//   RoundTrip100/LOCK, RoundTrip100/NOLOCK  TqMQSendMsg of a 100-byte request, answered with a
//             100-byte reply by a second connection on its own thread (request, operation
//             result, delivery, reply, its result, delivery of the reply: one iteration)
//   Post100   TqMQPostMsg of 100 bytes to a second connection that drains them on its own
//             thread (each post waits for its operation result)
// THREAD_POLICY only chooses between the policies of the local queue: over TCP the connection
// always locks, so the two round-trip rows run the same code and should agree within noise.
// After the table a summary prints the round trips in microseconds and the posts per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"
#include "tests/support/test_router_peer.h"

namespace {

constexpr uint32_t kWait = 60000;
const std::string kPayload(100, 'p');

struct Link {
  tqtest::TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::thread other;

  // reply: the second connection answers requests; otherwise it only drains.
  Link(const char* policy, bool reply) {
    TqMQStartup();
    a = Open("benchA", policy);
    b = Open("benchB", policy);
    other = std::thread([this, reply] {
      while (!stop) {
        TqMessage* m = nullptr;
        if (TqMQGetMsg(b, &m, 50) != 0 || m == nullptr) continue;
        if (reply) {
          TqMessage* r = nullptr;
          TqMsgCreateMessage(&r);
          TqMsgSetBody(r, kPayload.data(), kPayload.size());
          TqMQPostReplyMsg(b, m, r);
          TqMsgFreeMessage(r);
        }
        TqMsgFreeMessage(m);
      }
    });
  }
  ~Link() {
    stop = true;
    other.join();
    TqMQCleanup();
  }
  TQMQ_CONN_HANDLE Open(const char* app, const char* policy) {
    TQMQ_CONN_HANDLE h = 0;
    TqMQCreateConnection(&h);
    std::string s = std::string("APPNAME=") + app + ";PORT=" + std::to_string(peer.port()) +
                    ";THREAD_POLICY=" + policy;
    int fatal = 0;
    if (TqMQConnectEx(h, s.c_str(), kWait, &fatal) != 0) std::abort();
    return h;
  }
};

TqMessage* request() {
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  TqMsgSetFieldStr(m, "Tq_To", "TESTNODE.benchB");
  TqMsgSetFieldStr(m, "Tq_Category", "Bench");
  TqMsgSetFieldINT32(m, "Tq_Type", 1);
  TqMsgSetBody(m, kPayload.data(), kPayload.size());
  return m;
}

void RoundTrip100(benchmark::State& state, const char* policy) {
  Link link(policy, true);
  TqMessage* req = request();
  for (auto _ : state) {
    TqMessage* reply = nullptr;
    if (TqMQSendMsg(link.a, req, &reply, kWait) != 0 || reply == nullptr) {
      state.SkipWithError("send failed");
      break;
    }
    TqMsgFreeMessage(reply);
  }
  TqMsgFreeMessage(req);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(RoundTrip100, LOCK, "LOCK")->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip100, NOLOCK, "NOLOCK")->UseRealTime();

void Post100(benchmark::State& state) {
  Link link("LOCK", false);
  TqMessage* msg = request();
  for (auto _ : state) {
    if (TqMQPostMsg(link.a, msg) != 0) {
      state.SkipWithError("post failed");
      break;
    }
  }
  TqMsgFreeMessage(msg);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Post100)->UseRealTime();

// Keeps the rows to print the summary after the table.
class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nMQ over TCP (loopback, through the test router peer):\n");
    for (const auto& [name, us] : rows_) {
      if (name.rfind("Post100", 0) == 0)
        std::printf("  %-36s %10.0f posts/s\n", name.c_str(), 1e6 / us);
      else
        std::printf("  %-36s %10.1f us per round trip\n", name.c_str(), us);
    }
  }

 protected:
  void record(const Run& r) override {
    if (r.error_occurred) return;
    // Spreads are no rates: of the aggregates only the mean and the median are printed.
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean" &&
        r.aggregate_name != "median")
      return;
    double perIterUs =
        r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    rows_.push_back({r.benchmark_name(), perIterUs});
  }

 private:
  std::vector<std::pair<std::string, double>> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
