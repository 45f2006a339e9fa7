#include "router/core/engine/thread.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/clock.h"

// What the starter hands to the new thread. Shared by both until each has dropped its
// reference: the starter waits on threadId for the new thread's id, so the atomic must outlive
// the new thread's notify.
struct ThreadStartRecord {
  void* argument = nullptr;
  char name[32] = {};
  ThreadRoutine routine = nullptr;
  uint32_t warningMs = 0;
  uint32_t errorMs = 0;
  IThreadWatchDog* watchdog = nullptr;
  bool watched = false;
  std::atomic<uint32_t> threadId{0};
  std::atomic<int> refs{2};

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {

void* trampoline(void* p) {
  auto* record = static_cast<ThreadStartRecord*>(p);
  // Copy what the thread needs, publish the id, and let the record go.
  void* argument = record->argument;
  ThreadRoutine routine = record->routine;
  IThreadWatchDog* watchdog = record->watched ? record->watchdog : nullptr;
  char name[32];
  std::memcpy(name, record->name, sizeof name);
  uint32_t warningMs = record->warningMs, errorMs = record->errorMs;
  uint32_t id = currentThreadId();
  record->threadId.store(id, std::memory_order_release);
  record->threadId.notify_one();
  record->release();

  // The registration's result is not checked: with a full table the thread runs unwatched.
  if (watchdog) watchdog->RegisterThread(id, name, warningMs, errorMs);
  uint32_t result = routine(argument);
  if (watchdog) watchdog->UnregisterThread();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

CBaseThread::~CBaseThread() {
  if (hasThread_) pthread_detach(thread_);
}

TqErr CBaseThread::launch(ThreadStartRecord* record) {
  if (hasThread_) {
    // A thread object runs one thread at a time; the owner stops the old one first.
    delete record;
    return TQERR_CONN_THREAD_START;
  }
  pthread_t t;
  if (pthread_create(&t, nullptr, &trampoline, record) != 0) {
    delete record;
    return TQERR_CONN_THREAD_START;
  }
  thread_ = t;
  hasThread_ = true;
  uint32_t id;
  while ((id = record->threadId.load(std::memory_order_acquire)) == 0) record->threadId.wait(0);
  threadId_.store(id, std::memory_order_release);
  record->release();
  return 0;
}

TqErr CBaseThread::Start(ThreadRoutine routine, void* argument) {
  auto* record = new (std::nothrow) ThreadStartRecord;
  if (!record) return TQERR_CONN_THREAD_START;
  record->argument = argument;
  record->routine = routine;
  return launch(record);
}

TqErr CBaseThread::StartWatched(const char* name, ThreadRoutine routine, void* argument,
                                IThreadWatchDog* watchdog, uint32_t warningMs,
                                uint32_t errorMs) {
  auto* record = new (std::nothrow) ThreadStartRecord;
  if (!record) return TQERR_COMMON_NO_MEMORY;
  record->argument = argument;
  record->routine = routine;
  if (name) std::strncpy(record->name, name, sizeof record->name - 1);
  record->warningMs = warningMs;
  record->errorMs = errorMs;
  record->watchdog = watchdog;
  record->watched = true;
  return launch(record);
}

bool CBaseThread::Wait(uint32_t timeoutMs) {
  if (!hasThread_) return true;
  // pthread_timedjoin_np takes a CLOCK_REALTIME deadline.
  struct timespec deadline = platform::deadlineAfterMs(CLOCK_REALTIME, timeoutMs);
  int r = pthread_timedjoin_np(thread_, nullptr, &deadline);
  if (r == 0) {
    hasThread_ = false;
    return true;
  }
  if (r != ETIMEDOUT)
    TQLOG_GATED(TqLogErrorEx, "BaseThread", "Failed to wait while thread is active; %r", r);
  return false;
}

void CBaseThread::Terminate() {
  if (!hasThread_) return;
  TQLOG_GATED(TqLogWarning, "Thread terminated;thread 0x%lX",
              static_cast<unsigned long>(ThreadId()));
  pthread_detach(thread_);
  hasThread_ = false;
}

bool CBaseThread::Stop(uint32_t timeoutMs) {
  if (!hasThread_) return true;
  if (Wait(timeoutMs)) return true;
  Terminate();
  return false;
}

TqErr CThreadWithStop::Start(ThreadRoutine routine, void* argument) {
  stop_.Reset();
  stopSignalled_.store(false, std::memory_order_release);
  return CBaseThread::Start(routine, argument);
}

TqErr CThreadWithStop::StartWatched(const char* name, ThreadRoutine routine, void* argument,
                                    IThreadWatchDog* watchdog, uint32_t warningMs,
                                    uint32_t errorMs) {
  stop_.Reset();
  stopSignalled_.store(false, std::memory_order_release);
  return CBaseThread::StartWatched(name, routine, argument, watchdog, warningMs, errorMs);
}
