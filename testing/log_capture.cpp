/*
 * Routes the process log into memory: the constructor opens the log from a generated INI file and
 * installs keepLine as writer, which appends each line to g_lines under g_mutex. logged, lines and
 * clear read or reset that one process-wide list.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/include/TqSys.h"

namespace tqtest {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;  // guarded by g_mutex

uint32_t keepLine(TqLogImpl*, const LogRecord*, int32_t, const char* line) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_lines.emplace_back(line);
  return 0;
}

}  // namespace

LogCapture::LogCapture(bool timeStamps) : dir_("tqlogcap") {
  // logtime=0 is written only when timeStamps is false; console and syslog output are turned off.
  std::string ini = dir_.write("log.ini", std::string("[tqsyslog]\n") +
                                              (timeStamps ? "" : "logtime=0\n") +
                                              "logtoconsole=0\nlogtosyslog=0\nlogfile=" +
                                              dir_.file("app.log") + "\n");
  EXPECT_EQ(TqIniCustOpen(&ini_, ini.c_str()), 0u);
  EXPECT_EQ(TqLogOpenEx("tqsyslog", ini_), 0u);
  TqLogCustSetWriter(TQLOG_PROCESS, keepLine);
  // Clearing after the writer is set drops whatever the list already held, including lines from an
  // earlier capture.
  clear();
}

LogCapture::~LogCapture() {
  TqLogClose();
  if (ini_) TqIniCustClose(ini_);
}

bool LogCapture::logged(std::initializer_list<std::string> parts) {
  std::lock_guard<std::mutex> g(g_mutex);
  for (const std::string& line : g_lines) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_lines;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_lines.clear();
}

}  // namespace tqtest
