/*
 * Hands a broken-primitive failure to tq::criticalExit with the caller's file and line and no
 * object.
 */
#include "router/core/engine/critical.h"

#include "common/critical_exit.h"

namespace engine {

void criticalFailure(const char* unit, int line) { tq::criticalExit(nullptr, unit, line); }

}  // namespace engine
