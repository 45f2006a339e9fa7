// Receive tasks of the NOLOCK policy: what a waiting call needs from the LLMsgs that the
// connection's single receiver reads, and where that LLMsg is kept for it.
//
// The receiver offers each LLMsg, in this order, to the first that accepts it: the
// connection's CRecvOperRes (operation results); the registered tasks in registration order
// (CRecvSyncReply of a synchronous send, CRecvFirstRouterState of a connect); the connection's
// CGetLLMsg (everything else, for the receive calls). A task sets its event when it may have
// become done; its owner waits on that event (mq_events.h) and re-tests IsDone.
//
// Locks, in this order: the task list's lock, then a task's lock. Accept and IsDone run under
// the task's lock. The receiver walks the list (calling Accept) under the list's lock, so a
// task that unregisters itself from inside Accept does so after leaving its own lock, and a
// task's destructor takes the list's lock: once the owner has destroyed a task no walk is
// still inside it.
//
// Tasks are destroyed by their owners through their own types (no virtual destructor).
#pragma once

#include <cstdint>
#include <deque>
#include <list>

#include "core/mq/mq_events.h"
#include "core/mq/optional_lock.h"
#include "core/mq/received_llmsg.h"

namespace NS_TqSys::NS_TqMQ {

class CBaseRecv {
 public:
  explicit CBaseRecv(CEventHub& hub) : event_(hub, false) {}
  CBaseRecv(const CBaseRecv&) = delete;
  CBaseRecv& operator=(const CBaseRecv&) = delete;

  // True when the task takes the LLMsg (it is then moved into the task).
  virtual bool Accept(ReceivedLLMsg& m) = 0;
  // True when the waiting call can stop waiting.
  virtual bool IsDone() = 0;

  CAutoEvent& event() { return event_; }

 protected:
  ~CBaseRecv() = default;

  COptionalLock lock_;  // guards the task's data
  CAutoEvent event_;
};

// The operation result that the connection's one waiting operation expects.
class CRecvOperRes final : public CBaseRecv {
 public:
  explicit CRecvOperRes(CEventHub& hub) : CBaseRecv(hub) {}
  ~CRecvOperRes();

  bool Accept(ReceivedLLMsg& m) override;
  bool IsDone() override;
  // The held result LLMsg (a private-heap block), or null; the task is empty afterwards.
  uint8_t* Take();

 private:
  uint8_t* raw_ = nullptr;
};

// Everything no other task took: the statistics queries and the rest, for the receive calls.
class CGetLLMsg final : public CBaseRecv {
 public:
  explicit CGetLLMsg(CEventHub& hub) : CBaseRecv(hub) {}

  bool Accept(ReceivedLLMsg& m) override;
  bool IsDone() override;
  void TakeStats(std::deque<ReceivedLLMsg>* out);
  bool TakeFirst(ReceivedLLMsg* out);

 private:
  std::deque<ReceivedLLMsg> received_;  // "recvList" in the log
  std::deque<ReceivedLLMsg> stats_;
};

class CRecvTaskListEntry;

// The tasks that waiting calls registered, in registration order.
class CTaskList {
 public:
  // Offers the LLMsg to the registered tasks in order; true when one took it.
  bool Offer(ReceivedLLMsg& m);

 private:
  friend class CRecvTaskListEntry;
  COptionalLock lock_;
  std::list<CRecvTaskListEntry*> entries_;  // guarded by lock_
};

// A task that registers itself in a task list for the life of one waiting call.
class CRecvTaskListEntry : public CBaseRecv {
 public:
  CRecvTaskListEntry(CEventHub& hub, CTaskList& list);
  void Unregister();

 protected:
  ~CRecvTaskListEntry();

 private:
  CTaskList& list_;
  std::list<CRecvTaskListEntry*>::iterator position_;  // guarded by list_.lock_
  bool registered_ = false;                             // guarded by list_.lock_
};

// The reply a synchronous send waits for, and the system requests (pings, statistics queries)
// that arrive meanwhile, which the waiting call answers.
class CRecvSyncReply final : public CRecvTaskListEntry {
 public:
  CRecvSyncReply(CEventHub& hub, CTaskList& list) : CRecvTaskListEntry(hub, list) {}

  bool Accept(ReceivedLLMsg& m) override;
  bool IsDone() override;
  // The send id is known once the send's operation result came; a reply held before is kept
  // only when it answers that id.
  void SetExpected(uint64_t sendId);
  bool matched();
  ReceivedLLMsg TakeReply();
  void TakeSystem(std::deque<ReceivedLLMsg>* out);

 private:
  uint64_t expected_ = 0;
  bool matched_ = false;
  ReceivedLLMsg reply_;
  std::deque<ReceivedLLMsg> system_;
};

// The first router status after the greeting.
class CRecvFirstRouterState final : public CRecvTaskListEntry {
 public:
  CRecvFirstRouterState(CEventHub& hub, CTaskList& list) : CRecvTaskListEntry(hub, list) {}

  bool Accept(ReceivedLLMsg& m) override;
  bool IsDone() override;
  ReceivedLLMsg TakeStatus();

 private:
  ReceivedLLMsg status_;
};

}  // namespace NS_TqSys::NS_TqMQ
