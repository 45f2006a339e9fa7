/*
 * Starts, waits for and detaches one platform thread per object. Start and StartWatched both go
 * through launch, which builds the thread body. The stop-event subclass clears its event before it
 * hands on to the same path. Stop joins within the time-out and falls back to Terminate otherwise.
 */
#include "router/core/engine/thread.h"

#include <errno.h>

#include <cstring>
#include <new>

CBaseThread::~CBaseThread() = default;  // a thread still running is detached by thread_

TqErr CBaseThread::launch(const char* name, ThreadRoutine routine, void* argument,
                          IThreadWatchDog* watchdog, bool watched, uint32_t warningMs,
                          uint32_t errorMs) {
  // A thread object runs one thread at a time; the owner stops the old one first.
  if (thread_.attached()) return TQERR_CONN_THREAD_START;
  // The name is copied into a fixed buffer with the last byte kept zero, and the lambda's [=]
  // copies the whole array, so the caller's string need not outlive launch.
  char watchName[32] = {};
  if (name) std::strncpy(watchName, name, sizeof watchName - 1);
  // An unwatched start drops the watchdog here, so the body neither registers nor unregisters.
  if (!watched) watchdog = nullptr;
  int rc;
  try {
    rc = thread_.start(watchName, [=]() {
      // The registration's result is not checked: with a full table the thread runs unwatched.
      uint32_t id = platform::currentThreadId();
      if (watchdog) watchdog->RegisterThread(id, watchName, warningMs, errorMs);
      routine(argument);
      if (watchdog) watchdog->UnregisterThread();
    });
  } catch (const std::bad_alloc&) {
    // A failed allocation while the body is handed to the thread is turned into ENOMEM instead of
    // escaping.
    rc = ENOMEM;
  }
  if (rc == 0) return 0;
  // Only a watched start reports ENOMEM as COMMON:NO MEMORY; every other failure, including ENOMEM
  // when unwatched, is CONN:THREAD_START.
  return rc == ENOMEM && watched ? TQERR_COMMON_NO_MEMORY : TQERR_CONN_THREAD_START;
}

TqErr CBaseThread::Start(ThreadRoutine routine, void* argument) {
  return launch(nullptr, routine, argument, nullptr, false, 0, 0);
}

TqErr CBaseThread::StartWatched(const char* name, ThreadRoutine routine, void* argument,
                                IThreadWatchDog* watchdog, uint32_t warningMs,
                                uint32_t errorMs) {
  return launch(name, routine, argument, watchdog, true, warningMs, errorMs);
}

bool CBaseThread::Wait(uint32_t timeoutMs) {
  if (thread_.join(timeoutMs)) return true;
  // ETIMEDOUT is the ordinary still-running case and is not logged.
  if (errno != ETIMEDOUT)
    TQLOG_GATED(TqLogErrorEx, "BaseThread", "Failed to wait while thread is active; %r", errno);
  return false;
}

void CBaseThread::Terminate() {
  if (!thread_.attached()) return;
  TQLOG_GATED(TqLogWarning, "Thread terminated;thread 0x%lX",
              static_cast<unsigned long>(ThreadId()));
  thread_.detach();
}

bool CBaseThread::Stop(uint32_t timeoutMs) {
  if (!thread_.attached()) return true;
  if (Wait(timeoutMs)) return true;
  Terminate();
  return false;
}

TqErr CThreadWithStop::clearStop() {
  if (!stop_.Made()) {
    // errno carries the reason the event was not made, for example EMFILE when the descriptors ran
    // out.
    errno = stop_.MakeError();
    return TQERR_CONN_THREAD_START;
  }
  stop_.Reset();
  stopSignalled_.store(false, std::memory_order_release);
  return 0;
}

TqErr CThreadWithStop::Start(ThreadRoutine routine, void* argument) {
  if (TqErr err = clearStop()) return err;
  return CBaseThread::Start(routine, argument);
}

TqErr CThreadWithStop::StartWatched(const char* name, ThreadRoutine routine, void* argument,
                                    IThreadWatchDog* watchdog, uint32_t warningMs,
                                    uint32_t errorMs) {
  if (TqErr err = clearStop()) return err;
  return CBaseThread::StartWatched(name, routine, argument, watchdog, warningMs, errorMs);
}
