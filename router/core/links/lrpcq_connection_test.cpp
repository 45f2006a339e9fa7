#include "router/core/links/lrpcq_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "router/core/links/testing/links.h"

namespace conn {
namespace {

using linkstest::logCount;
using linkstest::waitFor;

class LocalLinkTest : public tqtest::ProcessLogTest {
 protected:
  void start(const std::string& ini = "") {
    services_ = std::make_unique<linkstest::Services>(ini);
    services_->recording_.refusePeriodic = true;
    manager_ = std::make_unique<CManager>();
    services_->resolver_.target = manager_.get();
    ASSERT_EQ(manager_->Init(0, &services_->pool_), 0u);
    name_ = "lrpcqserv_" + std::to_string(manager_->BoundPort());
  }
  void stop() {
    opened_ = 0;
    tqtest::LogCapture::clear();
    if (client_) TqLRPCQFree(client_);
    client_ = nullptr;
    if (manager_) manager_->Shutdown();
    if (services_) services_->resolver_.target = nullptr;
    services_.reset();
    manager_.reset();
  }
  void TearDown() override {
    stop();
    tqtest::ProcessLogTest::TearDown();
  }
  // Connects a client with rings of ringSize bytes; the router's link, with a reference.
  CLRPCQConnection* connectClient(uint32_t ringSize = 0xA00000) {
    EXPECT_EQ(TqLRPCQCreate(&client_), 0u);
    EXPECT_EQ(TqLRPCQSetBufferSize(client_, ringSize), 0u);
    EXPECT_EQ(TqLRPCQConnect(client_, name_.c_str(), 5000), 0u);
    CLRPCQConnection* link = nullptr;
    // Open adds the link to the list before it enables sending; the line comes after.
    int opened = ++opened_;
    EXPECT_TRUE(waitFor([&] { return logCount({"created;LUID 0x"}) == opened; }));
    EXPECT_TRUE(waitFor([&] {
      auto all = manager_->LocalLinks().Snapshot();
      for (auto* l : all) {
        if (!link) link = l; else l->Release();
      }
      return link != nullptr;
    }));
    return link;
  }
  TqErr send(IConnection* link, const std::string& bytes) {
    return link->SendCopy(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr);
  }
  // Reads packets until none comes for a while.
  std::vector<std::string> readAll(int quietMs = 300) {
    std::vector<std::string> got;
    for (;;) {
      char buf[70000];
      uint32_t size = sizeof buf;
      TqErr e = TqLRPCQReadBuffer(client_, buf, &size, static_cast<uint32_t>(quietMs));
      if (e) return got;
      got.emplace_back(buf, size);
    }
  }

  std::unique_ptr<linkstest::Services> services_;
  std::unique_ptr<CManager> manager_;
  std::string name_;
  LrpcqChannel* client_ = nullptr;
  int opened_ = 0;
};

TEST_F(LocalLinkTest, ClientThatLeavesAtOnceEndsTheLink) {
  start();
  CLRPCQConnection* link = connectClient();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Connect(nullptr), TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_TRUE(link->IsLocal());
  EXPECT_FALSE(link->IsOutgoing());
  TqLRPCQDisconnect(client_);
  ASSERT_TRUE(waitFor([&] { return manager_->LocalLinks().Count() == 0; }));
  EXPECT_EQ(logCount({"Error while recv from 0x", ";LUID 0x"}), 1);
  EXPECT_EQ(logCount({"disconnected;LUID 0x", "err LRPCQ:CLOSED"}), 1);
  link->Release();
}

// A link may be closed, and its channel freed, as soon as it has the channel: here its login
// closes it before Open has even returned (a refused login closes it moments later). The
// listener that accepted it must not touch the channel after the handover, and goes on
// accepting.
TEST_F(LocalLinkTest, LinkClosedAsItOpensLeavesTheChannelToIt) {
  start();
  // The login in progress still needs its dispatcher: kept until the test ends.
  std::vector<IMsgConnection*> closed;
  services_->onLogin = [&closed](IMsgConnection* link) {
    link->AddRef();
    closed.push_back(link);
    link->Close(true, false, nullptr);
  };
  for (int i = 1; i <= 3; ++i) {
    LrpcqChannel* client = nullptr;
    ASSERT_EQ(TqLRPCQCreate(&client), 0u);
    ASSERT_EQ(TqLRPCQConnect(client, name_.c_str(), 5000), 0u);
    EXPECT_TRUE(waitFor([&] { return logCount({"disconnected;LUID 0x"}) == i; })) << i;
    TqLRPCQFree(client);
  }
  services_->onLogin = nullptr;
  ASSERT_EQ(TqLRPCQCreate(&client_), 0u);
  ASSERT_EQ(TqLRPCQConnect(client_, name_.c_str(), 5000), 0u);
  ASSERT_TRUE(waitFor([&] { return logCount({"created;LUID 0x"}) == 4; }));
  // The newest link is the one just accepted.
  CLRPCQConnection* link = nullptr;
  for (CLRPCQConnection* l : manager_->LocalLinks().Snapshot()) {
    if (!link || l->GetLUID() > link->GetLUID()) std::swap(link, l);
    if (l) l->Release();
  }
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(send(link, "after"), 0u);
  EXPECT_EQ(readAll(), std::vector<std::string>{"after"});
  link->Release();
  for (IMsgConnection* l : closed) l->Release();
}

TEST_F(LocalLinkTest, FullRingQueuesInOrderAndDeliversAsTheClientReads) {
  start();
  CLRPCQConnection* link = connectClient(4096);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(waitFor([&] { return services_->loginCount() == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send(link, std::string(1000, static_cast<char>('A' + i))), 0u);
  EXPECT_GT(link->QueuedCount(), 0u);
  auto got = readAll();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::string(1000, static_cast<char>('A' + i)));
  EXPECT_EQ(link->QueuedBytes(), 0u);
  link->Release();
}

TEST_F(LocalLinkTest, QueueLimitIsInclusive) {
  start("LocalConn_MaxQueueBytes=3000\n");
  CLRPCQConnection* link = connectClient(4096);
  ASSERT_NE(link, nullptr);
  // Fill the ring until a packet waits in the send list.
  for (int i = 0; i < 10 && link->QueuedBytes() == 0; ++i)
    ASSERT_EQ(send(link, std::string(1000, 'f')), 0u);
  ASSERT_EQ(link->QueuedBytes(), 1000u);
  EXPECT_EQ(send(link, std::string(2000, 'g')), 0u);  // exactly the limit
  EXPECT_EQ(manager_->LocalLinks().Count(), 1u);
  EXPECT_EQ(send(link, "h"), TQERR_CONN_INVSTATE_CONNECTION);
  EXPECT_EQ(logCount({"send queue is overflowed; queueBytes 3001; maxQueueBytes 3000"}), 1);
  ASSERT_TRUE(waitFor([&] { return manager_->LocalLinks().Count() == 0; }));
  link->Release();
}

TEST_F(LocalLinkTest, HardCloseDropsTheQueueGracefulKeepsWritingIt) {
  // The client reads nothing until the close has finished, so the ring is full throughout: the
  // write thread of a graceful close finds no room and sees its stop event, and in both modes
  // the client gets exactly what the ring held. What tells them apart is whether the queue was
  // kept for the write thread (the graceful line, with its bytes) or dropped at once.
  const std::string gracefulLine = "is in gracefully closing with send queue total bytes ";
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful);
    start();
    CLRPCQConnection* link = connectClient(4096);
    ASSERT_NE(link, nullptr);
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(send(link, std::string(1000, static_cast<char>('a' + i))), 0u);
    uint32_t queued = link->QueuedCount();
    ASSERT_GT(queued, 0u);
    ASSERT_EQ(link->QueuedBytes(), queued * 1000u);
    link->Close(true, graceful, nullptr);
    EXPECT_EQ(link->QueuedBytes(), 0u);
    EXPECT_EQ(manager_->LocalLinks().Count(), 0u);
    EXPECT_EQ(logCount({gracefulLine + std::to_string(queued * 1000) + " "}), graceful ? 1 : 0);
    EXPECT_EQ(logCount({gracefulLine}), graceful ? 1 : 0);
    // What the ring held arrives in order, then the closed channel ends the reads.
    auto got = readAll(15000);
    ASSERT_EQ(got.size(), 12u - queued);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::string(1000, static_cast<char>('a' + i)));
    link->Release();
    stop();
  }
}

TEST_F(LocalLinkTest, CloseConnectionsOfIncomingLinksClosesLocalOnes) {
  start();
  CLRPCQConnection* link = connectClient();
  ASSERT_NE(link, nullptr);
  manager_->CloseConnections(false, true, CManager::kFlagIncoming, CManager::kAllLuids);
  ASSERT_TRUE(waitFor([&] { return manager_->LocalLinks().Count() == 0; }));
  link->Release();
}

}  // namespace
}  // namespace conn
