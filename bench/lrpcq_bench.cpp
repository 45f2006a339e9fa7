// The local queue between two processes against a Unix-domain stream socket pair, measured in
// the same run:
//   Stream64  one-way rate of 64-byte messages (one write per message; the receiver acks every
//             block of messages, so the time covers delivery)
//   PingPong64 round trip of a 64-byte message (each iteration one request and its echo)
//   Stream1M  one-way bandwidth of 1 MiB messages
//   Memcpy1M  memcpy of 1 MiB in one process, the yardstick for Stream1M
// The local-queue reader takes its packets in place (no copy), as the queue is meant to be
// used; the socket reader reads into a buffer of its own. After the table a summary gives the
// queue's rates over the socket's and over memcpy.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TqSys.h"
#include "bench_report.h"

namespace {

constexpr uint32_t kWait = 60000;
constexpr int kBlock64 = 10000;  // 64-byte messages per ack
constexpr int kBlock1M = 64;     // 1 MiB messages per ack
constexpr size_t k1M = 1 << 20;

using Clock = std::chrono::steady_clock;

// ---- the other process

enum class Role { SinkAck, Echo };

// Reads messages of size bytes; acks every block of them (SinkAck) or echoes each (Echo).
[[noreturn]] void lrpcqChild(const std::string& server, Role role, int block) {
  LrpcqChannel* ch = nullptr;
  if (TqLRPCQCreate(&ch) != 0 || TqLRPCQConnect(ch, server.c_str(), kWait) != 0) _exit(2);
  int count = 0;
  for (;;) {
    const void* data;
    uint32_t size;
    if (TqLRPCQRead(ch, &data, &size, kWait) != 0) break;
    if (role == Role::Echo) {
      if (TqLRPCQWrite(ch, data, size, kWait) != 0) break;
    } else if (++count == block) {
      count = 0;
      if (TqLRPCQWrite(ch, "a", 1, kWait) != 0) break;
    }
    TqLRPCQFinishReading(ch);
  }
  TqLRPCQFree(ch);
  _exit(0);
}

bool readFull(int fd, void* buf, size_t n) {
  auto p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  auto p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void socketChild(int fd, Role role, size_t messageSize, int block) {
  std::vector<char> buf(role == Role::Echo ? messageSize : 1 << 20);
  size_t perAck = messageSize * static_cast<size_t>(block), got = 0;
  for (;;) {
    if (role == Role::Echo) {
      if (!readFull(fd, buf.data(), messageSize) || !writeFull(fd, buf.data(), messageSize)) break;
      continue;
    }
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    while (got >= perAck) {
      got -= perAck;
      if (!writeFull(fd, "a", 1)) _exit(0);
    }
  }
  _exit(0);
}

// ---- this process's end of each transport

class LrpcqEnd {
 public:
  LrpcqEnd(Role role, int block) {
    static int counter = 0;
    std::string name = "tq_lrpcq_bench_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    if (TqLRPCQCreateServer(name.c_str(), &server_) != 0) return;
    child_ = fork();
    if (child_ == 0) lrpcqChild(name, role, block);
    TqLRPCQListen(server_, &channel_, kWait);
  }
  ~LrpcqEnd() {
    if (channel_) TqLRPCQFree(channel_);  // the child reads "closed" and ends
    if (server_) TqLRPCQFreeServer(server_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool ok() const { return channel_ != nullptr; }
  bool Send(const void* data, uint32_t size) { return TqLRPCQWrite(channel_, data, size, kWait) == 0; }
  bool Receive() {
    const void* data;
    uint32_t size;
    if (TqLRPCQRead(channel_, &data, &size, kWait) != 0) return false;
    benchmark::DoNotOptimize(data);
    return TqLRPCQFinishReading(channel_) == 0;
  }

 private:
  LrpcqServer* server_ = nullptr;
  LrpcqChannel* channel_ = nullptr;
  pid_t child_ = -1;
};

class SocketEnd {
 public:
  SocketEnd(Role role, size_t messageSize, int block) : size_(messageSize) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(fds[0]);
      socketChild(fds[1], role, messageSize, block);
    }
    close(fds[1]);
    fd_ = fds[0];
    buf_.resize(messageSize);
  }
  ~SocketEnd() {
    if (fd_ >= 0) close(fd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const void* data, uint32_t size) { return writeFull(fd_, data, size); }
  bool Receive(size_t n) { return readFull(fd_, buf_.data(), n); }

 private:
  size_t size_;
  int fd_ = -1;
  pid_t child_ = -1;
  std::vector<char> buf_;
};

// ---- benchmarks

template <class End>
bool receiveAck(End& end);
template <>
bool receiveAck(LrpcqEnd& end) {
  return end.Receive();
}
template <>
bool receiveAck(SocketEnd& end) {
  return end.Receive(1);
}

template <class End>
void stream(benchmark::State& state, End& end, size_t size, int block) {
  if (!end.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<char> msg(size, 'm');
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < block; ++i)
      if (!end.Send(msg.data(), static_cast<uint32_t>(size))) {
        state.SkipWithError("send failed");
        return;
      }
    if (!receiveAck(end)) {
      state.SkipWithError("ack missing");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * block);
  state.SetBytesProcessed(state.iterations() * block * static_cast<int64_t>(size));
}

void BM_Stream64_Lrpcq(benchmark::State& state) {
  LrpcqEnd end(Role::SinkAck, kBlock64);
  stream(state, end, 64, kBlock64);
}
void BM_Stream64_Socket(benchmark::State& state) {
  SocketEnd end(Role::SinkAck, 64, kBlock64);
  stream(state, end, 64, kBlock64);
}
void BM_Stream1M_Lrpcq(benchmark::State& state) {
  LrpcqEnd end(Role::SinkAck, kBlock1M);
  stream(state, end, k1M, kBlock1M);
}
void BM_Stream1M_Socket(benchmark::State& state) {
  SocketEnd end(Role::SinkAck, k1M, kBlock1M);
  stream(state, end, k1M, kBlock1M);
}

void BM_PingPong64_Lrpcq(benchmark::State& state) {
  LrpcqEnd end(Role::Echo, 0);
  char msg[64] = {};
  for (auto _ : state)
    if (!end.ok() || !end.Send(msg, 64) || !end.Receive()) {
      state.SkipWithError("round trip failed");
      return;
    }
  state.SetItemsProcessed(state.iterations());
}
void BM_PingPong64_Socket(benchmark::State& state) {
  SocketEnd end(Role::Echo, 64, 0);
  char msg[64] = {};
  for (auto _ : state)
    if (!end.ok() || !end.Send(msg, 64) || !end.Receive(64)) {
      state.SkipWithError("round trip failed");
      return;
    }
  state.SetItemsProcessed(state.iterations());
}

void BM_Memcpy1M(benchmark::State& state) {
  std::vector<char> src(k1M, 's'), dst(k1M);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), k1M);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(k1M));
}

BENCHMARK(BM_Stream64_Lrpcq)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream64_Socket)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_PingPong64_Lrpcq)->MinTime(1.0);
BENCHMARK(BM_PingPong64_Socket)->MinTime(1.0);
BENCHMARK(BM_Stream1M_Lrpcq)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream1M_Socket)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Memcpy1M)->MinTime(1.0);

// Prints the table as usual and keeps each run's rates for the summary.
class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nLocal queue against the socket pair and memcpy:\n");
    double q = items_["BM_Stream64_Lrpcq"], s = items_["BM_Stream64_Socket"];
    if (q > 0 && s > 0)
      std::printf("  64-byte messages/s  %12.0f vs %12.0f  ratio %5.2fx (target >= 2)\n", q, s,
                  q / s);
    double ql = latency_["BM_PingPong64_Lrpcq"], sl = latency_["BM_PingPong64_Socket"];
    if (ql > 0 && sl > 0)
      std::printf("  64-byte round trip  %9.2f us vs %9.2f us  ratio %5.2fx\n", ql / 1000,
                  sl / 1000, sl / ql);
    double qb = bytes_["BM_Stream1M_Lrpcq"], sb = bytes_["BM_Stream1M_Socket"],
           mb = bytes_["BM_Memcpy1M"];
    if (qb > 0 && mb > 0)
      std::printf("  1 MiB messages      %9.0f MB/s (socket %9.0f MB/s, memcpy %9.0f MB/s)  "
                  "queue/memcpy %5.2f (target >= 0.5), queue/socket %5.2fx\n",
                  qb / 1e6, sb / 1e6, mb / 1e6, qb / mb, sb > 0 ? qb / sb : 0.0);
  }

 protected:
  void record(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) return;
    auto items = run.counters.find("items_per_second");
    auto bytes = run.counters.find("bytes_per_second");
    const std::string& name = run.run_name.function_name;
    if (items != run.counters.end()) items_[name] = items->second;
    if (bytes != run.counters.end()) bytes_[name] = bytes->second;
    latency_[name] = run.GetAdjustedRealTime();
  }

 private:
  std::map<std::string, double> items_, bytes_, latency_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
