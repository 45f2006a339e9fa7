#include "router/core/links/connection.h"

#include "router/core/links/data_disp.h"
#include "router/core/links/testing/links.h"
#include "router/core/links/lrpcq_connection.h"

namespace {

using linkstest::logCount;

// Every counted class of the links is in the registry under its class name: an object left
// alive after the stop is reported by that name.
TEST(LinkLiveCounters, EveryCountedClassIsReportedByItsName) {
  struct Case {
    engine::LiveCounter* counter;
    const char* name;
  } cases[] = {
      {&conn::kLiveCConnectionHostsInfo, "conn::CConnection::HostsInfo"},
      {&conn::kLiveCSchRecTask, "conn::CConnection::CSchRecTask"},
      {&conn::kLiveCSuspRecvIoMsg, "conn::CConnection::CSuspRecvIoMsg"},
      {&conn::kLiveLRPCQHostInfo, "CLRPCQConnection::HostInfo"},
      {&conn::kLiveIStatFunctorDisconnect, "IStatFunctorDisconnect"},
  };
  tqtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.counter->name, c.name);
    c.counter->count.fetch_add(1);
    engine::logLiveObjects();
    c.counter->count.fetch_sub(1);
    EXPECT_EQ(logCount({";IRC;", std::string("class ") + c.name + ", cnt 1"}), 1)
        << ::testing::PrintToString(tqtest::LogCapture::lines());
    tqtest::LogCapture::clear();
  }
}

// The host records of both kinds of link count themselves for as long as they live.
TEST(LinkLiveCounters, HostRecordsCountWhileAlive) {
  uint32_t tcpBefore = conn::kLiveCConnectionHostsInfo.count.load();
  auto* hosts = new conn::CConnection::HostsInfo("a;b", 5);
  EXPECT_EQ(conn::kLiveCConnectionHostsInfo.count.load(), tcpBefore + 1);
  hosts->Release();
  EXPECT_EQ(conn::kLiveCConnectionHostsInfo.count.load(), tcpBefore);

  uint32_t localBefore = conn::kLiveLRPCQHostInfo.count.load();
  auto* local = new conn::CLRPCQConnection::HostInfo();
  EXPECT_EQ(conn::kLiveLRPCQHostInfo.count.load(), localBefore + 1);
  local->Release();
  EXPECT_EQ(conn::kLiveLRPCQHostInfo.count.load(), localBefore);
}

}  // namespace
