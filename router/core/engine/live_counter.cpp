/*
 * Defines the runtime layer's live-object counters declared in live_counter.h, each with its class
 * text.
 */
#include "router/core/engine/live_counter.h"

namespace engine {

LiveCounter kLiveCBytesWLenI("CBytesWLenI");
LiveCounter kLiveCLLMsgBuffer("CLLMsgBuffer");
LiveCounter kLiveCComposerAsIBytesWLenPriority("CComposerAsIBytesWLenPriority");
LiveCounter kLiveIocpTask("iocp::CIocpTask");
LiveCounter kLiveCSchJob("CSchJob");

}  // namespace engine
