// The library's process-wide state beside the registry: whether it is started, the protocol
// version its datastreams speak, the DB busy-retry options and the base time.
#pragma once

#include <cstdint>

#include "TqReplClient.h"

namespace nm_TqReplClient {

constexpr char kLogCategory[] = "tqrepl-cli";

// 12 when "new_protocol" of section "options:tqrepl" in the process INI is 1 (the default),
// else 10; read once per process, at the first call (the first datastream made).
uint32_t protocolVersion(const void* stream);

// The process-wide busy-retry options of TqReplSetDBBusyRetryOpt.
uint32_t busyRetryCount();
uint32_t busyRetryPause();
// 2 for a zero argument, nothing changed.
TqErr setBusyRetryOptions(uint32_t count, uint32_t pauseMs);

// Whether the library is started (the flag of TqReplStartup).
bool libraryStarted();

// The start-up steps, swappable so that a test can make one fail. Each answers 0 or its error;
// the undo of a step runs at the clean-up that stops the library, only for a step that
// succeeded.
struct StartupSteps {
  bool (*initLzo)();
  TqErr (*mqStartup)();
  void (*mqCleanup)();
  TqErr (*registerHandler)(uint32_t type, LLMsgHandler handler);
};
const StartupSteps& defaultStartupSteps();
// Replaces the steps (null restores the defaults) and returns the previous ones.
const StartupSteps* setStartupSteps(const StartupSteps* steps);

// The handler registered for low-level type 0x12001.
TqErr fastLinkHandler(uint64_t conn, const void* body, uint32_t size);

}  // namespace nm_TqReplClient
