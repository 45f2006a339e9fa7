// Local RPC round trip against a Unix-domain stream socket between the same two processes,
// measured in the same run:
//   client (this process)                      server (one forked child, two threads)
//   sync call, 64-byte parameter block   ->    handler writes a 64-byte reply into the block
//   64-byte request on the socket        ->    echo thread answers with 64 bytes
// The interleaved benchmark alternates batches of both round trips and keeps every sample;
// the summary prints p50 and p99 of each and the ratio of the medians (goal: LRPC p50 at most
// half the socket's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TqSysExt.h"
#include "bench_report.h"
#include "platform/named_semaphore.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 200;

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

TqErr replyHandler(void* parameters, void*) {
  std::memset(parameters, 'r', 64);
  return 0;
}

// Both transports with their server in one child process.
class Peers {
 public:
  Peers() {
    const std::string name = "tqlrpcbench_" + std::to_string(getpid());
    char dir[] = "/tmp/tqlrpcbench.XXXXXX";
    if (!mkdtemp(dir)) return;
    const std::string ini = std::string(dir) + "/s.ini";
    // c63: a 64-byte struct image.
    std::ofstream(ini) << "[dbscheme:" << name << "]\ntable=P\n[table:" << name << ":P]\nfield=data,c63\n";
    TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), name.c_str());
    if (!scheme_) return;
    // Both processes log as a program would (the trace gates are settled once the log is
    // open), each opening it after the fork.
    logIni_ = std::string(dir) + "/log.ini";
    std::ofstream(logIni_) << "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" << dir << "/bench.log\n";
    dir_ = dir;
    int fds[2], ready[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) serve(fds[1], ready[1]);
    close(fds[1]);
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) return;
    close(ready[0]);
    openLog();
    fd_ = fds[0];
    if (TqLRPCOpenAreaEx(scheme_, 10000, &area_) != 0 || TqLRPCCreateCall(area_, 0, &call_) != 0) return;
    TqLRPCGetCallParametersPointer(call_, &params_);
    ok_ = true;
  }
  ~Peers() {
    TqLRPCCloseCall(call_);
    TqLRPCCloseArea(area_);
    if (fd_ >= 0) close(fd_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    TqSchemeFreeScheme(scheme_);
    if (logOpen_) TqLogClose();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  bool lrpcRoundTrip() {
    std::memset(params_, 'q', 64);
    if (TqLRPCSyncCall(call_) != 0) return false;
    return static_cast<char*>(params_)[0] == 'r';
  }
  bool socketRoundTrip() {
    char msg[64];
    std::memset(msg, 'q', sizeof msg);
    return writeFull(fd_, msg, 64) && readFull(fd_, msg, 64);
  }

 private:
  void openLog() {
    CIniImpl* ini = nullptr;
    logOpen_ = TqIniCustOpen(&ini, logIni_.c_str()) == 0 && TqLogOpenEx("tqsyslog", ini) == 0;
  }

  [[noreturn]] void serve(int fd, int ready) {
    openLog();
    TqLRPCArea* area = nullptr;
    if (TqLRPCServerCreateAreaEx(65536, scheme_, 4, &area) != 0) _exit(2);
    TqLRPCServerRegisterHandlerByIndex(area, 0, replyHandler, nullptr);
    TqLRPCWaitHandle handle = nullptr;
    TqLRPCServerGetWaitHandle(area, &handle);
    std::thread echo([fd] {
      char buf[64];
      while (readFull(fd, buf, 64) && writeFull(fd, buf, 64)) {
      }
      _exit(0);
    });
    (void)!write(ready, "r", 1);
    for (;;)
      if (platform::semaphoreWait(handle, 0xFFFFFFFFu) == 0) TqLRPCServerProcessIncomingCall(area);
  }

  TqDBScheme* scheme_ = nullptr;
  TqLRPCArea* area_ = nullptr;
  TqLRPCCall* call_ = nullptr;
  void* params_ = nullptr;
  int fd_ = -1;
  pid_t child_ = -1;
  bool ok_ = false;
  bool logOpen_ = false;
  std::string dir_, logIni_;
};

Peers* g_peers = nullptr;
std::vector<double> g_lrpc, g_socket;  // samples in ns

template <class F>
bool timed(F&& roundTrip, std::vector<double>& samples) {
  const auto start = Clock::now();
  if (!roundTrip()) return false;
  samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  return true;
}

void BM_RoundTrip64_Lrpc(benchmark::State& state) {
  for (auto _ : state)
    if (!g_peers->ok() || !g_peers->lrpcRoundTrip()) state.SkipWithError("LRPC round trip failed");
  state.SetItemsProcessed(state.iterations());
}
void BM_RoundTrip64_Socket(benchmark::State& state) {
  for (auto _ : state)
    if (!g_peers->ok() || !g_peers->socketRoundTrip()) state.SkipWithError("socket round trip failed");
  state.SetItemsProcessed(state.iterations());
}
// Batches of each in turn; every round trip is a sample for the percentiles.
void BM_Interleaved(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!g_peers->ok() || !timed([] { return g_peers->lrpcRoundTrip(); }, g_lrpc)) {
        state.SkipWithError("LRPC round trip failed");
        return;
      }
    for (int i = 0; i < kBatch; ++i)
      if (!timed([] { return g_peers->socketRoundTrip(); }, g_socket)) {
        state.SkipWithError("socket round trip failed");
        return;
      }
  }
}

BENCHMARK(BM_RoundTrip64_Lrpc)->MinTime(0.5);
BENCHMARK(BM_RoundTrip64_Socket)->MinTime(0.5);
BENCHMARK(BM_Interleaved)->MinTime(1.0)->Repetitions(5);

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const double l50 = percentile(g_lrpc, 0.5), l99 = percentile(g_lrpc, 0.99);
    const double s50 = percentile(g_socket, 0.5), s99 = percentile(g_socket, 0.99);
    std::printf("\nSync call with a 64-byte block against a 64-byte socket request and reply "
                "(%zu samples each, interleaved):\n", g_lrpc.size());
    std::printf("  LRPC    p50 %8.2f us  p99 %8.2f us\n", l50 / 1000, l99 / 1000);
    std::printf("  socket  p50 %8.2f us  p99 %8.2f us\n", s50 / 1000, s99 / 1000);
    if (s50 > 0)
      std::printf("  p50 ratio LRPC/socket %5.2f (goal <= 0.5), p99 ratio %5.2f\n", l50 / s50,
                  s99 > 0 ? l99 / s99 : 0.0);
  }
};

void prepare() { g_peers = new Peers(); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  SummaryReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter, prepare);
  delete g_peers;
  return rc;
}
