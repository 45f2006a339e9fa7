// Router links against a plain gather-write loop, measured in the same run:
//   Link/0, Link/1   one router link stack to another over loopback TCP (the connection
//                    manager links to its own listener; pass-through crypto): 200000
//                    LLMsgs with 100-byte bodies posted on the outgoing link, the time runs
//                    until the last has been delivered on the incoming one; "compress" 0 and 1.
//   Raw              the same 200000 frames of 120 bytes written with writev (up to 1024
//                    frames per call) into one end of a connected loopback TCP pair, read
//                    by another thread from the other end.
// Each case runs 5 times, interleaved, and the summary compares the medians of messages per
// second. The machine is shared with other work: read the ratios as rough.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "router/core/links/testing/doubles.h"

namespace {

constexpr int kMessages = 200000;
constexpr uint32_t kBody = 100;
constexpr size_t kFrame = kBody + 20;

// One self-linked router: the manager, its pool and scheduler, and the logged-in pair.
class LinkPair {
 public:
  explicit LinkPair(int compress) {
    char dir[] = "/tmp/tqlinkbenchXXXXXX";
    dir_ = mkdtemp(dir);
    std::string ini = dir_ + "/router.ini";
    std::ofstream(ini) << "[TQMQROUTER]\ncompress=" << compress
                       << "\nconnection_check_delay=1000000\n";
    services_ = std::make_unique<linkstest::ServicesOnIni>(ini);
    services_->recordDeliveries = false;
    manager_ = std::make_unique<conn::CManager>();
    services_->resolver_.target = manager_.get();
    if (manager_->Init(0, &services_->pool_) != 0 ||
        manager_->Connect("127.0.0.1", manager_->BoundPort(), false, &out_) != 0 ||
        out_->Connect(nullptr) != 0) {
      std::fprintf(stderr, "link set-up failed\n");
      std::exit(1);
    }
    while (services_->loginCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LinkPair() {
    out_->Release();
    manager_->Shutdown();
    for (int i = 0; i < 500 && manager_->LinkCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    services_->resolver_.target = nullptr;
    services_.reset();
    manager_.reset();
    std::remove((dir_ + "/router.ini").c_str());
    rmdir(dir_.c_str());
  }
  void run() {
    uint64_t target = services_->deliveredTotal.load() + kMessages;
    std::string body(kBody, 'm');
    for (int i = 0; i < kMessages; ++i) out_->PostLLMsg(0x7000, body.data(), kBody, 0);
    while (services_->deliveredTotal.load() < target) std::this_thread::yield();
  }

 private:
  std::string dir_;
  std::unique_ptr<linkstest::ServicesOnIni> services_;
  std::unique_ptr<conn::CManager> manager_;
  IMsgConnection* out_ = nullptr;
};

void BM_Link(benchmark::State& state) {
  LinkPair pair(static_cast<int>(state.range(0)));
  for (auto _ : state) pair.run();
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// A connected loopback TCP pair.
void tcpPair(int* a, int* b) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(l, 1);
  socklen_t len = sizeof addr;
  getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  *a = socket(AF_INET, SOCK_STREAM, 0);
  connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  *b = accept(l, nullptr, nullptr);
  close(l);
}

void BM_Raw(benchmark::State& state) {
  int w, r;
  tcpPair(&w, &r);
  std::vector<std::string> frames(1024, std::string(kFrame, 'm'));
  std::vector<iovec> iov(1024);
  for (size_t i = 0; i < iov.size(); ++i) iov[i] = {frames[i].data(), kFrame};
  for (auto _ : state) {
    std::thread reader([&] {
      size_t want = static_cast<size_t>(kMessages) * kFrame, got = 0;
      std::vector<char> buf(1 << 20);
      while (got < want) {
        ssize_t n = recv(r, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    int left = kMessages;
    size_t partial = 0;  // bytes of the current gather already written
    while (left > 0) {
      int count = left < 1024 ? left : 1024;
      std::vector<iovec> g(iov.begin(), iov.begin() + count);
      size_t total = static_cast<size_t>(count) * kFrame, done = partial;
      // Skip what an earlier partial write took.
      size_t skip = partial;
      size_t first = 0;
      while (skip >= kFrame) {
        skip -= kFrame;
        ++first;
      }
      g[first].iov_base = static_cast<char*>(g[first].iov_base) + skip;
      g[first].iov_len -= skip;
      ssize_t n = writev(w, g.data() + first, static_cast<int>(count - first));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      if (done == total) {
        left -= count;
        partial = 0;
      } else {
        partial = done;
      }
    }
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  close(w);
  close(r);
}

BENCHMARK(BM_Link)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    tqbench::Figure raw = counter("BM_Raw", "items_per_second");
    tqbench::Figure plain = counter("BM_Link/0", "items_per_second");
    tqbench::Figure batched = counter("BM_Link/1", "items_per_second");
    if (!raw.valid() || !plain.valid() || !batched.valid()) return;
    std::printf("\nLLMsgs of 100 bytes per second (medians):\n");
    std::printf("  raw writev loop      %12.0f %s\n", raw.median, spread(raw).c_str());
    std::printf("  links, compress 0    %12.0f %s  ratio %.2f (goal >= 0.5)\n", plain.median,
                spread(plain).c_str(), plain.median / raw.median);
    std::printf("  links, compress 1    %12.0f %s  ratio %.2f\n", batched.median,
                spread(batched).c_str(), batched.median / raw.median);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The process log open as in the router (a file, every gate at its default), so that the
  // links' trace gates cost what they cost there.
  char dir[] = "/tmp/tqlinklogXXXXXX";
  std::string logDir = mkdtemp(dir);
  std::ofstream(logDir + "/log.ini") << "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile="
                                     << logDir << "/bench.log\n";
  CIniImpl* ini = nullptr;
  if (TqIniCustOpen(&ini, (logDir + "/log.ini").c_str()) != 0 || TqLogOpenEx("tqsyslog", ini) != 0) {
    std::fprintf(stderr, "log open failed\n");
    return 1;
  }
  Reporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, nullptr, 5);
  TqLogClose();
  TqIniCustClose(ini);
  std::remove((logDir + "/bench.log").c_str());
  std::remove((logDir + "/log.ini").c_str());
  rmdir(logDir.c_str());
  return rc;
}
