// Large posts between two real routers with the splitter on ("split" 1): a program on C posts
// to a program on R; the message crosses the C-R link as fragments and reaches R's program
// byte for byte (testing/router_tree.h writes the INIs and starts the processes).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TqSys.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 120s;  // generous: never a speed assertion

std::string bodyOf(TqMessage* m) {
  const void* data = nullptr;
  size_t size = 0;
  if (m == nullptr || TqMsgGetBody(m, &data, &size) != 0 || data == nullptr) return "";
  return std::string(static_cast<const char*>(data), size);
}

// A program of this process on one node, connected over TCP.
class Program {
 public:
  Program(const RouterTree::Node& node, const std::string& app) : address_(node.name + "." + app) {
    TqMQCreateConnection(&conn_);
    tqtest::waitUntil([&] {
      int fatal = 0;
      rc_ = TqMQConnectEx(conn_, node.tcp(app).c_str(), 5000, &fatal);
      return rc_ == 0;
    }, kLimit);
  }
  ~Program() { TqMQFreeConnection(conn_); }
  TqErr connectResult() const { return rc_; }
  const std::string& address() const { return address_; }
  TqErr post(const std::string& to, const std::string& body) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_To", to.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "E2E");
    TqMsgSetBody(m, body.data(), body.size());
    TqErr rc = TqMQPostMsg(conn_, m);
    TqMsgFreeMessage(m);
    return rc;
  }
  TqMessage* receive(std::chrono::milliseconds limit) {
    TqMessage* m = nullptr;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
      if (TqMQGetMsg(conn_, &m, 200) == 0 && m != nullptr) return m;
    return nullptr;
  }

 private:
  TQMQ_CONN_HANDLE conn_ = 0;
  TqErr rc_ = 0;
  std::string address_;
};

std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return s;
}

class SplitterTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override {
    if (tree_) tree_->stopAll();
    TqMQCleanup();
  }
  std::string logs() {
    std::string text;
    for (const char* name : {"R", "C"}) {
      const RouterTree::Node& n = tree_->node(name);
      // The process's own output holds what never reaches the log (a sanitizer's report).
      text += std::string("\n--- ") + name + ":\n" + n.log() + "\n--- " + name +
              " output:\n" + tqtest::readFileText(n.dir + "/stdout.txt");
    }
    return text;
  }

  tqtest::TempDir dir_{"tqsplit"};
  std::unique_ptr<RouterTree> tree_;
};

TEST_F(SplitterTreeTest, LargePostsCrossTwoRoutersAsFragments) {
  tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
  const std::string splitter = "[TQMQSPLITTER]\nsplit=1\nmax_msg_size=20971520\n";
  tree_->addRoot("R").extraIni = splitter;
  tree_->addServer("C", "R").extraIni = splitter;
  ASSERT_TRUE(tree_->start(tree_->node("R")));
  const std::string rName = tree_->node("R").name;
  ASSERT_TRUE(RouterTree::waitForLog(tree_->node("R"), "Nodename '" + rName + "' set", kLimit))
      << logs();
  ASSERT_TRUE(tree_->startAuthServer());
  ASSERT_TRUE(tree_->start(tree_->node("C")));

  Program onR(tree_->node("R"), "BigR");
  Program onC(tree_->node("C"), "BigC");
  ASSERT_EQ(onR.connectResult(), 0u) << logs();
  ASSERT_EQ(onC.connectResult(), 0u) << logs();
  ASSERT_TRUE(RouterTree::waitForLog(tree_->node("C"),
                                     "Outgoing connection with uplink established", kLimit))
      << logs();

  // 1 MiB, and a body just below the 16 MiB that one LLMsg from a program may carry.
  for (size_t size : {size_t{1} << 20, (size_t{16} << 20) - 65536}) {
    SCOPED_TRACE(size);
    const std::string body = pattern(size, static_cast<uint32_t>(size));
    ASSERT_EQ(onC.post(onR.address(), body), 0u) << logs();
    TqMessage* m = onR.receive(kLimit);
    ASSERT_NE(m, nullptr) << logs();
    EXPECT_TRUE(bodyOf(m) == body);
    TqMsgFreeMessage(m);
  }
  // R took them in as addressed fragments.
  EXPECT_NE(tree_->node("R").log().find("type:0x9000"), std::string::npos) << logs();
}

}  // namespace
