/*
 * Implements the LOCK policy's waits. Each call reads LLMsgs itself through ReceiveLLMsg, keeps
 * the one it waits for and parks the rest with Park: statistics queries go to heldStats_,
 * everything else to held_. ReceiveMsg, SendSync and WaitFirstRouterStatus take lock_ and look in
 * those lists before reading, so an LLMsg parked by one call reaches a later one in arrival order.
 * WaitOperResult takes no lock itself. Waiting time is kept in ticks and counted down by a
 * CTimeBudget.
 */
#include "core/mq/policy_lock.h"

#include <cstring>
#include <vector>

#include "core/mq/mq_clock.h"
#include "core/mq/mq_wire_util.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";

// Park keeps statistics queries apart so that ReceiveMsg answers them before anything else.
bool isStatQuery(const ReceivedLLMsg& m) {
  return (m.type() == LLT_SEND || m.type() == LLT_SEND_MESSAGE) && hasCategory(m, "Tq_MQ_STAT");
}

// Both the reply and its failure notice end a synchronous wait; replyIdOf reads the send id from
// either one.
bool isSyncReplyTo(const ReceivedLLMsg& m, uint64_t sendId) {
  return (m.type() == LLT_SYNC_REPLY || m.type() == LLT_SYNC_REPLY_FAILED) &&
         replyIdOf(m) == sendId;
}

}  // namespace

void CBaseMqConnectionLock::Park(ReceivedLLMsg& m) {
  if (isStatQuery(m))
    heldStats_.push_back(std::move(m));
  else
    held_.push_back(std::move(m));
}

template <class Test>
TqErr CBaseMqConnectionLock::WaitLoop(Test test, ReceivedLLMsg* out, int64_t* remaining) {
  // A negative *remaining has no deadline and is never counted down. Otherwise, with 100 ticks and
  // a first read that takes 60 and yields an unrelated LLMsg, that LLMsg is parked, 40 ticks are
  // left and the loop reads again. It ends with 0x6004 once the count reaches 0, so a start of 0
  // reads exactly once.
  CTimeBudget budget(remaining);
  for (;;) {
    ReceivedLLMsg m;
    TqErr e = ReceiveLLMsg(&m, remaining);
    if (e != TQERR_OK) return e;
    if (test(m)) {
      *out = std::move(m);
      return TQERR_OK;
    }
    Park(m);
    if (*remaining < 0) continue;
    budget.CountDown();
    if (*remaining == 0) return TQERR_MQ_TIMEOUT;
  }
}

TqErr CBaseMqConnectionLock::WaitForLLMsg(bool (*test)(const ReceivedLLMsg&), ReceivedLLMsg* out,
                                          int64_t* remaining) {
  return WaitLoop(test, out, remaining);
}

TqErr CBaseMqConnectionLock::WaitForReply(uint64_t sendId, ReceivedLLMsg* out,
                                          int64_t* remaining) {
  return WaitLoop([sendId](const ReceivedLLMsg& m) { return isSyncReplyTo(m, sendId); }, out,
                  remaining);
}

TqErr CBaseMqConnectionLock::ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek,
                                        void* token) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (peek) return TQERR_COMMON_NOT_IMPLEMENTED;
  *out = nullptr;
  // Completions queued during the call are collected under the lock and run only after the guard's
  // scope has ended, so they run without lock_ held.
  std::vector<QueuedCompletion> completions;
  TqErr result;
  {
    COptionalLockGuard g(lock_);
    BeginReceiveCall();
    result = [&]() -> TqErr {
      if (!connected()) return TQERR_MQ_NOT_CONNECTED_YET;
      if (!transportOpen()) return TQERR_MQ_INVALID_CONNECTION;
      int64_t remaining = msToTicks(timeoutMs);
      CTimeBudget budget(&remaining);
      for (;;) {
        // Queued statistics queries are answered first on every pass, whichever call parked them,
        // and parked LLMsgs are used before any new one is read.
        while (!heldStats_.empty()) {
          ReceivedLLMsg s = std::move(heldStats_.front());
          heldStats_.pop_front();
          ProcessStatQuery(s.message);
        }
        ReceivedLLMsg m;
        if (!held_.empty()) {
          m = std::move(held_.front());
          held_.pop_front();
        } else {
          TqErr e = ReceiveLLMsg(&m, &remaining);
          if (e != TQERR_OK) {
            // A timeout leaves the transport usable; any other read failure marks it failed.
            if (e != TQERR_MQ_TIMEOUT) MarkTransportFailed();
            return e;
          }
        }
        if (isAppLLMsgType(m.type())) {
          g.Unlock();
          TqErr e = DispatchAppLLMsg(m);
          g.Relock();
          return e;
        }
        bool keepWaiting = true;
        // Dispatch clears keepWaiting when the call is finished; otherwise the loop reads again.
        // The deadline only shows up as ReceiveLLMsg's 0x6004 once remaining has run out.
        TqErr e = Dispatch(m, out, false, &keepWaiting);
        if (!keepWaiting) return e;
        budget.CountDown();
      }
    }();
    completions = EndReceiveCall();
  }
  RunCompletions(completions);
  return result;
}

TqErr CBaseMqConnectionLock::SendSync(TqMessage* request, TqMessage** reply,
                                      uint32_t replyTimeoutMs, uint64_t* sendId) {
  if (reply == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The lock is held across both the send and the wait, so no other call on this connection runs
  // meanwhile.
  COptionalLockGuard g(lock_);
  *reply = nullptr;
  uint64_t id = 0;
  TqErr e = StartSyncSend(request, replyTimeoutMs, &id, sendId);
  if (e != TQERR_OK) return e;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Send sent; sendId 0x%I64X; conn 0x%p", id,
              static_cast<void*>(this));

  ReceivedLLMsg answer;
  // An earlier call may already have parked this reply; erase invalidates the iterator, hence the
  // break.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (isSyncReplyTo(*it, id)) {
      answer = std::move(*it);
      held_.erase(it);
      break;
    }
  }
  if (answer.empty()) {
    // The router enforces the request's own timeout and answers with a failure notice.
    int64_t remaining = msToTicks(kWaitForever);
    e = WaitForReply(id, &answer, &remaining);
    if (e != TQERR_OK) {
      if (e != TQERR_MQ_TIMEOUT) MarkTransportFailed();
      return e;
    }
  }
  return FinishSyncSend(answer, id, reply);
}

TqErr CBaseMqConnectionLock::WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) {
  if (raw != nullptr) *raw = nullptr;
  int64_t remaining = msToTicks(localTimeout_);
  ReceivedLLMsg m;
  TqErr e = WaitForLLMsg([](const ReceivedLLMsg& r) { return isOperResultType(r.type()); }, &m,
                         &remaining);
  if (e != TQERR_OK) {
    if (e != TQERR_MQ_TIMEOUT) MarkTransportFailed();
    return e;
  }
  uint32_t size = m.header.size;
  const uint8_t* body = m.body();
  // The body must hold at least kLLOperResultHead bytes: first the little-endian operation number,
  // which must equal operNum, then the result. *raw receives the whole block only when the caller
  // asked for it; otherwise m frees the block on return.
  if (body != nullptr && size >= kLLOperResultHead && tq::loadLE32(body) == operNum) {
    *result = static_cast<int32_t>(tq::loadLE32(body + 4));
    if (raw != nullptr) *raw = m.TakeRaw();
    return TQERR_OK;
  }
  TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect operRes; len %d; msgOperNum %d; operNum %d;connID %d",
              static_cast<int>(size),
              body != nullptr && size >= 4 ? static_cast<int>(tq::loadLE32(body)) : 0,
              static_cast<int>(operNum), static_cast<int>(connId()));
  // A short body or a different operation number marks the transport failed.
  MarkTransportFailed();
  return TQERR_MQ_INCORRECT_LLMSG;
}

TqErr CBaseMqConnectionLock::WaitFirstRouterStatus(int64_t* remaining) {
  COptionalLockGuard g(lock_);
  ReceivedLLMsg status;
  // A status parked by an earlier call is used first; *remaining is passed through so the caller
  // sees how much time is left.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->type() == LLT_ROUTER_STATUS) {
      status = std::move(*it);
      held_.erase(it);
      break;
    }
  }
  if (status.empty()) {
    TqErr e = WaitForLLMsg([](const ReceivedLLMsg& r) { return r.type() == LLT_ROUTER_STATUS; },
                           &status, remaining);
    if (e != TQERR_OK) return e;
  }
  return ProcessRouterStatus(status, nullptr);
}

}  // namespace NS_TqSys::NS_TqMQ
