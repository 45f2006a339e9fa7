// The end of the router on a broken primitive: an event, a timer or a thread object that the
// operating system refuses to make, set or reset leaves the router in no state to go on.
#pragma once

namespace engine {

// Writes "Critical error in  <unit> (<line>). Program aborted." to the system log and the
// console, then ends the process with exit code 13 (COMMON:EXITCODE_FATAL) through exit(), so
// the registered exit handlers run.
[[noreturn]] void criticalFailure(const char* unit, int line);

}  // namespace engine

#define TQ_ENGINE_CRITICAL() ::engine::criticalFailure(__FILE__, __LINE__)
