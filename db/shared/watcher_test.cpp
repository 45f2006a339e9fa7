/*
 * Tests the execution-time watcher against a scripted clock. Each test installs a counter that
 * answers fixed nanosecond readings, writes both thresholds to an INI and loads them into a
 * thresholds handle. It then initialises a watcher from that handle, drives Start, StopExecution,
 * StopFetch and Check, and inspects the captured log lines. The readings are served in call order,
 * so a test must script exactly the reads its calls make. The fixture puts the previous clock
 * source back after each test.
 */
#include "watcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "testing/log_capture.h"

namespace tq {
namespace db {
namespace {

// A counter that answers the scripted readings in order (nanoseconds) and counts its reads.
std::vector<uint64_t> g_readings;
size_t g_reads = 0;
// Past the end of the script the counter answers 0, and g_reads counts only the readings actually
// served, which is what OffReadsNoClock checks.
uint64_t scriptedNs() { return g_reads < g_readings.size() ? g_readings[g_reads++] : 0; }
struct timespec realWall() { return platform::systemClockSource().wallTime(); }
// Only the counter is scripted; wall time still comes from the system clock source.
const platform::ClockSource kScripted{&scriptedNs, &realWall};

class WatcherTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    g_readings.clear();
    g_reads = 0;
    // setClockSource returns the source it replaces, kept so that TearDown can put it back.
    previous_ = platform::setClockSource(&kScripted);
    ASSERT_EQ(PrvCreateThresholdsHandle(&thresholds_), 0u);
  }
  void TearDown() override {
    platform::setClockSource(previous_);
    PrvFreeThresholdsHandle(thresholds_);
    ProcessLogTest::TearDown();
  }
  void thresholds(int total, int perRecord) {
    std::string ini = dir_.write("t.ini", "[tqdb:options]\nexec_total_threshold=" +
                                              std::to_string(total) +
                                              "\nexec_per_record_threshold=" +
                                              std::to_string(perRecord) + "\n");
    CIniImpl* handle = nullptr;
    ASSERT_EQ(TqIniCustOpen(&handle, ini.c_str()), 0u);
    ASSERT_EQ(PrvLoadThresholdsFromIni(thresholds_, handle), 0u);
    TqIniCustClose(handle);
  }
  // An execution of 300 us and five fetches of 180 us each (900 us), then the check.
  void run(CSQLExecutionTimeWatcher& w) {
    // Readings are in ns. The 10 us gap before each fetch lies outside every measured span, so the
    // run totals 300 + 900 = 1200 us and averages 1200 / 5 = 240 us per fetch.
    uint64_t t = 1000000;
    g_readings = {t, t + 300000};
    t += 300000;
    for (int i = 0; i < 5; ++i) {
      g_readings.push_back(t += 10000);
      g_readings.push_back(t += 180000);
    }
    w.Start();
    w.StopExecution();
    for (int i = 0; i < 5; ++i) {
      w.Start();
      w.StopFetch();
    }
    w.Check();
  }
  const platform::ClockSource* previous_ = nullptr;
  TqDBThresholds* thresholds_ = nullptr;
};

TEST_F(WatcherTest, WarnsWhenARunExceedsItsThresholds) {
  struct Case {
    int total;
    int perRecord;
    // Null when the case must log nothing at all.
    const char* line;
  } cases[] = {
      {1000, 0,
       "exec_total exceeded; stmt 0x1234; current: 1200 mcs, threshold: 1000 mcs (exec: 300 mcs, "
       "5 fetches: 900 mcs)"},
      {0, 100,
       "exec_per_record exceeded; stmt 0x1234; current: 240 mcs, threshold: 100 mcs (exec: 300 "
       "mcs, 5 fetches: 900 mcs)"},
      {1200, 240, nullptr},  // strictly greater only
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    thresholds(c.total, c.perRecord);
    CSQLExecutionTimeWatcher w(reinterpret_cast<void*>(0x1234));
    ASSERT_EQ(w.Init(thresholds_), 0u);
    // run() replaces the readings but does not rewind the read count, so each case rewinds it
    // here; otherwise the second case would read past its script and get zeros.
    g_reads = 0;
    run(w);
    if (c.line) {
      EXPECT_TRUE(logged({";SQLExecutionTimeWatcher;warning;", c.line})) << ::testing::PrintToString(lines());
    } else {
      EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
    }
  }
}

TEST_F(WatcherTest, OffReadsNoClock) {
  thresholds(0, 0);
  CSQLExecutionTimeWatcher w(nullptr);
  ASSERT_EQ(w.Init(thresholds_), 0u);
  EXPECT_FALSE(w.enabled());
  run(w);
  // With both thresholds at 0 the watcher is off, and the whole run reads the clock not once.
  EXPECT_EQ(g_reads, 0u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(WatcherTest, ExecutionWithoutFetchesChecksOnlyTheTotal) {
  thresholds(100, 1);
  CSQLExecutionTimeWatcher w(reinterpret_cast<void*>(0x10));
  ASSERT_EQ(w.Init(thresholds_), 0u);
  g_readings = {5000000, 5500000};
  w.Start();
  w.StopExecution();
  w.Check();
  EXPECT_TRUE(logged({"exec_total exceeded; stmt 0x10; current: 500 mcs, threshold: 100 mcs (exec: "
                      "500 mcs, 0 fetches: 0 mcs)"}));
  EXPECT_FALSE(logged({"exec_per_record exceeded"}));
}

TEST_F(WatcherTest, StoreWithoutThresholdsDisablesIt) {
  CSQLExecutionTimeWatcher w(nullptr);
  EXPECT_EQ(w.Init(nullptr), 0x801Du);
  EXPECT_FALSE(w.enabled());
  EXPECT_TRUE(logged({"Init() failed; error: 801D"}));
}

}  // namespace
}  // namespace db
}  // namespace tq
