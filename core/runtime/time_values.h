// Inside the core library: the conversion behind TqTimeGetCurrent, for callers that read the
// wall clock themselves (the log keeps the conversion of the current second).
#pragma once

#include <time.h>

#include "TqSys.h"

namespace NS_TqSys {

// The local time of a wall-clock reading (CLOCK_REALTIME), as TqTimeGetCurrent gives it: a
// leap second stays on the last millisecond of 59.
void localTimeOf(const struct timespec& wall, TqTIME* time);

}  // namespace NS_TqSys
