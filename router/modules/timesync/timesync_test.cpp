/*
 * Drives the ":RouterTimeSync:" module through a test host. Each test writes a routeinfo ini and
 * builds a router with recording links: a router below, a local program and, when not root, an
 * uplink. It then loads the module by name and feeds or watches 0x10002 and 0x10001 LLMsgs. Test
 * doubles replace the statistics registry and wrap the scheduler, so the registered name, the
 * type, the live value pointer, the requested start, the period and the removals can be checked
 * while jobs still run on the real scheduler. Wire times are built and read in local time on both
 * sides, so comparisons do not depend on the time zone.
 */
#include "router/modules/timesync/timesync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/service_driver.h"
#include "testing/module_host.h"
#include "testing/log_capture.h"
#include "testing/message_text.h"
#include "testing/temp_dir.h"

namespace {

using hosttest::PostedLLMsg;
using hosttest::RecordingLink;

// The statistics registry as the module sees it: remembers the module and the announced value.
struct StatDouble final : IStat {
  // Hands back the registry itself as the module handle; the tests only check the name it was
  // registered under.
  TqErr RegisterModule(const void*, const char* name, StatModule** module) override {
    moduleName = name;
    *module = reinterpret_cast<StatModule*>(this);
    return 0;
  }
  // Counted so a test can check that the statistic is withdrawn exactly once on unload.
  TqErr UnregisterModule(StatModule*) override {
    ++unregistered;
    return 0;
  }
  // Keeps the pointer to the module's own value, not a copy, so *value shows the delta as it
  // stands when a test reads it.
  TqErr AnnounceStatisticForUserData(StatModule*, const char* name, uint32_t type,
                                     const void* data, size_t, bool, StatItem**) override {
    statName = name;
    statType = type;
    value = static_cast<const int32_t*>(data);
    return 0;
  }
  // Functor announcements are refused with a nonzero code; only the user-data path is recorded.
  TqErr AnnounceFunctor(StatModule*, const char*, IStatFunctor*, bool, bool,
                        StatItem**) override { return 5; }
  TqErr LockStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr UnlockStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr RevokeStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr PurgeStatistics(StatModule*) override { return 0; }
  TqErr OnRouterStarted(IRouter*) override { return 0; }
  TqErr LogBinaryModules() override { return 0; }

  std::string moduleName, statName;
  uint32_t statType = 0;
  const int32_t* value = nullptr;
  int unregistered = 0;
};

// The real scheduler behind a record of what was asked of it.
struct RecordingScheduler final : IScheduler {
  // Every call is recorded and then forwarded, so the job really runs and its LLMsgs appear on the
  // recording links.
  explicit RecordingScheduler(IScheduler* real) : real_(real) {}
  TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
               ISchJob** job) override {
    // A null start time is recorded as -1, which keeps it apart from an immediate start of 0.
    this->requested = requested ? *requested : -1;
    this->period = periodMs;
    this->task = task;
    return real_->AddJob(task, requested, periodMs, job);
  }
  void RemoveJob(ISchJob* job) override {
    ++removed;
    real_->RemoveJob(job);
  }
  IScheduler* real_;
  int64_t requested = -1;
  int32_t period = -1;
  IIocpTask* task = nullptr;
  int removed = 0;
};

// Copies, in posting order, the messages of one type from everything the link has recorded.
std::vector<PostedLLMsg> ofType(RecordingLink* link, uint32_t type) {
  std::vector<PostedLLMsg> out;
  for (const PostedLLMsg& m : link->posted())
    if (m.type == type) out.push_back(m);
  return out;
}

// The 10-byte wire time of the notice: u16 year, month, day, hour, minute, second, pad, u16 ms.
std::string wireTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  // Little-endian: the low byte of year and ms comes first, and byte 7 is the pad and stays 0;
  // e.g. ms 1000 becomes 0xE8, 0x03.
  unsigned char b[10] = {static_cast<unsigned char>(year & 0xFF),
                         static_cast<unsigned char>(year >> 8),
                         static_cast<unsigned char>(month),
                         static_cast<unsigned char>(day),
                         static_cast<unsigned char>(hour),
                         static_cast<unsigned char>(minute),
                         static_cast<unsigned char>(second),
                         0,
                         static_cast<unsigned char>(ms & 0xFF),
                         static_cast<unsigned char>(ms >> 8)};
  return std::string(reinterpret_cast<char*>(b), 10);
}

// The local time shifted by deltaMs, as the wire time.
std::string localWireTime(int64_t deltaMs) {
  // Shifting before splitting keeps seconds and milliseconds consistent: a delta of 5000 at
  // 12:00:00.750 gives 12:00:05.750.
  auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(deltaMs);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Local time, to match wireToEpochMs, which reads the fields back with mktime.
  localtime_r(&secs, &tm);
  return wireTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, static_cast<int>(ms % 1000));
}

int64_t wireToEpochMs(const std::string& t) {
  std::tm tm{};
  // The year is rebuilt from its two bytes (0xEA, 0x07 gives 2026) and then made relative to 1900,
  // as std::tm expects.
  tm.tm_year = (static_cast<unsigned char>(t[0]) | static_cast<unsigned char>(t[1]) << 8) - 1900;
  tm.tm_mon = t[2] - 1;
  tm.tm_mday = t[3];
  tm.tm_hour = t[4];
  tm.tm_min = t[5];
  tm.tm_sec = t[6];
  // -1 lets mktime decide on daylight saving itself, so a time built by localWireTime comes back
  // to the same instant.
  tm.tm_isdst = -1;
  int ms = static_cast<unsigned char>(t[8]) | static_cast<unsigned char>(t[9]) << 8;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000 + ms;
}

int64_t nowEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a local program receives as 0x10001: the fields of the block.
struct ProgramNotice {
  std::string from, category, time;
  uint32_t type = 0;
};
// Parses a 0x10001 body as a message block; if parsing fails, the expectation fails and empty
// fields come back, so the callers' comparisons fail instead of dereferencing null.
ProgramNotice readNotice(const std::string& block) {
  ProgramNotice n;
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessageFromBlock(block.data(), block.size(), &m, nullptr), 0u);
  if (!m) return n;
  n.from = tqtest::textField(m, "Tq_From");
  n.category = tqtest::textField(m, "Tq_Category");
  TqMsgCopyFieldUINT32(m, "Tq_Type", &n.type);
  const void* data = nullptr;
  size_t size = 0;
  // Kept only when the binary field exists; otherwise time stays empty.
  if (TqMsgGetBinaryField(m, "Tq_Time", &data, &size) == 0 && data)
    n.time.assign(static_cast<const char*>(data), size);
  TqMsgFreeMessage(m);
  return n;
}

class TimeSync : public tqtest::ProcessLogTest {
 protected:
  // Unloads first, so the module's destructor removes its job and withdraws the statistic while
  // the host and its scheduler still exist; then the ini opened by make is closed.
  void TearDown() override {
    if (loaded) driver.Unload();
    host.shutdown();
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  // The router with that routeinfo, logged in as node, with a router below ("CHILD") and a
  // local program ("app"); on a non-root also its uplink ("ROOT").
  void make(const char* node, const char* routeinfo) {
    // The routeinfo text goes under a [routeinfo] section of a fresh router.ini, which is opened
    // before the router is made.
    std::string path = dir_.write("router.ini", std::string("[routeinfo]\n") + routeinfo);
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    host.stat = &stat;
    host.makeRouter();
    ASSERT_EQ(host.router->SetNodeName(node, 1), 0u);
    if (host.router->GetRole() != 2) uplink = host.addLink(1, false, true, true, "ROOT");
    downlink = host.addLink(2, false, false, true, "CHILD");
    program = host.addLocal(3, "app");
  }
  // loaded tells TearDown whether an unload is still owed.
  ITimeSyncService* load() {
    ITimeSyncService* s = driver.Load(":RouterTimeSync:")
                              ? driver.GetServiceAs<ITimeSyncService>(&host, {15, 1}, {1, 0})
                              : nullptr;
    loaded = s != nullptr;
    return s;
  }
  // Delivers body as a 0x10002 LLMsg arriving on the uplink, the way a notice from above comes in,
  // and returns the module's result.
  TqErr notice(const std::string& body) {
    return host.ProcessLLMsgRaw(NS_RouterTimeSync::kTypeToRouters, body.data(),
                                static_cast<uint32_t>(body.size()), uplink, 0);
  }

  tqtest::TempDir dir_{"timesync"};
  hosttest::ModuleTestHost host;
  StatDouble stat;
  tq::CServiceDriver driver;
  bool loaded = false;
  RecordingLink* uplink = nullptr;
  RecordingLink* downlink = nullptr;
  RecordingLink* program = nullptr;
};

// A requested start of 0 and a period of 60000 are the scheduler's view of at once, then every
// minute; the first step's messages are then awaited from the real scheduler.
TEST_F(TimeSync, RootSendsItsTimeAtStartAndEveryMinute) {
  make("ROOT", "type=root\n");
  RecordingScheduler scheduler(&host.scheduler);
  host.schedulerOverride = &scheduler;
  ITimeSyncService* service = load();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(tqtest::LogCapture::logged({"RouterTimeSync v 1.00 created"}));
  ASSERT_EQ(service->Start(), 0u);
  EXPECT_EQ(scheduler.requested, 0);
  EXPECT_EQ(scheduler.period, 60000);

  ASSERT_TRUE(downlink->waitType(0x10002));
  ASSERT_TRUE(program->waitType(0x10001));
  auto down = ofType(downlink, 0x10002);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].body.size(), 10u);
  // The root sends its own clock, so the wire time must lie within a minute of now.
  EXPECT_NEAR(static_cast<double>(wireToEpochMs(down[0].body)),
              static_cast<double>(nowEpochMs()), 60000.0);
  auto local = ofType(program, 0x10001);
  ASSERT_EQ(local.size(), 1u);
  ProgramNotice n = readNotice(local[0].body);
  EXPECT_EQ(n.from, "ROOT");
  EXPECT_EQ(n.type, 7u);
  EXPECT_EQ(n.category, "Tq_System");
  // Programs and routers get the same 10 bytes from one step.
  EXPECT_EQ(n.time, down[0].body);
  // The root itself measures nothing.
  ASSERT_NE(stat.value, nullptr);
  EXPECT_EQ(*stat.value, 0);

  // Unloading by hand while the override is still installed lets removed and unregistered be
  // checked; loaded is cleared so TearDown does not unload twice.
  driver.Unload();
  loaded = false;
  EXPECT_EQ(scheduler.removed, 1);
  EXPECT_EQ(stat.unregistered, 1);
  host.schedulerOverride = nullptr;
}

// Notices come in on the uplink and go to the downlink and the local program, never back up.
TEST_F(TimeSync, RouterBelowTheRootForwardsEachNoticeOnceAndPublishesTheDelta) {
  make("MID", "type=server\ndefault=ROOT\n");
  RecordingScheduler scheduler(&host.scheduler);
  host.schedulerOverride = &scheduler;
  ITimeSyncService* service = load();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->Start(), 0u);
  EXPECT_EQ(stat.moduleName, "TimeSync");
  EXPECT_EQ(stat.statName, "ROOT time delta");
  EXPECT_EQ(stat.statType, 6u);

  // Its own step sends nothing.
  ASSERT_NE(scheduler.task, nullptr);
  // Runs the scheduled step directly on the test thread; on a router below the root it must post
  // nothing.
  scheduler.task->Run(nullptr);
  EXPECT_TRUE(ofType(downlink, 0x10002).empty());
  EXPECT_TRUE(ofType(program, 0x10001).empty());

  // A notice 5 seconds ahead of local time should publish a delta near +5000; the 3000 ms
  // tolerance covers the time between building the notice and handling it.
  std::string ahead = localWireTime(5000);
  EXPECT_EQ(notice(ahead), 0u);
  auto down = ofType(downlink, 0x10002);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].body, ahead);
  auto local = ofType(program, 0x10001);
  ASSERT_EQ(local.size(), 1u);
  ProgramNotice n = readNotice(local[0].body);
  // Tq_From names the forwarding router, not the root.
  EXPECT_EQ(n.from, "MID");
  EXPECT_EQ(n.time, ahead);
  EXPECT_TRUE(ofType(uplink, 0x10002).empty());
  ASSERT_NE(stat.value, nullptr);
  EXPECT_NEAR(*stat.value, 5000, 3000);

  // A longer body goes down whole; the programs get the time only.
  std::string longer = localWireTime(-2000) + "xy";
  EXPECT_EQ(notice(longer), 0u);
  down = ofType(downlink, 0x10002);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[1].body, longer);
  local = ofType(program, 0x10001);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(readNotice(local[1].body).time, longer.substr(0, 10));
  EXPECT_NEAR(*stat.value, -2000, 3000);
  // Here the override is removed before the unload, so removals are not checked.
  host.schedulerOverride = nullptr;
  driver.Unload();
  loaded = false;
}

// Short bodies and out-of-range fields each return COMMON:INTERNAL_ERROR with their own log line;
// nothing reaches the downlink or the program, and the delta stays 0.
TEST_F(TimeSync, MalformedNoticesAreRefusedAndNotForwarded) {
  make("MID", "type=server\ndefault=ROOT\n");
  ITimeSyncService* service = load();
  ASSERT_NE(service, nullptr);
  struct Case {
    const char* what;
    std::string body;
    const char* line;
  } cases[] = {
      {"9 bytes", localWireTime(0).substr(0, 9), "recv pBody is not correct for tqtime"},
      {"no body", std::string(), "recv pBody is not correct for tqtime"},
      {"month 13", wireTime(2026, 13, 1, 10, 0, 0, 0), "recv time is not correct time"},
      {"day 32", wireTime(2026, 1, 32, 10, 0, 0, 0), "recv time is not correct time"},
      {"msec 1000", wireTime(2026, 1, 2, 10, 0, 0, 1000), "recv time is not correct time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing for each case ties each expected log line to its own notice.
    tqtest::LogCapture::clear();
    EXPECT_EQ(notice(c.body), TQERR_COMMON_INTERNAL_ERROR);
    EXPECT_TRUE(tqtest::LogCapture::logged({c.line}));
  }
  EXPECT_TRUE(ofType(downlink, 0x10002).empty());
  EXPECT_TRUE(ofType(program, 0x10001).empty());
  // The cast relies on the service handed out by the driver being the module's TimeSyncService.
  EXPECT_EQ(static_cast<NS_RouterTimeSync::TimeSyncService*>(service)->RootTimeDelta(), 0);
}

}  // namespace
