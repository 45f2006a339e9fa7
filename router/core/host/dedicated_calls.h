// The dedicated-call queue: work that must run on the router's main thread, one call at a
// time in arrival order (logins and logouts, link notifications, node-status changes,
// service-directory and routing jobs). Any thread queues; the main thread drains the queue in
// the shell's loop when the queue's event is signalled, and code on the main thread that must
// wait for something else waits with WaitWithPump and then pumps.
//
// The queue is open from construction until Close (the stop sequence); calls queued after
// that are dropped. Clear releases queued calls without running them.
//
// Locking: the queue's own lock guards its links and count and is never held while a call
// runs, so a call may queue further calls (they run in the same drain). The closed flag and
// the main thread's id are atomics read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/plugin.h"
#include "common/rc.h"
#include "platform/area_allocator.h"
#include "platform/wait_event.h"
#include "router/core/host/host_hooks.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/queue_man.h"
#include "router/core/engine/sync.h"

namespace module {

// Results of WaitWithPump, as the Windows wait gives them to the callers.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

class CDedicatedCalls {
 public:
  CDedicatedCalls();
  CDedicatedCalls(const CDedicatedCalls&) = delete;
  CDedicatedCalls& operator=(const CDedicatedCalls&) = delete;

  // Takes a reference on the call and queues it, unless the queue is closed (then the call is
  // dropped, no reference taken). 1 in every case.
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call);
  // Queues function(argument) as a call.
  void FuncallInDedicatedThread(void (*function)(void*), void* argument);
  // Queues a login through the authentication service that the host has now: the call keeps
  // a reference on the callback and the data; the service's error goes to the callback's
  // OnFailed. Then the console title is renewed.
  void LoginInDedicatedThread(IHostHooks* host, ILoginCallback* callback, IBytesWLen* data);
  // The same for a logout, which the service answers through the callback itself.
  void LogoutInDedicatedThread(IHostHooks* host, ILogoutCallback* callback);

  // The calling thread becomes the dedicated thread (the shell's loop does this).
  void SetDedicatedThread();
  bool IsDedicatedThread() const;

  // Runs every queued call, also those queued meanwhile, in queue order; each marked busy
  // with the watchdog (may be null) while it runs. keepWork (the shell's loop, which holds no
  // lock): what a call posts to links is sent on this thread when the call returns
  // (iocp::CKeepWork); otherwise, as in a pump inside a call that waits, it goes to the pool.
  void Drain(IThreadWatchDog* watchdog, bool keepWork = false);
  // Drain for code that runs on the dedicated thread and waits (there are no window messages
  // to dispatch here). 0.
  int32_t PumpDedicatedCalls(IThreadWatchDog* watchdog) {
    Drain(watchdog);
    return 0;
  }
  // Releases every queued call unrun, after the info line "Clear dedicated thread queue; sz
  // %P" when there were any.
  void Clear();
  // No call is queued from now on; the queued ones are released unrun.
  void Close();

  // Waits up to timeoutMs for one of the objects or for queued calls: i for object i, count
  // when calls wait, kWaitTimeout, or kWaitFailed (also for more than 63 objects).
  uint32_t WaitWithPump(uint32_t count, const platform::WaitItem* items, uint32_t timeoutMs);

  // The event the shell's loop waits on: signalled when calls were queued.
  CEvent& Event() { return event_; }
  uint32_t Queued() { return queue_.Count(); }

 private:
  CEvent event_;  // auto-reset, created signalled
  CQueueMan<ICallInDeducatedThread> queue_;
  std::atomic<uint32_t> closed_{0};
  std::atomic<uint32_t> threadId_{0};
};

extern engine::LiveCounter kLiveCDedicatedFuncall;
extern engine::LiveCounter kLiveCDedicatedLogin;
extern engine::LiveCounter kLiveCDedicatedLogout;

// A queued function call ("CDedicatedFuncall").
class CDedicatedFuncall final : public tq::RefCounted<ICallInDeducatedThread>,
                                public platform::AreaObject {
 public:
  CDedicatedFuncall(void (*function)(void*), void* argument)
      : function_(function), argument_(argument) {}
  void Run() override { function_(argument_); }

 private:
  void (*function_)(void*);
  void* argument_;
  engine::LiveMark<kLiveCDedicatedFuncall> live_;
};

// A queued login ("CDedicatedLogin"). Without an authentication service (only while the
// router starts or stops) the login fails with COMMON:INTERNAL_ERROR.
class CDedicatedLogin final : public tq::RefCounted<ICallInDeducatedThread>,
                              public platform::AreaObject {
 public:
  CDedicatedLogin(IHostHooks* host, ILoginCallback* callback, IBytesWLen* data);
  ~CDedicatedLogin() override;
  void Run() override;

 private:
  IHostHooks* host_;
  ILoginCallback* callback_;  // referenced
  IAuthService* auth_;        // as the host had it when the call was made
  IBytesWLen* data_;          // referenced, may be null
  engine::LiveMark<kLiveCDedicatedLogin> live_;
};

// A queued logout ("CDedicatedLogout"); without an authentication service the callback gets
// OnFailed(COMMON:INTERNAL_ERROR).
class CDedicatedLogout final : public tq::RefCounted<ICallInDeducatedThread>,
                               public platform::AreaObject {
 public:
  CDedicatedLogout(IHostHooks* host, ILogoutCallback* callback);
  ~CDedicatedLogout() override;
  void Run() override;

 private:
  IHostHooks* host_;
  ILogoutCallback* callback_;  // referenced
  IAuthService* auth_;
  engine::LiveMark<kLiveCDedicatedLogout> live_;
};

}  // namespace module
