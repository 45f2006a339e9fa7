// The results of the waits of wait_event.h and named_event.h, defined once so that a caller may
// use both kinds of waitable object together.
#pragma once

#include <cstdint>

namespace platform {

constexpr int kWaitTimeout = -1;  // nothing was signalled within the time-out
constexpr int kWaitFailed = -2;   // the wait itself failed; errno tells why
constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;  // a time-out that never runs out

}  // namespace platform
