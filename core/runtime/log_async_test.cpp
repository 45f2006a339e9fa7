#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/testing/log.h"

namespace {

class LogAsyncTest : public logtest::LogFixture {};

TEST_F(LogAsyncTest, LinesArriveInOrderAndFatalWaitsForTheFile) {
  writeIni("logasync=1\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  for (int i = 0; i < 10000; ++i) TqLogCustInfo(log_, "line %d", i);
  TqLogCustFatalEx(log_, "end", "fatal");
  // The fatal call returned: it and everything before it are in the file, before any close.
  auto got = fileLines();
  ASSERT_EQ(got.size(), 10002u);
  EXPECT_EQ(got[0], ";tqsyslog;;Use async writing mode");
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i + 1], ";;;line " + std::to_string(i));
  EXPECT_EQ(got[10001], ";end;fatal;fatal");
  closeLog();
}

// Queued lines share blocks of memory: lines of very different lengths, up to the longest
// (cut) line, fill and overflow many of them while the writer thread frees the older ones.
TEST_F(LogAsyncTest, LinesOfEveryLengthArriveWhole) {
  writeIni("logasync=1\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  auto lengthOf = [](int i) { return (i * 7919) % 20000; };  // 0 .. 19999, beyond the cut
  const int total = 600;
  for (int i = 0; i < total; ++i)
    TqLogCustInfo(log_, "%d %s", i, std::string(static_cast<size_t>(lengthOf(i)), 'a' + i % 26).c_str());
  ASSERT_EQ(TqLogCustFlush(log_), 0u);
  auto got = fileLines();
  ASSERT_EQ(got.size(), total + 1u);
  for (int i = 0; i < total; ++i) {
    std::string want = ";;;" + std::to_string(i) + " " +
                       std::string(static_cast<size_t>(lengthOf(i)), 'a' + i % 26);
    if (want.size() > 16384) {
      want.resize(16381);
      want += "..>";
    }
    ASSERT_EQ(got[i + 1], want) << i;
  }
  closeLog();
}

// The writer thread is woken once per batch: a lone line, with no flush and no close behind
// it, still reaches the file, and a run of lines cut short by the close loses none.
TEST_F(LogAsyncTest, ALoneLineReachesTheFileAndACloseLosesNone) {
  writeIni("logasync=1\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustInfo(log_, "alone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileLines().size() < 2u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(fileLines().size(), 2u);
  EXPECT_EQ(fileLines()[1], ";;;alone");

  for (int i = 0; i < 1000; ++i) TqLogCustInfo(log_, "line %d", i);
  closeLog();
  auto got = fileLines();
  ASSERT_EQ(got.size(), 1002u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i + 2], ";;;line " + std::to_string(i));
}

// Lines a few milliseconds apart come while the writer thread waits for more after each one it
// wrote, a wait no caller ends: each of them still reaches the file while the flow lasts, in
// order, with no flush or close behind it.
TEST_F(LogAsyncTest, LinesOfASteadyFlowReachTheFileWhileItLasts) {
  writeIni("logasync=1\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  const int total = 30;
  for (int i = 0; i < total; ++i) {
    TqLogCustInfo(log_, "flow %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileLines().size() < total + 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto got = fileLines();
  ASSERT_EQ(got.size(), total + 1u);
  for (int i = 0; i < total; ++i) ASSERT_EQ(got[i + 1], ";;;flow " + std::to_string(i));
  closeLog();
}

TEST_F(LogAsyncTest, FlushReturnsAfterEverythingQueuedBefore) {
  writeIni("logasync=1\nlogtime=0\nlogfilecache=65536");
  ASSERT_EQ(openLog(), 0u);
  for (int i = 0; i < 100; ++i) TqLogCustInfo(log_, "%d", i);
  ASSERT_EQ(TqLogCustFlush(log_), 0u);
  EXPECT_EQ(fileLines().size(), 101u);
  closeLog();
}

std::mutex g_slowLock;
std::vector<std::string> g_slowLines;

uint32_t slowWriter(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> guard(g_slowLock);
  g_slowLines.emplace_back(line);
  return 0;
}

TEST_F(LogAsyncTest, CloseDropsWhatTheSlowWriterCannotWriteAndSaysHowMany) {
  writeIni("logasync=1\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  g_slowLines.clear();
  ASSERT_EQ(TqLogCustFlush(log_), 0u);  // the open's own line is out of the way
  TqLogCustSetWriter(log_, slowWriter);
  const int total = 500;  // 10 s of writing: far more than the close waits for
  for (int i = 0; i < total; ++i) TqLogCustInfo(log_, "%d", i);
  closeLog();

  std::lock_guard<std::mutex> guard(g_slowLock);
  ASSERT_GE(g_slowLines.size(), 2u);
  const std::string& last = g_slowLines.back();
  const std::string prefix = "Not all messages has been writed to log; skipped ";
  ASSERT_EQ(last.compare(0, prefix.size(), prefix), 0) << last;
  int skipped = std::stoi(last.substr(prefix.size()));
  int written = static_cast<int>(g_slowLines.size()) - 1;
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(written + skipped, total);
  for (int i = 0; i < written; ++i) EXPECT_EQ(g_slowLines[i], ";;;" + std::to_string(i));
}

}  // namespace
