#include "router/core/engine/watchdog.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "router/core/engine/testing/engine.h"
#include "testing/scope_guard.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;

class WatchDogTest : public LoggedTest {};

std::string line(const char* kind, uint32_t id, const char* name) {
  char buf[160];
  snprintf(buf, sizeof buf, ";ThreadWatchDog;error;Thread 0x%X exceed limit of time(%s) - category: %s",
           id, kind, name);
  return buf;
}

TEST_F(WatchDogTest, HandshakeAnswersVersionOneZeroBuildR) {
  CThreadWatchDog dog;
  IMQPlugin* plugin = &dog;
  int32_t major = 0, minor = 0;
  char build = 0;
  EXPECT_EQ(plugin->CheckVersion(15, 1, &major, &minor, 'r', &build), 0u);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(build, 'r');
}

TEST_F(WatchDogTest, TableOf150RecordsReusesTheFirstFreedOne) {
  CThreadWatchDog dog;
  // Each registration from its own thread; the threads stay until the test lets them go so
  // that one of them can unregister its record.
  std::atomic<int> phase{0};
  std::vector<std::thread> threads;
  std::vector<std::atomic<TqErr>> results(CThreadWatchDog::kRecords + 1);
  for (auto& r : results) r = 0xFFFF;
  // Lets the threads go and joins them, also when an ASSERT leaves the test early.
  tqtest::ScopeExit release([&] {
    phase = 2;
    for (auto& t : threads) t.join();
  });
  for (int i = 0; i < CThreadWatchDog::kRecords; ++i) {
    threads.emplace_back([&, i] {
      results[i] = dog.RegisterThread(100 + i, "t", 1000, 2000);
      while (phase < 1) usleep(500);
      if (i == 17) dog.UnregisterThread();
      while (phase < 2) usleep(500);
    });
  }
  ASSERT_TRUE(enginetest::waitFor([&] {
    for (int i = 0; i < CThreadWatchDog::kRecords; ++i)
      if (results[i] == 0xFFFF) return false;
    return true;
  }));
  for (int i = 0; i < CThreadWatchDog::kRecords; ++i) EXPECT_EQ(results[i].load(), 0u);
  std::thread([&] { results[150] = dog.RegisterThread(999, "late", 1000, 2000); }).join();
  EXPECT_EQ(results[150].load(), TQERR_COMMON_OVERFLOW);  // 14

  phase = 1;
  // After one unregistration the next registration takes the freed record, and the table is
  // full again.
  ASSERT_TRUE(enginetest::waitFor([&] {
    TqErr r = 0xFFFF;
    std::thread([&] { r = dog.RegisterThread(555, "reuse", 1000, 2000); }).join();
    return r == 0;
  }));
  std::thread([&] { results[150] = dog.RegisterThread(556, "late", 1000, 2000); }).join();
  EXPECT_EQ(results[150].load(), TQERR_COMMON_OVERFLOW);
}

// A watched thread that stays busy from its start, with limits of 0: every scan reports it,
// so its lines count the monitor's scans.
class ScanCounter {
 public:
  explicit ScanCounter(CThreadWatchDog& dog)
      : thread_([this, &dog] {
          dog.RegisterThread(currentThreadId(), "Scans", 0, 0);
          dog.SetBusy();
          registered_ = true;
          std::unique_lock<std::mutex> g(lock_);
          wake_.wait(g, [this] { return stop_; });
          dog.UnregisterThread();
        }) {
    EXPECT_TRUE(enginetest::waitFor([this] { return registered_.load(); }));
  }
  ~ScanCounter() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  static int count() { return LogCapture::count({"- category: Scans"}); }
  // Waits until n more scans have ended.
  static bool waitScans(int n) {
    const int target = count() + n;
    return enginetest::waitFor([&] { return count() >= target; });
  }

 private:
  std::atomic<bool> registered_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
  std::thread thread_;
};

TEST_F(WatchDogTest, BusyThreadIsReportedWarningThenErrorAndNotAfterIdle) {
  CThreadWatchDog dog;
  ASSERT_EQ(dog.StartMonitor(), 0u);
  const uint32_t id = currentThreadId();
  ASSERT_EQ(dog.RegisterThread(id, "Busy", 300, 3000), 0u);
  dog.SetBusy();
  // Reported on every scan (about every 350 ms): warnings first...
  ASSERT_TRUE(enginetest::waitFor([&] { return LogCapture::count({line("warning", id, "Busy")}) >= 3; }))
      << LogCapture::all();
  EXPECT_EQ(LogCapture::count({line("error", id, "Busy")}), 0);
  // ...then errors once the error limit has passed.
  ASSERT_TRUE(enginetest::waitFor([&] { return LogCapture::count({line("error", id, "Busy")}) >= 2; }))
      << LogCapture::all();
  dog.SetIdle();
  // Registered after Busy, the counter comes after it in every scan: once a scan has written
  // the counter's line, a scan that started before SetIdle is over.
  ScanCounter scans(dog);
  ASSERT_TRUE(ScanCounter::waitScans(1));
  int before = LogCapture::count({"- category: Busy"});
  ASSERT_TRUE(ScanCounter::waitScans(2));
  EXPECT_EQ(LogCapture::count({"- category: Busy"}), before);
  dog.UnregisterThread();
  dog.StopMonitor();
}

TEST_F(WatchDogTest, CallsOfAThreadWithoutRecordChangeNothing) {
  CThreadWatchDog dog;
  ASSERT_EQ(dog.StartMonitor(), 0u);
  std::thread([&] {
    dog.SetBusy();
    dog.SetIdle();
    dog.SetBusy();
    dog.UnregisterThread();
  }).join();
  // A registered idle thread is never reported, and the stray calls did not touch its record.
  ASSERT_EQ(dog.RegisterThread(currentThreadId(), "Idle", 1, 1), 0u);
  {
    ScanCounter scans(dog);
    ASSERT_TRUE(ScanCounter::waitScans(2));
  }
  EXPECT_EQ(LogCapture::count({"- category: Idle"}), 0) << LogCapture::all();
  dog.UnregisterThread();
  dog.StopMonitor();
}

// A clock that the test moves: the 32-bit tick wraps between SetBusy and the scan.
std::atomic<uint64_t> g_fakeMs{0};
uint64_t fakeNs() { return g_fakeMs.load() * 1000000u; }
struct timespec realWall() { return platform::systemClockSource().wallTime(); }
const platform::ClockSource kFake{&fakeNs, &realWall};

TEST_F(WatchDogTest, BusyMarkTakenBeforeTheTickWrapsGivesTheRightElapsedTime) {
  g_fakeMs = 0x1FFFFFF00ull;  // tick 0xFFFFFF00
  platform::setClockSource(&kFake);
  CThreadWatchDog dog;
  const uint32_t id = currentThreadId();
  ASSERT_EQ(dog.RegisterThread(id, "Wrap", 300, 100000), 0u);
  dog.SetBusy();
  g_fakeMs = 0x200000000ull + 0x100;  // tick 0x100: 512 ms later across the wrap
  ASSERT_EQ(dog.StartMonitor(), 0u);
  bool warned = enginetest::waitFor([&] { return LogCapture::count({line("warning", id, "Wrap")}) > 0; });
  dog.StopMonitor();
  platform::setClockSource(nullptr);
  EXPECT_TRUE(warned) << LogCapture::all();
  EXPECT_EQ(LogCapture::count({line("error", id, "Wrap")}), 0);
  dog.UnregisterThread();
}

}  // namespace
