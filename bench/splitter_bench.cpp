// Large messages across two real routers, with the splitter cutting them into fragments
// ("split" 1) against the same pair of routers sending each message whole over their one TCP
// link ("split" 0), in the same run:
//   Transfer/1MiB/Split, Transfer/1MiB/Whole        1 MiB bodies
//   Transfer/Largest/Split, Transfer/Largest/Whole  bodies of 16 MiB - 64 KiB, the largest a
//             program can post in one message
// Each configuration is its own tree of two routers, R (root, with the authentication server)
// and C (below R), both started once for the whole run. A program on C posts to a program on
// R; an iteration posts 32 MiB worth of messages and ends when the program on R has received
// all of their bytes (bytes per second = body bytes delivered per second). After the table the
// summary prints both rates with the ratios split / whole (goal: >= 0.5 at both sizes).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "TqSys.h"
#include "bench_report.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;
constexpr size_t kPerIteration = size_t{32} << 20;  // body bytes posted per iteration
constexpr size_t kOneMiB = size_t{1} << 20;
constexpr size_t kLargest = (size_t{16} << 20) - 65536;

// One tree of two routers with the splitter on or off, and a program on each router.
struct Tree {
  bool split = false;
  std::unique_ptr<tqtest::RouterTree> routers;
  TQMQ_CONN_HANDLE sender = 0;    // on C
  TQMQ_CONN_HANDLE receiver = 0;  // on R
  std::string receiverAddress;
  std::atomic<size_t> receivedBytes{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  std::string problem;  // why the tree is not usable; empty when it is

  std::string logs() const {
    return "R: " + routers->node("R").log().substr(0, 2000) + "\nC: " +
           routers->node("C").log().substr(0, 2000);
  }

  static TQMQ_CONN_HANDLE open(const std::string& cs) {
    TQMQ_CONN_HANDLE h = 0;
    TqMQCreateConnection(&h);
    int fatal = 0;
    if (TqMQConnectEx2(h, (cs + ";TIMEOUT=60000").c_str(), &fatal) == 0) return h;
    TqMQFreeConnection(h);
    return 0;
  }

  void start(const std::string& dir) {
    routers = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, TQ_AUTH_SERVER_PROGRAM, dir);
    const std::string splitter = std::string("[TQMQSPLITTER]\nsplit=") + (split ? "1" : "0") +
                                 "\nmax_msg_size=20971520\n";
    routers->addRoot("R").extraIni = splitter;
    routers->addServer("C", "R").extraIni = splitter;
    tqtest::RouterTree::Node& r = routers->node("R");
    tqtest::RouterTree::Node& c = routers->node("C");
    if (!routers->start(r) ||
        !tqtest::RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kStartLimit))
      return void(problem = "router R did not start");
    if (!routers->startAuthServer()) return void(problem = "the authentication server did not start");
    if (!routers->start(c) ||
        !tqtest::RouterTree::waitForLog(c, "Outgoing connection with uplink established",
                                        kStartLimit))
      return void(problem = "router C did not reach R\n" + logs());
    receiver = open(r.tcp("BigR"));
    sender = open(c.tcp("BigC"));
    if (receiver == 0 || sender == 0) return void(problem = "a program could not connect");
    receiverAddress = r.name + ".BigR";
    reader = std::thread([this] {
      while (!stop) {
        TqMessage* m = nullptr;
        if (TqMQGetMsg(receiver, &m, 50) != 0 || m == nullptr) continue;
        const void* data = nullptr;
        size_t size = 0;
        if (TqMsgGetBody(m, &data, &size) == 0)
          receivedBytes.fetch_add(size, std::memory_order_release);
        TqMsgFreeMessage(m);
      }
    });
  }

  void close() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (sender != 0) TqMQFreeConnection(sender);
    if (receiver != 0) TqMQFreeConnection(receiver);
    sender = receiver = 0;
    routers.reset();
  }

  // Waits until the program on R has received n body bytes in all; false after the limit.
  bool waitReceived(size_t n) const {
    auto deadline = Clock::now() + 120s;
    while (receivedBytes.load(std::memory_order_acquire) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
};

std::string g_dir;
Tree g_trees[2];  // [0]: whole, [1]: split

void startTrees() {
  TqMQStartup();
  char tmpl[] = "/tmp/tqsplitbench.XXXXXX";
  g_dir = mkdtemp(tmpl) ? tmpl : "";
  for (int i = 0; i < 2; ++i) {
    g_trees[i].split = i == 1;
    std::string dir = g_dir + (i == 1 ? "/split" : "/whole");
    mkdir(dir.c_str(), 0755);
    g_trees[i].start(dir);
  }
}

void stopTrees() {
  for (Tree& t : g_trees) t.close();
  TqMQCleanup();
  if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
}

void Transfer(benchmark::State& state, size_t size, bool split) {
  Tree& tree = g_trees[split ? 1 : 0];
  if (!tree.problem.empty()) return state.SkipWithError(tree.problem.c_str());
  const std::string body(size, 'b');
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  TqMsgSetFieldStr(m, "Tq_To", tree.receiverAddress.c_str());
  TqMsgSetFieldStr(m, "Tq_Category", "Bench");
  TqMsgSetBody(m, body.data(), body.size());
  const size_t perIteration = std::max<size_t>(1, kPerIteration / size);
  size_t expected = tree.receivedBytes.load();
  for (auto _ : state) {
    for (size_t i = 0; i < perIteration; ++i) {
      if (TqMQPostMsg(tree.sender, m) != 0) {
        state.SkipWithError("post failed");
        break;
      }
    }
    expected += perIteration * size;
    if (!tree.waitReceived(expected)) {
      state.SkipWithError("messages lost");
      break;
    }
  }
  TqMsgFreeMessage(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration * size));
}
BENCHMARK_CAPTURE(Transfer, 1MiB/Split, kOneMiB, true)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, 1MiB/Whole, kOneMiB, false)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, Largest/Split, kLargest, true)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, Largest/Whole, kLargest, false)->UseRealTime();

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    using tqbench::Figure;
    std::printf("\nSplitter across two routers on loopback (medians, spread):\n");
    for (const Tree& t : g_trees)
      if (!t.problem.empty())
        std::printf("  %s tree: %s\n", t.split ? "split" : "whole", t.problem.c_str());
    // R logs the fragments it takes in: the comparison holds only when the split tree cut the
    // messages and the whole tree did not.
    for (const Tree& t : g_trees)
      if (t.problem.empty())
        std::printf("  %s tree: fragments reached R: %s\n", t.split ? "split" : "whole",
                    t.routers->node("R").log().find("type:0x9000") != std::string::npos ? "yes"
                                                                                       : "no");
    for (const char* size : {"1MiB", "Largest"}) {
      Figure split = counter(std::string("Transfer/") + size + "/Split", "bytes_per_second");
      Figure whole = counter(std::string("Transfer/") + size + "/Whole", "bytes_per_second");
      if (!split.valid() || !whole.valid()) continue;
      std::printf("  %-8s split %8.1f MiB/s %s  whole %8.1f MiB/s %s  ratio %.2f (goal >= 0.5)\n",
                  size, split.median / kOneMiB, spread(split).c_str(), whole.median / kOneMiB,
                  spread(whole).c_str(), split.median / whole.median);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, startTrees);
  stopTrees();
  return rc;
}
