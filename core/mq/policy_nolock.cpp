/*
 * Implements the NOLOCK policy: a call waits for its receive task without holding lock_.
 * WaitForTask makes one waiting thread the receiver by a compare-exchange on receiver_. That
 * thread reads LLMsgs, and Distribute hands each one to operRes_, to a task registered in tasks_,
 * or to getLLMsg_, until the thread's own task is done. The thread then clears receiver_ and sets
 * receiverFree_ so that another waiter can take over. ReceiveMsg and SendSync step out of lock_
 * around WaitForTask and take it back to handle what their task collected.
 */
#include "core/mq/policy_nolock.h"

#include <cstring>
#include <deque>
#include <vector>

#include "core/mq/mq_clock.h"
#include "core/mq/mq_wire_util.h"
#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";

}  // namespace

// ------------------------------------------------------------------------- receiver role

void CBaseMqConnectionNoLock::GiveReceiverBack() {
  // receiver_ is cleared before the event is set, so a waiter woken by the event can win the
  // compare-exchange.
  receiver_.exchange(0);
  receiverFree_.Set();
}

void CBaseMqConnectionNoLock::Distribute(ReceivedLLMsg& m) {
  // Operation results are offered first and the registered tasks next; getLLMsg_ takes whatever
  // neither accepted, and its answer is not checked.
  if (operRes_.Accept(m)) return;
  if (tasks_.Offer(m)) return;
  getLLMsg_.Accept(m);
}

TqErr CBaseMqConnectionNoLock::WaitForTask(CBaseRecv& task, int64_t* remaining) {
  CTimeBudget budget(remaining);
  int32_t expected = 0;
  // Going from 0 to 1 claims the role without waiting. Otherwise event index 0 is receiverFree_
  // and index 1 is the task's own event.
  if (!receiver_.compare_exchange_strong(expected, 1)) {
    // Another thread reads: wait until it finished this task, or until the role is free.
    CAutoEvent* events[2] = {&receiverFree_, &task.event()};
    for (;;) {
      // The current receiver may already have finished this task.
      if (task.IsDone()) return TQERR_OK;
      int which = waitAnyEvent(hub_, events, 2, ticksToMs(*remaining));
      // A negative index counts as the time running out; index 1 only loops back to the IsDone
      // check.
      if (which < 0) return TQERR_MQ_TIMEOUT;
      budget.CountDown();
      if (which == 0) {
        // A failed compare-exchange writes the current value into expected, so it is reset here;
        // if another woken waiter won the role, this one waits again.
        expected = 0;
        if (receiver_.compare_exchange_strong(expected, 1)) break;
      }
    }
  }

  // This thread is the receiver now.
  if (!transportOpen()) {
    // A transport that failed earlier is reported without reading, and the role is handed back
    // first.
    GiveReceiverBack();
    return TQERR_MQ_INVALID_CONNECTION;
  }
  // As receiver, this thread reads for every waiter until its own task is done; every way out from
  // here gives the role back.
  while (!task.IsDone()) {
    ReceivedLLMsg m;
    TqErr e = ReceiveLLMsg(&m, remaining);
    // A timeout gives the role back but leaves the transport usable.
    if (e == TQERR_MQ_TIMEOUT) {
      GiveReceiverBack();
      return e;
    }
    if (e != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Recv llmsg failed");
      MarkTransportFailed();
      GiveReceiverBack();
      return e;
    }
    Distribute(m);
    budget.CountDown();
  }
  GiveReceiverBack();
  return TQERR_OK;
}

// ------------------------------------------------------------------------- calls

TqErr CBaseMqConnectionNoLock::ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek,
                                          void* token) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  // out was already cleared, so the caller sees null even when peek is refused.
  if (peek) {
    TQLOG_GATED(TqLogInfoEx, kCategory, "Now peek is not implemented");
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  std::vector<QueuedCompletion> completions;
  TqErr result;
  {
    COptionalLockGuard g(lock_);
    BeginReceiveCall();
    result = [&]() -> TqErr {
      if (!connected()) return TQERR_MQ_NOT_CONNECTED_YET;
      if (!transportOpen()) return TQERR_MQ_INVALID_CONNECTION;
      // A token that is passed must be the current multi-get token; without a token, a pending
      // multi-get makes the connection busy.
      if (token != nullptr && token != multiGetToken_) return TQERR_MQ_MULTGET_ABORTED;
      if (token == nullptr && multiGetToken_ != nullptr) return TQERR_MQ_CONNECTION_BUSY;
      int64_t remaining = msToTicks(timeoutMs);
      CTimeBudget budget(&remaining);
      for (;;) {
        // Stepping out of lock_ lets operations and other calls run while this one waits. After
        // Relock the connection state is checked again because it may have changed meanwhile.
        g.Unlock();
        TqErr e = WaitForTask(getLLMsg_, &remaining);
        g.Relock();
        if (e != TQERR_OK) return e;
        if (!connected()) return TQERR_MQ_NOT_CONNECTED_YET;
        if (!transportOpen()) return TQERR_MQ_INVALID_CONNECTION;

        std::deque<ReceivedLLMsg> stats;
        // Statistics queries collected by getLLMsg_ are answered under the lock before the next
        // entry is taken.
        getLLMsg_.TakeStats(&stats);
        for (ReceivedLLMsg& s : stats) ProcessStatQuery(s.message);

        ReceivedLLMsg entry;
        // When nothing is queued, the budget is counted down and the task is waited for again.
        if (getLLMsg_.TakeFirst(&entry)) {
          if (isAppLLMsgType(entry.type())) {
            g.Unlock();
            e = DispatchAppLLMsg(entry);
            g.Relock();
            return e;
          }
          bool keepWaiting = true;
          e = Dispatch(entry, out, false, &keepWaiting);
          if (!keepWaiting) return e;
        }
        budget.CountDown();
      }
    }();
    completions = EndReceiveCall();
  }
  RunCompletions(completions);
  return result;
}

TqErr CBaseMqConnectionNoLock::SendSync(TqMessage* request, TqMessage** reply,
                                        uint32_t replyTimeoutMs, uint64_t* sendId) {
  if (reply == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  *reply = nullptr;
  // Registered before the request goes out, so that a reply read by another thread before
  // this one learns its send id is kept.
  CRecvSyncReply task(hub_, tasks_);
  uint64_t id = 0;
  TqErr e = StartSyncSend(request, replyTimeoutMs, &id, sendId);
  if (e != TQERR_OK) return e;
  task.SetExpected(id);
  // The lock covers only the send half; the wait below runs outside it.
  g.Unlock();
  TQLOG_GATED(TqLogInfoEx, kCategory, "Send sent; sendId 0x%I64X; conn 0x%p", id,
              static_cast<void*>(this));

  // Statistics queries already pending in getLLMsg_ are answered before waiting, here without
  // lock_.
  std::deque<ReceivedLLMsg> stats;
  getLLMsg_.TakeStats(&stats);
  for (ReceivedLLMsg& s : stats) ProcessStatQuery(s.message);

  for (;;) {
    // The router enforces the request's own timeout and answers with a failure notice.
    int64_t remaining = msToTicks(kWaitForever);
    // The task can be done because system LLMsgs arrived rather than the reply; matched() decides
    // whether the loop ends.
    e = WaitForTask(task, &remaining);
    if (e != TQERR_OK) return e;
    // The lock is taken again only to handle the system LLMsgs the task collected.
    g.Relock();
    std::deque<ReceivedLLMsg> system;
    task.TakeSystem(&system);
    for (ReceivedLLMsg& s : system) {
      if (hasCategory(s, "Tq_MQ_STAT")) {
        ProcessStatQuery(s.message);
      } else if (!AnswerPing(s.message)) {
        // A system request that is no ping belongs to the application's receive calls.
        getLLMsg_.Accept(s);
      }
    }
    bool done = task.matched();
    g.Unlock();
    if (done) break;
  }

  // The guard is no longer held, so its destructor leaves nothing; FinishSyncSend runs outside the
  // lock.
  ReceivedLLMsg answer = task.TakeReply();
  return FinishSyncSend(answer, id, reply);
}

TqErr CBaseMqConnectionNoLock::WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) {
  if (raw != nullptr) *raw = nullptr;
  // operRes_ is shared by every operation; no lock is taken here.
  int64_t remaining = msToTicks(localTimeout_);
  TqErr e = WaitForTask(operRes_, &remaining);
  if (e != TQERR_OK) return e;
  platform::AreaBlock block;
  block.p = operRes_.Take();
  if (block.p == nullptr) return TQERR_MQ_TIMEOUT;  // taken by a concurrent waiter
  LLMsgHeader h;
  loadLLMsgHeader(block.p, &h);
  e = CheckOperResultBody(block.p + kLLHeaderSize, h.size, operNum, result);
  if (e != TQERR_OK) return e;
  // Clearing block.p passes ownership to the caller; otherwise block still holds it when the
  // function returns.
  if (raw != nullptr) {
    *raw = block.p;
    block.p = nullptr;
  }
  return TQERR_OK;
}

TqErr CBaseMqConnectionNoLock::WaitFirstRouterStatus(int64_t* remaining) {
  // Registering the task in tasks_ lets Distribute hand it the router status, whichever thread
  // does the reading.
  CRecvFirstRouterState task(hub_, tasks_);
  TqErr e = WaitForTask(task, remaining);
  if (e != TQERR_OK) return e;
  ReceivedLLMsg status = task.TakeStatus();
  return ProcessRouterStatus(status, nullptr);
}

}  // namespace NS_TqSys::NS_TqMQ
