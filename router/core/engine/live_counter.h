// The runtime layer's live-object counters (the mechanism is router/common/live_counter.h).
#pragma once

#include "router/common/bytes_wlen.h"
#include "router/common/live_counter.h"

namespace engine {

using tq::LiveCounter;
using tq::LiveMark;
using tq::logLiveObjects;
using tq::registerObjectCounter;
// CBytesWLenPriorityI counts itself (router/common/bytes_wlen.h).
using tq::kLiveCBytesWLenPriorityI;

// The counters of the runtime layer's classes (defined in live_counter.cpp).
extern LiveCounter kLiveCBytesWLenI;
extern LiveCounter kLiveCLLMsgBuffer;
extern LiveCounter kLiveCComposerAsIBytesWLenPriority;
extern LiveCounter kLiveIocpTask;
extern LiveCounter kLiveCSchJob;

}  // namespace engine
