/*
 * Tests the file log and its C entry points through LogFixture: each test writes an INI, opens,
 * logs, closes and reads back fileLines. A line has the form "stamp;category;severity;text",
 * followed by ";thread 0x..." when addthreadid is set, and logtime chooses the shape of the stamp.
 * Further tests cover the cut of long messages, error-code prefixes, INI values that refuse the
 * open, option tables, the open count of the process log, installed writers and closed handles,
 * the console copy of the system log, and calls made before any open.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iterator>

#include "core/runtime/log_impl.h"
#include "core/testing/log.h"
#include "platform/clock.h"
#include "testing/fresh_process.h"
#include "testing/scope_guard.h"

namespace {

using logtest::LogFixture;

class LogLineTest : public LogFixture {};

// Severity 7 has no name, so its field stays empty; a null category leaves the category field
// empty, as in the fourth line.
TEST_F(LogLineTest, FormatWithTimeStampCategorySeverityAndThreadId) {
  writeIni("addthreadid=1");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustErrorEx(log_, "mq", "text %d", 7);
  TqLogCustInfo(log_, "plain");
  TqLogCustEx(log_, 7, "x", "unknown severity");
  TqLogCustWarningEx(log_, nullptr, "w");
  closeLog();

  auto got = fileLines();
  ASSERT_EQ(got.size(), 4u);
  char tid[32];
  // The thread id is the kernel thread id in uppercase hexadecimal, the same text as "%lX"
  // produces.
  snprintf(tid, sizeof tid, "%lX", static_cast<long>(syscall(SYS_gettid)));
  const std::string stamp = logtest::kStamp;
  const std::string thread = std::string(";thread 0x") + tid;
  EXPECT_TRUE(logtest::shaped(got[0], stamp + ";mq;error;text 7" + thread)) << got[0];
  EXPECT_TRUE(logtest::shaped(got[1], stamp + ";;;plain" + thread)) << got[1];
  EXPECT_TRUE(logtest::shaped(got[2], stamp + ";x;;unknown severity" + thread)) << got[2];
  EXPECT_TRUE(logtest::shaped(got[3], stamp + ";;warning;w" + thread)) << got[3];
}

TEST_F(LogLineTest, StampByLogTime) {
  struct Case {
    const char* ini;
    const char* pattern;
  } cases[] = {
      {"logtime=0", ";c;;m"},
      {"logtime=2", "####-##-## ##:##:##.###;c;;m"},
      {"logtime=3\nlogfileperday=1", "##:##:##.###;c;;m"},
      {"logtime=4", "####################;c;;m"},
      {"logtime=5", "####################;c;;m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // The directory is emptied for each case, because a dated file name would otherwise leave the
    // line of an earlier case behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    writeIni(c.ini);
    ASSERT_EQ(openLog(), 0u);
    TqLogCustInfoEx(log_, "c", "m");
    closeLog();
    std::vector<std::string> got;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind("app.", 0) == 0 && e.path().extension() == ".log")
        for (auto& l : lines(readFile(e.path().string()))) got.push_back(l);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(logtest::shaped(got.back(), c.pattern)) << got.back();
  }
}

TEST_F(LogLineTest, LogTimeOneWritesOneStampLinePerSecond) {
  writeIni("logtime=1");
  ASSERT_EQ(openLog(), 0u);
  // Three lines within one second, unless the second changes in between: then one more stamp.
  TqLogCustInfo(log_, "a");
  TqLogCustInfo(log_, "b");
  TqLogCustInfo(log_, "c");
  closeLog();
  auto got = fileLines();
  std::vector<std::string> stamps, texts;
  // With logtime=1 text lines carry no stamp and begin with ';', so every other line is a stamp
  // line.
  for (auto& l : got) (l[0] == ';' ? texts : stamps).push_back(l);
  ASSERT_EQ(texts, (std::vector<std::string>{";;;a", ";;;b", ";;;c"}));
  ASSERT_GE(stamps.size(), 1u);
  ASSERT_LE(stamps.size(), 2u);
  EXPECT_TRUE(logtest::shaped(stamps[0], "####-##-## ##:##:##")) << stamps[0];
  // A stamp line comes before the first text line.
  EXPECT_EQ(got[0], stamps[0]);
}

// The stamp is taken from the wall clock line by line, also where the log reuses the text of
// the current second: across a second, across midnight, and after the clock was set back or
// forth. Expected stamps come from the C library's own conversion of each reading.
TEST_F(LogLineTest, StampFollowsTheWallClockAcrossSecondsDaysAndJumps) {
  // Static, so the lambda reads it without a capture and converts to a plain function; the
  // monotonic clock stays the real one.
  static std::atomic<int64_t> wallNs{0};
  static const platform::ClockSource scripted{
      platform::systemClockSource().monotonicNs, [] {
        int64_t ns = wallNs.load();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }};
  // 23:59:59 local time of some day, away from any daylight-saving change.
  time_t now = time(nullptr);
  struct tm day;
  localtime_r(&now, &day);
  day.tm_hour = 23;
  day.tm_min = 59;
  day.tm_sec = 59;
  // tm_isdst = -1 lets mktime decide for itself whether daylight saving applies to 23:59:59.
  day.tm_isdst = -1;
  const int64_t t0 = mktime(&day);
  // Each reading is {second, millisecond}. The first four cross midnight: 998 and 999 ms of
  // 23:59:59, then 0 and 1 ms of the next day; then the clock goes back one hour, forward 40 days,
  // and back to just after midnight.
  const int64_t readings[][2] = {
      {t0, 998},     {t0, 999},      {t0 + 1, 0},  {t0 + 1, 1},  // midnight
      {t0 - 3600, 500},                                          // set back an hour
      {t0 + 40 * 86400, 250},                                    // forth by 40 days
      {t0 + 1, 2},                                               // and back again
  };
  auto stampOf = [](int64_t second, int64_t msec, bool withMsec) {
    time_t s = static_cast<time_t>(second);
    struct tm local;
    localtime_r(&s, &local);
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    if (withMsec) snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(msec));
    return std::string(text);
  };

  for (int logtime : {2, 1}) {
    SCOPED_TRACE(logtime);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    writeIni("logtime=" + std::to_string(logtime));
    ASSERT_EQ(openLog(), 0u);
    {
      // The ScopeExit puts the previous clock back even when an assertion leaves the block early.
      const platform::ClockSource* previous = platform::setClockSource(&scripted);
      tqtest::ScopeExit restore([&] { platform::setClockSource(previous); });
      for (size_t i = 0; i < std::size(readings); ++i) {
        // The added 456789 ns lie below one millisecond and must not change the millisecond shown
        // in the stamp.
        wallNs.store(readings[i][0] * 1000000000 + readings[i][1] * 1000000 + 456789);
        TqLogCustInfoEx(log_, "c", "line %d", static_cast<int>(i));
      }
    }
    closeLog();

    std::vector<std::string> want;
    int64_t lastSecond = -1;
    for (size_t i = 0; i < std::size(readings); ++i) {
      const int64_t second = readings[i][0], msec = readings[i][1];
      const std::string text = ";c;;line " + std::to_string(i);
      if (logtime == 2) {
        want.push_back(stampOf(second, msec, true) + text);
      } else {
        // A stamp line before the first line of each second.
        if (second != lastSecond) want.push_back(stampOf(second, 0, false));
        lastSecond = second;
        want.push_back(text);
      }
    }
    EXPECT_EQ(fileLines(), want);
  }
}

TEST_F(LogLineTest, LongMessageIsCutWithMarkerAndWithoutThreadId) {
  writeIni("addthreadid=1");
  ASSERT_EQ(openLog(), 0u);
  std::string message(20000, 'x');
  TqLogCustInfo(log_, "%s", message.c_str());
  closeLog();
  auto got = fileLines();
  ASSERT_EQ(got.size(), 1u);
  // The line is cut to 16384 characters and ends in the marker "..>" after the last kept 'x'; no
  // thread id follows the cut text.
  EXPECT_EQ(got[0].size(), 16384u);
  EXPECT_EQ(got[0].substr(got[0].size() - 4), "x..>");
}

TEST_F(LogLineTest, ErrorCodePrefix) {
  writeIni("logtime=0");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustErrorWithCode(log_, 0x6004, "Recv llmsg failed");
  TqLogCustErrorWithCodeEx(log_, 0x17000, "mq", "code %s", "x");
  TqLogCustFatalWithCode(log_, 0x5001, "%d%%", 5);
  closeLog();
  auto got = fileLines();
  ASSERT_EQ(got.size(), 3u);
  // The code appears in decimal, then in hexadecimal, then with its description: 0x6004 = 24580. A
  // code with no known description, such as 0x17000, reads 'No description'.
  EXPECT_EQ(got[0], ";;error;tqerr 24580=0x6004 - 'MQ:TIMEOUT';Recv llmsg failed");
  EXPECT_EQ(got[1], ";mq;error;tqerr 94208=0x17000 - 'No description';code x");
  // "%d%%" with 5 gives "5%": the message goes through the formatter, the code prefix does not.
  EXPECT_EQ(got[2], ";;fatal;tqerr 20481=0x5001 - 'LOG:NOT_OPENED_YET';5%");
}

// Each bad value refuses the open with 0x5002 and leaves log_ null; some print a line naming the
// field, others print nothing. A large logfilecache and logasync=17 are both accepted.
TEST_F(LogLineTest, BadIniValuesRefuseTheOpen) {
  struct Case {
    const char* ini;
    TqErr code;
    const char* message;  // what standard output shows, "" for nothing
  } cases[] = {
      {"logfilenametype=2", 0x5002,
       "Bad value for m_fileNameType variable. Check the section [tqsyslog] of ini file\n"},
      {"logfileperday=3", 0x5002,
       "Bad value for m_perDay variable. Check the section [tqsyslog] of ini file\n"},
      {"addthreadid=-1", 0x5002,
       "Bad value for threadId variable. Check the section [tqsyslog] of ini file\n"},
      {"logtoconsole=2", 0x5002,
       "Bad value for m_useConsole variable. Check the section [tqsyslog] of ini file\n"},
      {"logtosyslog=5", 0x5002,
       "Bad value for m_useSystemLog variable. Check the section [tqsyslog] of ini file\n"},
      {"preload_traces=2", 0x5002,
       "Bad value for preloadTraces variable. Check the section [tqsyslog] of ini file\n"},
      {"logtime=6", 0x5002,
       "Bad value for apd->m_timeType variable. Check the section [tqsyslog] of ini file\n"},
      {"logfiledepth=0", 0x5002, ""},
      {"logtime=3", 0x5002, ""},  // needs a dated file
      {"logfilecache=99999", 0, ""},
      {"logasync=17", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    writeIni(c.ini);
    ::testing::internal::CaptureStdout();
    TqErr err = openLog();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(out, c.message);
    if (err == 0) {
      closeLog();
    } else {
      EXPECT_EQ(log_, nullptr);
    }
  }
}

TEST_F(LogLineTest, OptionTableOverridesIntegerKeys) {
  writeIni("logtoconsole=1\nlogtime=0");
  for (uint32_t force : {1u, 0u}) {
    // The third field of an option decides: 1 overrides the INI value, 0 only supplies a default
    // that the INI's logtoconsole=1 replaces.
    LogOption options[] = {{"logtoconsole", "0", force}, {nullptr, nullptr, 0}};
    ASSERT_EQ(TqLogOpenWithOption("tqsyslog", ini_, options), 0u);
    ::testing::internal::CaptureStdout();
    TqLogInfo("to console?");
    std::string out = ::testing::internal::GetCapturedStdout();
    TqLogClose();
    // Forced, the option wins; otherwise it is only the default and the INI's 1 stands.
    EXPECT_EQ(out, force ? "" : ";;;to console?\n") << force;
  }
}

TEST_F(LogLineTest, ProcessLogCountsOpens) {
  writeIni("");
  ASSERT_EQ(TqLogIsOpened(), 0u);
  ASSERT_EQ(TqLogOpenEx(nullptr, ini_), 0u);
  // A second open of the process log only raises the count, whatever the section, so one close
  // leaves it open at 1.
  ASSERT_EQ(TqLogOpenEx("other", ini_), 0u);  // only counts
  TqLogClose();
  EXPECT_EQ(TqLogIsOpened(), 1u);
  TqLogInfo("still open");
  TqLogCurrentProcessInfo();
  TqLogClose();
  EXPECT_EQ(TqLogIsOpened(), 0u);
  // At count 0 a close does nothing, and the later "closed" line is written nowhere: the file
  // holds two lines.
  TqLogClose();  // nothing left to close
  TqLogInfo("closed");
  EXPECT_EQ(TqLogIsOpened(), 0u);
  auto got = fileLines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(";;;still open"), std::string::npos);
  // The start line names the program and counts its arguments; it never shows them.
  EXPECT_TRUE(logtest::shaped(got[1], std::string(logtest::kStamp) + ";;;Started TqSys_tests (*"))
      << got[1];
  EXPECT_NE(got[1].find(" arguments); PID " + std::to_string(getpid())), std::string::npos);

  // A failed first open leaves the count at 0, so the next open tries again.
  writeIni("logfiledepth=0");
  // A failed first open must not count, or the next open would only raise the count and never
  // open.
  EXPECT_EQ(TqLogOpenEx(nullptr, ini_), 0x5002u);
  writeIni("");
  EXPECT_EQ(TqLogOpenEx(nullptr, ini_), 0u);
  EXPECT_EQ(TqLogIsOpened(), 1u);
  TqLogClose();
  EXPECT_EQ(TqLogIsOpened(), 0u);
}

// Needs a process whose process INI was never opened: run in a fresh one.
TEST_F(LogLineTest, OpenWithoutProcessIniNeedsItsPathForTheTraceTable) {
  tqtest::runInFreshProcess([] {
    size_t size = 0;
    // In a fresh process the process INI has no file name; a size of 1 leaves room only for the
    // terminator.
    TqIniGetFileName(TQINI_PROCESS, nullptr, &size);
    ASSERT_EQ(size, 1u) << "the process INI is open in a fresh process";
    ::testing::internal::CaptureStdout();
    // Without a section and without the process INI there is no path from which to name the shared
    // memory of the trace table, so the open fails with 0x2 and prints why.
    EXPECT_EQ(TqLogOpen(nullptr), 0x2u);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: Cannot generate shared memory name for trace storage; ini: ''"),
              std::string::npos);
    EXPECT_EQ(TqLogIsOpened(), 0u);
  });
}

struct Captured {
  int calls = 0;
  int32_t severity = -1;
  std::string line;
};
Captured g_captured;

uint32_t captureWriter(TqLogImpl*, const LogRecord* record, int32_t severity,
                       const char* line) {
  ++g_captured.calls;
  g_captured.severity = severity;
  // The writer is handed the severity both as an argument and in the record, and the two must
  // agree.
  EXPECT_EQ(record->severity, severity);
  g_captured.line = line;
  return 0;
}

TEST_F(LogLineTest, InstalledWriterAndHandles) {
  writeIni("logtime=0");
  ASSERT_EQ(openLog(), 0u);
  g_captured = {};
  // Passing null returns nullptr and leaves the file writer installed, as the result of the next
  // call shows.
  EXPECT_EQ(TqLogCustSetWriter(log_, nullptr), nullptr);
  LogWriter previous = TqLogCustSetWriter(log_, captureWriter);
  EXPECT_EQ(previous, NS_TqSysLog::logFileWriter);
  TqLogCustWarningEx(log_, "cat", "n=%d", 3);
  EXPECT_EQ(g_captured.calls, 1);
  // Warning is severity 1; the line reaches the writer without a stamp because of logtime=0.
  EXPECT_EQ(g_captured.severity, 1);
  EXPECT_EQ(g_captured.line, ";cat;warning;n=3");

  // Opening resets the writer to the default: an application installs its own after the open.
  TqLogImpl* second = nullptr;
  // The second handle gets the default file writer, so "to file" reaches the file while the first
  // handle keeps captureWriter.
  ASSERT_EQ(TqLogCustOpenEx(&second, "tqsyslog", ini_), 0u);
  TqLogCustInfo(second, "to file");
  EXPECT_EQ(TqLogCustFlush(second), 0u);
  TqLogCustClose(second);

  // A closed handle is unknown: calls write nothing and the ones with a result say so.
  TqLogCustInfo(second, "lost");
  // After its close the handle is unknown: flush reports 0x5003, SetWriter returns nullptr, and
  // captureWriter is not called again.
  EXPECT_EQ(TqLogCustFlush(second), 0x5003u);
  EXPECT_EQ(TqLogCustSetWriter(second, captureWriter), nullptr);
  EXPECT_EQ(g_captured.calls, 1);
  closeLog();
  EXPECT_EQ(fileLines(), (std::vector<std::string>{";;;to file"}));
}

TEST(SystemLog, ConsoleCopyAndResult) {
  ::testing::internal::CaptureStdout();
  // Console flag 1 also prints the message with a newline to standard output; the call returns 0.
  int32_t result = TqSystemLogEx(0, "cat", 1, "system %s %d", "log", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "system log 1\n");
  // With level 2 and no console copy the result is nonzero, and nothing is printed.
  EXPECT_NE(TqSystemLogEx(2, nullptr, 0, "only to the system log"), 0);
  EXPECT_EQ(TqSystemLogEx(1, "cat", 0, "%s", ""), 0);  // an empty message reports nothing
}

TEST_F(LogLineTest, CallsBeforeOpenWriteNothing) {
  TqLogCustInfo(nullptr, "x");
  TqLogCustClose(nullptr);
  TqLogImpl* log = nullptr;
  // A null handle pointer fails with 0x2; a refused open leaves the handle null.
  EXPECT_EQ(TqLogCustOpen(nullptr, "x"), 0x2u);
  writeIni("logfiledepth=0");
  EXPECT_EQ(TqLogCustOpenEx(&log, "tqsyslog", ini_), 0x5002u);
  EXPECT_EQ(log, nullptr);
}

}  // namespace
