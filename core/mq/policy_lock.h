// CBaseMqConnectionLock: the thread policy under which every call holds the connection lock
// from start to end, its waits included (THREAD_POLICY=LOCK).
//
// LLMsgs that one call reads while it waits for something else are parked: statistics
// queries (LLT_SEND / LLT_SEND_MESSAGE of category "Tq_MQ_STAT") in the held statistics list,
// everything else in the held list; later calls take them from there in arrival order.
// A thread waiting in GetMsg therefore blocks every other call on the connection.
//
// A transport derives from this class and supplies ReceiveLLMsg besides its Transport*
// operations.
#pragma once

#include <cstdint>
#include <deque>

#include "core/mq/base_connection.h"

namespace NS_TqSys::NS_TqMQ {

class CBaseMqConnectionLock : public CBaseMqConnection {
 public:
  explicit CBaseMqConnectionLock(uint64_t connId) : CBaseMqConnection(connId) {}

  TqErr ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek, void* token) override;
  TqErr SendSync(TqMessage* request, TqMessage** reply, uint32_t replyTimeoutMs,
                 uint64_t* sendId) override;
  TqErr WaitFirstRouterStatus(int64_t* remaining) override;
  TqErr WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) override;

  // Reads one whole LLMsg within the remaining time (counted in ticks, not counted down by
  // the callee): 0, 0x6004 MQ:TIMEOUT when the time ran out, or the transport's failure.
  virtual TqErr ReceiveLLMsg(ReceivedLLMsg* out, int64_t* remaining) = 0;

 protected:
  // The wait loops, under the connection lock: read until an LLMsg passes the test (or is the
  // synchronous reply to sendId) and hand it out; park every other one. 0x6004 when the
  // remaining time is used up (a negative time never runs out; 0 reads once).
  TqErr WaitForLLMsg(bool (*test)(const ReceivedLLMsg&), ReceivedLLMsg* out, int64_t* remaining);
  TqErr WaitForReply(uint64_t sendId, ReceivedLLMsg* out, int64_t* remaining);

 private:
  template <class Test>
  TqErr WaitLoop(Test test, ReceivedLLMsg* out, int64_t* remaining);
  void Park(ReceivedLLMsg& m);

  std::deque<ReceivedLLMsg> held_;       // guarded by lock_
  std::deque<ReceivedLLMsg> heldStats_;  // guarded by lock_
};

}  // namespace NS_TqSys::NS_TqMQ
