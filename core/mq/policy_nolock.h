// CBaseMqConnectionNoLock: the thread policy under which several threads use one connection
// at once (THREAD_POLICY=NOLOCK, the local queue's default).
//
// The connection has no thread of its own. A blocked GetMsg or SendSync does not hold the
// connection lock while it waits: every waiting call waits for its receive task
// (recv_tasks.h), and whichever waiting thread first claims the receiver flag reads from the
// transport for all of them, handing each LLMsg to the task that takes it and waking that
// task's owner. When its own task is done the receiver gives the role back through the
// receiver-free event, and one of the other waiters takes it over.
//
// Operations (post, login, service calls, the send half of SendSync) hold the connection lock
// while they send and wait for their result, so one CRecvOperRes serves all of them.
//
// A transport derives from this class and supplies ReceiveLLMsg besides its Transport*
// operations; ReceiveLLMsg is only ever entered by the receiver, one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mq/base_connection.h"
#include "core/mq/mq_events.h"
#include "core/mq/recv_tasks.h"

namespace NS_TqSys::NS_TqMQ {

class CBaseMqConnectionNoLock : public CBaseMqConnection {
 public:
  explicit CBaseMqConnectionNoLock(uint64_t connId) : CBaseMqConnection(connId) {}

  TqErr ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek, void* token) override;
  TqErr SendSync(TqMessage* request, TqMessage** reply, uint32_t replyTimeoutMs,
                 uint64_t* sendId) override;
  TqErr WaitFirstRouterStatus(int64_t* remaining) override;
  TqErr WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) override;

  // Reads one whole LLMsg within the remaining time (counted in ticks, not counted down by
  // the callee): 0, 0x6004 MQ:TIMEOUT when the time ran out, or the transport's failure.
  virtual TqErr ReceiveLLMsg(ReceivedLLMsg* out, int64_t* remaining) = 0;

 private:
  // Waits until the task is done, reading for everybody while this thread is the receiver.
  // 0x6004 when the time ran out, 0x6009 when the transport failed before, or the read's
  // failure (which marks the transport failed).
  TqErr WaitForTask(CBaseRecv& task, int64_t* remaining);
  void GiveReceiverBack();
  void Distribute(ReceivedLLMsg& m);

  CEventHub hub_;
  CAutoEvent receiverFree_{hub_, true};
  // 1 while a thread is the receiver; changed only by exchange and compare-exchange.
  std::atomic<int32_t> receiver_{0};
  CRecvOperRes operRes_{hub_};
  CGetLLMsg getLLMsg_{hub_};
  CTaskList tasks_;
};

}  // namespace NS_TqSys::NS_TqMQ
