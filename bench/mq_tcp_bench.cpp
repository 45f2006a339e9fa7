// The MQ client over TCP on loopback, through the router stand-in of the test tree
// (testing/test_router_peer.h):
//   RoundTrip100/LOCK, RoundTrip100/NOLOCK  TqMQSendMsg of a 100-byte request, answered with a
//             100-byte reply by a second connection on its own thread (request, operation
//             result, delivery, reply, its result, delivery of the reply: one iteration)
//   RawRelay100  the same exchange by a raw C client of the same shape: two plain blocking
//             sockets to the same router stand-in, the same LLMsgs (greeting, LLT_SEND_SYNC with
//             a ready block, the peer's LLT_POSTREPLY with the SendId patched in), each side
//             reading into a buffer of its own; the yardstick for RoundTrip100
//   Post100   TqMQPostMsg of 100 bytes to a second connection that drains them on its own
//             thread (each post waits for its operation result)
// Round trips are timed one by one for p50 and p99 (counters p50_us, p99_us).
// System calls per round trip: the summary runs this program twice more under `strace -f -c`
// (--count_trips=mq:N and raw:N, untimed, with two values of N so that setting up the links
// drops out) and prints both counts per trip; the whole process counts, router stand-in and
// answering side included, the same for both. Without strace the line says so.
// THREAD_POLICY only chooses between the policies of the local queue: over TCP the connection
// always locks, so the two round-trip rows run the same code and should agree within noise.
// After the table a summary prints the round trips in microseconds and the posts per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"
#include "mq_round_trips.h"
#include "testing/test_router_peer.h"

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

using Clock = std::chrono::steady_clock;

void RoundTrip100(benchmark::State& state, const char* policy) {
  Link link(policy, true);
  TqMessage* req = request();
  tqbench::timeRoundTrips(state, link.a, req, kWait);
  TqMsgFreeMessage(req);
}
BENCHMARK_CAPTURE(RoundTrip100, LOCK, "LOCK")->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip100, NOLOCK, "NOLOCK")->UseRealTime();

// ---- the raw relay: plain sockets, the same LLMsgs (layout: core/mq/ll_msg.h)

constexpr uint32_t kSendSync = 0x400A, kSendMessage = 0x4008, kPostReply = 0x4005,
                   kOperResult = 0x5001, kSyncReply = 0x400B, kRouterStatus = 0x5002;

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One blocking socket with a read buffer, as a plain C client would write it.
struct RawClient {
  int fd = -1;
  std::vector<uint8_t> in = std::vector<uint8_t>(64 * 1024);
  size_t begin = 0, end = 0;

  bool Open(uint16_t port, const char* app) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string greeting = std::string("Local") + '\0' + "APPNAME=" + app + '\0';
    if (!Write(greeting.data(), greeting.size())) return false;
    uint8_t answer[4];
    if (!Take(answer, 4) || get32(answer) != 0) return false;
    const uint8_t* body;
    uint32_t type, size;
    return Next(&type, &body, &size) && type == kRouterStatus;
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool Write(const void* p, size_t n) {
    auto c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = write(fd, c, n);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Fill(size_t need) {
    if (end - begin >= need) return true;
    std::memmove(in.data(), in.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    if (need > in.size()) in.resize(need);
    while (end < need) {
      ssize_t r = read(fd, in.data() + end, in.size() - end);
      if (r <= 0) return false;
      end += static_cast<size_t>(r);
    }
    return true;
  }
  bool Take(void* out, size_t n) {
    if (!Fill(n)) return false;
    std::memcpy(out, in.data() + begin, n);
    begin += n;
    return true;
  }
  // The next LLMsg; body stays valid until the next call.
  bool Next(uint32_t* type, const uint8_t** body, uint32_t* size) {
    if (!Fill(20)) return false;
    *size = get32(in.data() + begin + 8);
    *type = get32(in.data() + begin + 12);
    if (!Fill(20 + static_cast<size_t>(*size))) return false;
    *body = in.data() + begin + 20;
    begin += 20 + *size;
    return true;
  }
};

std::vector<uint8_t> blockOf(TqMessage* m) {
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::vector<uint8_t> b(size);
  TqMsgSaveMessageToBlock(m, b.data(), b.size());
  return b;
}

// The raw relay's two clients and the LLMsgs they exchange; a second thread answers as B.
class RawRelay {
 public:
  bool Open() {
    if (!a_.Open(peer_.port(), "rawA") || !b_.Open(peer_.port(), "rawB")) return false;
    // The request as LLT_SEND_SYNC: oper_num, reply timeout, block.
    TqMessage* m = request();
    TqMsgSetFieldStr(m, "Tq_To", "TESTNODE.rawB");
    std::vector<uint8_t> block = blockOf(m);
    TqMsgFreeMessage(m);
    std::vector<uint8_t> body(8);
    uint32_t timeout = kWait;
    std::memcpy(body.data() + 4, &timeout, 4);
    body.insert(body.end(), block.begin(), block.end());
    send_ = tqtest::TestRouterPeer::LLMsg(kSendSync, body.data(), body.size());
    // The reply as LLT_POSTREPLY: oper_num, block with Tq_ReplyId patched in per request.
    TqMessage* r = nullptr;
    TqMsgCreateMessage(&r);
    TqMsgSetFieldUINT64(r, "Tq_ReplyId", 0);
    TqMsgSetBody(r, kPayload.data(), kPayload.size());
    std::vector<uint8_t> replyBlock = blockOf(r);
    TqMsgFreeMessage(r);
    std::vector<uint8_t> replyBody(4);
    replyBody.insert(replyBody.end(), replyBlock.begin(), replyBlock.end());
    reply_ = tqtest::TestRouterPeer::LLMsg(kPostReply, replyBody.data(), replyBody.size());
    const void* idField = nullptr;
    size_t idSize = 0;
    TqMsgGetBinaryFieldFromBlock(reply_.data() + 24, replyBlock.size(), "Tq_ReplyId", &idField,
                                 &idSize);
    idAt_ = static_cast<const uint8_t*>(idField) - reply_.data();
    other_ = std::thread([this] { Answer(); });
    return true;
  }
  ~RawRelay() {
    if (!other_.joinable()) return;
    shutdown(b_.fd, SHUT_RDWR);
    other_.join();
  }
  // One request and its reply; false when the link failed.
  bool Trip() {
    ++oper_;
    std::memcpy(send_.data() + 20, &oper_, 4);
    if (!a_.Write(send_.data(), send_.size())) return false;
    for (;;) {
      uint32_t type = 0, size = 0;
      const uint8_t* in;
      if (!a_.Next(&type, &in, &size)) return false;
      if (type == kSyncReply) return true;
    }
  }

 private:
  void Answer() {
    uint32_t oper = 0;
    for (;;) {
      uint32_t type, size;
      const uint8_t* in;
      if (!b_.Next(&type, &in, &size)) return;
      if (type != kSendMessage) continue;
      const void* id = nullptr;
      size_t n = 0;
      if (TqMsgGetBinaryFieldFromBlock(in, size, "Tq_SendId", &id, &n) != 0 || n != 8) return;
      std::memcpy(reply_.data() + idAt_, id, 8);
      ++oper;
      std::memcpy(reply_.data() + 20, &oper, 4);
      if (!b_.Write(reply_.data(), reply_.size())) return;
    }
  }

  tqtest::TestRouterPeer peer_;
  RawClient a_, b_;
  std::vector<uint8_t> send_, reply_;
  size_t idAt_ = 0;
  uint32_t oper_ = 0;
  std::thread other_;
};

void RawRelay100(benchmark::State& state) {
  RawRelay relay;
  if (!relay.Open()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<double> trips;
  trips.reserve(1 << 20);
  for (auto _ : state) {
    auto start = Clock::now();
    if (!relay.Trip()) {
      state.SkipWithError("relay failed");
      break;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  tqbench::setPercentiles(state, trips);
}
BENCHMARK(RawRelay100)->UseRealTime();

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

// ---- syscalls per round trip

// Runs n untimed round trips of one kind ("mq", "raw", or "post": posts of Post100): the
// process that strace counts in syscallsPerTrip.
int countTrips(const std::string& kind, long n) {
  if (kind == "raw") {
    RawRelay relay;
    if (!relay.Open()) return 1;
    for (long i = 0; i < n; ++i)
      if (!relay.Trip()) return 1;
    return 0;
  }
  if (kind != "mq" && kind != "post") return 2;
  Link link("LOCK", kind == "mq");
  TqMessage* req = request();
  int rc = 0;
  for (long i = 0; i < n && rc == 0; ++i) {
    if (kind == "post") {
      if (TqMQPostMsg(link.a, req) != 0) rc = 1;
      continue;
    }
    TqMessage* reply = nullptr;
    if (TqMQSendMsg(link.a, req, &reply, kWait) != 0 || reply == nullptr) rc = 1;
    TqMsgFreeMessage(reply);
  }
  TqMsgFreeMessage(req);
  return rc;
}

// System calls of the whole process (client, answering side and router stand-in) for n trips,
// counted by `strace -f -c`; -1 when strace cannot run.
long countSyscalls(const std::string& exe, const std::string& kind, long n) {
  char dir[] = "/tmp/mq_tcp_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string out = std::string(dir) + "/count";
  const std::string trips = "--count_trips=" + kind + ":" + std::to_string(n);
  std::vector<std::string> args = {"strace", "-f", "-c", "-o", out, exe, trips};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  long calls = -1;
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "strace", nullptr, nullptr, argv.data(), environ) == 0 &&
      waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
    std::ifstream in(out);
    std::string line, last;
    while (std::getline(in, line))
      if (line.find(" total") != std::string::npos) last = line;
    std::istringstream fields(last);
    std::string pct, seconds, usecs;
    if (!(fields >> pct >> seconds >> usecs >> calls)) calls = -1;
  }
  unlink(out.c_str());
  rmdir(dir);
  return calls;
}

// Syscalls per trip: the difference of two counts, so that setting up and tearing down the
// links drops out.
double syscallsPerTrip(const std::string& kind) {
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return -1;
  exe[len] = 0;
  constexpr long kFew = 500, kMany = 2500;
  long few = countSyscalls(exe, kind, kFew), many = countSyscalls(exe, kind, kMany);
  if (few < 0 || many < few) return -1;
  return static_cast<double>(many - few) / (kMany - kFew);
}

// The summary, from the medians of the repetitions, each with its spread.
class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    using tqbench::Figure;
    std::printf("\nMQ over TCP (loopback, through the test router peer; medians, spread):\n");
    for (const char* name : {"RoundTrip100/LOCK", "RoundTrip100/NOLOCK", "RawRelay100"}) {
      Figure p50 = counter(name, "p50_us"), p99 = counter(name, "p99_us");
      if (!p50.valid()) continue;
      std::printf("  %-22s p50 %7.1f us %s  p99 %7.1f us %s\n", name, p50.median,
                  spread(p50).c_str(), p99.median, spread(p99).c_str());
    }
    Figure ours = time("RoundTrip100/LOCK"), raw = time("RawRelay100");
    if (ours.valid() && raw.valid())
      std::printf("  round trip / raw relay (mean time per trip): %.2f (target <= 1.2)\n",
                  ours.median / raw.median);
    if (ours.valid() && raw.valid()) {
      const double mq = syscallsPerTrip("mq"), relay = syscallsPerTrip("raw");
      if (mq > 0 && relay > 0)
        std::printf("  syscalls per trip (strace -f -c, whole process): MQ client %.1f, raw relay "
                    "%.1f, difference %.1f (target <= 2)\n",
                    mq, relay, mq - relay);
      else
        std::printf("  syscalls per trip: not counted (strace not available)\n");
    }
    Figure posts = counter("Post100", "items_per_second");
    if (posts.valid())
      std::printf("  Post100                %10.0f posts/s %s\n", posts.median,
                  spread(posts).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --count_trips=KIND:N: the untimed run that the syscall count traces.
  const std::string flag = "--count_trips=";
  if (argc == 2 && std::strncmp(argv[1], flag.c_str(), flag.size()) == 0) {
    std::string spec = argv[1] + flag.size();
    size_t colon = spec.find(':');
    if (colon == std::string::npos) return 2;
    return countTrips(spec.substr(0, colon), std::atol(spec.c_str() + colon + 1));
  }
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
