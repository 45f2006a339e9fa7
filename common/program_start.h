// The first steps the console programs share: the switches that ask for the usage, and the check
// of the process log's directory before the log is opened.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "TqSys.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace tq {

// --help, -h and /? ask a program for its usage.
inline bool isHelpSwitch(const char* token) {
  return std::strcmp(token, "--help") == 0 || std::strcmp(token, "-h") == 0 ||
         std::strcmp(token, "/?") == 0;
}

// Whether any argument after the program's path asks for the usage.
inline bool wantsUsage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (isHelpSwitch(argv[i])) return true;
  return false;
}

// The program's file name without directory and extension; false when the path of the program
// cannot be read.
inline bool programBaseName(std::string* out) {
  std::string program;
  if (!platform::executablePath(&program) || program.empty()) return false;
  *out = program.substr(program.find_last_of('/') + 1);
  const size_t dot = out->find_last_of('.');
  if (dot != std::string::npos) out->erase(dot);
  return true;
}

// The process log's file is "logfile" of the section "tqsyslog" of the process INI (none: the
// program's name in the current directory, which is not checked). Its directory must be there
// or be made, and be writable: the log library would report a directory it cannot make only on
// the system log, at the first line, and the program would run without a log. False when it
// cannot be used, after a line on the console and the system log that names the file, the
// directory and why; the program then stops its start with 13.
inline bool processLogDirectoryUsable(const char* category) {
  constexpr const char* kSection = "tqsyslog";
  char logFile[1024] = {};
  TqIniCustGetStr(TQINI_PROCESS, logFile, sizeof logFile, kSection, "logfile", "");
  if (!logFile[0]) return true;
  std::string full, dir;
  int err = 0;
  if (!platform::fullPath(logFile, &full)) {
    err = errno ? errno : EINVAL;
  } else {
    size_t slash = full.find_last_of('/');
    dir = slash == std::string::npos || slash == 0 ? "/" : full.substr(0, slash);
    err = platform::makeDirectories(dir.c_str());
    if (err == 0) err = platform::directoryWritable(dir.c_str());
  }
  if (err == 0) return true;
  TqSystemLogEx(3, category, 1,
                "Invalid INI value;section '%s';key 'logfile';value '%s';directory '%s' cannot be "
                "used: %s",
                kSection, logFile, dir.c_str(), std::strerror(err));
  return false;
}

}  // namespace tq
