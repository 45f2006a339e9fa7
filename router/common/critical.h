// The end of the router on a state it cannot go on from: an event, a timer or a thread object
// that the operating system refuses to make, set or reset, or a heap with no room left. The
// router core and its modules share this one exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TqSys.h"

namespace tq {

// Writes "Critical error in  <unit> (<line>). Program aborted." (after "<what>. " when what is
// given) to the system log and the console, and as a fatal line to the process log (the
// router's log), which is flushed; then ends the process with exit code 13
// (COMMON:EXITCODE_FATAL) through _Exit. No exit handler or static destructor runs: other
// threads still use the objects they would tear down (a pool thread meeting a destroyed
// module, a module's destructor joining a thread that waits forever).
[[noreturn]] inline void criticalFailure(const char* what, const char* unit, int line) {
  // The unit without its directories.
  const char* slash = std::strrchr(unit, '/');
  const char* name = slash ? slash + 1 : unit;
  char text[512];
  std::snprintf(text, sizeof text, "%s%sCritical error in  %s (%d). Program aborted.",
                what ? what : "", what ? ". " : "", name, line);
  TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1, "%s", text);
  TqLogFatalEx("TqMqRouter", "%s", text);
  TqLogCustFlush(TQLOG_PROCESS);
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(TQERR_COMMON_EXITCODE_FATAL));
}

[[noreturn]] inline void criticalFailure(const char* unit, int line) {
  criticalFailure(nullptr, unit, line);
}

}  // namespace tq

#define TQ_CRITICAL() ::tq::criticalFailure(__FILE__, __LINE__)
