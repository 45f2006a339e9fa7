// The local queue between two processes against a Unix-domain stream socket pair, measured in
// the same run:
//   Stream64  one-way rate of 64-byte messages (the receiver acks every block of messages, so
//             the time covers delivery); each transport both unbatched (one write, or one
//             TqLRPCQWrite, per message) and batched, 64 messages per write on the socket and
//             64 per TqLRPCQStartWriting .. TqLRPCQFinishWriting on the queue (one publish and
//             one event per batch), as a user who wants speed would write them
//   PingPong64 round trip of a 64-byte message (each iteration one request and its echo), on
//             rings warmed first (every page of both rings touched), with p50 and p99
//   Stream1M  one-way bandwidth of 1 MiB messages
//   Memcpy1M  memcpy of 1 MiB in one process, cache-hot
//   SameWork1M one thread doing the queue's work for each 1 MiB message: copy it into a
//             ring-sized (10 MiB) area at rotating offsets, then sum it there
// Every reader touches every payload byte: the local-queue reader sums its packets in place,
// the socket reader reads them into a buffer of its own. After the table a summary gives the
// queue's rates over the socket's and over the yardsticks (medians of interleaved
// repetitions). The 1 MiB target is set against SameWork1M, not the cache-hot memcpy: moving a
// message through the queue is one copy into a 10 MiB area that no cache keeps plus one read
// of it, and SameWork1M does exactly that work in one thread, without the second core.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kBlock64 = 10240;  // 64-byte messages per ack (a multiple of kBatch)
constexpr int kBlock1M = 64;     // 1 MiB messages per ack
constexpr size_t k1M = 1 << 20;
constexpr int kBatch = 64;       // messages per write (socket) or per batch (queue)
constexpr uint32_t kRingSize = 0xA00000u;  // the queue's default buffer size

// Reads every byte, as a consumer of the data would.
uint64_t sumBytes(const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    sum += w;
  }
  for (; i < size; ++i) sum += p[i];
  return sum;
}

using Clock = std::chrono::steady_clock;

// ---- the other process

enum class Role { SinkAck, Echo };

// Reads messages of size bytes; acks every block of them (SinkAck) or echoes each (Echo).
[[noreturn]] void lrpcqChild(const std::string& server, Role role, int block) {
  LrpcqChannel* ch = nullptr;
  if (TqLRPCQCreate(&ch) != 0 || TqLRPCQConnect(ch, server.c_str(), kWait) != 0) _exit(2);
  int count = 0;
  volatile uint64_t sink = 0;
  for (;;) {
    const void* data;
    uint32_t size;
    if (TqLRPCQRead(ch, &data, &size, kWait) != 0) break;
    sink = sink + sumBytes(data, size);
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
  // count messages of size bytes each, laid out back to back in data, as one batch.
  bool SendBatch(const char* data, uint32_t size, int count) {
    if (TqLRPCQStartWriting(channel_) != 0) return false;
    for (int i = 0; i < count; ++i)
      if (TqLRPCQWrite(channel_, data + static_cast<size_t>(i) * size, size, kWait) != 0) {
        TqLRPCQCancelWriting(channel_);
        return false;
      }
    return TqLRPCQFinishWriting(channel_) == 0;
  }
  bool Receive() {
    const void* data;
    uint32_t size;
    if (TqLRPCQRead(channel_, &data, &size, kWait) != 0) return false;
    benchmark::DoNotOptimize(sumBytes(data, size));
    return TqLRPCQFinishReading(channel_) == 0;
  }
  // Sends every payload through the echo once: touches every page of both rings.
  bool Warm(uint32_t ringSize) {
    std::vector<char> big(60000, 'w');
    for (uint32_t sent = 0; sent < ringSize + ringSize / 4; sent += big.size())
      if (!Send(big.data(), static_cast<uint32_t>(big.size())) || !Receive()) return false;
    return true;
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
  bool SendBatch(const char* data, uint32_t size, int count) {
    return writeFull(fd_, data, static_cast<size_t>(size) * static_cast<size_t>(count));
  }
  bool Warm(uint32_t) { return true; }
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

// batch: messages handed over at once (SendBatch), 1 for one Send per message.
template <class End>
void stream(benchmark::State& state, End& end, size_t size, int block, int batch = 1) {
  if (!end.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<char> msg(size * static_cast<size_t>(batch), 'm');
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < block; i += batch)
      if (batch == 1 ? !end.Send(msg.data(), static_cast<uint32_t>(size))
                     : !end.SendBatch(msg.data(), static_cast<uint32_t>(size), batch)) {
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
void BM_Stream64_LrpcqBatched(benchmark::State& state) {
  static_assert(kBlock64 % kBatch == 0);
  LrpcqEnd end(Role::SinkAck, kBlock64);
  stream(state, end, 64, kBlock64, kBatch);
}
void BM_Stream64_Socket(benchmark::State& state) {
  SocketEnd end(Role::SinkAck, 64, kBlock64);
  stream(state, end, 64, kBlock64);
}
void BM_Stream64_SocketBatched(benchmark::State& state) {
  SocketEnd end(Role::SinkAck, 64, kBlock64);
  stream(state, end, 64, kBlock64, kBatch);
}
void BM_Stream1M_Lrpcq(benchmark::State& state) {
  LrpcqEnd end(Role::SinkAck, kBlock1M);
  stream(state, end, k1M, kBlock1M);
}
void BM_Stream1M_Socket(benchmark::State& state) {
  SocketEnd end(Role::SinkAck, k1M, kBlock1M);
  stream(state, end, k1M, kBlock1M);
}

// Round trips, each timed on its own for the percentiles (p50_us, p99_us counters).
template <class End, class Receive>
void pingPong(benchmark::State& state, End& end, Receive receive) {
  if (!end.ok() || !end.Warm(kRingSize)) {
    state.SkipWithError("setup failed");
    return;
  }
  char msg[64] = {};
  std::vector<double> trips;
  trips.reserve(1 << 20);
  for (auto _ : state) {
    auto start = Clock::now();
    if (!end.Send(msg, 64) || !receive(end)) {
      state.SkipWithError("round trip failed");
      return;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  tqbench::setPercentiles(state, trips);
}

void BM_PingPong64_Lrpcq(benchmark::State& state) {
  // The ring size is the queue's default (10 MiB), which Warm fills once and a quarter.
  LrpcqEnd end(Role::Echo, 0);
  pingPong(state, end, [](LrpcqEnd& e) { return e.Receive(); });
}
void BM_PingPong64_Socket(benchmark::State& state) {
  SocketEnd end(Role::Echo, 64, 0);
  pingPong(state, end, [](SocketEnd& e) { return e.Receive(64); });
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

// The queue's work on one 1 MiB message in one thread: the writer's copy into the ring (at
// the next position, wrapping as the ring does) and the reader's sum of it in place.
void BM_SameWork1M(benchmark::State& state) {
  const size_t area = kRingSize - 20, step = k1M + 8;  // data area; payload and its header
  std::vector<char> src(k1M, 's'), ring(area, 0);
  size_t at = 0;
  for (auto _ : state) {
    if (area - at < step) at = 0;
    std::memcpy(ring.data() + at + 8, src.data(), k1M);
    benchmark::DoNotOptimize(sumBytes(ring.data() + at + 8, k1M));
    at += step;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(k1M));
}

BENCHMARK(BM_Stream64_Lrpcq)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream64_LrpcqBatched)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream64_Socket)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream64_SocketBatched)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_PingPong64_Lrpcq)->MinTime(1.0);
BENCHMARK(BM_PingPong64_Socket)->MinTime(1.0);
BENCHMARK(BM_Stream1M_Lrpcq)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Stream1M_Socket)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Memcpy1M)->MinTime(1.0);
BENCHMARK(BM_SameWork1M)->MinTime(1.0);

// The summary, from the medians of the repetitions, each with its spread.
class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    using tqbench::Figure;
    std::printf("\nLocal queue against the socket pair and memcpy (medians, spread):\n");
    Figure q = items("BM_Stream64_Lrpcq"), qb = items("BM_Stream64_LrpcqBatched"),
           s = items("BM_Stream64_Socket"), sb = items("BM_Stream64_SocketBatched");
    if (q.valid() && s.valid())
      std::printf("  64-byte messages/s  queue %.0f %s, socket %.0f %s: unbatched pair %.2fx\n",
                  q.median, spread(q).c_str(), s.median, spread(s).c_str(), q.median / s.median);
    if (qb.valid() && sb.valid())
      std::printf("                      batched (%d): queue %.0f %s, socket %.0f %s: batched "
                  "pair %.2fx (target >= 2)\n",
                  kBatch, qb.median, spread(qb).c_str(), sb.median, spread(sb).c_str(),
                  qb.median / sb.median);
    if (q.valid() && sb.valid())
      std::printf("                      unbatched queue / batched socket %.2fx\n",
                  q.median / sb.median);
    Figure q50 = counter("BM_PingPong64_Lrpcq", "p50_us"),
           q99 = counter("BM_PingPong64_Lrpcq", "p99_us"),
           s50 = counter("BM_PingPong64_Socket", "p50_us"),
           s99 = counter("BM_PingPong64_Socket", "p99_us");
    if (q50.valid() && s50.valid())
      std::printf("  64-byte round trip  p50 %.2f us %s vs %.2f us %s  ratio %.2f (target <= 0.5)\n"
                  "                      p99 %.2f us %s vs %.2f us %s  ratio %.2f (target <= 1)\n",
                  q50.median, spread(q50).c_str(), s50.median, spread(s50).c_str(),
                  q50.median / s50.median, q99.median, spread(q99).c_str(), s99.median,
                  spread(s99).c_str(), s99.median > 0 ? q99.median / s99.median : 0.0);
    Figure q1 = bytes("BM_Stream1M_Lrpcq"), s1 = bytes("BM_Stream1M_Socket"),
           mb = counter("BM_Memcpy1M", "bytes_per_second"),
           wb = counter("BM_SameWork1M", "bytes_per_second");
    if (q1.valid() && mb.valid() && wb.valid())
      std::printf("  1 MiB messages      queue %.0f MB/s %s, socket %.0f MB/s %s\n"
                  "                      same work in one thread %.0f MB/s %s, cache-hot memcpy "
                  "%.0f MB/s %s\n"
                  "                      queue/same work %.2f (target >= 0.5), queue/memcpy %.2f, "
                  "queue/socket %.2fx\n",
                  q1.median / 1e6, spread(q1).c_str(), s1.median / 1e6, spread(s1).c_str(),
                  wb.median / 1e6, spread(wb).c_str(), mb.median / 1e6, spread(mb).c_str(),
                  q1.median / wb.median, q1.median / mb.median,
                  s1.valid() ? q1.median / s1.median : 0.0);
  }

 private:
  tqbench::Figure items(const std::string& name) const {
    return counter(name, "items_per_second");
  }
  tqbench::Figure bytes(const std::string& name) const {
    return counter(name, "bytes_per_second");
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
