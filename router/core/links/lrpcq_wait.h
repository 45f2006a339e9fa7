// The local links' one wait: a channel's events (LrpcqWaitHandle) together with our own
// eventfd-based events. Kept apart because the channel events' platform header and the
// router's event header both name the wait constants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace conn {

constexpr int kLocalWaitTimeout = -1;
constexpr int kLocalWaitFailed = -2;
constexpr uint32_t kLocalWaitInfinite = 0xFFFFFFFFu;

// Our own descriptors are looked at first (a stop must not wait behind a channel that keeps
// signalling), then everything is waited for together. Returns the index into {named...,
// fds...}, kLocalWaitTimeout or kLocalWaitFailed.
int waitLocalEvents(LrpcqWaitHandle const* named, size_t namedCount, const int* fds,
                    size_t fdCount, uint32_t timeoutMs);

// A wait on the channel's events alone, beside a flag of ours (platform::waitForEventsOrFlag):
// the index of the event, namedCount once the flag is raised (raiseLocalFlag), or
// kLocalWaitTimeout / kLocalWaitFailed.
int waitLocalEventsOrFlag(LrpcqWaitHandle const* named, size_t namedCount, uint32_t* flag,
                          uint32_t timeoutMs);
void raiseLocalFlag(uint32_t* flag);

}  // namespace conn
