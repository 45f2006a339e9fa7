#include "router/core/engine/critical.h"

#include <cstdlib>
#include <cstring>

#include "TqSys.h"

namespace engine {

void criticalFailure(const char* unit, int line) {
  // The unit without its directories.
  const char* slash = std::strrchr(unit, '/');
  TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1, "Critical error in  %s (%d). Program aborted.",
                slash ? slash + 1 : unit, line);
  std::exit(static_cast<int>(TQERR_COMMON_EXITCODE_FATAL));
}

}  // namespace engine
