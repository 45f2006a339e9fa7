#include "router/core/links/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/net_watch.h"
#include "platform/socket.h"
#include "router/core/links/testing/links.h"
#include "testing/shifted_clock.h"

namespace conn {
namespace {

using linkstest::logCount;
using linkstest::waitFor;

// A plain TCP client or listener on loopback, the peer of the router's links.
int rawConnect(uint32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connect that does not wait for its answer.
int rawConnectNoWait(uint32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int rawListen(uint32_t* port, int backlog = 5) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that nothing listens on.
uint32_t closedPort() {
  uint32_t port = 0;
  close(rawListen(&port));
  return port;
}

// Reads until the peer closes (or the limit passes); the bytes read.
size_t readToEnd(int fd) {
  size_t total = 0;
  char buf[65536];
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

class ManagerTest : public tqtest::ProcessLogTest {
 protected:
  // blackList: the listener's black list, set before its thread starts (as the router does).
  void start(const std::string& ini = "", const CIPList* blackList = nullptr) {
    services_ = std::make_unique<linkstest::Services>(ini);
    services_->recording_.refusePeriodic = true;  // no keep-alive pings among the messages
    manager_ = std::make_unique<CManager>();
    manager_->SetBlackList(blackList);
    services_->resolver_.target = manager_.get();
    ASSERT_EQ(manager_->Init(0, &services_->pool_), 0u);
    port_ = manager_->BoundPort();
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    waitFor([&] { return !manager_ || manager_->LinkCount() == 0; }, 5000);
    if (services_) services_->resolver_.target = nullptr;
    services_.reset();
    manager_.reset();
    tqtest::ProcessLogTest::TearDown();
  }
  // Every link in the table, with references.
  std::vector<CConnection*> links() {
    std::vector<CConnection*> all;
    for (uint32_t i = 0; i < CManager::kCells; ++i)
      if (CConnection* c = manager_->FindByKey(i)) all.push_back(c);
    return all;
  }
  size_t countLinks(bool outgoing) {
    size_t n = 0;
    for (CConnection* c : links()) {
      n += c->IsOutgoing() == outgoing;
      c->Release();
    }
    return n;
  }
  CConnection* firstLink(bool outgoing) {
    CConnection* found = nullptr;
    for (CConnection* c : links()) {
      if (!found && c->IsOutgoing() == outgoing)
        found = c;
      else
        c->Release();
    }
    return found;
  }

  std::unique_ptr<linkstest::Services> services_;
  CIPList black_;  // outlives the manager
  std::unique_ptr<CManager> manager_;
  uint32_t port_ = 0;
};

TEST(HostsInfoTest, BlanksAndEmptyPiecesAreDroppedAndHostsTakeTurns) {
  auto* h = new CConnection::HostsInfo(" a ; ;b ", 5000);
  ASSERT_EQ(h->Count(), 2u);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    h->NextHost();
    seen.push_back(h->GetHost());
    EXPECT_EQ(h->GetPort(), 5000u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
  h->Release();
}

TEST_F(ManagerTest, RouterLinksToItselfAndCarriesAMessage) {
  start();
  IMsgConnection* out = nullptr;
  ASSERT_EQ(manager_->Connect("127.0.0.1", port_, true, &out), 0u);
  ASSERT_EQ(out->Connect(nullptr), 0u);
  ASSERT_TRUE(waitFor([&] { return services_->loginCount() == 2; }));
  EXPECT_EQ(out->PostLLMsg(0x7000, "hello", 5, 0), 0u);
  ASSERT_TRUE(waitFor([&] { return services_->deliveredCount() >= 1; }));
  auto d = services_->deliveredCopy();
  EXPECT_EQ(d[0].type, 0x7000u);
  EXPECT_EQ(d[0].body, "hello");
  EXPECT_NE(d[0].luid, out->GetLUID());  // arrived on the incoming link
  CConnection* in = firstLink(false);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(in->IsLocal());  // a peer on 127.0.0.1 is a program of this node
  EXPECT_EQ(in->BytesReceived(), 25u);
  in->Release();
  out->Release();
}

TEST_F(ManagerTest, ListenerRefusesASecondStartAndABusyPort) {
  start();
  EXPECT_EQ(manager_->Start(port_), TQERR_CONN_INVSTATE_LISTENER);
  EXPECT_EQ(logCount({"Listener already started"}), 1);
  CManager other;
  EXPECT_EQ(other.Start(port_), TQERR_CONN_SOCK_BIND);
}

TEST_F(ManagerTest, BlackListedCallerIsClosedWithoutALogLine) {
  ASSERT_EQ(black_.Parse("127.0.0.1"), CIPList::kOk);
  start("", &black_);
  int fd = rawConnect(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readToEnd(fd), 0u);  // closed by the router
  close(fd);
  EXPECT_EQ(logCount({"Incoming connection accepted"}), 0);
  EXPECT_EQ(countLinks(false), 0u);
}

TEST_F(ManagerTest, SettingsFromTheIni) {
  struct Case {
    const char* ini;
    TqErr result;
    uint32_t delay, inc, max;
    const char* warning;
  } cases[] = {
      {"retrycount=-1\n", TQERR_CONN_INI_INVALID_VALUE, 5000, 20, 180000, nullptr},
      {"retrydelay=1000\n", 0, 3000, 20, 180000, "key - 'retrydelay' - value 3000 assigned"},
      {"retrydelaymax=1000\n", 0, 5000, 20, 60000, "key - 'retrydelaymax' - value 60000 assigned"},
      {"retrydelayinc=5\n", 0, 5000, 20, 180000, "key - 'retrydelayinc' - value 20 assigned"},
      {"retrycount=1\nretrydelay=1000\n", 0, 5000, 20, 180000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    tqtest::LogCapture::clear();
    linkstest::Services services(c.ini);
    CManager m;
    EXPECT_EQ(m.ReadSettings(), c.result);
    if (c.result) continue;
    EXPECT_EQ(m.RetryDelay(), c.delay);
    EXPECT_EQ(m.RetryDelayInc(), c.inc);
    EXPECT_EQ(m.RetryDelayMax(), c.max);
    EXPECT_EQ(logCount({"Invalid INI value;section - 'TQMQROUTER';key"}), c.warning ? 1 : 0);
    if (c.warning) {
      EXPECT_EQ(logCount({c.warning}), 1);
    }
  }
  linkstest::Services services("retrycount=-1\n");
  CManager m;
  EXPECT_EQ(m.Init(0, &services.pool_), TQERR_CONN_INI_INVALID_VALUE);
}

// The send-queue limit of incoming links: 100 MiB unless the INI says otherwise, 0 for no
// limit; a negative value stops the start (it was once taken as 4 GiB).
TEST_F(ManagerTest, IncomingLinksGetASendQueueLimit) {
  struct Case {
    const char* ini;
    TqErr result;
    uint32_t limit;   // of a link from 127.0.0.1 (a local one)
    uint32_t remote;  // of links from other machines
  } cases[] = {
      {"", 0, 100u << 20, 100u << 20},
      {"LocalConn_MaxQueueBytes=0\n", 0, 0, 100u << 20},
      {"LocalConn_MaxQueueBytes=1000000\nRemoteConn_MaxQueueBytes=5\n", 0, 1000000, 5},
      {"LocalConn_MaxQueueBytes=-5\n", TQERR_CONN_INI_INVALID_VALUE, 0, 0},
      {"RemoteConn_MaxQueueBytes=-5\n", TQERR_CONN_INI_INVALID_VALUE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    tqtest::LogCapture::clear();
    if (c.result) {
      linkstest::Services services(c.ini);
      CManager m;
      EXPECT_EQ(m.Init(0, &services.pool_), c.result);
      EXPECT_EQ(logCount({"Invalid INI value;section 'TQMQROUTER';key '", "MaxQueueBytes';value -5"}), 1);
      continue;
    }
    start(c.ini);
    EXPECT_EQ(manager_->MaxQueueBytes(false), c.remote);
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return countLinks(false) == 1; }));
    CConnection* in = firstLink(false);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->IsLocal());
    EXPECT_EQ(in->MaxQueueBytes(), c.limit);
    in->Release();
    close(fd);
    TearDown();
    manager_.reset();
    tqtest::ProcessLogTest::SetUp();
  }
}

TEST_F(ManagerTest, ReconnectDelaysGrowUntilTheAttemptLimit) {
  start("retrycount=5\n");
  services_->recording_.runAtOnce = true;
  IMsgConnection* out = nullptr;
  ASSERT_EQ(manager_->Connect("127.0.0.1", closedPort(), false, &out), 0u);
  ASSERT_EQ(out->Connect(nullptr), 0u);
  ASSERT_TRUE(waitFor([&] { return logCount({"Recconnect count limit reached"}) == 1; }));
  ASSERT_TRUE(waitFor([&] { return countLinks(true) == 0; }));
  std::vector<int64_t> reconnects;
  for (int64_t d : services_->dues())
    if (d <= -30000000) reconnects.push_back(d);  // the 1 s ping jobs are not reconnects
  EXPECT_EQ(reconnects, (std::vector<int64_t>{-50000000, -60000000, -72000000, -86400000}));
  EXPECT_EQ(logCount({"Couldn't establish outgoing connection to  host: 127.0.0.1"}), 5);
  out->Release();
}

TEST_F(ManagerTest, RetryCountThreeMakesThreeAttempts) {
  start("retrycount=3\n");
  services_->recording_.runAtOnce = true;
  ASSERT_EQ(manager_->Connect("127.0.0.1", closedPort(), false, nullptr), 0u);
  CConnection* link = firstLink(true);
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(link->Connect(nullptr), 0u);
  ASSERT_TRUE(waitFor([&] { return countLinks(true) == 0; }));
  EXPECT_EQ(logCount({"Couldn't establish outgoing connection to  host"}), 3);
  EXPECT_EQ(logCount({"Recconnect count limit reached", "count 4;max_count 3"}), 1);
  link->Release();
}

TEST_F(ManagerTest, PostBeforeTheLinkIsConnectedIsRefused) {
  start();
  uint32_t port = 0;
  // A listener whose backlog is full leaves a connect hanging (state 1).
  int lfd = rawListen(&port, 0);
  int filler1 = rawConnectNoWait(port), filler2 = rawConnectNoWait(port);
  // The first filler's handshake completes into the backlog's only slot.
  ASSERT_TRUE(waitFor([&] {
    pollfd p{filler1, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }));
  ASSERT_EQ(manager_->Connect("127.0.0.1", port, false, nullptr), 0u);
  CConnection* link = firstLink(true);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->PostCopy("x", 1, 0), TQERR_CONN_INVSTATE_CONNECTION);  // state 0
  ASSERT_EQ(link->Connect(nullptr), 0u);
  EXPECT_EQ(link->State(), 1u);
  EXPECT_EQ(link->PostCopy("x", 1, 0), TQERR_CONN_INVSTATE_CONNECTION);
  // A close during the attempt stops the connecting thread.
  link->Close(true, false, nullptr);
  EXPECT_TRUE(waitFor([&] { return countLinks(true) == 0; }));
  link->Release();
  for (int fd : {filler1, filler2, lfd})
    if (fd >= 0) close(fd);
}

TEST_F(ManagerTest, GracefulCloseSendsEveryQueuedByteFirst) {
  start();
  uint32_t port = 0;
  int lfd = rawListen(&port);
  ASSERT_EQ(manager_->Connect("127.0.0.1", port, false, nullptr), 0u);
  CConnection* link = firstLink(true);
  ASSERT_EQ(link->Connect(nullptr), 0u);
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([&] { return link->State() == 4; }));
  std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(link->SendCopy(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, nullptr), 0u);
  link->Close(true, true, nullptr);
  EXPECT_EQ(readToEnd(peer), 5u << 20);
  EXPECT_TRUE(waitFor([&] { return countLinks(true) == 0; }));
  EXPECT_EQ(link->BytesSent(), 5u << 20);
  link->Release();
  close(peer);
  close(lfd);
}

TEST_F(ManagerTest, LinkUpLongerThanTwiceTheDelayReconnectsAtOnce) {
  tqtest::ShiftedClock clock;
  start("retrydelay=3000\n");
  uint32_t port = 0;
  int lfd = rawListen(&port);
  ASSERT_EQ(manager_->Connect("127.0.0.1", port, false, nullptr), 0u);
  CConnection* link = firstLink(true);
  ASSERT_EQ(link->Connect(nullptr), 0u);
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_TRUE(waitFor([&] { return link->State() == 4; }));
  clock.advance(std::chrono::milliseconds(6100));  // up for longer than twice the delay
  close(peer);
  // Back-off reset: the next attempt is posted at once, not scheduled.
  int again = -1;
  ASSERT_TRUE(waitFor([&] {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) again = accept(lfd, nullptr, nullptr);
    return again >= 0;
  }));
  for (int64_t d : services_->dues()) EXPECT_GT(d, -30000000);  // no reconnect job
  close(again);
  close(lfd);
  link->Release();
}

TEST_F(ManagerTest, CloseConnectionsSelectsByDirectionAndLuid) {
  start("retrycount=1\n");
  // Outgoing links that never connect get LUIDs 1..101.
  for (int i = 0; i < 101; ++i)
    ASSERT_EQ(manager_->Connect("127.0.0.1", closedPort(), false, nullptr), 0u);
  // Two incoming links.
  int c1 = rawConnect(port_), c2 = rawConnect(port_);
  ASSERT_TRUE(waitFor([&] { return countLinks(false) == 2; }));
  manager_->CloseConnections(true, false, CManager::kFlagOutgoing, 100);
  ASSERT_TRUE(waitFor([&] { return countLinks(true) == 2; }));
  for (CConnection* c : links()) {
    if (c->IsOutgoing()) {
      EXPECT_GE(c->GetLUID(), 100u);
    }
    c->Release();
  }
  EXPECT_EQ(countLinks(false), 2u);
  manager_->CloseConnections(false, true, CManager::kFlagIncoming, CManager::kAllLuids);
  ASSERT_TRUE(waitFor([&] { return countLinks(false) == 0; }));
  EXPECT_EQ(countLinks(true), 2u);
  EXPECT_EQ(readToEnd(c1), 0u);
  close(c1);
  close(c2);
}

TEST_F(ManagerTest, CloseOfOutgoingLinksWithoutDeadReconnects) {
  start();
  services_->recording_.runAtOnce = true;
  IMsgConnection* out = nullptr;
  ASSERT_EQ(manager_->Connect("127.0.0.1", port_, false, &out), 0u);
  ASSERT_EQ(out->Connect(nullptr), 0u);
  ASSERT_TRUE(waitFor([&] { return services_->loginCount() == 2; }));
  manager_->CloseConnections(false, true, CManager::kFlagOutgoing, CManager::kAllLuids);
  // The outgoing link stays and logs in again on a new incoming link.
  ASSERT_TRUE(waitFor([&] { return services_->loginCount() == 4; }));
  EXPECT_EQ(countLinks(true), 1u);
  out->Release();
}

// ----------------------------------------------------------------------- listener faults

// Accepts that fail with g_acceptError while it is set (the caller stays queued, as when
// the process is out of descriptors), then the system's accept.
std::atomic<int> g_acceptError{0};
std::atomic<int> g_acceptCalls{0};
int failingAccept(int fd, sockaddr* address, unsigned* length) {
  g_acceptCalls.fetch_add(1);
  if (int err = g_acceptError.load()) {
    errno = err;
    return -1;
  }
  socklen_t len = *length;
  int r = accept4(fd, address, &len, SOCK_CLOEXEC);
  *length = len;
  return r;
}
int systemListen(int fd, int backlog) { return listen(fd, backlog); }
const platform::ServerSocketOps kFailingAccept = {&systemListen, &failingAccept};

class ListenerFaultTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    g_acceptError = 0;
    g_acceptCalls = 0;
    platform::setServerSocketOps(&kFailingAccept);
  }
  void TearDown() override {
    g_acceptError = 0;
    ManagerTest::TearDown();
    platform::setServerSocketOps(nullptr);
  }
};

TEST_F(ListenerFaultTest, OutOfDescriptorsLogsOnceStopsSpinningAndLetsTheCallerInLater) {
  start();
  for (int err : {EMFILE, ENFILE}) {
    SCOPED_TRACE(err);
    tqtest::LogCapture::clear();
    g_acceptError = err;
    g_acceptCalls = 0;
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);  // the kernel completes the connect; the caller waits in the backlog
    // The listener tries again after each pause, without spinning, and logs the failure once
    // per period instead of once per try.
    ASSERT_TRUE(waitFor([&] { return g_acceptCalls.load() >= 3; }));
    std::string line = "Couldn't accept ingoing connection;sock_err ";
    EXPECT_EQ(logCount({line}), 1);
    EXPECT_EQ(countLinks(false), 0u);
    // Descriptors free again: the queued caller gets in.
    g_acceptError = 0;
    ASSERT_TRUE(waitFor([&] { return countLinks(false) == 1; }));
    EXPECT_EQ(logCount({"Incoming connection accepted"}), 1);
    manager_->CloseConnections(false, true, CManager::kFlagIncoming, CManager::kAllLuids);
    ASSERT_TRUE(waitFor([&] { return countLinks(false) == 0; }));
    close(fd);
  }
}

TEST_F(ListenerFaultTest, ABurstOfCallersWaitsInTheBacklogUntilAccepted) {
  start();
  // Nobody is accepted for now: with a backlog of a handful, the callers past it would stay
  // in their SYN retries.
  g_acceptError = EMFILE;
  constexpr int kCallers = 32;
  std::vector<int> fds;
  for (int i = 0; i < kCallers; ++i) fds.push_back(rawConnectNoWait(port_));
  for (int fd : fds) {
    int ready = 0;
    ASSERT_EQ(platform::socketWaitReady(fd, true, 10000000000LL, &ready), 0);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(platform::socketPendingError(fd), 0);
  }
  g_acceptError = 0;
  EXPECT_TRUE(waitFor([&] { return countLinks(false) == kCallers; }));
  manager_->CloseConnections(false, true, CManager::kFlagIncoming, CManager::kAllLuids);
  ASSERT_TRUE(waitFor([&] { return countLinks(false) == 0; }));
  for (int fd : fds) close(fd);
}

// The receive buffer the kernel grants for a request of kb KiB.
int grantedRecvBuffer(int kb) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bytes = kb * 1024, got = 0;
  socklen_t len = sizeof got;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  close(fd);
  return got;
}

TEST_F(ManagerTest, AcceptedLinksTakeTheSettingsReadAtStart) {
  start("sock_recv_bufsize=64\n");
  ASSERT_NE(grantedRecvBuffer(64), grantedRecvBuffer(200));
  // A change of the file after the start is not read for each connection.
  services_->setIni("sock_recv_bufsize", 200);
  int fd = rawConnect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitFor([&] { return logCount({"Socket rcvbuf sz set to "}) == 1; }));
  std::string expected = "Socket rcvbuf sz set to " + std::to_string(grantedRecvBuffer(64)) + ";";
  EXPECT_EQ(logCount({expected}), 1);
  close(fd);
}

// An address watch over a pipe the test writes to, and a fixed list of adapters.
int g_watchPipe[2] = {-1, -1};
int pipeWatch() { return dup(g_watchPipe[0]); }
void drainPipe(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}
std::atomic<int> g_adapterLists{0};
int twoAdapters(std::vector<platform::Adapter>* out) {
  g_adapterLists.fetch_add(1);
  *out = {{"eth0", {htonl(0x0A000001)}}, {"eth1", {htonl(0x0A000002), htonl(0x0A000003)}}};
  return 0;
}
const platform::NetWatchOps kPipeWatch = {&twoAdapters, &pipeWatch, &drainPipe};

TEST_F(ManagerTest, AnAddressChangeRefreshesTheAdapterStatistics) {
  ASSERT_EQ(pipe2(g_watchPipe, O_CLOEXEC | O_NONBLOCK), 0);
  platform::setNetWatchOps(&kPipeWatch);
  start();
  EXPECT_EQ(manager_->AdapterCount(), 2u);  // read at the start
  int lists = g_adapterLists.load();
  EXPECT_EQ(logCount({"Ip Addresses changed"}), 0);
  ASSERT_EQ(write(g_watchPipe[1], "x", 1), 1);
  EXPECT_TRUE(waitFor([&] { return logCount({"Ip Addresses changed"}) == 1; }));
  EXPECT_TRUE(waitFor([&] { return g_adapterLists.load() == lists + 1; }));
  EXPECT_EQ(manager_->AdapterCount(), 2u);
  manager_->Shutdown();
  platform::setNetWatchOps(nullptr);
  close(g_watchPipe[0]);
  close(g_watchPipe[1]);
}

}  // namespace
}  // namespace conn
