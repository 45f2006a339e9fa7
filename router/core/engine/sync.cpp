/*
 * Wraps the platform eventfd and timerfd calls. Every failed create, set, reset, disarm or wait
 * goes to TQ_ENGINE_CRITICAL, except in the kMayFail constructor, which only stores errno.
 */
#include "router/core/engine/sync.h"

#include <errno.h>

#include "router/core/engine/critical.h"

CEvent::CEvent(bool manualReset, bool initialState) {
  if (!event_.create(manualReset, initialState)) TQ_ENGINE_CRITICAL();
}

CEvent::CEvent(bool manualReset, bool initialState, MayFail) {
  // errno is saved while it still describes the failed create; Made() later looks at the
  // descriptor itself.
  if (!event_.create(manualReset, initialState)) makeError_ = errno;
}

void CEvent::Set() {
  if (!event_.set()) TQ_ENGINE_CRITICAL();
}

void CEvent::Reset() {
  if (!event_.reset()) TQ_ENGINE_CRITICAL();
}

bool CEvent::Wait(uint32_t timeoutMs) {
  platform::WaitItem item = platform::waitItem(event_);
  int r = platform::waitAny(&item, 1, timeoutMs);
  if (r == platform::kWaitFailed) TQ_ENGINE_CRITICAL();
  // 0 is the index of the one item passed, so any other result, such as a time-out, gives false.
  return r == 0;
}

CWTimer::CWTimer() {
  if (!timer_.create()) TQ_ENGINE_CRITICAL();
}

void CWTimer::Set(uint64_t dueFileTime) {
  if (!timer_.setAbsolute(dueFileTime)) TQ_ENGINE_CRITICAL();
}

void CWTimer::Cancel() {
  if (!timer_.disarm()) TQ_ENGINE_CRITICAL();
}
