// Test helpers of the statistics tests: the process log opened on a scratch INI with its
// lines captured, and small fakes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TqSys.h"

namespace stattest {

inline std::mutex& linesLock() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& capturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

inline uint32_t captureWriter(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
  std::lock_guard<std::mutex> g(linesLock());
  capturedLines().emplace_back(line);
  return 0;
}

// Opens the process log on a fresh INI (file, console and system log off) and captures its
// lines for the test.
class ProcessLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqstattest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/log.ini") << "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile="
                                     << dir_ << "/app.log\n";
    ASSERT_EQ(TqIniCustOpen(&ini_, (dir_ + "/log.ini").c_str()), 0u);
    ASSERT_EQ(TqLogOpenEx("tqsyslog", ini_), 0u);
    TqLogCustSetWriter(TQLOG_PROCESS, captureWriter);
    clearLines();
  }
  void TearDown() override {
    TqLogClose();
    TqIniCustClose(ini_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void clearLines() {
    std::lock_guard<std::mutex> g(linesLock());
    capturedLines().clear();
  }
  // Whether a captured line contains every one of the pieces.
  static bool logged(std::initializer_list<const char*> pieces) {
    std::lock_guard<std::mutex> g(linesLock());
    for (const std::string& line : capturedLines()) {
      bool all = true;
      for (const char* p : pieces) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  std::string dir_;
  CIniImpl* ini_ = nullptr;
};

// A functor that counts its calls and references.
struct CountingFunctor : IStatFunctor {
  explicit CountingFunctor(const char* text) : text(text) {}
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  char* Invoke() override {
    ++calls;
    return text ? strdup(text) : nullptr;
  }
  void FreeResult(char* t) override {
    ++freed;
    free(t);
  }
  const char* text;
  int32_t refs = 1;
  int calls = 0;
  int freed = 0;
};

inline std::string decimal(const void* p) {
  return std::to_string(reinterpret_cast<uintptr_t>(p));
}

// "<name>; 0x<owner as 16 upper-case hex digits>; <module handle>", computed independently.
inline std::string modulePart(const char* name, const void* owner, const void* module) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "; 0x%016llX; ",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner)));
  return std::string(name) + buf + decimal(module);
}

constexpr const char* kModulesHeader = "<ModuleName>; <pModule>; <ModuleIndex>\n";
constexpr const char* kStatsHeader =
    "<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; <StatType>; <StatVal>\n";

}  // namespace stattest
