// Guaranteed delivery between two real routers (root R, server C below it) with programs on the
// TqMQ API of this process: the message and the delivery result, the stores of both routers
// (read with the sqlite3 tool), and routers killed and restarted on the same stores.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "TqSys.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion
constexpr uint32_t kRepeat = 2;  // seconds, the routers' "repeat_period"

std::string textField(TqMessage* m, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (m == nullptr || TqMsgGetBinaryField(m, name, &data, &size) != 0 || size == 0) return "";
  return std::string(static_cast<const char*>(data), size - 1);
}

uint64_t grntId(TqMessage* m) {
  uint64_t id = 0;
  TqMsgCopyFieldUINT64(m, "Tq_GrntId", &id);
  return id;
}

class Program {
 public:
  Program(const RouterTree::Node& node, const std::string& app) : address_(node.name + "." + app) {
    TqMQCreateConnection(&conn_);
    const std::string cs = node.tcp(app);
    tqtest::waitUntil([&] {
      int fatal = 0;
      rc_ = TqMQConnectEx(conn_, cs.c_str(), 5000, &fatal);
      return rc_ == 0;
    }, kLimit);
  }
  ~Program() { TqMQFreeConnection(conn_); }
  TqErr connectResult() const { return rc_; }
  const std::string& address() const { return address_; }

  TqErr postGuaranteed(const std::string& to, const std::string& body, uint32_t flags) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", to.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "E2E");
    TqMsgSetFieldUINT32(m, "Tq_Flags", flags);
    TqMsgSetBody(m, body.data(), body.size());
    TqErr e = TqMQPostMsg(conn_, m);
    TqMsgFreeMessage(m);
    return e;
  }
  // A plain message; posts again while the route is not there yet (a router just restarted).
  bool post(const std::string& to, const std::string& body) {
    return tqtest::waitUntil([&] { return postOnce(to, body) == 0; }, kLimit);
  }
  TqErr postOnce(const std::string& to, const std::string& body) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", to.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "E2E");
    TqMsgSetBody(m, body.data(), body.size());
    TqErr e = TqMQPostMsg(conn_, m);
    TqMsgFreeMessage(m);
    return e;
  }
  // The body of the next message other than the router's own ("" when none came in time).
  std::string receiveBody() {
    TqMessage* m = receive();
    const void* data = nullptr;
    size_t size = 0;
    if (m != nullptr) TqMsgGetBody(m, &data, &size);
    std::string body = data ? std::string(static_cast<const char*>(data), size) : std::string();
    TqMsgFreeMessage(m);
    return body;
  }
  // Receives until a message with that body arrives: true, unless a "Tq_System" message of
  // the type came first or the limit passed.
  bool bodyBeforeSystem(const std::string& body, int32_t type) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 200) != 0 || m == nullptr) continue;
      int32_t t = -1;
      TqMsgCopyFieldINT32(m, "Tq_Type", &t);
      const void* data = nullptr;
      size_t size = 0;
      TqMsgGetBody(m, &data, &size);
      const bool system = textField(m, "Tq_Category") == "Tq_System";
      const bool marker = !system && data && std::string(static_cast<const char*>(data), size) == body;
      TqMsgFreeMessage(m);
      if (system && t == type) return false;
      if (marker) return true;
    }
    return false;
  }
  // The next "Tq_System" message of that type, skipping others (node status), or null.
  TqMessage* receiveSystem(int32_t wanted, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 200) != 0 || m == nullptr) continue;
      int32_t type = -1;
      TqMsgCopyFieldINT32(m, "Tq_Type", &type);
      if (textField(m, "Tq_Category") == "Tq_System" && type == wanted) return m;
      TqMsgFreeMessage(m);
    }
    return nullptr;
  }
  // The next message other than the router's own (the client library confirms guaranteed
  // ones), or null after the limit.
  TqMessage* receive(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 200) != 0 || m == nullptr) continue;
      if (textField(m, "Tq_Category") != "Tq_System") return m;
      TqMsgFreeMessage(m);
    }
    return nullptr;
  }

 private:
  TQMQ_CONN_HANDLE conn_ = 0;
  TqErr rc_ = 0;
  std::string address_;
};

class GrntTwoRouters : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override {
    if (tree_) tree_->stopAll();
    TqMQCleanup();
  }

  void startTree() {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
    std::string grnt = "[grnt]\nrepeat_period=" + std::to_string(kRepeat) + "\n";
    tree_->addRoot("R").extraIni = grnt;
    tree_->addServer("C", "R").extraIni = grnt;
    ASSERT_TRUE(tree_->start(R()));
    ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << logs();
    ASSERT_TRUE(tree_->startAuthServer());
    ASSERT_TRUE(tree_->start(C()));
    ASSERT_TRUE(RouterTree::waitForLog(C(), "Nodename '" + C().name + "' set", kLimit)) << logs();
  }
  // Kills the router at once and starts it again on the same directory and store.
  void crashAndRestart(RouterTree::Node& node) {
    node.process.signal(SIGKILL);
    node.process.wait(kLimit);
    ASSERT_TRUE(tree_->start(node));
  }

  RouterTree::Node& R() { return tree_->node("R"); }
  RouterTree::Node& C() { return tree_->node("C"); }
  std::string q(RouterTree::Node& node, const std::string& sql) {
    return tqtest::sqlite3(node.dir + "/TqMQGrnt3.db", sql);
  }
  // Waits until the store of the node answers the query with the text.
  bool storeSays(RouterTree::Node& node, const std::string& sql, const std::string& text) {
    return tqtest::waitUntil([&] { return q(node, sql) == text; }, kLimit);
  }
  std::string logs() {
    std::string text;
    for (const char* name : {"R", "C"}) text += std::string("\n--- ") + name + ":\n" + tree_->node(name).log();
    return text;
  }

  tqtest::TempDir dir_{"tqgrnte2e"};
  std::unique_ptr<RouterTree> tree_;
};

TEST_F(GrntTwoRouters, DeliveryWithConfirmation) {
  ASSERT_NO_FATAL_FAILURE(startTree());
  Program a(C(), "ProgA");
  Program b(R(), "ProgB");
  ASSERT_EQ(a.connectResult(), 0u) << logs();
  ASSERT_EQ(b.connectResult(), 0u) << logs();

  ASSERT_EQ(a.postGuaranteed(b.address(), "guaranteed", 3), 0u) << logs();
  TqMessage* m = b.receive();
  ASSERT_NE(m, nullptr) << logs();
  uint64_t id = grntId(m);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(textField(m, "Tq_From"), a.address());
  TqMsgFreeMessage(m);

  TqMessage* result = a.receiveSystem(5);
  ASSERT_NE(result, nullptr) << logs();
  EXPECT_EQ(textField(result, "Tq_Category"), "Tq_System");
  int32_t type = -1;
  TqMsgCopyFieldINT32(result, "Tq_Type", &type);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(grntId(result), id);
  TqMsgFreeMessage(result);

  const std::string sql = "select count(*) from grnt_msg; select group_concat(grnt_id) from grnt_msg_dup";
  EXPECT_TRUE(storeSays(C(), sql, "0\n" + std::to_string(id))) << q(C(), sql) << logs();
  EXPECT_TRUE(storeSays(R(), sql, "0\n" + std::to_string(id))) << q(R(), sql) << logs();
}

TEST_F(GrntTwoRouters, WithoutConfirmationTheSourceHearsNothing) {
  ASSERT_NO_FATAL_FAILURE(startTree());
  Program a(C(), "ProgA");
  Program b(R(), "ProgB");
  ASSERT_EQ(a.connectResult(), 0u) << logs();
  ASSERT_EQ(b.connectResult(), 0u) << logs();

  ASSERT_EQ(a.postGuaranteed(b.address(), "fire and forget", 1), 0u);
  TqMessage* m = b.receive();
  ASSERT_NE(m, nullptr) << logs();
  uint64_t id = grntId(m);
  TqMsgFreeMessage(m);
  const std::string sql = "select count(*) from grnt_msg; select group_concat(grnt_id) from grnt_msg_dup";
  EXPECT_TRUE(storeSays(R(), sql, "0\n" + std::to_string(id))) << logs();
  EXPECT_TRUE(storeSays(C(), sql, "0\n" + std::to_string(id))) << logs();
  // Whatever C sends A for the message leaves it with C's last store change: a message B
  // sends A now comes after it on C's link to A.
  ASSERT_TRUE(b.post(a.address(), "after the delivery")) << logs();
  EXPECT_TRUE(a.bodyBeforeSystem("after the delivery", 5)) << logs();
}

// The destination program is not connected: the destination router keeps the message across
// a crash and delivers it once the program connects; a crash after the confirmation was
// stored delivers nothing again.
TEST_F(GrntTwoRouters, TheDestinationKeepsItsMessagesAcrossCrashes) {
  ASSERT_NO_FATAL_FAILURE(startTree());
  Program a(R(), "ProgA");
  ASSERT_EQ(a.connectResult(), 0u) << logs();
  ASSERT_EQ(a.postGuaranteed(C().name + ".ProgB", "kept", 1), 0u);
  ASSERT_TRUE(storeSays(C(), "select msg_state from grnt_msg", "20")) << logs();

  ASSERT_NO_FATAL_FAILURE(crashAndRestart(C()));
  uint64_t id = 0;
  {
    Program b(C(), "ProgB");
    ASSERT_EQ(b.connectResult(), 0u) << logs();
    TqMessage* m = b.receive();
    ASSERT_NE(m, nullptr) << logs();
    id = grntId(m);
    EXPECT_EQ(textField(m, "Tq_From"), a.address());
    TqMsgFreeMessage(m);
    ASSERT_TRUE(storeSays(C(), "select group_concat(grnt_id) from grnt_msg_dup",
                          std::to_string(id)))
        << logs();
    // Received once: what A sends B now comes after anything C would hand B again.
    ASSERT_TRUE(a.post(C().name + ".ProgB", "after the delivery")) << logs();
    EXPECT_EQ(b.receiveBody(), "after the delivery") << logs();
  }

  ASSERT_NO_FATAL_FAILURE(crashAndRestart(C()));
  Program b(C(), "ProgB");
  ASSERT_EQ(b.connectResult(), 0u) << logs();
  // C hands a stored message to its program when the program connects: the first thing B
  // receives is what A sends after that.
  ASSERT_TRUE(a.post(C().name + ".ProgB", "after the restart")) << logs();
  EXPECT_EQ(b.receiveBody(), "after the restart") << logs();
  EXPECT_EQ(q(C(), "select count(*) from grnt_msg"), "0");
}

// R is killed between its send and the answer: it restarts in the sending state, while C,
// which has the message and its delivery, repeats the confirmation. The confirmation reaches R
// before R sends again (R's repeat period is made long for that) and A still gets its result.
TEST_F(GrntTwoRouters, AResultConfirmedWhileTheSourceSendsAgainIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(startTree());
  {
    Program a(R(), "ProgA");
    ASSERT_EQ(a.connectResult(), 0u) << logs();
    ASSERT_EQ(a.postGuaranteed(C().name + ".ProgB", "result", 3), 0u);
    ASSERT_TRUE(storeSays(C(), "select msg_state from grnt_msg", "20")) << logs();
    ASSERT_TRUE(storeSays(R(), "select msg_state from grnt_msg", "11")) << logs();
  }
  R().process.signal(SIGKILL);
  R().process.wait(kLimit);
  // R's store as the kill before the answer leaves it: still sending, with the block (the
  // bytes C received and keeps).
  q(R(), "attach '" + C().dir + "/TqMQGrnt3.db' as c; "
         "insert into grnt_msg_block select * from c.grnt_msg_block; "
         "update grnt_msg set msg_state=10, repeat_period=3600");
  ASSERT_EQ(q(R(), "select msg_state from grnt_msg; select count(*) from grnt_msg_block"), "10\n1");

  uint64_t id = 0;
  {
    Program b(C(), "ProgB");
    ASSERT_EQ(b.connectResult(), 0u) << logs();
    TqMessage* m = b.receive();
    ASSERT_NE(m, nullptr) << logs();
    id = grntId(m);
    TqMsgFreeMessage(m);
    ASSERT_TRUE(storeSays(C(), "select msg_state from grnt_msg", "21")) << logs();
  }
  // C waits while R comes back and A connects, so that the confirmation finds A there.
  C().process.signal(SIGSTOP);
  ASSERT_TRUE(tree_->start(R()));
  Program a(R(), "ProgA");
  ASSERT_EQ(a.connectResult(), 0u) << logs();
  C().process.signal(SIGCONT);

  TqMessage* result = a.receiveSystem(5, kLimit);
  ASSERT_NE(result, nullptr) << logs();
  EXPECT_EQ(grntId(result), id);
  TqMsgFreeMessage(result);
  const std::string sql = "select count(*) from grnt_msg; select group_concat(grnt_id) from grnt_msg_dup";
  EXPECT_TRUE(storeSays(R(), sql, "0\n" + std::to_string(id))) << q(R(), sql) << logs();
  EXPECT_TRUE(storeSays(C(), sql, "0\n" + std::to_string(id))) << q(C(), sql) << logs();
}

// The destination router D is down when A posts on C; C is killed once the post is stored
// and acknowledged, D starts, C restarts from its store: B receives the message once and A,
// connected again, its delivery result.
TEST_F(GrntTwoRouters, TheSourceResumesFromItsStoreAfterACrash) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  std::string grnt = "[grnt]\nrepeat_period=" + std::to_string(kRepeat) + "\n";
  tree_->addRoot("R").extraIni = grnt;
  tree_->addServer("C", "R").extraIni = grnt;
  tree_->addServer("D", "R").extraIni = grnt;
  RouterTree::Node& D = tree_->node("D");
  ASSERT_TRUE(tree_->start(R()));
  ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << logs();
  ASSERT_TRUE(tree_->startAuthServer());
  ASSERT_TRUE(tree_->start(C()));
  ASSERT_TRUE(RouterTree::waitForLog(C(), "Nodename '" + C().name + "' set", kLimit)) << logs();

  {
    Program a(C(), "ProgA");
    ASSERT_EQ(a.connectResult(), 0u) << logs();
    ASSERT_EQ(a.postGuaranteed(D.name + ".ProgB", "resumed", 3), 0u);
    ASSERT_TRUE(storeSays(C(), "select msg_state from grnt_msg", "10")) << logs();
  }
  ASSERT_NO_FATAL_FAILURE(crashAndRestart(C()));
  ASSERT_TRUE(tree_->start(D));

  Program b(D, "ProgB");
  ASSERT_EQ(b.connectResult(), 0u) << logs() << D.log();
  TqMessage* m = b.receive(kLimit);
  ASSERT_NE(m, nullptr) << logs() << D.log();
  uint64_t id = grntId(m);
  EXPECT_EQ(textField(m, "Tq_From"), C().name + ".ProgA");
  TqMsgFreeMessage(m);

  Program a(C(), "ProgA");
  ASSERT_EQ(a.connectResult(), 0u) << logs();
  TqMessage* result = a.receiveSystem(5, kLimit);
  ASSERT_NE(result, nullptr) << logs() << D.log();
  EXPECT_EQ(grntId(result), id);
  TqMsgFreeMessage(result);
  ASSERT_TRUE(a.post(D.name + ".ProgB", "after the result")) << logs();
  EXPECT_EQ(b.receiveBody(), "after the result") << logs() << D.log();  // received once
  const std::string sql = "select count(*) from grnt_msg; select group_concat(grnt_id) from grnt_msg_dup";
  EXPECT_TRUE(storeSays(C(), sql, "0\n" + std::to_string(id))) << logs();
  EXPECT_TRUE(storeSays(D, sql, "0\n" + std::to_string(id))) << D.log();
}

}  // namespace
