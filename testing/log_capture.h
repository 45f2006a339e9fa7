// The process log opened on a fresh INI in a scratch directory (file, console and system log
// off) with a writer that keeps every line, from any thread. The process has one process log,
// so one LogCapture lives at a time; the destructor closes the log again.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/include/TqSys.h"
#include "testing/temp_dir.h"

namespace tqtest {

class LogCapture {
 public:
  // With timeStamps false the lines carry no time stamp ("logtime=0").
  explicit LogCapture(bool timeStamps = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line holding every one of the texts was logged.
  static bool logged(std::initializer_list<std::string> parts);
  // Every line so far, in the order the writer got them.
  static std::vector<std::string> lines();
  static void clear();

  // The scratch directory holding log.ini (and app.log, which stays empty).
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  CIniImpl* ini_ = nullptr;
};

}  // namespace tqtest
