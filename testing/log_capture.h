// Captures the lines of the process log for a test (header only: the test program links the
// core library). The fixture opens the process log on its own INI with file, console and
// system log off, and hands every finished line to the capture.
//
//   class MyTest : public tqtest::ProcessLogTest { ... };
//   EXPECT_TRUE(logged({"Connection established", "dbc 0x"}));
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
  // Whether any captured line holds the text.
  static bool anyHolds(const std::string& text) { return has({text}); }
  static uint32_t writer(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
    std::lock_guard<std::mutex> g(lock());
    store().emplace_back(line ? line : "");
    return 0;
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
};

class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string ini = dir_.write("log.ini", "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" +
                                                dir_.file("app.log") + "\n");
    ASSERT_EQ(TqIniCustOpen(&logIni_, ini.c_str()), 0u);
    ASSERT_EQ(TqLogOpenEx("tqsyslog", logIni_), 0u);
    TqLogCustSetWriter(TQLOG_PROCESS, &LogCapture::writer);
    LogCapture::clear();
  }
  void TearDown() override {
    TqLogClose();
    if (logIni_) TqIniCustClose(logIni_);
    logIni_ = nullptr;
  }
  static bool logged(std::initializer_list<std::string> pieces) { return LogCapture::has(pieces); }
  static std::vector<std::string> lines() { return LogCapture::lines(); }

  TempDir dir_{"tqlog"};
  CIniImpl* logIni_ = nullptr;
};

}  // namespace tqtest
