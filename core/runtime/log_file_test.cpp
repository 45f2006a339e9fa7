#include <sys/stat.h>

#include "core/runtime/log_impl.h"
#include "core/testing/log.h"

namespace {

using NS_TqSysLog::logFileWriter;

class LogFileTest : public logtest::LogFixture {
 protected:
  // Writes one line as if it had been formatted at the given local time.
  TqErr writeAt(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, const char* text) {
    LogRecord record = {};
    record.time.year = year;
    record.time.month = month;
    record.time.day = day;
    record.time.hour = hour;
    record.severity = 0;
    return logFileWriter(log_, &record, 0, text);
  }
  void touch(const std::string& name) { std::ofstream(path(name)) << "stray\n"; }
};

TEST_F(LogFileTest, NumberedGenerationsKeepDepthFiles) {
  writeIni("logfiledepth=2\nlogtime=0");
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(openLog(), 0u);
    TqLogCustInfo(log_, text);
    closeLog();
  }
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{"app.1.log", "app.ini", "app.log"}));
  EXPECT_EQ(fileLines("app.log"), (std::vector<std::string>{";;;three"}));
  EXPECT_EQ(fileLines("app.1.log"), (std::vector<std::string>{";;;two"}));

  // Opened and closed without a line: no rotation.
  ASSERT_EQ(openLog(), 0u);
  closeLog();
  EXPECT_EQ(fileLines("app.log"), (std::vector<std::string>{";;;three"}));
}

TEST_F(LogFileTest, DepthOneStartsTheFileAnew) {
  writeIni("logfiledepth=1\nlogtime=0\nlogfilenametype=0");
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(openLog(), 0u);
    TqLogCustInfo(log_, text);
    closeLog();
  }
  // With name type 0 the extension stays part of the path.
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{"app.ini", "app.log"}));
  EXPECT_EQ(fileLines("app.log"), (std::vector<std::string>{";;;two"}));
}

TEST_F(LogFileTest, DailyFilesAcrossMidnightAndCleanUp) {
  writeIni("logfiledepth=2\nlogfileperday=1");
  // Files that look like the pattern but are not names this log makes stay untouched.
  touch("app.2012070x.log");
  touch("app.1.log");
  touch("app.201207011.log");
  std::filesystem::create_directory(path("app.20120601.log"));
  std::filesystem::create_symlink(path("app.ini"), path("app.20120602.log"));
  ASSERT_EQ(openLog(), 0u);

  ASSERT_EQ(writeAt(2012, 7, 3, 23, "day3"), 0u);
  ASSERT_EQ(writeAt(2012, 7, 3, 23, "day3 again"), 0u);
  ASSERT_EQ(writeAt(2012, 7, 4, 0, "day4"), 0u);
  ASSERT_EQ(writeAt(2012, 7, 5, 0, "day5"), 0u);
  closeLog();

  EXPECT_EQ(dirEntries(),
            (std::vector<std::string>{"app.1.log", "app.20120601.log", "app.20120602.log",
                                      "app.201207011.log", "app.20120704.log",
                                      "app.20120705.log", "app.2012070x.log", "app.ini"}));
  EXPECT_EQ(fileLines("app.20120704.log"), (std::vector<std::string>{"day4"}));
  EXPECT_EQ(fileLines("app.20120705.log"), (std::vector<std::string>{"day5"}));
  EXPECT_TRUE(std::filesystem::is_directory(path("app.20120601.log")));
}

TEST_F(LogFileTest, CleanUpNeverDeletesTheFileInUse) {
  writeIni("logfiledepth=1\nlogfileperday=1");
  touch("app.29991231.log");  // a dated name from the future sorts after today's file
  ASSERT_EQ(openLog(), 0u);
  ASSERT_EQ(writeAt(2012, 7, 4, 0, "today"), 0u);
  closeLog();
  EXPECT_EQ(fileLines("app.20120704.log"), (std::vector<std::string>{"today"}));
}

TEST_F(LogFileTest, HourlyFilesKeepDepthHours) {
  writeIni("logfiledepth=3\nlogfileperday=2\nlogfilenametype=0");
  ASSERT_EQ(openLog(), 0u);
  for (uint8_t hour = 8; hour < 13; ++hour) ASSERT_EQ(writeAt(2012, 7, 4, hour, "h"), 0u);
  closeLog();
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{"app.ini", "app.log.2012070410",
                                                    "app.log.2012070411", "app.log.2012070412"}));
}

TEST_F(LogFileTest, MissingDirectoriesAreCreated) {
  writeIni("logfile=" + dir_ + "/a/b/srv.txt\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustInfo(log_, "deep");
  closeLog();
  EXPECT_EQ(fileLines("a/b/srv.txt"), (std::vector<std::string>{";;;deep"}));
}

TEST_F(LogFileTest, UnopenableFileStillReachesTheConsole) {
  touch("plain");
  // The log's directory would have to be made below a regular file.
  writeIni("logtoconsole=1\nlogtime=0\nlogfile=" + path("plain/sub/app.log"));
  ASSERT_EQ(openLog(), 0u);
  ::testing::internal::CaptureStdout();
  TqErr err = writeAt(2012, 7, 4, 0, "only on the console");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, 0x3u);
  EXPECT_EQ(out.rfind("only on the console\nCouldn't create directory for '" +
                          path("plain/sub/app.log") + "'; sysError 20",
                      0),
            0u)
      << out;
  closeLog();
}

TEST_F(LogFileTest, UnbufferedFileHasEachLineAtOnce) {
  writeIni("logfilecache=0\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustInfo(log_, "first");
  EXPECT_EQ(fileLines(), (std::vector<std::string>{";;;first"}));
  // The longest line (cut with its marker) too, ended before the next one starts.
  TqLogCustInfo(log_, "%s", std::string(20000, 'x').c_str());
  TqLogCustInfo(log_, "third");
  auto lines = fileLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], ";;;" + std::string(16378, 'x') + "..>");
  EXPECT_EQ(lines[2], ";;;third");
  // Error lines are flushed whatever the buffering.
  closeLog();
  writeIni("logfilecache=4096\nlogtime=0\nlogfiledepth=1");
  ASSERT_EQ(openLog(), 0u);
  TqLogCustErrorEx(log_, "c", "flushed");
  EXPECT_EQ(fileLines(), (std::vector<std::string>{";c;error;flushed"}));
  closeLog();
}

// A positive "logfilecache" is the stream's buffer size: lines wait in it until it is full,
// not until the C library's own (larger) buffer is.
TEST_F(LogFileTest, CacheSizeIsTheBufferSize) {
  writeIni("logfilecache=1024\nlogtime=0");
  ASSERT_EQ(openLog(), 0u);
  const std::string pad(30, 'p');
  TqLogCustInfo(log_, "first %s", pad.c_str());  // 40 bytes with the line's end
  EXPECT_TRUE(fileLines().empty());
  for (int i = 0; i < 39; ++i) TqLogCustInfo(log_, "line%02d %s", i, pad.c_str());
  // 1600 bytes went through a 1024-byte buffer: at least its first 1024 are in the file.
  auto lines = fileLines();
  ASSERT_GE(lines.size(), 25u);
  EXPECT_EQ(lines[0], ";;;first " + pad);
  for (int i = 1; i < 25; ++i) {
    char want[64];
    snprintf(want, sizeof want, ";;;line%02d %s", i - 1, pad.c_str());
    EXPECT_EQ(lines[static_cast<size_t>(i)], want);
  }
  closeLog();
  EXPECT_EQ(fileLines().size(), 40u);
}

}  // namespace
