// The runtime layer's live-object counters (the mechanism is common/live_counter.h).
#pragma once

#include "common/bytes_wlen.h"
#include "common/live_counter.h"

namespace engine {

using tq::LiveCounter;
using tq::LiveMark;
using tq::logLiveObjects;
using tq::registerObjectCounter;
// CBytesWLenPriorityI counts itself (common/bytes_wlen.h).
using tq::kLiveCBytesWLenPriorityI;

// The counters of the runtime layer's classes (defined in live_counter.cpp).
extern LiveCounter kLiveCBytesWLenI;
extern LiveCounter kLiveCLLMsgBuffer;
extern LiveCounter kLiveCComposerAsIBytesWLenPriority;
extern LiveCounter kLiveIocpTask;
extern LiveCounter kLiveCSchJob;

}  // namespace engine
