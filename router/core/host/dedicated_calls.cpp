/*
 * Implements the dedicated-call queue. Any thread can queue a counted call: CallInDedicatedThread
 * gives the queue its own reference and signals event_. The shell's loop, or a waiter that sees
 * WaitWithPump report the event, then calls Drain on the dedicated thread, which runs each call
 * and drops the queue's reference. The login, logout and function helpers wrap their work in a
 * call object, queue it and release their creation reference, so from then on only the queue keeps
 * the object alive.
 */
#include "router/core/host/dedicated_calls.h"

#include "router/core/engine/iocp.h"
#include "router/core/engine/thread.h"

namespace module {

// Each call object's LiveMark counts it for as long as it exists. The tests read these counters to
// check that every queued call was freed.
engine::LiveCounter kLiveCDedicatedFuncall("CDedicatedFuncall");
engine::LiveCounter kLiveCDedicatedLogin("CDedicatedLogin");
engine::LiveCounter kLiveCDedicatedLogout("CDedicatedLogout");

CDedicatedCalls::CDedicatedCalls() : event_(false, true) {}

int32_t CDedicatedCalls::CallInDedicatedThread(ICallInDeducatedThread* call) {
  // Once closed, the call gets no reference. A caller that then releases its creation reference
  // frees the call without it ever running.
  if (closed_.load(std::memory_order_acquire)) return 1;
  // This is the queue's reference. Drain or Clear gives it back.
  call->AddRef();
  queue_.Push(call);
  event_.Set();  // a failure ends the process
  return 1;
}

void CDedicatedCalls::FuncallInDedicatedThread(void (*function)(void*), void* argument) {
  // The new object starts with one reference. The Release below drops it, so after queueing only
  // the queue's reference remains.
  auto* call = new CDedicatedFuncall(function, argument);
  CallInDedicatedThread(call);
  call->Release();
}

void CDedicatedCalls::LoginInDedicatedThread(IHostHooks* host, ILoginCallback* callback,
                                             IBytesWLen* data) {
  auto* call = new CDedicatedLogin(host, callback, data);
  host->CallInDedicatedThread(call);
  call->Release();
}

void CDedicatedCalls::LogoutInDedicatedThread(IHostHooks* host, ILogoutCallback* callback) {
  auto* call = new CDedicatedLogout(host, callback);
  host->CallInDedicatedThread(call);
  call->Release();
}

void CDedicatedCalls::SetDedicatedThread() {
  threadId_.store(currentThreadId(), std::memory_order_release);
}

bool CDedicatedCalls::IsDedicatedThread() const {
  return threadId_.load(std::memory_order_acquire) == currentThreadId();
}

void CDedicatedCalls::Drain(IThreadWatchDog* watchdog, bool keepWork) {
  // Pop takes the lock only briefly, so a call that queues another call is picked up by this same
  // loop.
  while (ICallInDeducatedThread* call = queue_.Pop()) {
    if (watchdog) watchdog->SetBusy();
    {
      // The Release stays inside this scope, so a call freed by its last reference is also
      // destroyed under the same keep-work mode.
      iocp::CKeepWork keep(keepWork);
      call->Run();
      call->Release();
    }
    if (watchdog) watchdog->SetIdle();
  }
}

void CDedicatedCalls::Clear() {
  uint32_t n = queue_.Count();
  if (n) TQLOG_GATED(TqLogInfoEx, "service", "Clear dedicated thread queue; sz %P", static_cast<uint64_t>(n));
  queue_.Clear();
}

void CDedicatedCalls::Close() {
  closed_.store(1, std::memory_order_release);
  Clear();
}

uint32_t CDedicatedCalls::WaitWithPump(uint32_t count, const platform::WaitItem* items,
                                       uint32_t timeoutMs) {
  // One entry of the 64-entry array is kept for event_, so at most 63 caller objects fit.
  if (count > 63 || (count && !items)) return kWaitFailed;
  platform::WaitItem all[64];
  for (uint32_t i = 0; i < count; ++i) all[i] = items[i];
  // The event goes last: with count 1, index 0 is items[0] and index 1 reports that calls wait.
  all[count] = platform::waitItem(event_.Handle());
  int r = platform::waitAny(all, static_cast<int>(count) + 1, timeoutMs);
  if (r == platform::kWaitTimeout) return kWaitTimeout;
  if (r < 0) return kWaitFailed;
  return kWaitObject0 + static_cast<uint32_t>(r);
}

CDedicatedLogin::CDedicatedLogin(IHostHooks* host, ILoginCallback* callback, IBytesWLen* data)
    : host_(host), callback_(callback), auth_(host->GetAuthService()), data_(data) {
  callback_->AddRef();
  if (data_) data_->AddRef();
}

CDedicatedLogin::~CDedicatedLogin() {
  if (data_) data_->Release();
  callback_->Release();
}

void CDedicatedLogin::Run() {
  TqErr e = TQERR_COMMON_INTERNAL_ERROR;
  if (auth_) {
    // With no data, the service gets an empty string of length 0 instead of a null pointer.
    const char* info = data_ ? reinterpret_cast<const char*>(data_->GetData()) : nullptr;
    uint32_t length = info ? data_->GetLength() : 0;
    e = host_->AuthLogin(auth_, info ? info : "", length, callback_);
  }
  // Only a failing AuthLogin result is reported here. For TQERR_OK, the callback is left to the
  // service.
  if (e != TQERR_OK) callback_->OnFailed(e);
  host_->SetConsoleTitle();
}

CDedicatedLogout::CDedicatedLogout(IHostHooks* host, ILogoutCallback* callback)
    : host_(host), callback_(callback), auth_(host->GetAuthService()) {
  callback_->AddRef();
}

CDedicatedLogout::~CDedicatedLogout() { callback_->Release(); }

void CDedicatedLogout::Run() {
  if (auth_) host_->AuthLogout(auth_, callback_);
  else callback_->OnFailed(TQERR_COMMON_INTERNAL_ERROR);
  host_->SetConsoleTitle();
}

}  // namespace module
