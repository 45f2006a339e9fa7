// The end of the router on a state it cannot go on from (a broken kernel primitive, a heap
// with no room left): the critical entry in the system log, printed on the console too, then
// exit code 13 (COMMON:EXITCODE_FATAL) through exit(), so the registered exit handlers run.
// Shared by the router's runtime layer and its modules.
#pragma once

#include <cstdlib>
#include <cstring>

#include "TqSys.h"

namespace tq {

// "Critical error in  <unit> (<line>). Program aborted.", after "<what>. " when what is given;
// unit is shown without its directories.
[[noreturn]] inline void criticalExit(const char* what, const char* unit, int line) {
  const char* slash = std::strrchr(unit, '/');
  const char* name = slash ? slash + 1 : unit;
  if (what)
    TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1,
                  "%s. Critical error in  %s (%d). Program aborted.", what, name, line);
  else
    TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1,
                  "Critical error in  %s (%d). Program aborted.", name, line);
  std::exit(static_cast<int>(TQERR_COMMON_EXITCODE_FATAL));
}

}  // namespace tq
