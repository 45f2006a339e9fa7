// The router end to end, beside nats-server and raw socket relays of the same shape on the
// same loopback in the same run; every party is a process of its own (the routers, the
// authentication server, two nats-servers, the raw relays and their answering peer; this
// program holds the clients):
//   Posts/TCP, Posts/Local   100-byte TqMQPostMsg from one program to another through router R
//             (root node of a tree R <- C), over TCP and over the local queue; each post waits
//             for the router's operation result, as the API does
//   Posts/NATS               100-byte natsConnection_Publish followed by natsConnection_Flush,
//             the same shape: the sender waits for the server after every message
//   PostBatches/TCP          the same messages through TqMQPostMultipleMsgs, 100 a call
//   PostBatches/NATS         pipelined natsConnection_Publish, one flush per 1000
//   FanIn/TCP/10, /50        10 or 50 programs, each on a thread of its own, post to one
//   RoundTrip/TCP, /Local    TqMQSendMsg of a 100-byte request through R, answered with a
//             100-byte reply by a program on its own thread; timed one by one for p50 and p99
//             (counters p50_us, p99_us)
//   RoundTrip/NATS           natsConnection_Request against a responder, timed the same way
//   RoundTrip/Raw            100 bytes through one raw relay (a poll() loop that copies each
//             side's bytes to the other) to a peer that answers 100 bytes
//   RoundTrip2/TCP, /NATS, /Raw   the same through two hops: a program on R to one on C (plain
//             link), a two-server nats cluster, two raw relays in a row; the summary shows what
//             the hop between the routers adds (two-hop p50 less one-hop p50) beside what the
//             second raw relay adds
//   Bulk2/TCP/1M, /16M       one message of 1 MiB or 16 MiB - 64 KiB from a program on R to one
//             on C (plain link), the next sent when the receiver has it (bytes_per_second;
//             send_us and recv_us: the sender's CPU in the post call and the receiving
//             thread's CPU, per message)
//   Bulk2/Raw/1M, /16M       the same bytes through two raw relays, answered when all are in
// A post iteration is a batch of 1000 messages, counted when the receiving program has all of
// them (items per second = messages delivered per second). Counters of the router cases:
// cpu_us, the router's CPU time (user and system, all threads, from /proc) per message, trip
// or bulk message (both routers for the two-hop cases); sleeps, its threads' voluntary context
// switches per message (every hand-off between threads and every wait for a peer counts
// once). The nats cases count the nats-servers' CPU the same way. After the table the summary
// prints each comparison with its ratio and goal, then the system calls per message of the
// router and of nats-server under `strace -f -c` (attached for a fixed run of posts and of
// round trips, so that the tracing slows only that run).
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
constexpr size_t kBulk1M = size_t{1} << 20;
constexpr size_t kBulk16M = (size_t{16} << 20) - (size_t{64} << 10);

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

// ---- the raw relays and their peer: this program started again as a process of its own

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int listenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool tcpReachable(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The answering peer: each connection sends messages of a u32 length (host order) and that
// many bytes; each message, once read whole, is answered with a u32 100 and 100 bytes.
int runRawPeer(uint16_t port) {
  int l = listenOn(port);
  if (l < 0) return 1;
  for (;;) {
    int fd = accept(l, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    std::thread([fd] {
      std::vector<char> body;
      char answer[104];
      const uint32_t n = 100;
      std::memcpy(answer, &n, 4);
      std::memset(answer + 4, 'r', 100);
      uint32_t size;
      while (readAll(fd, &size, 4)) {
        body.resize(size);
        if (!readAll(fd, body.data(), size) || !writeAll(fd, answer, sizeof answer)) break;
      }
      close(fd);
    }).detach();
  }
}

// A relay: every connection accepted on port gets a connection of its own to target, and one
// poll() loop copies what either side sends to the other, as it comes.
int runRawRelay(uint16_t port, uint16_t target) {
  int l = listenOn(port);
  if (l < 0) return 1;
  std::vector<pollfd> fds{{l, POLLIN, 0}};
  std::vector<int> other{-1};  // the descriptor each one's bytes go to
  std::vector<char> buffer(256 << 10);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (r <= 0 || !writeAll(other[i], buffer.data(), static_cast<size_t>(r))) {
        // One side ended: both go.
        int a = fds[i].fd, b = other[i];
        close(a);
        close(b);
        for (size_t j = fds.size(); j-- > 1;)
          if (fds[j].fd == a || fds[j].fd == b) {
            fds.erase(fds.begin() + static_cast<long>(j));
            other.erase(other.begin() + static_cast<long>(j));
          }
        break;
      }
    }
    if (fds[0].revents & POLLIN) {
      int in = accept(l, nullptr, nullptr);
      if (in < 0) continue;
      noDelay(in);
      int out = connectTo(target);
      if (out < 0) {
        close(in);
        continue;
      }
      fds.push_back({in, POLLIN, 0});
      other.push_back(out);
      fds.push_back({out, POLLIN, 0});
      other.push_back(in);
    }
  }
}

// A client of the raw peer through the relays.
struct RawClient {
  int fd = -1;
  std::vector<char> message;
  explicit RawClient(uint16_t port) : fd(connectTo(port)) {}
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool trip(size_t bytes) {
    if (message.size() != bytes + 4) {
      message.assign(bytes + 4, 'p');
      const uint32_t n = static_cast<uint32_t>(bytes);
      std::memcpy(message.data(), &n, 4);
    }
    char answer[104];
    return writeAll(fd, message.data(), message.size()) && readAll(fd, answer, sizeof answer);
  }
};

// ---- CPU and sleeps of a process, from /proc

// User and system time of every thread of the process so far, in microseconds.
double processCpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are fields 14 and 15.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A CPU-time clock's reading in microseconds, 0 when it cannot be read.
double cpuClockUs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The calling thread's CPU time so far.
double threadCpuUs() { return cpuClockUs(CLOCK_THREAD_CPUTIME_ID); }

// Voluntary context switches of every thread of the process so far.
uint64_t processSleeps(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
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

// What the servers of a case (routers or nats-servers) spent during it.
class ServerUse {
 public:
  explicit ServerUse(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) {
      cpu_ += processCpuUs(p);
      sleeps_ += processSleeps(p);
    }
  }
  // Sets cpu_us and sleeps per unit of work.
  void count(benchmark::State& state, double units) const {
    if (units <= 0) return;
    double cpu = 0;
    uint64_t sleeps = 0;
    for (pid_t p : pids_) {
      cpu += processCpuUs(p);
      sleeps += processSleeps(p);
    }
    state.counters["cpu_us"] = (cpu - cpu_) / units;
    state.counters["sleeps"] = static_cast<double>(sleeps - sleeps_) / units;
  }

 private:
  std::vector<pid_t> pids_;
  double cpu_ = 0;
  uint64_t sleeps_ = 0;
};

// ---- the processes, started once for the whole run

struct Servers {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  bool routerUp = false, treeUp = false;
  std::string routerProblem, treeProblem;
  tqtest::ChildProcess nats, nats2;
  uint16_t natsPort = 0, nats2Port = 0;
  bool natsUp = false, clusterUp = false;
  tqtest::ChildProcess rawPeer, relay1, relay2;
  uint16_t relay1Port = 0, relay2Port = 0;
  bool rawUp = false;

  ~Servers() {
    tree.reset();
    for (tqtest::ChildProcess* p : {&nats, &nats2, &rawPeer, &relay1, &relay2}) {
      if (!p->running()) continue;
      p->signal(SIGINT);
      if (p->wait(10s) < 0) p->signal(SIGKILL);
      p->wait(10s);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  pid_t routerPid() { return tree->node("R").process.pid(); }
  std::vector<pid_t> routerPids() { return {routerPid(), tree->node("C").process.pid()}; }
};
Servers* g_servers = nullptr;
std::string g_self;  // this program, started again for the raw relays and peer

// The first error the router logged.
std::string firstError(const tqtest::RouterTree::Node& n) {
  std::string log = n.log();
  for (const char* mark : {"FATAL", "ERROR", "Couldn't"}) {
    size_t at = log.find(mark);
    if (at == std::string::npos) continue;
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  }
  return "";
}

void startRouters(Servers& s) {
  s.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, TQ_AUTH_SERVER_PROGRAM, s.dir);
  tqtest::RouterTree::Node& r = s.tree->addRoot("R");
  tqtest::RouterTree::Node& c = s.tree->addServer("C", "R");
  // Small messages one at a time: no Nagle delay on the routers' side of program links. The
  // link between the routers is plain (authenticated, neither encrypted nor framed with
  // digests), as the raw relays and nats are.
  // The log file buffered as by default (the tree writes it through for tests that read it
  // while the router runs); the trace gates keep their defaults, every per-message line on.
  for (tqtest::RouterTree::Node* n : {&r, &c}) {
    n->routerKeys = "tcp_nodelayin=1\ntcp_nodelayout=1\n";
    n->authKeys = "UP_CRYPT_USE=0\nDOWN_CRYPT_USE=0\nCRC_ALGO=NONE\n";
    n->logKeys = "logfilecache=-1\n";
  }
  if (!s.tree->start(r) ||
      !tqtest::RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", 30s)) {
    r.process.wait(2s);
    s.routerProblem = "router R did not start (exit code " +
                      std::to_string(r.process.exitCode()) + "): " + firstError(r);
    s.treeProblem = s.routerProblem;
    return;
  }
  s.routerUp = true;
  if (!s.tree->startAuthServer()) {
    s.treeProblem = "the authentication server did not start";
    return;
  }
  if (!s.tree->start(c) ||
      !tqtest::RouterTree::waitForLog(c, "Outgoing connection with uplink established", 60s)) {
    s.treeProblem = "router C did not reach R: " + firstError(c);
    return;
  }
  s.treeUp = true;
}

void startNats(Servers& s) {
  // A cluster of two: programs of the one-server cases use the first only.
  s.natsPort = tqtest::freeLoopbackPort();
  s.nats2Port = tqtest::freeLoopbackPort();
  const std::string route1 = std::to_string(tqtest::freeLoopbackPort());
  const std::string route2 = std::to_string(tqtest::freeLoopbackPort());
  s.nats.start("/usr/sbin/nats-server",
               {"-a", "127.0.0.1", "-p", std::to_string(s.natsPort), "--cluster_name", "bench",
                "--cluster", "nats://127.0.0.1:" + route1},
               s.dir + "/nats.log");
  s.nats2.start("/usr/sbin/nats-server",
                {"-a", "127.0.0.1", "-p", std::to_string(s.nats2Port), "--cluster_name", "bench",
                 "--cluster", "nats://127.0.0.1:" + route2, "--routes",
                 "nats://127.0.0.1:" + route1},
                s.dir + "/nats2.log");
  s.natsUp = tqtest::waitUntil([&] { return tcpReachable(s.natsPort); }, 30s);
  s.clusterUp = s.natsUp && tqtest::waitUntil([&] { return tcpReachable(s.nats2Port); }, 30s);
}

void startRaw(Servers& s) {
  const uint16_t peerPort = tqtest::freeLoopbackPort();
  s.relay1Port = tqtest::freeLoopbackPort();
  s.relay2Port = tqtest::freeLoopbackPort();
  s.rawPeer.start(g_self, {"--raw_peer=" + std::to_string(peerPort)}, s.dir + "/rawpeer.log");
  s.relay1.start(g_self,
                 {"--raw_relay=" + std::to_string(s.relay1Port) + ":" + std::to_string(peerPort)},
                 s.dir + "/relay1.log");
  s.relay2.start(g_self,
                 {"--raw_relay=" + std::to_string(s.relay2Port) + ":" +
                  std::to_string(s.relay1Port)},
                 s.dir + "/relay2.log");
  s.rawUp = tqtest::waitUntil(
      [&] { return tcpReachable(peerPort) && tcpReachable(s.relay1Port) && tcpReachable(s.relay2Port); },
      30s);
}

void startServers() {
  static Servers servers;
  g_servers = &servers;
  char tmpl[] = "/tmp/tqrouterbench.XXXXXX";
  servers.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  startRouters(servers);
  startNats(servers);
  startRaw(servers);
}

// ---- the router side

TQMQ_CONN_HANDLE openConnection(const std::string& cs) {
  TQMQ_CONN_HANDLE h = 0;
  TqMQCreateConnection(&h);
  int fatal = 0;
  if (TqMQConnectEx2(h, (cs + ";TIMEOUT=60000").c_str(), &fatal) != 0) {
    TqMQFreeConnection(h);
    return 0;
  }
  return h;
}

// Fresh application names for every program: the router refuses a second program of a name
// while the link of the first may still be closing.
std::string freshName(const char* stem) {
  static int programs = 0;
  return stem + std::to_string(++programs);
}

// A connection string on a node; TCP: no Nagle delay on the program's side either
// (TCP_NODELAY, applied by ConnectEx2).
std::string programAt(const char* node, const std::string& app, bool local) {
  const tqtest::RouterTree::Node& n = g_servers->tree->node(node);
  return local ? n.local(app) : n.tcp(app) + ";TCP_NODELAY=1";
}

struct TqPair {
  TQMQ_CONN_HANDLE a = 0, b = 0;
  std::string bAddress;
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::atomic<size_t> receivedBytes{0};
  std::thread other;
  bool ok = false;

  // a on router R, b on R or on C; reply: b answers requests; otherwise it counts what
  // arrives.
  TqPair(bool local, bool reply, const char* bNode = "R") {
    TqMQStartup();
    const std::string aName = freshName("benchA"), bName = freshName("benchB");
    a = openConnection(programAt("R", aName, local));
    b = openConnection(programAt(bNode, bName, local));
    bAddress = g_servers->tree->node(bNode).name + "." + bName;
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
        const void* data = nullptr;
        size_t size = 0;
        if (TqMsgGetBody(m, &data, &size) == 0)
          receivedBytes.fetch_add(size, std::memory_order_relaxed);
        TqMsgFreeMessage(m);
        received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~TqPair() {
    stop = true;
    if (other.joinable()) other.join();
    for (TQMQ_CONN_HANDLE h : {a, b})
      if (h != 0) TqMQFreeConnection(h);
    TqMQCleanup();
  }
  TqMessage* message(const std::string& body = kPayload) const {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", bAddress.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "Bench");
    TqMsgSetBody(m, body.data(), body.size());
    return m;
  }
  bool waitReceived(size_t n) { return waitCount(received, n); }
  // CPU time of the receiving thread so far (us), 0 when it cannot be read.
  double receiverCpuUs() {
    clockid_t clock;
    return pthread_getcpuclockid(other.native_handle(), &clock) == 0 ? cpuClockUs(clock) : 0;
  }
  // The first trip through a fresh tree also waits for the routes to settle.
  bool firstTrip(TqMessage* request) {
    return tqtest::waitUntil(
        [&] {
          TqMessage* reply = nullptr;
          bool got = TqMQSendMsg(a, request, &reply, 1000) == 0 && reply != nullptr;
          TqMsgFreeMessage(reply);
          return got;
        },
        60s);
  }
};

bool routerReady(benchmark::State& state, bool tree = false) {
  if (tree ? g_servers->treeUp : g_servers->routerUp) return true;
  state.SkipWithError((tree ? g_servers->treeProblem : g_servers->routerProblem).c_str());
  return false;
}

void Posts(benchmark::State& state, bool local) {
  if (!routerReady(state)) return;
  TqPair pair(local, false);
  if (!pair.ok) return state.SkipWithError("connect failed");
  TqMessage* msg = pair.message();
  size_t sent = 0;
  ServerUse use({g_servers->routerPid()});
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
  use.count(state, static_cast<double>(sent));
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
  ServerUse use({g_servers->routerPid()});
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
  use.count(state, static_cast<double>(sent));
  for (auto m : msgs) TqMsgFreeMessage(m);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(PostBatches)->Name("PostBatches/TCP")->UseRealTime();

// Programs posting at once, each from a thread of its own, to one receiver.
void FanIn(benchmark::State& state) {
  if (!routerReady(state)) return;
  const size_t senders = static_cast<size_t>(state.range(0));
  TqPair pair(false, false);
  if (!pair.ok) return state.SkipWithError("connect failed");
  std::vector<TQMQ_CONN_HANDLE> conns;
  for (size_t i = 0; i < senders; ++i) {
    TQMQ_CONN_HANDLE h = openConnection(programAt("R", freshName("benchF"), false));
    if (h == 0) break;
    conns.push_back(h);
  }
  if (conns.size() != senders) {
    for (TQMQ_CONN_HANDLE h : conns) TqMQFreeConnection(h);
    return state.SkipWithError("connect failed");
  }
  // A message per program: a message is not shared between threads.
  std::vector<TqMessage*> msgs;
  for (size_t i = 0; i < senders; ++i) msgs.push_back(pair.message());
  const size_t each = kBatch / senders;
  size_t sent = 0;
  std::atomic<bool> failed{false};
  ServerUse use({g_servers->routerPid()});
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (size_t s = 0; s < senders; ++s)
      threads.emplace_back([&, s] {
        for (size_t i = 0; i < each; ++i)
          if (TqMQPostMsg(conns[s], msgs[s]) != 0) failed = true;
      });
    for (auto& t : threads) t.join();
    sent += each * senders;
    if (failed || !pair.waitReceived(sent)) state.SkipWithError("posts lost");
  }
  use.count(state, static_cast<double>(sent));
  for (TqMessage* m : msgs) TqMsgFreeMessage(m);
  for (TQMQ_CONN_HANDLE h : conns) TqMQFreeConnection(h);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(FanIn)->Name("FanIn/TCP")->Arg(10)->Arg(50)->UseRealTime();

void RoundTrip(benchmark::State& state, bool local, bool twoHops) {
  if (!routerReady(state, twoHops)) return;
  TqPair pair(local, true, twoHops ? "C" : "R");
  if (!pair.ok) return state.SkipWithError("connect failed");
  TqMessage* req = pair.message();
  if (!pair.firstTrip(req)) {
    TqMsgFreeMessage(req);
    return state.SkipWithError("no route to the answering program");
  }
  ServerUse use(twoHops ? g_servers->routerPids() : std::vector<pid_t>{g_servers->routerPid()});
  tqbench::timeRoundTrips(state, pair.a, req, kWaitMs);
  use.count(state, static_cast<double>(state.iterations()));
  TqMsgFreeMessage(req);
}
BENCHMARK_CAPTURE(RoundTrip, TCP, false, false)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip, Local, true, false)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip, TCP2, false, true)->Name("RoundTrip2/TCP")->UseRealTime();

// One large message at a time from a program on R to one on C.
void Bulk2(benchmark::State& state, size_t bytes) {
  if (!routerReady(state, true)) return;
  TqPair pair(false, false, "C");
  if (!pair.ok) return state.SkipWithError("connect failed");
  TqMessage* probe = pair.message();
  bool routed = tqtest::waitUntil(
      [&] { return TqMQPostMsg(pair.a, probe) == 0 && waitCount(pair.received, 1); }, 60s);
  TqMsgFreeMessage(probe);
  if (!routed) return state.SkipWithError("no route to the receiving program");
  TqMessage* msg = pair.message(std::string(bytes, 'b'));
  // One untimed message first: the first of a size faults the buffers of every party in.
  size_t sent = pair.received.load();
  if (TqMQPostMsg(pair.a, msg) != 0 || !pair.waitReceived(++sent)) {
    TqMsgFreeMessage(msg);
    return state.SkipWithError("message lost");
  }
  ServerUse use(g_servers->routerPids());
  // The two programs' own CPU: the sender's inside the post call, the receiving thread's.
  double sendCpu = 0;
  const double receiveCpu = pair.receiverCpuUs();
  for (auto _ : state) {
    const double before = threadCpuUs();
    if (TqMQPostMsg(pair.a, msg) != 0) {
      state.SkipWithError("post failed");
      break;
    }
    sendCpu += threadCpuUs() - before;
    if (!pair.waitReceived(++sent)) state.SkipWithError("message lost");
  }
  use.count(state, static_cast<double>(state.iterations()));
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["send_us"] = sendCpu / n;
    state.counters["recv_us"] = (pair.receiverCpuUs() - receiveCpu) / n;
  }
  TqMsgFreeMessage(msg);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(Bulk2, TCP_1M, kBulk1M)->Name("Bulk2/TCP/1M")->UseRealTime();
// The first messages of a size through a fresh link fault the buffers of every hop in: long
// enough runs that the steady state counts.
BENCHMARK_CAPTURE(Bulk2, TCP_16M, kBulk16M)->Name("Bulk2/TCP/16M")->MinTime(2)->UseRealTime();

// ---- the raw relays

bool rawReady(benchmark::State& state) {
  if (g_servers->rawUp) return true;
  state.SkipWithError("the raw relays did not start");
  return false;
}

void RawTrips(benchmark::State& state, bool twoHops) {
  if (!rawReady(state)) return;
  RawClient client(twoHops ? g_servers->relay2Port : g_servers->relay1Port);
  if (client.fd < 0) return state.SkipWithError("relay connect failed");
  std::vector<double> trips;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!client.trip(kPayload.size())) {
      state.SkipWithError("relay trip failed");
      break;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  tqbench::setPercentiles(state, trips);
}
BENCHMARK_CAPTURE(RawTrips, Raw, false)->Name("RoundTrip/Raw")->UseRealTime();
BENCHMARK_CAPTURE(RawTrips, Raw2, true)->Name("RoundTrip2/Raw")->UseRealTime();

void RawBulk2(benchmark::State& state, size_t bytes) {
  if (!rawReady(state)) return;
  RawClient client(g_servers->relay2Port);
  // One untimed copy first, as for the routers.
  if (client.fd < 0 || !client.trip(bytes)) return state.SkipWithError("relay connect failed");
  for (auto _ : state)
    if (!client.trip(bytes)) {
      state.SkipWithError("relay copy failed");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(RawBulk2, M1, kBulk1M)->Name("Bulk2/Raw/1M")->UseRealTime();
BENCHMARK_CAPTURE(RawBulk2, M16, kBulk16M)->Name("Bulk2/Raw/16M")->MinTime(2)->UseRealTime();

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

  static bool connect(natsConnection** nc, uint16_t port, bool sendAsap) {
    std::string url = "nats://127.0.0.1:" + std::to_string(port);
    natsOptions* opts = nullptr;
    bool ok = natsOptions_Create(&opts) == NATS_OK &&
              natsOptions_SetURL(opts, url.c_str()) == NATS_OK &&
              natsOptions_SetSendAsap(opts, sendAsap) == NATS_OK &&
              natsConnection_Connect(nc, opts) == NATS_OK;
    natsOptions_Destroy(opts);
    return ok;
  }

  // sendAsap: every publish is written at once instead of waiting for the client's flusher
  // (the latency setting, used for round trips; posts keep the default buffering).
  // twoServers: the subscriber on the second server of the cluster.
  NatsPair(bool sendAsap, bool twoServers = false) {
    ok = connect(&pub, g_servers->natsPort, sendAsap) &&
         connect(&sub, twoServers ? g_servers->nats2Port : g_servers->natsPort, sendAsap) &&
         natsConnection_Subscribe(&subscription, sub, "bench", onMessage, this) == NATS_OK &&
         natsSubscription_SetPendingLimits(subscription, -1, -1) == NATS_OK &&
         natsConnection_Flush(sub) == NATS_OK;
    if (ok && twoServers) {
      // The interest reaches the first server over the cluster's route a little later.
      ok = tqtest::waitUntil(
          [&] {
            natsMsg* reply = nullptr;
            bool got = natsConnection_Request(&reply, pub, "bench", "x", 1, 1000) == NATS_OK;
            natsMsg_Destroy(reply);
            return got;
          },
          60s);
    }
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

bool natsReady(benchmark::State& state, bool cluster = false) {
  if (cluster ? g_servers->clusterUp : g_servers->natsUp) return true;
  state.SkipWithError("nats-server did not start");
  return false;
}

// flushEach: every publish is followed by a flush (the sender waits for the server, as a
// TqMQPostMsg waits for the router); else one flush per batch (pipelined).
void PostsNats(benchmark::State& state, bool flushEach) {
  if (!natsReady(state)) return;
  NatsPair pair(false);
  if (!pair.ok) return state.SkipWithError("nats connect failed");
  size_t sent = 0;
  ServerUse use({g_servers->nats.pid()});
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      natsConnection_Publish(pair.pub, "bench", kPayload.data(),
                             static_cast<int>(kPayload.size()));
      if (flushEach) natsConnection_Flush(pair.pub);
    }
    natsConnection_Flush(pair.pub);
    sent += kBatch;
    if (!waitCount(pair.received, sent))
      state.SkipWithError("nats messages lost");
  }
  use.count(state, static_cast<double>(sent));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK_CAPTURE(PostsNats, Flushed, true)->Name("Posts/NATS")->UseRealTime();
BENCHMARK_CAPTURE(PostsNats, Pipelined, false)->Name("PostBatches/NATS")->UseRealTime();

void RoundTripNats(benchmark::State& state, bool cluster) {
  if (!natsReady(state, cluster)) return;
  NatsPair pair(true, cluster);
  if (!pair.ok) return state.SkipWithError("nats connect failed");
  std::vector<double> trips;
  ServerUse use(cluster ? std::vector<pid_t>{g_servers->nats.pid(), g_servers->nats2.pid()}
                        : std::vector<pid_t>{g_servers->nats.pid()});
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
  use.count(state, static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  tqbench::setPercentiles(state, trips);
}
BENCHMARK_CAPTURE(RoundTripNats, One, false)->Name("RoundTrip/NATS")->UseRealTime();
BENCHMARK_CAPTURE(RoundTripNats, Cluster, true)->Name("RoundTrip2/NATS")->UseRealTime();

// ---- system calls per message, counted by strace attached to a server for a fixed run

// The calls strace -f -c counted in the server (pid) while work() ran; -1 when strace
// cannot attach.
long countServerSyscalls(pid_t pid, const std::function<bool()>& work) {
  const std::string out = g_servers->dir + "/strace." + std::to_string(pid);
  tqtest::ChildProcess strace;
  if (!strace.start("/usr/bin/strace", {"-f", "-c", "-o", out, "-p", std::to_string(pid)},
                    out + ".log"))
    return -1;
  // Attached once it says so for the process (then for each of its threads).
  if (!tqtest::waitUntil([&] { return strace.output().find("attached") != std::string::npos; },
                         30s)) {
    strace.signal(SIGKILL);
    strace.wait(10s);
    return -1;
  }
  bool done = work();
  strace.signal(SIGINT);
  if (strace.wait(30s) < 0 || !done) return -1;
  // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
  std::ifstream in(out);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(" total") != std::string::npos) last = line;
  std::istringstream fields(last);
  std::string pct, seconds, usecs;
  long calls = -1;
  if (!(fields >> pct >> seconds >> usecs >> calls)) calls = -1;
  return calls;
}

struct SyscallFigures {
  double routerPost = -1, routerTrip = -1, natsPost = -1, natsTrip = -1;
};

SyscallFigures countSyscalls() {
  SyscallFigures f;
  constexpr size_t kPosts = 2000, kTrips = 1000;
  if (g_servers->routerUp) {
    TqPair posts(false, false), trips(false, true);
    TqMessage* msg = posts.message();
    TqMessage* req = trips.message();
    if (posts.ok && trips.ok && trips.firstTrip(req)) {
      long n = countServerSyscalls(g_servers->routerPid(), [&] {
        for (size_t i = 0; i < kPosts; ++i)
          if (TqMQPostMsg(posts.a, msg) != 0) return false;
        return posts.waitReceived(kPosts);
      });
      if (n >= 0) f.routerPost = static_cast<double>(n) / kPosts;
      n = countServerSyscalls(g_servers->routerPid(), [&] {
        for (size_t i = 0; i < kTrips; ++i) {
          TqMessage* reply = nullptr;
          bool got = TqMQSendMsg(trips.a, req, &reply, kWaitMs) == 0 && reply != nullptr;
          TqMsgFreeMessage(reply);
          if (!got) return false;
        }
        return true;
      });
      if (n >= 0) f.routerTrip = static_cast<double>(n) / kTrips;
    }
    TqMsgFreeMessage(msg);
    TqMsgFreeMessage(req);
  }
  if (g_servers->natsUp) {
    NatsPair posts(false), trips(true);
    if (posts.ok && trips.ok) {
      long n = countServerSyscalls(g_servers->nats.pid(), [&] {
        for (size_t i = 0; i < kPosts; ++i) {
          natsConnection_Publish(posts.pub, "bench", kPayload.data(),
                                 static_cast<int>(kPayload.size()));
          natsConnection_Flush(posts.pub);
        }
        return waitCount(posts.received, kPosts);
      });
      if (n >= 0) f.natsPost = static_cast<double>(n) / kPosts;
      n = countServerSyscalls(g_servers->nats.pid(), [&] {
        for (size_t i = 0; i < kTrips; ++i) {
          natsMsg* reply = nullptr;
          if (natsConnection_Request(&reply, trips.pub, "bench", kPayload.data(),
                                     static_cast<int>(kPayload.size()), kWaitMs) != NATS_OK)
            return false;
          natsMsg_Destroy(reply);
        }
        return true;
      });
      if (n >= 0) f.natsTrip = static_cast<double>(n) / kTrips;
    }
  }
  return f;
}

// ---- the summary

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nRouter against nats-server and raw relays (loopback, 100-byte messages; "
                "medians, spread):\n");
    if (g_servers != nullptr && !g_servers->treeUp)
      std::printf("  %s\n", g_servers->treeProblem.c_str());
    rate("Posts/TCP", "Posts/NATS", ">= 1");
    rate("Posts/Local", "Posts/TCP", "> 1");
    rate("PostBatches/TCP", "PostBatches/NATS", ">= 1");
    rate("FanIn/TCP/10", "Posts/TCP", "");
    rate("FanIn/TCP/50", "Posts/TCP", "");
    rate("Posts/NATS", "", "");
    rate("PostBatches/NATS", "", "");
    cpu("Posts/TCP", "Posts/NATS", "<= 0.4");
    cpu("Posts/Local", "Posts/TCP", "< 1");
    cpu("PostBatches/TCP", "PostBatches/NATS", "");
    trip("RoundTrip/TCP", "RoundTrip/Raw", "<= 2", "RoundTrip/NATS");
    trip("RoundTrip/Local", "RoundTrip/TCP", "<= 0.8", "");
    trip("RoundTrip2/TCP", "RoundTrip2/Raw", "<= 2", "RoundTrip2/NATS");
    hop();
    trip("RoundTrip/NATS", "", "", "");
    trip("RoundTrip/Raw", "", "", "");
    trip("RoundTrip2/NATS", "", "", "");
    trip("RoundTrip2/Raw", "", "", "");
    bulk("Bulk2/TCP/1M", "Bulk2/Raw/1M", "");
    bulk("Bulk2/TCP/16M", "Bulk2/Raw/16M", ">= 0.5");
    bulk("Bulk2/Raw/1M", "", "");
    bulk("Bulk2/Raw/16M", "", "");

    if (g_servers == nullptr) return;
    SyscallFigures s = countSyscalls();
    std::printf("System calls of the server per message under strace -f -c (2000 posts, 1000 "
                "round trips):\n");
    auto show = [](const char* what, double v) {
      if (v < 0)
        std::printf("  %-28s (strace could not count)\n", what);
      else
        std::printf("  %-28s %6.1f\n", what, v);
    };
    show("router per TqMQPostMsg", s.routerPost);
    show("nats per flushed publish", s.natsPost);
    show("router per round trip", s.routerTrip);
    show("nats per request", s.natsTrip);
  }

 private:
  void ratio(double mine, double theirs, const char* goal) {
    if (theirs > 0) std::printf("  ratio %.2f", mine / theirs);
    if (theirs > 0 && *goal) std::printf(" (goal %s)", goal);
  }
  void rate(const char* name, const char* ref, const char* goal) {
    tqbench::Figure f = counter(name, "items_per_second");
    if (!f.valid()) return;
    std::printf("  %-18s %10.0f msgs/s %s", name, f.median, spread(f).c_str());
    if (*ref) {
      tqbench::Figure r = counter(ref, "items_per_second");
      if (r.valid()) {
        std::printf(" against %s", ref);
        ratio(f.median, r.median, goal);
      }
    }
    if (tqbench::Figure z = counter(name, "sleeps"); z.valid())
      std::printf("  sleeps/msg %.2f", z.median);
    std::printf("\n");
  }
  void cpu(const char* name, const char* ref, const char* goal) {
    tqbench::Figure f = counter(name, "cpu_us");
    if (!f.valid()) return;
    std::printf("  %-18s server CPU %7.2f us/msg %s", name, f.median, spread(f).c_str());
    tqbench::Figure r = counter(ref, "cpu_us");
    if (r.valid()) {
      std::printf(" against %s %.2f us", ref, r.median);
      ratio(f.median, r.median, goal);
    }
    std::printf("\n");
  }
  void trip(const char* name, const char* ref, const char* goal, const char* nats) {
    tqbench::Figure p50 = counter(name, "p50_us"), p99 = counter(name, "p99_us");
    if (!p50.valid()) return;
    std::printf("  %-18s p50 %7.1f us %s  p99 %7.1f us", name, p50.median, spread(p50).c_str(),
                p99.median);
    if (*ref) {
      tqbench::Figure r = counter(ref, "p50_us");
      if (r.valid()) {
        std::printf("  p50 against %s", ref);
        ratio(p50.median, r.median, goal);
      }
    }
    if (*nats) {
      tqbench::Figure n = counter(nats, "p50_us");
      if (n.valid()) {
        std::printf("  against %s", nats);
        ratio(p50.median, n.median, "< 1");
      }
    }
    if (tqbench::Figure c = counter(name, "cpu_us"); c.valid())
      std::printf("  server CPU %.1f us/trip", c.median);
    std::printf("\n");
  }
  // What the second router and the link between the routers add to a round trip, beside
  // what the second raw relay adds: differences of the p50s of the two-hop and one-hop trips.
  void hop() {
    tqbench::Figure two = counter("RoundTrip2/TCP", "p50_us"), one = counter("RoundTrip/TCP", "p50_us");
    tqbench::Figure raw2 = counter("RoundTrip2/Raw", "p50_us"), raw = counter("RoundTrip/Raw", "p50_us");
    if (!two.valid() || !one.valid()) return;
    double added = two.median - one.median;
    std::printf("  %-18s p50 %7.1f us added by the second router and the link to it", "RoundTrip hop",
                added);
    if (raw2.valid() && raw.valid()) {
      double rawAdded = raw2.median - raw.median;
      std::printf(", a raw relay adds %.1f us", rawAdded);
      ratio(added, rawAdded, "");
    }
    std::printf("\n");
  }
  void bulk(const char* name, const char* ref, const char* goal) {
    tqbench::Figure f = counter(name, "bytes_per_second");
    if (!f.valid()) return;
    std::printf("  %-18s %8.1f MB/s %s", name, f.median / 1e6, spread(f).c_str());
    if (*ref) {
      tqbench::Figure r = counter(ref, "bytes_per_second");
      if (r.valid()) {
        std::printf(" against %s", ref);
        ratio(f.median, r.median, goal);
      }
    }
    if (tqbench::Figure c = counter(name, "cpu_us"); c.valid())
      std::printf("  routers' CPU %.1f ms/msg", c.median / 1000);
    tqbench::Figure send = counter(name, "send_us"), receive = counter(name, "recv_us");
    if (send.valid() && receive.valid())
      std::printf("  programs' CPU send %.2f receive %.2f ms/msg", send.median / 1000,
                  receive.median / 1000);
    std::printf("\n");
  }
};

// "--raw_peer=PORT" and "--raw_relay=PORT:TARGET" start this program as a raw party.
bool rawMode(int argc, char** argv, int* rc) {
  if (argc < 2) return false;
  std::string arg = argv[1];
  if (arg.rfind("--raw_peer=", 0) == 0) {
    *rc = runRawPeer(static_cast<uint16_t>(std::stoi(arg.substr(11))));
    return true;
  }
  if (arg.rfind("--raw_relay=", 0) == 0) {
    std::string ports = arg.substr(12);
    size_t colon = ports.find(':');
    if (colon == std::string::npos) return false;
    *rc = runRawRelay(static_cast<uint16_t>(std::stoi(ports.substr(0, colon))),
                      static_cast<uint16_t>(std::stoi(ports.substr(colon + 1))));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = 0; rawMode(argc, argv, &rc)) return rc;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = len > 0 ? std::string(self, static_cast<size_t>(len)) : argv[0];
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, startServers);
}
