// Captures the lines of the process log for a test (header only: the test program links the
// core library). The process log is opened on its own INI in a scratch directory with file,
// console and system log off, and every finished line (from any thread) is kept.
//
//   tqtest::LogCapture log;                          // for the object's lifetime, or
//   class MyTest : public tqtest::ProcessLogTest {};  // for each test of a fixture
//   EXPECT_TRUE(tqtest::LogCapture::logged({"Connection established", "dbc 0x"}));
//
// The process has one process log, so one capture is open at a time.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/temp_dir.h"

namespace tqtest {

class LogCapture {
 public:
  // Opens the process log with the capture as its writer until the object goes. With
  // timeStamps false the lines carry no time stamp ("logtime=0").
  explicit LogCapture(bool timeStamps = false) : dir_("tqlogcap") {
    EXPECT_EQ(open(dir_, timeStamps, &ini_), 0u);
  }
  ~LogCapture() { close(&ini_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The scratch directory holding log.ini.
  const TempDir& dir() const { return dir_; }

  // Every line so far, in the order the writer got them.
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock());
    return store();
  }
  static void clear() {
    std::lock_guard<std::mutex> g(lock());
    store().clear();
  }
  // Whether one captured line holds every piece.
  static bool has(std::initializer_list<std::string> pieces) {
    std::lock_guard<std::mutex> g(lock());
    for (const std::string& line : store()) {
      bool all = true;
      for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  static bool logged(std::initializer_list<std::string> pieces) { return has(pieces); }
  // Whether any captured line holds the text.
  static bool anyHolds(const std::string& text) { return has({text}); }
  static uint32_t writer(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
    std::lock_guard<std::mutex> g(lock());
    store().emplace_back(line ? line : "");
    return 0;
  }

  // Opens the process log on dir/log.ini with the capture as its writer and clears what was
  // captured; close() undoes it.
  static TqErr open(const TempDir& dir, bool timeStamps, CIniImpl** ini) {
    std::string path = dir.write("log.ini", std::string("[tqsyslog]\n") +
                                                (timeStamps ? "" : "logtime=0\n") +
                                                "logtoconsole=0\nlogtosyslog=0\nlogfile=" +
                                                dir.file("app.log") + "\n");
    TqErr e = TqIniCustOpen(ini, path.c_str());
    if (e == 0) e = TqLogOpenEx("tqsyslog", *ini);
    if (e != 0) return e;
    TqLogCustSetWriter(TQLOG_PROCESS, &writer);
    clear();
    return 0;
  }
  static void close(CIniImpl** ini) {
    TqLogClose();
    if (*ini) TqIniCustClose(*ini);
    *ini = nullptr;
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }

  TempDir dir_;
  CIniImpl* ini_ = nullptr;
};

// A fixture whose every test runs with the process log captured (time stamps kept).
class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LogCapture::open(dir_, true, &logIni_), 0u); }
  void TearDown() override { LogCapture::close(&logIni_); }
  static bool logged(std::initializer_list<std::string> pieces) { return LogCapture::has(pieces); }
  static std::vector<std::string> lines() { return LogCapture::lines(); }

  TempDir dir_{"tqlog"};
  CIniImpl* logIni_ = nullptr;
};

}  // namespace tqtest
