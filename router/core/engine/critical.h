// The end of the router on a broken primitive (router/common/critical.h), under the
// runtime's name.
#pragma once

#include "router/common/critical.h"

namespace engine {

using tq::criticalFailure;

}  // namespace engine

#define TQ_ENGINE_CRITICAL() ::engine::criticalFailure(__FILE__, __LINE__)
