// Threads of the router over platform::Thread.
//
// CBaseThread starts one thread and stops it: Stop waits up to a time-out (1000 ms by
// default) and, when the thread has not ended, "terminates" it. A POSIX thread cannot be
// killed safely, so terminate means: the warning line "Thread terminated;thread 0x%lX", then
// the thread is detached and runs on unwatched by its owner. Whatever it still uses must stay
// alive: an owner that sees Stop return false keeps the objects the routine reaches (the pool
// and the scheduler keep their thread objects; see their Stop).
//
// StartWatched runs the routine inside the watchdog trampoline: the new thread registers
// itself with the watchdog under its name and limits, runs the routine and unregisters.
//
// CThreadWithStop adds an auto-reset stop event that its routine waits on with its work;
// Start and StartWatched clear it first, so a thread started again after a stop starts clean.
// A thread of one link makes its stop event with CEvent::kMayFail: without the event, Start
// and StartWatched return 0x200A with errno set to the reason and SignalStop does nothing.
//
// A thread object belongs to one owner: start, stop and destruction are not called
// concurrently on it. Destroying the object does not stop the thread (it is detached).
// Thread ids are the kernel's (gettid), published atomically once the thread runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/router_module.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "router/core/engine/sync.h"

typedef uint32_t (*ThreadRoutine)(void* argument);

class CBaseThread {
 public:
  CBaseThread() = default;
  virtual ~CBaseThread();
  CBaseThread(const CBaseThread&) = delete;
  CBaseThread& operator=(const CBaseThread&) = delete;

  // 0x200A CONN:THREAD_START when the thread cannot be started.
  TqErr Start(ThreadRoutine routine, void* argument);
  // As Start, inside the watchdog trampoline. The name is cut to 31 characters. A null
  // watchdog starts the thread unwatched. 0x1 COMMON:NO MEMORY, 0x200A.
  TqErr StartWatched(const char* name, ThreadRoutine routine, void* argument,
                     IThreadWatchDog* watchdog, uint32_t warningMs, uint32_t errorMs);

  // True at once without a thread; else waits up to timeoutMs for it to end: ended -> the
  // thread is joined, true; still running -> false.
  bool Wait(uint32_t timeoutMs = 1000);
  // Warns, detaches the thread and forgets it (see above).
  void Terminate();
  // Wait, then Terminate when the thread is still running. True when it ended in time (or
  // there was no thread), false when it was terminated.
  bool Stop(uint32_t timeoutMs = 1000);

  bool HasThread() const { return thread_.attached(); }
  uint32_t ThreadId() const { return thread_.id(); }

 private:
  TqErr launch(const char* name, ThreadRoutine routine, void* argument, IThreadWatchDog* watchdog,
               bool watched, uint32_t warningMs, uint32_t errorMs);

  platform::Thread thread_;
};

class CThreadWithStop : public CBaseThread {
 public:
  CThreadWithStop() : stop_(false, false) {}
  explicit CThreadWithStop(CEvent::MayFail mayFail) : stop_(false, false, mayFail) {}
  ~CThreadWithStop() override = default;

  TqErr Start(ThreadRoutine routine, void* argument);
  TqErr StartWatched(const char* name, ThreadRoutine routine, void* argument,
                     IThreadWatchDog* watchdog, uint32_t warningMs, uint32_t errorMs);
  void SignalStop() {
    stopSignalled_.store(true, std::memory_order_release);
    if (stop_.Made()) stop_.Set();
  }
  CEvent& StopEvent() { return stop_; }
  // Whether a stop was signalled since the last start, without touching the event (for loops
  // that wait on something else and check between pieces of work).
  bool StopSignalled() const { return stopSignalled_.load(std::memory_order_acquire); }

 private:
  // Clears the stop before a start: 0, or 0x200A with errno set when there is no stop event.
  TqErr clearStop();

  CEvent stop_;
  std::atomic<bool> stopSignalled_{false};
};

// The calling thread's kernel id.
using platform::currentThreadId;
