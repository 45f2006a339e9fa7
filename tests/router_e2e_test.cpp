// The router tree end to end: real TqMQRouter processes on loopback (root R, server C whose
// "default" is R, later a third router D below C), the authentication server TqMQAuthServer
// beside R, and programs on the TqMQ API of this test process, connected by TCP and by the
// routers' local queues (testing/router_tree.h writes the INIs and starts the processes).
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TqSys.h"
#include "platform/socket.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr uint32_t kStatusConnected = 0x40000;
constexpr uint32_t kStatusLoginFailed = 0x80000;
constexpr auto kLimit = 60s;  // generous: never a speed assertion

std::string textField(TqMessage* m, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (m == nullptr || TqMsgGetBinaryField(m, name, &data, &size) != 0 || size == 0) return "";
  return std::string(static_cast<const char*>(data), size - 1);
}

std::string bodyOf(TqMessage* m) {
  const void* data = nullptr;
  size_t size = 0;
  if (m == nullptr || TqMsgGetBody(m, &data, &size) != 0 || data == nullptr) return "";
  return std::string(static_cast<const char*>(data), size);
}

struct Msg {
  TqMessage* m = nullptr;
  Msg() = default;
  Msg(const std::string& to, const std::string& body, const char* category = "E2E") {
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", to.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", category);
    TqMsgSetFieldINT32(m, "Tq_Type", 7);
    TqMsgSetBody(m, body.data(), body.size());
  }
  ~Msg() { TqMsgFreeMessage(m); }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
};

// A program of this process on one node: its connection and its address.
class Program {
 public:
  Program(const RouterTree::Node& node, const std::string& app, bool localQueue)
      : address_(node.name + "." + app) {
    TqMQCreateConnection(&conn_);
    // The router may still be setting itself up: retry for a while.
    const std::string cs = localQueue ? node.local(app) : node.tcp(app);
    tqtest::waitUntil([&] {
      int fatal = 0;
      rc_ = TqMQConnectEx(conn_, cs.c_str(), 5000, &fatal);
      return rc_ == 0;
    }, kLimit);
  }
  ~Program() {
    stopAnswering();  // also when an ASSERT left the test while the thread answered
    TqMQFreeConnection(conn_);
  }

  TqErr connectResult() const { return rc_; }
  TQMQ_CONN_HANDLE conn() const { return conn_; }
  const std::string& address() const { return address_; }

  uint32_t status() {
    uint32_t s = 0;
    TqMQGetStatus(conn_, &s);
    return s;
  }
  // Receives (so that the client library takes in the router's status messages) until the
  // router's status has the bit; application messages arriving meanwhile are dropped.
  bool waitStatus(uint32_t bit) {
    return tqtest::waitUntil([&] {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 50) == 0) TqMsgFreeMessage(m);
      return (status() & bit) != 0;
    }, kLimit);
  }

  // The same until the router's status no longer has the bit.
  bool waitStatusWithout(uint32_t bit) {
    return tqtest::waitUntil([&] {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 50) == 0) TqMsgFreeMessage(m);
      return (status() & bit) == 0;
    }, kLimit);
  }

  TqErr post(const std::string& to, const std::string& body) {
    Msg m(to, body);
    return TqMQPostMsg(conn_, m.m);
  }
  // The next message, or null after the limit.
  TqMessage* receive(uint32_t timeoutMs = 30000) {
    TqMessage* m = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (TqMQGetMsg(conn_, &m, 200) == 0 && m != nullptr) return m;
    }
    return nullptr;
  }
  // Answers requests with "re: <body>" on its own thread until stopped.
  void startAnswering() {
    stop_ = false;
    answering_ = std::thread([this] {
      while (!stop_) {
        TqMessage* m = nullptr;
        if (TqMQGetMsg(conn_, &m, 100) != 0 || m == nullptr) continue;
        Msg reply;
        TqMsgCreateMessage(&reply.m);
        TqMsgSetFieldStr(reply.m, "Tq_Category", "E2E");
        std::string text = "re: " + bodyOf(m);
        TqMsgSetBody(reply.m, text.data(), text.size());
        TqMQPostReplyMsg(conn_, m, reply.m);
        TqMsgFreeMessage(m);
      }
    });
  }
  void stopAnswering() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
  }

 private:
  TQMQ_CONN_HANDLE conn_ = 0;
  TqErr rc_ = 0;
  std::string address_;
  std::thread answering_;
  std::atomic<bool> stop_{false};
};

class RouterTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override { TqMQCleanup(); }

  // R (root) with the authentication server, and C below R; authKeys: further lines of
  // both routers' link security section (the defaults encrypt and add frame digests).
  void startRC(const std::string& authKeys = "") {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
    tree_->addRoot("R").authKeys = authKeys;
    tree_->addServer("C", "R").authKeys = authKeys;
    ASSERT_TRUE(tree_->start(tree_->node("R")));
    ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit))
        << "running: " << R().process.running() << "\n--- faults:\n" << R().faults()
        << "--- output:\n" << R().process.output() << "--- log:\n" << R().log();
    ASSERT_TRUE(tree_->startAuthServer());
    ASSERT_TRUE(tree_->start(tree_->node("C")));
  }

  RouterTree::Node& R() { return tree_->node("R"); }
  RouterTree::Node& C() { return tree_->node("C"); }
  // What R logs once it has learnt the route to D (added below C).
  std::string addRouteOfD() {
    return "ADD_ROUTE '" + tree_->node("D").name + "' via '" + C().name + ".router'";
  }

  std::string logs() {
    return "\n--- R:\n" + R().log() + "\n--- C:\n" + C().log() + "\n--- auth server:\n" +
           tree_->authServerLog() + tree_->authServer().output();
  }

  // Large posts both ways between R and C, to C's programs on TCP and on the local queue:
  // every router gathers each body over many reads and hands it on to the next link (which
  // encrypts it in place when the link is protected); each arrives intact.
  void largePostsArriveIntact() {
    Program onR(R(), "BigR", false);
    Program onC(C(), "BigC", false);
    Program onCLocal(C(), "BigCLocal", true);
    ASSERT_EQ(onR.connectResult(), 0u) << logs();
    ASSERT_EQ(onC.connectResult(), 0u) << logs();
    ASSERT_EQ(onCLocal.connectResult(), 0u) << logs();
    ASSERT_TRUE(onC.waitStatus(kStatusConnected)) << std::hex << onC.status() << logs();
    ASSERT_TRUE(onCLocal.waitStatus(kStatusConnected)) << std::hex << onCLocal.status();
    std::string body((16u << 20) - (64u << 10), '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
    const struct {
      Program* from;
      Program* to;
      size_t size;
    } posts[] = {{&onR, &onC, body.size()}, {&onR, &onCLocal, 3000017}, {&onC, &onR, body.size()}};
    for (const auto& p : posts) {
      SCOPED_TRACE(p.from->address() + " -> " + p.to->address());
      ASSERT_EQ(p.from->post(p.to->address(), body.substr(0, p.size)), 0u);
      TqMessage* m = p.to->receive();
      ASSERT_NE(m, nullptr) << logs();
      EXPECT_TRUE(bodyOf(m) == body.substr(0, p.size));
      EXPECT_EQ(textField(m, "Tq_From"), p.from->address());
      TqMsgFreeMessage(m);
    }
  }

  tqtest::TempDir dir_{"tqtree"};
  std::unique_ptr<RouterTree> tree_;
};

TEST_F(RouterTreeTest, LargePostsCrossAProtectedLinkIntact) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  largePostsArriveIntact();
}

TEST_F(RouterTreeTest, LargePostsCrossAPlainLinkIntact) {
  ASSERT_NO_FATAL_FAILURE(startRC("UP_CRYPT_USE=0\nDOWN_CRYPT_USE=0\nCRC_ALGO=NONE\n"));
  largePostsArriveIntact();
}

TEST_F(RouterTreeTest, MessagesRequestsAndServicesAcrossTwoRouters) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  Program onR(R(), "ProgR", false);
  Program onC(C(), "ProgC", false);
  Program onCLocal(C(), "ProgCLocal", true);
  ASSERT_EQ(onR.connectResult(), 0u) << logs();
  ASSERT_EQ(onC.connectResult(), 0u) << logs();
  ASSERT_EQ(onCLocal.connectResult(), 0u) << logs();

  // C's programs learn that C is part of the network once its link to R is up.
  ASSERT_TRUE(onC.waitStatus(kStatusConnected)) << std::hex << onC.status() << logs();
  ASSERT_TRUE(onCLocal.waitStatus(kStatusConnected)) << std::hex << onCLocal.status();

  // Posts both ways.
  ASSERT_EQ(onC.post(onR.address(), "up"), 0u);
  TqMessage* m = onR.receive();
  ASSERT_NE(m, nullptr) << logs();
  EXPECT_EQ(bodyOf(m), "up");
  EXPECT_EQ(textField(m, "Tq_From"), onC.address());
  TqMsgFreeMessage(m);
  ASSERT_EQ(onR.post(onCLocal.address(), "down"), 0u);
  m = onCLocal.receive();
  ASSERT_NE(m, nullptr) << logs();
  EXPECT_EQ(bodyOf(m), "down");
  EXPECT_EQ(textField(m, "Tq_From"), onR.address());
  TqMsgFreeMessage(m);

  // A request from C to R, by TCP and by the local queue, and its reply.
  onR.startAnswering();
  for (Program* p : {&onC, &onCLocal}) {
    Msg req(onR.address(), "ping from " + p->address());
    TqMessage* reply = nullptr;
    ASSERT_EQ(TqMQSendMsg(p->conn(), req.m, &reply, 20000), 0u);
    EXPECT_EQ(bodyOf(reply), "re: ping from " + p->address()) << logs();
    EXPECT_EQ(textField(reply, "Tq_From"), onR.address());
    TqMsgFreeMessage(reply);
  }
  onR.stopAnswering();

  // Nobody answers within 500 ms: the client's own failure reply ("Tq_System", type 0).
  {
    Msg req(onR.address(), "unanswered");
    TqMessage* reply = nullptr;
    ASSERT_EQ(TqMQSendMsg(onC.conn(), req.m, &reply, 500), 0u);
    EXPECT_EQ(textField(reply, "Tq_Category"), "Tq_System");
    int32_t type = -1;
    EXPECT_EQ(TqMsgCopyFieldINT32(reply, "Tq_Type", &type), 0u);
    EXPECT_EQ(type, 0);
    TqMsgFreeMessage(reply);
    TqMsgFreeMessage(onR.receive(5000));  // the request itself reached R
  }

  // Requests between two programs of one router, sent by TCP and by the local queue: the
  // router routes them to itself and on to the addressee; unanswered, one ends in the
  // client's failure reply as above.
  for (auto [from, to] : {std::pair{&onC, &onCLocal}, std::pair{&onCLocal, &onC}}) {
    to->startAnswering();
    Msg req(to->address(), "next door from " + from->address());
    TqMessage* reply = nullptr;
    ASSERT_EQ(TqMQSendMsg(from->conn(), req.m, &reply, 20000), 0u);
    EXPECT_EQ(bodyOf(reply), "re: next door from " + from->address()) << logs();
    EXPECT_EQ(textField(reply, "Tq_From"), to->address());
    TqMsgFreeMessage(reply);
    to->stopAnswering();
  }
  {
    Msg req(onCLocal.address(), "unanswered next door");
    TqMessage* reply = nullptr;
    ASSERT_EQ(TqMQSendMsg(onC.conn(), req.m, &reply, 500), 0u);
    EXPECT_EQ(textField(reply, "Tq_Category"), "Tq_System");
    TqMsgFreeMessage(reply);
    TqMessage* m = onCLocal.receive(5000);
    ASSERT_NE(m, nullptr) << logs();
    EXPECT_EQ(bodyOf(m), "unanswered next door");
    TqMsgFreeMessage(m);
  }

  // A service registered on C with global 1 resolves from R, round robin over its two
  // programs; one registered with global 2 stays below R.
  ASSERT_EQ(TqMQServiceRegister2(onC.conn(), "e2e.svc", 1), 0u);
  ASSERT_EQ(TqMQServiceRegister2(onCLocal.conn(), "e2e.svc", 1), 0u);
  ASSERT_EQ(TqMQServiceRegister2(onC.conn(), "e2e.direct", 2), 0u);
  auto resolveFromR = [&](const char* service, std::string* address) {
    char buf[256];
    size_t size = sizeof buf;
    TqErr rc = TqMQServiceResolve(onR.conn(), service, buf, &size, nullptr, 0);
    if (rc == 0) *address = buf;
    return rc;
  };
  // The two registrations reach R one after the other: wait until R knows both addresses.
  ASSERT_TRUE(tqtest::waitUntil([&] {
    std::string a, b;
    return resolveFromR("e2e.svc", &a) == 0 && resolveFromR("e2e.svc", &b) == 0 && a != b;
  }, kLimit)) << logs();
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string address;
    ASSERT_EQ(resolveFromR("e2e.svc", &address), 0u);
    seen.push_back(address);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  for (const std::string& a : seen)
    EXPECT_TRUE(a == onC.address() || a == onCLocal.address()) << a;
  std::string none;
  EXPECT_EQ(resolveFromR("e2e.direct", &none), TQERR_SERV_NO_SERVICE);
}

TEST_F(RouterTreeTest, ThirdRouterBelowCIsRoutedFromTheRoot) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  tree_->addServer("D", "C");
  // The authentication server must know D too: restart it with the new node list.
  tree_->authServer().signal(SIGINT);
  tree_->authServer().wait(kLimit);
  ASSERT_TRUE(tree_->startAuthServer());
  ASSERT_TRUE(tree_->start(tree_->node("D")));
  ASSERT_TRUE(RouterTree::waitForLog(R(), addRouteOfD(), kLimit)) << logs();

  Program onR(R(), "ProgR", false);
  Program onD(tree_->node("D"), "ProgD", true);
  ASSERT_EQ(onR.connectResult(), 0u);
  ASSERT_EQ(onD.connectResult(), 0u);
  ASSERT_TRUE(onD.waitStatus(kStatusConnected)) << std::hex << onD.status();
  ASSERT_EQ(onR.post(onD.address(), "to D"), 0u);
  TqMessage* m = onD.receive();
  ASSERT_NE(m, nullptr) << logs() << tree_->node("D").log();
  EXPECT_EQ(bodyOf(m), "to D");
  TqMsgFreeMessage(m);
  ASSERT_EQ(onD.post(onR.address(), "to R"), 0u);
  m = onR.receive();
  ASSERT_NE(m, nullptr) << logs();
  EXPECT_EQ(bodyOf(m), "to R");
  EXPECT_EQ(textField(m, "Tq_From"), onD.address());
  TqMsgFreeMessage(m);
}

// C, between R and D, dies and comes back while R and D run: D's programs see D leave the
// network and return, posts from R to D's programs fail with a routing code meanwhile, and
// traffic goes through again once C is back.
TEST_F(RouterTreeTest, MiddleRouterKilledAndRestartedWhileTheOthersRun) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  tree_->addServer("D", "C");
  tree_->authServer().signal(SIGINT);
  tree_->authServer().wait(kLimit);
  ASSERT_TRUE(tree_->startAuthServer());
  ASSERT_TRUE(tree_->start(tree_->node("D")));
  ASSERT_TRUE(RouterTree::waitForLog(R(), addRouteOfD(), kLimit)) << logs();
  RouterTree::Node& D = tree_->node("D");
  Program onR(R(), "ProgR", false);
  Program onD(D, "ProgD", true);
  ASSERT_EQ(onR.connectResult(), 0u);
  ASSERT_EQ(onD.connectResult(), 0u);
  ASSERT_TRUE(onD.waitStatus(kStatusConnected)) << std::hex << onD.status();
  // A post arrives only when it makes it all the way; receive until it does.
  auto arrives = [&](const std::string& body) {
    for (TqMessage* m = onD.receive(); m != nullptr; m = onD.receive()) {
      std::string got = bodyOf(m);
      TqMsgFreeMessage(m);
      if (got == body) return true;
    }
    return false;
  };
  ASSERT_EQ(onR.post(onD.address(), "before"), 0u);
  ASSERT_TRUE(arrives("before")) << logs() << D.log();

  const pid_t killed = C().process.pid();
  C().process.signal(SIGKILL);
  ASSERT_EQ(C().process.wait(kLimit), 128 + SIGKILL);
  // A killed router cannot remove its trace table from /dev/shm: the test does.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    const std::string tail = "_" + std::to_string(killed);
    if (name.rfind("TqTrace_", 0) == 0 && name.size() > tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      std::filesystem::remove(entry.path());
  }
  EXPECT_TRUE(onD.waitStatusWithout(kStatusConnected)) << std::hex << onD.status() << D.log();
  TqErr lost = 0;
  EXPECT_TRUE(tqtest::waitUntil([&] { return (lost = onR.post(onD.address(), "lost")) != 0; },
                                kLimit))
      << logs();
  EXPECT_EQ(lost >> 12, 3u) << "a ROUTE code: 0x" << std::hex << lost;

  ASSERT_TRUE(tree_->start(C())) << C().process.output();
  EXPECT_TRUE(onD.waitStatus(kStatusConnected)) << std::hex << onD.status() << D.log();
  TqErr again = 1;
  EXPECT_TRUE(tqtest::waitUntil([&] { return (again = onR.post(onD.address(), "after")) == 0; },
                                kLimit))
      << std::hex << again << logs();
  EXPECT_TRUE(arrives("after")) << logs() << D.log();
}

TEST_F(RouterTreeTest, WrongRouterPasswordShowsAsLoginFailed) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  tree_->addRoot("R");
  tree_->addServer("C", "R").iniPassword = "not-the-password";
  ASSERT_TRUE(tree_->start(R()));
  ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << R().log();
  ASSERT_TRUE(tree_->startAuthServer());
  ASSERT_TRUE(tree_->start(C()));
  Program onC(C(), "ProgC", false);
  ASSERT_EQ(onC.connectResult(), 0u) << logs();
  EXPECT_TRUE(onC.waitStatus(kStatusLoginFailed)) << std::hex << onC.status() << logs();
}

// A program of R's machine without a local password cannot take the authentication server's
// service name; C, restarted, is authenticated by the real server every time and R stays
// logged in.
TEST_F(RouterTreeTest, OnlyTheAuthenticationServerProvidesItsService) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  {
    Program onC(C(), "ProgC", false);
    ASSERT_TRUE(onC.waitStatus(kStatusConnected)) << logs();
  }
  Program impostor(R(), "Impostor", false);
  ASSERT_EQ(impostor.connectResult(), 0u) << logs();
  EXPECT_EQ(TqMQServiceRegister(impostor.conn(), "ASNS", 0), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(TqMQServiceRegister2(impostor.conn(), "ASNS", 1), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_TRUE(RouterTree::waitForLog(
      R(), "Service registration by a program that may not provide this service refused;"
           "service 'ASNS';addr '" + impostor.address() + "'", kLimit));

  for (int round = 0; round < 2; ++round) {
    C().process.signal(SIGKILL);
    C().process.wait(kLimit);
    ASSERT_TRUE(tree_->start(C()));
    Program onC(C(), "ProgC", false);
    ASSERT_TRUE(onC.waitStatus(kStatusConnected)) << round << logs();
    Program onR(R(), "ProgR", false);
    ASSERT_EQ(onR.post(onC.address(), "still linked"), 0u) << round << logs();
    TqMessage* m = onC.receive();
    ASSERT_NE(m, nullptr) << round << logs();
    EXPECT_EQ(bodyOf(m), "still linked");
    TqMsgFreeMessage(m);
  }
  EXPECT_EQ(R().log().find("because this router is logged out"), std::string::npos) << logs();
}

// The descriptors a process holds below limit: what a new one of the process competes for.
int descriptorsBelow(pid_t pid, int limit) {
  int count = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (std::stoi(e.path().filename().string()) < limit) ++count;
  return count;
}

// Plain TCP connections to a router that say nothing: each holds one of its descriptors.
class HeldSockets {
 public:
  ~HeldSockets() { release(); }
  bool add(uint16_t port) {
    int fd = -1;
    if (platform::tcpSocketCreate(&fd) != 0) return false;
    if (platform::tcpConnect(fd, htonl(INADDR_LOOPBACK), port) != 0) {
      platform::socketClose(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  void release() {
    for (int fd : fds_) platform::socketClose(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// A router whose descriptors TCP callers hold refuses a local-queue program whose link's own
// objects cannot be made, names the reason in its log and serves on; once the descriptors are
// free again, new programs attach over TCP and the local queue.
TEST_F(RouterTreeTest, OutOfDescriptorsRefusesOneLinkAndServesOn) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  tree_->addRoot("R");
  ASSERT_TRUE(tree_->start(R()));
  ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << R().log();
  ASSERT_TRUE(tree_->startAuthServer());
  {
    Program first(R(), "First", false);
    ASSERT_EQ(first.connectResult(), 0u) << R().log();
  }
  // The lowest limit that leaves the router 16 descriptors free (the ones it holds above the
  // limit stay usable, but every new one must come from below it).
  const pid_t pid = R().process.pid();
  int limit = 0;
  while (limit - descriptorsBelow(pid, limit) < 16) ++limit;
  rlimit lim{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  auto freeSlots = [&] { return limit - descriptorsBelow(pid, limit); };

  // Fewer and fewer free descriptors, one local-queue attach at each count, until one is
  // refused for want of them: an attach finds enough for its channel before it finds enough
  // for the channel and its link, so some count refuses the link itself.
  HeldSockets held;
  bool refused = false;
  for (int slots = freeSlots(); slots >= 0 && !refused; --slots) {
    SCOPED_TRACE("free descriptors " + std::to_string(slots));
    while (freeSlots() > slots) {
      int before = freeSlots();
      ASSERT_TRUE(held.add(R().port));
      ASSERT_TRUE(tqtest::waitUntil([&] { return freeSlots() < before; }, kLimit)) << R().log();
    }
    TQMQ_CONN_HANDLE conn = 0;
    ASSERT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    const std::string cs = R().local("Squeezed" + std::to_string(slots));
    // A generous time-out: an attach the router takes must not read as refused on a loaded
    // machine, and a refused link closes the channel at once.
    refused = TqMQConnectEx(conn, cs.c_str(), 30000, &fatal) != 0;
    TqMQFreeConnection(conn);
    ASSERT_TRUE(R().process.running()) << "exit " << R().process.exitCode() << "\n"
                                       << R().faults() << R().process.output();
    // An attach that went through lets its descriptors go again with its link.
    ASSERT_TRUE(tqtest::waitUntil([&] { return freeSlots() >= slots; }, kLimit)) << R().log();
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(RouterTree::waitForLog(R(), "Too many open files", kLimit)) << R().faults();

  held.release();
  Program onTcp(R(), "AfterTcp", false);
  Program onLocal(R(), "AfterLocal", true);
  ASSERT_EQ(onTcp.connectResult(), 0u) << R().faults();
  ASSERT_EQ(onLocal.connectResult(), 0u) << R().faults();
  ASSERT_EQ(onTcp.post(onLocal.address(), "after"), 0u);
  TqMessage* m = onLocal.receive();
  ASSERT_NE(m, nullptr) << R().log();
  EXPECT_EQ(bodyOf(m), "after");
  TqMsgFreeMessage(m);
  EXPECT_TRUE(R().process.running());
}

// One login over R's local queue under a name that a program holds: refused, as the connect
// of a program whose name is taken is (the router closes the link once the login is in).
TqErr refusedLocalLogin(TQMQ_CONN_HANDLE conn, const std::string& connStr) {
  int fatal = 0;
  TqErr e = TqMQConnectEx(conn, connStr.c_str(), 10000, &fatal);
  if (e == 0) TqMQDisconnect(conn);
  return e;
}

// Logins over the local queue refused one after another (the name is taken): each refused
// link is closed and freed at once, while the router's listener goes on accepting. The
// listener must not touch a channel once the link has it, or the queue stops accepting (or
// the router dies); afterwards a new program still attaches over the queue and is reached.
TEST_F(RouterTreeTest, RefusedLocalLoginsLeaveTheLocalQueueAccepting) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  tree_->addRoot("R");
  ASSERT_TRUE(tree_->start(R()));
  ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << R().log();
  Program holder(R(), "Taken", true);
  ASSERT_EQ(holder.connectResult(), 0u) << R().faults();

  constexpr int kTries = 2000;
  TQMQ_CONN_HANDLE conn = 0;
  ASSERT_EQ(TqMQCreateConnection(&conn), 0u);
  const std::string taken = R().local("Taken");
  const auto deadline = std::chrono::steady_clock::now() + 4 * kLimit;
  int refused = 0;
  TqErr last = 0;
  // A refusal comes within milliseconds; a connect that runs into its time limit, or finds no
  // server, means the queue no longer accepts, and the loop ends there.
  while (refused < kTries && std::chrono::steady_clock::now() < deadline) {
    last = refusedLocalLogin(conn, taken);
    if (last == 0 || last == TQERR_MQ_TIMEOUT || last == TQERR_LRPCQ_TIMEOUT ||
        last == TQERR_LRPCQ_NO_SERVER)
      break;
    ++refused;
  }
  TqMQFreeConnection(conn);
  EXPECT_EQ(refused, kTries) << "last connect: 0x" << std::hex << last << "\n" << R().faults();
  ASSERT_TRUE(R().process.running()) << R().process.output() << R().faults();
  EXPECT_TRUE(RouterTree::waitForLog(R(), "Can't accept local connection  - this node is possible "
                                          "already exist (can't add node to connection map). Node "
                                          "will be disconnected.;name 'Taken'",
                                     kLimit));

  Program fresh(R(), "Fresh", true);
  ASSERT_EQ(fresh.connectResult(), 0u) << R().faults();
  ASSERT_EQ(holder.post(fresh.address(), "still accepting"), 0u);
  TqMessage* m = fresh.receive();
  ASSERT_NE(m, nullptr) << R().faults();
  EXPECT_EQ(bodyOf(m), "still accepting");
  EXPECT_EQ(textField(m, "Tq_From"), holder.address());
  TqMsgFreeMessage(m);
}

// A program on the local queue (a child process) killed with SIGKILL can log in again at once:
// its old link's process is gone, so the router closes that link and lets the new login take
// the name, long before the old link's peer-alive time (180 s) would have ended it. A name
// whose holder lives is still refused.
TEST_F(RouterTreeTest, LocalProgramKilledLogsInAgainAtOnce) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  tree_->addRoot("R").routerKeys = "lrpcq_peer_alive_timeout=180000\n";
  ASSERT_TRUE(tree_->start(R()));
  ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << R().log();
  Program asker(R(), "Asker", false);
  ASSERT_EQ(asker.connectResult(), 0u) << R().faults();
  const std::vector<std::string> args = {R().local("Echo"), "E2E/*|echo"};
  // The responder (testing/gate_responder) prints "ready" once its connect has succeeded,
  // and retries a refused connect for about half a minute before it gives up.
  auto ready = [](tqtest::ChildProcess& p) {
    return tqtest::waitUntil(
        [&] { return p.output().find("ready\n") != std::string::npos || !p.running(); },
        kLimit) &&
           p.output().find("ready\n") != std::string::npos;
  };
  auto echoes = [&](const std::string& body) {
    Msg request(R().name + ".Echo", body);
    TqMessage* reply = nullptr;
    TqErr e = TqMQSendMsg(asker.conn(), request.m, &reply, 30000);
    std::string got = e == 0 ? bodyOf(reply) : "error " + std::to_string(e);
    TqMsgFreeMessage(reply);
    return got;
  };

  tqtest::ChildProcess first;
  ASSERT_TRUE(first.start(RESPONDER_PROGRAM, args, dir_.path() + "/echo1.out"));
  ASSERT_TRUE(ready(first)) << first.output() << R().faults();
  EXPECT_EQ(echoes("one"), "one");
  first.signal(SIGKILL);
  ASSERT_EQ(first.wait(kLimit), 128 + SIGKILL);

  tqtest::ChildProcess restarted;
  ASSERT_TRUE(restarted.start(RESPONDER_PROGRAM, args, dir_.path() + "/echo2.out"));
  ASSERT_TRUE(ready(restarted)) << restarted.output() << R().faults();
  EXPECT_EQ(echoes("two"), "two");
  EXPECT_TRUE(RouterTree::waitForLog(R(), "Local connection closed: its program's process is "
                                          "gone and a new login takes the name;name 'Echo'",
                                     kLimit));

  tqtest::ChildProcess rival;
  ASSERT_TRUE(rival.start(RESPONDER_PROGRAM, args, dir_.path() + "/echo3.out"));
  EXPECT_TRUE(RouterTree::waitForLog(R(), "Can't accept local connection  - this node is "
                                          "possible already exist", kLimit))
      << R().faults();
  rival.signal(SIGKILL);
  rival.wait(kLimit);
  EXPECT_EQ(rival.output().find("ready"), std::string::npos);
  EXPECT_EQ(echoes("three"), "three");
}

// Every process of a tree ends with exit code 0 on SIGINT.
TEST_F(RouterTreeTest, TreeStopsCleanlyOnSigint) {
  ASSERT_NO_FATAL_FAILURE(startRC());
  {
    Program onC(C(), "ProgC", false);
    ASSERT_TRUE(onC.waitStatus(kStatusConnected)) << logs();
  }
  tree_->stopAll();
  EXPECT_EQ(C().process.exitCode(), 0) << C().log();
  EXPECT_EQ(tree_->authServer().exitCode(), 0) << tree_->authServer().output();
  EXPECT_EQ(R().process.exitCode(), 0) << R().log();
}

}  // namespace
