// The runtime layer's live-object counters (the mechanism is common/live_counter.h).
#pragma once

#include "common/live_counter.h"

namespace engine {

using tq::LiveCounter;
using tq::LiveMark;
using tq::logLiveObjects;
using tq::registerObjectCounter;

// The counters of the runtime layer's classes (defined in live_counter.cpp).
extern LiveCounter kLiveCBytesWLenPriorityI;
extern LiveCounter kLiveCBytesWLenI;
extern LiveCounter kLiveCLLMsgBuffer;
extern LiveCounter kLiveCComposerAsIBytesWLenPriority;
extern LiveCounter kLiveIocpTask;
extern LiveCounter kLiveCSchJob;

}  // namespace engine
