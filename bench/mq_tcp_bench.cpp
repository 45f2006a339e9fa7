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
// THREAD_POLICY only chooses between the policies of the local queue: over TCP the connection
// always locks, so the two round-trip rows run the same code and should agree within noise.
// After the table a summary prints the round trips in microseconds and the posts per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void RawRelay100(benchmark::State& state) {
  tqtest::TestRouterPeer peer;
  RawClient a, b;
  if (!a.Open(peer.port(), "rawA") || !b.Open(peer.port(), "rawB")) {
    state.SkipWithError("setup failed");
    return;
  }
  // The request as LLT_SEND_SYNC: oper_num, reply timeout, block.
  TqMessage* m = request();
  TqMsgSetFieldStr(m, "Tq_To", "TESTNODE.rawB");
  std::vector<uint8_t> block = blockOf(m);
  TqMsgFreeMessage(m);
  std::vector<uint8_t> body(8);
  uint32_t timeout = kWait;
  std::memcpy(body.data() + 4, &timeout, 4);
  body.insert(body.end(), block.begin(), block.end());
  std::vector<uint8_t> send = tqtest::TestRouterPeer::LLMsg(kSendSync, body.data(), body.size());
  // The reply as LLT_POSTREPLY: oper_num, block with Tq_ReplyId patched in per request.
  TqMessage* r = nullptr;
  TqMsgCreateMessage(&r);
  TqMsgSetFieldUINT64(r, "Tq_ReplyId", 0);
  TqMsgSetBody(r, kPayload.data(), kPayload.size());
  std::vector<uint8_t> replyBlock = blockOf(r);
  TqMsgFreeMessage(r);
  std::vector<uint8_t> replyBody(4);
  replyBody.insert(replyBody.end(), replyBlock.begin(), replyBlock.end());
  std::vector<uint8_t> reply =
      tqtest::TestRouterPeer::LLMsg(kPostReply, replyBody.data(), replyBody.size());
  const void* idField = nullptr;
  size_t idSize = 0;
  TqMsgGetBinaryFieldFromBlock(reply.data() + 24, replyBlock.size(), "Tq_ReplyId", &idField,
                               &idSize);
  const size_t idAt = static_cast<const uint8_t*>(idField) - reply.data();

  std::atomic<bool> stop{false};
  std::thread other([&] {
    uint32_t oper = 0;
    while (!stop) {
      uint32_t type, size;
      const uint8_t* in;
      if (!b.Next(&type, &in, &size)) return;
      if (type != kSendMessage) continue;
      const void* id = nullptr;
      size_t n = 0;
      if (TqMsgGetBinaryFieldFromBlock(in, size, "Tq_SendId", &id, &n) != 0 || n != 8) return;
      std::memcpy(reply.data() + idAt, id, 8);
      ++oper;
      std::memcpy(reply.data() + 20, &oper, 4);
      if (!b.Write(reply.data(), reply.size())) return;
    }
  });
  std::vector<double> trips;
  trips.reserve(1 << 20);
  uint32_t oper = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ++oper;
    std::memcpy(send.data() + 20, &oper, 4);
    bool ok = a.Write(send.data(), send.size());
    bool replied = false;
    while (ok && !replied) {
      uint32_t type = 0, size = 0;
      const uint8_t* in;
      ok = a.Next(&type, &in, &size);
      replied = type == kSyncReply;
    }
    if (!ok) {
      state.SkipWithError("relay failed");
      break;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop = true;
  shutdown(b.fd, SHUT_RDWR);
  other.join();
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
    Figure posts = counter("Post100", "items_per_second");
    if (posts.valid())
      std::printf("  Post100                %10.0f posts/s %s\n", posts.median,
                  spread(posts).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
