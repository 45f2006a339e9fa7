// Logging from several threads at once: every line whole, none lost, each thread's lines in
// the order it wrote them; and a log closed from another thread while writers are still
// calling it.
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/log.h"
#include "testing/scope_guard.h"

namespace {

class LogThreads : public logtest::LogFixture,
                   public ::testing::WithParamInterface<const char*> {};

TEST_P(LogThreads, EveryLineWholeNoneLostOrderKeptPerThread) {
  writeIni(std::string("logtime=0\n") + GetParam());
  ASSERT_EQ(openLog(), 0u);
  constexpr int kThreads = 6, kLines = 400;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([this, t] {
        // A long filler makes a torn line visible.
        for (int i = 0; i < kLines; ++i)
          TqLogCustInfoEx(log_, "mt", "t%d n%d %s", t, i, std::string(200, 'a' + t).c_str());
      });
  }
  closeLog();  // asynchronous mode: the close writes what is still queued

  std::map<int, int> next;  // thread -> the line number it must write next
  int ours = 0;
  for (const std::string& line : fileLines()) {
    if (line.find(";mt;") == std::string::npos) continue;  // the log's own lines
    // ";mt;;t<thread> n<line> <200 times the thread's letter>", nothing more.
    int t = -1, n = -1, filler = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), ";mt;;t%d n%d %n", &t, &n, &filler), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line.substr(static_cast<size_t>(filler)), std::string(200, 'a' + t)) << line;
    ASSERT_EQ(n, next[t]) << line;
    ++next[t];
    ++ours;
  }
  EXPECT_EQ(ours, kThreads * kLines);
}

INSTANTIATE_TEST_SUITE_P(Modes, LogThreads, ::testing::Values("logasync=0", "logasync=1"));

std::atomic<int> g_written{0};
uint32_t countingWriter(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
  if (std::string(line).find(";mt;;w") != std::string::npos) ++g_written;
  return 0;
}

// The handle stays valid for calls already inside the log; calls after the close find an
// unknown handle and write nothing. Under AddressSanitizer a use of the freed log would stop
// the test.
TEST_P(LogThreads, CloseFromAnotherThreadWhileThreadsWrite) {
  writeIni(std::string("logtime=0\n") + GetParam());
  ASSERT_EQ(openLog(), 0u);
  TqLogCustSetWriter(log_, countingWriter);
  g_written = 0;
  TqLogImpl* log = log_;
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        // Keep writing until well after the close, so calls race with it.
        while (afterClose.load() < 2000) {
          bool wasClosed = closed.load();
          TqLogCustInfoEx(log, "mt", "w %d", 1);
          if (wasClosed) ++afterClose;
        }
      });
    // Close once the writers are visibly under way.
    while (g_written.load() < 500) std::this_thread::yield();
    TqLogCustClose(log);
    log_ = nullptr;
    closed = true;
  }
  // Nothing reaches the writer once the close has returned and the writers are gone.
  int total = g_written.load();
  TqLogCustInfoEx(log, "mt", "w %d", 2);
  EXPECT_EQ(g_written.load(), total);
  EXPECT_GE(total, 500);
}

}  // namespace
