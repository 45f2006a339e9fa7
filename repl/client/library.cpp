// The library frame: counted start and stop, the fast-link handler, the dispatch exports and
// the process-wide options.
#include "repl/client/library.h"

#include <lzo/lzo1x.h>

#include <atomic>
#include <mutex>

#include "common/wire/repl_protocol.h"
#include "platform/recursive_lock.h"
#include "repl/client/repl_llmsg.h"
#include "repl/client/stream_registry.h"

namespace nm_TqReplClient {

namespace {

struct LibraryState {
  std::atomic<int32_t> starts{0};
  platform::RecursiveLock lock;  // guards the flags below (the start-up's own lock)
  bool started = false;
  bool lzoReady = false;
  bool baseTimeReady = false;
  bool mqStarted = false;
  bool handlerRegistered = false;
  TqTIME baseTime{};
  std::atomic<const StartupSteps*> steps{nullptr};
  std::atomic<uint32_t> retryCount{1};
  std::atomic<uint32_t> retryPause{1};
};

LibraryState& state() {
  static LibraryState* s = new LibraryState;
  return *s;
}

bool lzoInit() { return lzo_init() == LZO_E_OK; }
void mqCleanup() { TqMQCleanup(); }

const StartupSteps kDefaultSteps{&lzoInit, &TqMQStartup, &mqCleanup, &TqMQRegisterLLMsgHandler};

const StartupSteps& steps() {
  const StartupSteps* s = state().steps.load(std::memory_order_acquire);
  return s ? *s : kDefaultSteps;
}

TqErr dispatchFastLink(TQMQ_CONN_HANDLE conn, IReplLLMsg* view, void*) {
  return static_cast<TqErr>(dispatchMessage(conn, view));
}

}  // namespace

const StartupSteps& defaultStartupSteps() { return kDefaultSteps; }

const StartupSteps* setStartupSteps(const StartupSteps* s) {
  return state().steps.exchange(s, std::memory_order_acq_rel);
}

uint32_t protocolVersion(const void* stream) {
  static const uint32_t version = [stream] {
    int32_t v = TqIniCustGetInt(TQINI_PROCESS, "options:tqrepl", "new_protocol", 1);
    if (v == 1) {
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "New protocol is enabled;stream 0x%p", stream);
      return nm_TqReplWire::kVersionFastLink;
    }
    return nm_TqReplWire::kVersionMin;
  }();
  return version;
}

uint32_t busyRetryCount() { return state().retryCount.load(std::memory_order_relaxed); }
uint32_t busyRetryPause() { return state().retryPause.load(std::memory_order_relaxed); }

TqErr setBusyRetryOptions(uint32_t count, uint32_t pauseMs) {
  if (count == 0 || pauseMs == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  state().retryCount.store(count, std::memory_order_relaxed);
  state().retryPause.store(pauseMs, std::memory_order_relaxed);
  return 0;
}

bool libraryStarted() {
  LibraryState& s = state();
  std::lock_guard<platform::RecursiveLock> hold(s.lock);
  return s.started;
}

TqErr fastLinkHandler(uint64_t conn, const void* body, uint32_t size) {
  return handleFastLinkMessage(static_cast<TQMQ_CONN_HANDLE>(conn), body, size,
                               &dispatchFastLink, nullptr);
}

}  // namespace nm_TqReplClient

using namespace nm_TqReplClient;

// Start-up runs the steps that have not succeeded yet, in order, and sets the started flag only
// once all of them have: a start that failed half-way leaves the library stopped, and the next
// start (or the clean-up) finds exactly which steps are in force.
extern "C" TQREPLCLIENT_API TqErr TqReplStartup(void) {
  LibraryState& s = state();
  int32_t before = s.starts.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<platform::RecursiveLock> hold(s.lock);
  if (s.started) {
    if (before != 0) return 0;
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Client replication library already started");
    return TQERR_COMMON_ALREADY_INITIALIZED;
  }
  const StartupSteps& st = steps();
  if (!s.lzoReady) {
    if (!st.initLzo()) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't initialize LZO library");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    s.lzoReady = true;
  }
  if (!s.baseTimeReady) {
    if (TqErr err = TqTimeGetFromStr(&s.baseTime, "1900/01/01")) return err;
    s.baseTimeReady = true;
  }
  if (!s.mqStarted) {
    if (TqErr err = st.mqStartup()) {
      // The MQ client counts a failed start too: pair it now, so that the next attempt starts
      // it afresh instead of only counting.
      st.mqCleanup();
      return err;
    }
    s.mqStarted = true;
  }
  if (!s.handlerRegistered) {
    if (TqErr err = st.registerHandler(nm_TqReplWire::kLLMsgReplToClient, &fastLinkHandler))
      return err;
    s.handlerRegistered = true;
  }
  s.started = true;
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Client replication library started");
  return 0;
}

extern "C" TQREPLCLIENT_API TqErr TqReplCleanup(void) {
  LibraryState& s = state();
  int32_t n = s.starts.load(std::memory_order_acquire);
  do {
    if (n <= 0) return 0;
  } while (!s.starts.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
  if (n != 1) return 0;

  // Streams are closed outside the start-up lock: their close posts on MQ connections and runs
  // the storages' OnClose, which may call back into the library.
  for (IRegisteredStream* stream : registryTakeAll()) {
    stream->Close();
    stream->Release();
  }

  std::lock_guard<platform::RecursiveLock> hold(s.lock);
  const StartupSteps& st = steps();
  if (s.handlerRegistered) {
    st.registerHandler(nm_TqReplWire::kLLMsgReplToClient, nullptr);
    s.handlerRegistered = false;
  }
  bool stopMq = s.mqStarted;
  s.mqStarted = false;
  if (s.started) TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Client replication library stopped");
  s.started = false;
  if (stopMq) st.mqCleanup();
  return 0;
}

extern "C" TQREPLCLIENT_API int TqReplProcessMessage(TQMQ_CONN_HANDLE connection,
                                                     TqMessage* message) {
  CReplLLMsg_AsTqMsg view(message);
  return dispatchMessage(connection, &view);
}

TQREPLCLIENT_API int TqReplProcessMessageInternal(void* connection, IReplLLMsg* message) {
  return dispatchMessage(reinterpret_cast<TQMQ_CONN_HANDLE>(connection), message);
}
