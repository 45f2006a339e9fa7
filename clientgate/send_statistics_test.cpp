#include "clientgate/send_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "clientgate/testing/stat_probe.h"
#include "testing/shifted_clock.h"
#include "testing/test_router_peer.h"

namespace {

using tqcgtest::queryStats;
using tqcgtest::StatModuleView;
using tqcgtest::withValue;

constexpr int64_t kUs = 1000;  // counter ticks (ns) per microsecond

// A program whose statistics a tool reads: both are MQ clients of an in-process router peer;
// the program's connection is read on a thread of its own, which answers the requests.
class SendStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TqMQStartup(), 0u);
    tool_ = connect("tool");
    program_ = connect("program");
    reader_ = std::thread([this] {
      while (!stop_) {
        TqMessage* m = nullptr;
        if (TqMQGetMsg(program_, &m, 20) == 0 && m) TqMsgFreeMessage(m);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    TqMQCleanup();
  }
  TQMQ_CONN_HANDLE connect(const char* app) {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    EXPECT_EQ(TqMQConnect(h, app, peer_.port(), 20000, "127.0.0.1", nullptr, nullptr), 0u);
    EXPECT_TRUE(peer_.WaitClient(app, 20000));
    return h;
  }
  std::vector<StatModuleView> stats(const char* module) {
    return queryStats(tool_, peer_.nodeName() + ".program", module);
  }
  // The one "TqClientGate@TqBLMessage" module of that category and type.
  std::map<std::string, std::string> entry(const std::string& category, int type) {
    auto found = withValue(withValue(stats("TqClientGate@TqBLMessage"), "Category", category), "Type",
                           std::to_string(type));
    EXPECT_EQ(found.size(), 1u) << category << "/" << type;
    return found.empty() ? std::map<std::string, std::string>{} : found[0].values;
  }

  tqtest::ShiftedClock clock_;
  tqtest::TestRouterPeer peer_;
  TQMQ_CONN_HANDLE tool_ = 0, program_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST_F(SendStatistics, PeriodsPublishPerConnectionAndPerCategoryAndType) {
  tqcg::CSendStatistics s;
  ASSERT_EQ(s.Init("conn-A"), 0u);
  s.RollOver();  // the first period end comes at once: a period of zeros
  auto conn = stats("TqClientGate@CTqConnection");
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_EQ(conn[0].values["Name"], "conn-A");
  EXPECT_EQ(conn[0].values["Send message amount"], "0");

  // Two types of one category, and the same type in another category.
  EXPECT_EQ(s.AddSend("Deals", 1, 0, 2000 * kUs), 0u);
  EXPECT_EQ(s.AddSend("Deals", 1, 100, 100 + 4000 * kUs), 0u);
  EXPECT_EQ(s.AddSend("Deals", 2, 0, 1000 * kUs), 0u);
  EXPECT_EQ(s.AddSend("Quotes", 1, 0, 3001 * kUs), 0u);
  s.CountFailure();
  // Within the period nothing is published yet.
  EXPECT_EQ(stats("TqClientGate@CTqConnection")[0].values["Send message amount"], "0");
  EXPECT_TRUE(stats("TqClientGate@TqBLMessage").empty());

  clock_.advance(std::chrono::seconds(61));
  s.RollOver();
  conn = stats("TqClientGate@CTqConnection");
  EXPECT_EQ(conn[0].values["Min send time, mks"], "1000");
  EXPECT_EQ(conn[0].values["Max send time, mks"], "4000");
  EXPECT_EQ(conn[0].values["Avg send time, mks"], "2500");  // 10001 us / 4, truncated
  EXPECT_EQ(conn[0].values["Send message amount"], "4");
  EXPECT_EQ(conn[0].values["Failed message amount"], "1");
  EXPECT_EQ(stats("TqClientGate@TqBLMessage").size(), 3u);
  auto deals1 = entry("Deals", 1);
  EXPECT_EQ(deals1["Connection"], "conn-A");
  EXPECT_EQ(deals1["Min send time, mks"], "2000");
  EXPECT_EQ(deals1["Max send time, mks"], "4000");
  EXPECT_EQ(deals1["Avg send time, mks"], "3000");
  EXPECT_EQ(deals1["Send message amount"], "2");
  EXPECT_EQ(entry("Deals", 2)["Send message amount"], "1");
  EXPECT_EQ(entry("Quotes", 1)["Avg send time, mks"], "3001");

  // A quiet period: zeros for the connection, the entries withdrawn; sends bring one back.
  clock_.advance(std::chrono::seconds(61));
  s.RollOver();
  conn = stats("TqClientGate@CTqConnection");
  EXPECT_EQ(conn[0].values["Send message amount"], "0");
  EXPECT_EQ(conn[0].values["Max send time, mks"], "0");
  EXPECT_TRUE(stats("TqClientGate@TqBLMessage").empty());
  EXPECT_EQ(s.AddSend("Deals", 2, 0, 7 * kUs), 0u);
  clock_.advance(std::chrono::seconds(61));
  s.RollOver();
  EXPECT_EQ(stats("TqClientGate@TqBLMessage").size(), 1u);
  EXPECT_EQ(entry("Deals", 2)["Max send time, mks"], "7");

  s.Stop();
  EXPECT_TRUE(stats("TqClientGate@CTqConnection").empty());
  EXPECT_TRUE(stats("TqClientGate@TqBLMessage").empty());
}

TEST_F(SendStatistics, ANegativeTimeLowersMinAndTotalAndANewEntryStartsItsMaxAtZero) {
  tqcg::CSendStatistics s;
  ASSERT_EQ(s.Init("conn-N"), 0u);
  s.RollOver();
  EXPECT_EQ(s.AddSend("Deals", 5, 0, 9000 * kUs), 0u);
  EXPECT_EQ(s.AddSend("Late", 5, 3000 * kUs, 0), 0u);  // the end before the start
  clock_.advance(std::chrono::seconds(61));
  s.RollOver();
  auto conn = stats("TqClientGate@CTqConnection");
  ASSERT_EQ(conn.size(), 1u);
  // Published through 32 bits and read by the registry as type 5 (unsigned decimal).
  EXPECT_EQ(conn[0].values["Min send time, mks"], std::to_string(static_cast<uint32_t>(-3000)));
  EXPECT_EQ(conn[0].values["Max send time, mks"], "9000");
  EXPECT_EQ(conn[0].values["Avg send time, mks"], "3000");  // (9000 - 3000) / 2
  auto late = entry("Late", 5);
  EXPECT_EQ(late["Max send time, mks"], "0");
  EXPECT_EQ(late["Min send time, mks"], std::to_string(static_cast<uint32_t>(-3000)));
}

TEST_F(SendStatistics, StartAndStopRules) {
  tqcg::CSendStatistics s;
  // Stopped: nothing is recorded.
  EXPECT_EQ(s.AddSend("Deals", 1, 0, 1), TQERR_COMMON_NOT_INITIALIZED);
  s.CountFailure();
  s.RollOver();
  s.Stop();
  EXPECT_TRUE(stats("TqClientGate@CTqConnection").empty());

  ASSERT_EQ(s.Init("first"), 0u);
  EXPECT_EQ(s.Init("second"), TQERR_COMMON_ALREADY_INITIALIZED);
  EXPECT_EQ(s.name(), "first");
  s.RollOver();
  EXPECT_EQ(stats("TqClientGate@CTqConnection")[0].values["Name"], "first");

  // Started again after Stop (a reconnect), under the new name.
  s.Stop();
  ASSERT_EQ(s.Init("again"), 0u);
  EXPECT_EQ(stats("TqClientGate@CTqConnection")[0].values["Name"], "again");

  // A send that is being recorded while the period ends on another thread: both hold the
  // holder's lock, so the entries and figures stay whole.
  std::thread sender([&s] {
    for (int i = 0; i < 2000; ++i) s.AddSend(i % 2 ? "Odd" : "Even", i % 7, 0, i);
  });
  for (int i = 0; i < 200; ++i) {
    clock_.advance(std::chrono::seconds(61));
    s.RollOver();
  }
  sender.join();
  s.Stop();
  EXPECT_TRUE(stats("TqClientGate@TqBLMessage").empty());
}

}  // namespace
