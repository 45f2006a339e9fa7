// The router end to end, beside nats-server on the same loopback in the same run:
//   Posts/TCP, Posts/Local   100-byte TqMQPostMsg from one program to another through one
//             TqMQRouter (root node, no other router), over TCP and over the local queue;
//             each post waits for the router's operation result, as the API does
//   PostBatches/TCP          the same messages through TqMQPostMultipleMsgs, 100 a call
//   Posts/NATS               100-byte natsConnection_Publish from one connection to a
//             subscriber on another, through a nats-server started on a free loopback port
//   RoundTrip/TCP, RoundTrip/Local  TqMQSendMsg of a 100-byte request through the router,
//             answered with a 100-byte reply by a program on its own thread; timed one by one
//             for p50 and p99 (counters p50_us, p99_us)
//   RoundTrip/NATS           natsConnection_Request against a responder, timed the same way
// A post iteration is a batch of 1000 messages, counted when the receiving program has all of
// them (items per second = messages delivered per second). After the table the summary prints
// the rates and percentiles with the ratios router / nats (goal: rate ratio >= 1, p50 and p99
// ratios <= 1), and for the router cases how often its threads went to sleep per message or
// trip (counter sleeps: voluntary context switches of all its threads, so every hand-off
// between threads and every wait for a peer counts once; less load-dependent than the times).
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"
#include "mq_round_trips.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBatch = 1000;
constexpr uint32_t kWaitMs = 60000;
const std::string kPayload(100, 'p');

// Waits until the count reaches n: a tight loop (a yield between looks), so that the wait
// itself adds nothing measurable to a batch; false after the limit.
bool waitCount(const std::atomic<size_t>& count, size_t n) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (count.load(std::memory_order_acquire) < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- the processes, started once for the whole run

struct Servers {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  bool routerUp = false;
  std::string routerProblem;
  tqtest::ChildProcess nats;
  uint16_t natsPort = 0;
  bool natsUp = false;

  ~Servers() {
    tree.reset();
    if (nats.running()) {
      nats.signal(SIGINT);
      nats.wait(10s);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};
Servers* g_servers = nullptr;

bool tcpReachable(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void startServers() {
  static Servers servers;
  g_servers = &servers;
  char tmpl[] = "/tmp/tqrouterbench.XXXXXX";
  servers.dir = mkdtemp(tmpl) ? tmpl : "/tmp";

  // The router: one root node, which logs itself in from its INI (no other router, so no
  // authentication server is needed).
  servers.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", servers.dir);
  tqtest::RouterTree::Node& r = servers.tree->addRoot("B");
  // Small messages one at a time: no Nagle delay on the router's side of program links.
  r.routerKeys = "tcp_nodelayin=1\n";
  if (servers.tree->start(r) &&
      tqtest::RouterTree::waitForLog(r, "Nodename 'B' set", 30s)) {
    servers.routerUp = true;
  } else {
    r.process.wait(2s);
    // The first error the router logged says why.
    std::string log = r.log(), why;
    for (const char* mark : {"FATAL", "ERROR", "Couldn't"}) {
      size_t at = log.find(mark);
      if (at == std::string::npos) continue;
      size_t begin = log.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      why = log.substr(begin, log.find('\n', at) - begin);
      break;
    }
    servers.routerProblem = "the router did not start (exit code " +
                            std::to_string(r.process.exitCode()) + "): " + why;
  }

  servers.natsPort = tqtest::freeLoopbackPort();
  servers.nats.start("/usr/sbin/nats-server",
                     {"-a", "127.0.0.1", "-p", std::to_string(servers.natsPort)},
                     servers.dir + "/nats.log");
  servers.natsUp =
      tqtest::waitUntil([&] { return tcpReachable(servers.natsPort); }, 30s);
}

// ---- the router side

struct TqPair {
  TQMQ_CONN_HANDLE a = 0, b = 0;
  std::string bAddress;
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::thread other;
  bool ok = false;

  // reply: b answers requests; otherwise it counts what arrives.
  TqPair(bool local, bool reply) {
    TqMQStartup();
    const tqtest::RouterTree::Node& r = g_servers->tree->node("B");
    // Fresh application names for every pair: the router refuses a second program of a name
    // while the link of the first may still be closing.
    static int pairs = 0;
    const std::string n = std::to_string(++pairs);
    // TCP: no Nagle delay on the program's side either (TCP_NODELAY, applied by ConnectEx2).
    const char* extra = local ? "" : ";TCP_NODELAY=1";
    a = open((local ? r.local("benchA" + n) : r.tcp("benchA" + n)) + extra);
    b = open((local ? r.local("benchB" + n) : r.tcp("benchB" + n)) + extra);
    bAddress = "B.benchB" + n;
    ok = a != 0 && b != 0;
    if (!ok) return;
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
        received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~TqPair() {
    stop = true;
    if (other.joinable()) other.join();
    TqMQCleanup();
  }
  static TQMQ_CONN_HANDLE open(const std::string& cs) {
    TQMQ_CONN_HANDLE h = 0;
    TqMQCreateConnection(&h);
    int fatal = 0;
    if (TqMQConnectEx2(h, (cs + ";TIMEOUT=60000").c_str(), &fatal) != 0) return 0;
    return h;
  }
  TqMessage* message() const {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", bAddress.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "Bench");
    TqMsgSetBody(m, kPayload.data(), kPayload.size());
    return m;
  }
  bool waitReceived(size_t n) { return waitCount(received, n); }
};

// Voluntary context switches of every thread of the router so far.
uint64_t routerSleeps() {
  const std::string dir = "/proc/" + std::to_string(g_servers->tree->node("B").process.pid()) + "/task";
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::strtoull(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
  }
  closedir(d);
  return total;
}

void setSleeps(benchmark::State& state, uint64_t before, double messages) {
  if (messages > 0)
    state.counters["sleeps"] = static_cast<double>(routerSleeps() - before) / messages;
}

bool routerReady(benchmark::State& state) {
  if (g_servers->routerUp) return true;
  state.SkipWithError(g_servers->routerProblem.c_str());
  return false;
}

void Posts(benchmark::State& state, bool local) {
  if (!routerReady(state)) return;
  TqPair pair(local, false);
  if (!pair.ok) return state.SkipWithError("connect failed");
  TqMessage* msg = pair.message();
  size_t sent = 0;
  const uint64_t sleeps = routerSleeps();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      if (TqMQPostMsg(pair.a, msg) != 0) {
        state.SkipWithError("post failed");
        break;
      }
    }
    sent += kBatch;
    if (!pair.waitReceived(sent)) state.SkipWithError("posts lost");
  }
  setSleeps(state, sleeps, static_cast<double>(sent));
  TqMsgFreeMessage(msg);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK_CAPTURE(Posts, TCP, false)->UseRealTime();
BENCHMARK_CAPTURE(Posts, Local, true)->UseRealTime();

void PostBatches(benchmark::State& state) {
  if (!routerReady(state)) return;
  TqPair pair(false, false);
  if (!pair.ok) return state.SkipWithError("connect failed");
  constexpr uint32_t kPerCall = 100;
  std::vector<TqMessage*> msgs(kPerCall);
  for (auto& m : msgs) m = pair.message();
  std::vector<uint32_t> results(kPerCall);
  size_t sent = 0;
  const uint64_t sleeps = routerSleeps();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; i += kPerCall) {
      if (TqMQPostMultipleMsgs(pair.a, msgs.data(), kPerCall, results.data()) != 0) {
        state.SkipWithError("post failed");
        break;
      }
    }
    sent += kBatch;
    if (!pair.waitReceived(sent)) state.SkipWithError("posts lost");
  }
  setSleeps(state, sleeps, static_cast<double>(sent));
  for (auto m : msgs) TqMsgFreeMessage(m);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(PostBatches)->Name("PostBatches/TCP")->UseRealTime();

void RoundTrip(benchmark::State& state, bool local) {
  if (!routerReady(state)) return;
  TqPair pair(local, true);
  if (!pair.ok) return state.SkipWithError("connect failed");
  TqMessage* req = pair.message();
  const uint64_t sleeps = routerSleeps();
  tqbench::timeRoundTrips(state, pair.a, req, kWaitMs);
  setSleeps(state, sleeps, static_cast<double>(state.iterations()));
  TqMsgFreeMessage(req);
}
BENCHMARK_CAPTURE(RoundTrip, TCP, false)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip, Local, true)->UseRealTime();

// ---- the reference: nats-server with its C client

struct NatsPair {
  natsConnection* pub = nullptr;
  natsConnection* sub = nullptr;
  natsSubscription* subscription = nullptr;
  std::atomic<size_t> received{0};
  bool ok = false;

  static void onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<NatsPair*>(closure);
    if (const char* reply = natsMsg_GetReply(msg); reply != nullptr)
      natsConnection_Publish(nc, reply, kPayload.data(), static_cast<int>(kPayload.size()));
    natsMsg_Destroy(msg);
    self->received.fetch_add(1, std::memory_order_release);
  }

  // sendAsap: every publish is written at once instead of waiting for the client's flusher
  // (the latency setting, used for round trips; posts keep the default buffering).
  explicit NatsPair(bool sendAsap) {
    std::string url = "nats://127.0.0.1:" + std::to_string(g_servers->natsPort);
    natsOptions* opts = nullptr;
    ok = natsOptions_Create(&opts) == NATS_OK && natsOptions_SetURL(opts, url.c_str()) == NATS_OK &&
         natsOptions_SetSendAsap(opts, sendAsap) == NATS_OK &&
         natsConnection_Connect(&pub, opts) == NATS_OK &&
         natsConnection_Connect(&sub, opts) == NATS_OK &&
         natsConnection_Subscribe(&subscription, sub, "bench", onMessage, this) == NATS_OK &&
         natsSubscription_SetPendingLimits(subscription, -1, -1) == NATS_OK &&
         natsConnection_Flush(sub) == NATS_OK;
    natsOptions_Destroy(opts);
  }
  ~NatsPair() {
    if (subscription != nullptr) {
      natsSubscription_Unsubscribe(subscription);
      natsSubscription_Destroy(subscription);
    }
    natsConnection_Destroy(sub);
    natsConnection_Destroy(pub);
  }
};

bool natsReady(benchmark::State& state) {
  if (g_servers->natsUp) return true;
  state.SkipWithError("nats-server did not start");
  return false;
}

void PostsNats(benchmark::State& state) {
  if (!natsReady(state)) return;
  NatsPair pair(false);
  if (!pair.ok) return state.SkipWithError("nats connect failed");
  size_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i)
      natsConnection_Publish(pair.pub, "bench", kPayload.data(),
                             static_cast<int>(kPayload.size()));
    natsConnection_Flush(pair.pub);
    sent += kBatch;
    if (!waitCount(pair.received, sent))
      state.SkipWithError("nats messages lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(PostsNats)->Name("Posts/NATS")->UseRealTime();

void RoundTripNats(benchmark::State& state) {
  if (!natsReady(state)) return;
  NatsPair pair(true);
  if (!pair.ok) return state.SkipWithError("nats connect failed");
  std::vector<double> trips;
  for (auto _ : state) {
    auto start = Clock::now();
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, pair.pub, "bench", kPayload.data(),
                               static_cast<int>(kPayload.size()), kWaitMs) != NATS_OK) {
      state.SkipWithError("nats request failed");
      break;
    }
    natsMsg_Destroy(reply);
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  tqbench::setPercentiles(state, trips);
}
BENCHMARK(RoundTripNats)->Name("RoundTrip/NATS")->UseRealTime();

// ---- the summary

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    using tqbench::Figure;
    std::printf("\nRouter against nats-server (loopback, 100-byte messages; medians, spread):\n");
    if (g_servers != nullptr && !g_servers->routerUp)
      std::printf("  %s\n", g_servers->routerProblem.c_str());
    Figure nats = counter("Posts/NATS", "items_per_second");
    for (const char* name : {"Posts/TCP", "Posts/Local", "PostBatches/TCP", "Posts/NATS"}) {
      Figure f = counter(name, "items_per_second");
      if (!f.valid()) continue;
      std::printf("  %-16s %10.0f msgs/s %s", name, f.median, spread(f).c_str());
      if (nats.valid() && std::strcmp(name, "Posts/NATS") != 0)
        std::printf("  ratio to nats %.2f (goal >= 1)", f.median / nats.median);
      if (Figure z = counter(name, "sleeps"); z.valid())
        std::printf("  router sleeps/msg %.2f %s", z.median, spread(z).c_str());
      std::printf("\n");
    }
    Figure n50 = counter("RoundTrip/NATS", "p50_us"), n99 = counter("RoundTrip/NATS", "p99_us");
    for (const char* name : {"RoundTrip/TCP", "RoundTrip/Local", "RoundTrip/NATS"}) {
      Figure p50 = counter(name, "p50_us"), p99 = counter(name, "p99_us");
      if (!p50.valid()) continue;
      std::printf("  %-16s p50 %7.1f us %s  p99 %7.1f us %s", name, p50.median,
                  spread(p50).c_str(), p99.median, spread(p99).c_str());
      if (n50.valid() && n99.valid() && std::strcmp(name, "RoundTrip/NATS") != 0)
        std::printf("  ratios to nats p50 %.2f p99 %.2f (goal <= 1)", p50.median / n50.median,
                    p99.median / n99.median);
      if (Figure z = counter(name, "sleeps"); z.valid())
        std::printf("  router sleeps/trip %.2f %s", z.median, spread(z).c_str());
      std::printf("\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, startServers);
}
