#include "router/core/links/lrpcq_wait.h"

#include <poll.h>

#include "platform/named_event.h"
#include "platform/wait_event.h"

namespace conn {

static_assert(kLocalWaitTimeout == platform::kWaitTimeout);
static_assert(kLocalWaitFailed == platform::kWaitFailed);
static_assert(kLocalWaitInfinite == platform::kWaitInfinite);

int waitLocalEvents(LrpcqWaitHandle const* named, size_t namedCount, const int* fds,
                    size_t fdCount, uint32_t timeoutMs) {
  struct pollfd p[4];
  for (size_t i = 0; i < fdCount; ++i) p[i] = {fds[i], POLLIN, 0};
  for (size_t i = 0; i < fdCount; ++i)
    if (platform::descriptorReady(fds[i])) return static_cast<int>(namedCount + i);
  return platform::waitForEvents(named, namedCount, timeoutMs, p, fdCount);
}

}  // namespace conn
