/*
 * Passes the local links' waits straight to the platform wait calls; the static_asserts keep this
 * header's wait constants equal to the platform's, so results return unchanged.
 */
#include "router/core/links/lrpcq_wait.h"

#include "platform/named_event.h"
#include "platform/wait_event.h"

namespace conn {

static_assert(kLocalWaitTimeout == platform::kWaitTimeout);
static_assert(kLocalWaitFailed == platform::kWaitFailed);
static_assert(kLocalWaitInfinite == platform::kWaitInfinite);

int waitLocalEvents(LrpcqWaitHandle const* named, size_t namedCount, const int* fds,
                    size_t fdCount, uint32_t timeoutMs) {
  // The first ready descriptor returns namedCount + i at once, e.g. 3 for the second descriptor
  // beside two named events; with none ready the combined wait decides.
  for (size_t i = 0; i < fdCount; ++i)
    if (platform::descriptorReady(fds[i])) return static_cast<int>(namedCount + i);
  return platform::waitForEventsOrReadable(named, namedCount, timeoutMs, fds, fdCount);
}

int waitLocalEventsOrFlag(LrpcqWaitHandle const* named, size_t namedCount, uint32_t* flag,
                          uint32_t timeoutMs) {
  return platform::waitForEventsOrFlag(named, namedCount, flag, timeoutMs);
}

void raiseLocalFlag(uint32_t* flag) { platform::raiseWaitFlag(flag); }

}  // namespace conn
