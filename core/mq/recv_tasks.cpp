#include "core/mq/recv_tasks.h"

#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

namespace {
constexpr const char* kCategory = "tqmq-cli";

bool isStatQuery(const ReceivedLLMsg& m) {
  return (m.type() == LLT_SEND || m.type() == LLT_SEND_MESSAGE) && hasCategory(m, "Tq_MQ_STAT");
}
}  // namespace

// ------------------------------------------------------------------------- CRecvOperRes

CRecvOperRes::~CRecvOperRes() { platform::areaFree(raw_); }

bool CRecvOperRes::Accept(ReceivedLLMsg& m) {
  if (!isOperResultType(m.type()) || m.raw == nullptr) return false;
  {
    COptionalLockGuard g(lock_);
    // A result that nobody took (its operation gave up waiting) is replaced; the next
    // operation then sees only the newest result.
    platform::areaFree(raw_);
    raw_ = m.TakeRaw();
    m.Release();
  }
  event_.Set();
  return true;
}

bool CRecvOperRes::IsDone() {
  COptionalLockGuard g(lock_);
  return raw_ != nullptr;
}

uint8_t* CRecvOperRes::Take() {
  COptionalLockGuard g(lock_);
  uint8_t* r = raw_;
  raw_ = nullptr;
  return r;
}

// ------------------------------------------------------------------------- CGetLLMsg

bool CGetLLMsg::Accept(ReceivedLLMsg& m) {
  {
    COptionalLockGuard g(lock_);
    if (isStatQuery(m)) {
      stats_.push_back(std::move(m));
    } else {
      received_.push_back(std::move(m));
      TQLOG_GATED(TqLogInfoEx, kCategory, "New message added to recvList. Size: %d",
                  static_cast<int>(received_.size()));
    }
  }
  event_.Set();
  return true;
}

bool CGetLLMsg::IsDone() {
  COptionalLockGuard g(lock_);
  return !received_.empty() || !stats_.empty();
}

void CGetLLMsg::TakeStats(std::deque<ReceivedLLMsg>* out) {
  COptionalLockGuard g(lock_);
  out->swap(stats_);
  stats_.clear();
}

bool CGetLLMsg::TakeFirst(ReceivedLLMsg* out) {
  bool more;
  {
    COptionalLockGuard g(lock_);
    if (received_.empty()) return false;
    *out = std::move(received_.front());
    received_.pop_front();
    more = !received_.empty() || !stats_.empty();
  }
  // Several receive calls may wait on this one auto-reset event: when two LLMsgs came under
  // one signal, wake the next caller for the one left.
  if (more) event_.Set();
  return true;
}

// ------------------------------------------------------------------------- task list

bool CTaskList::Offer(ReceivedLLMsg& m) {
  COptionalLockGuard g(lock_);
  for (CRecvTaskListEntry* entry : entries_) {
    // An entry that accepts may unregister itself (erasing its own node): stop right there.
    if (entry->Accept(m)) return true;
  }
  return false;
}

CRecvTaskListEntry::CRecvTaskListEntry(CEventHub& hub, CTaskList& list)
    : CBaseRecv(hub), list_(list) {
  COptionalLockGuard g(list_.lock_);
  position_ = list_.entries_.insert(list_.entries_.end(), this);
  registered_ = true;
}

CRecvTaskListEntry::~CRecvTaskListEntry() {
  // Always through the list's lock, registered or not: a walk that is still inside this task
  // (it accepted and unregistered it) finishes before the task goes away.
  Unregister();
}

void CRecvTaskListEntry::Unregister() {
  COptionalLockGuard g(list_.lock_);
  if (registered_) {
    list_.entries_.erase(position_);
    registered_ = false;
  }
}

// ------------------------------------------------------------------------- CRecvSyncReply

bool CRecvSyncReply::Accept(ReceivedLLMsg& m) {
  bool accepted = false;
  bool matchedNow = false;
  {
    COptionalLockGuard g(lock_);
    uint32_t type = m.type();
    if (type == LLT_SYNC_REPLY || type == LLT_SYNC_REPLY_FAILED) {
      uint64_t id = replyIdOf(m);
      if (id == 0) return false;
      if (id == expected_) matched_ = true;
      // Until the send id is known the newest reply is kept; SetExpected checks it.
      if (id == expected_ || expected_ == 0) {
        reply_ = std::move(m);
        accepted = true;
      }
    } else if ((type == LLT_SEND_MESSAGE && hasCategory(m, "Tq_System")) || isStatQuery(m)) {
      system_.push_back(std::move(m));
      accepted = true;
    }
    matchedNow = matched_;
  }
  if (matchedNow) Unregister();
  if (accepted || matchedNow) event_.Set();
  return accepted;
}

bool CRecvSyncReply::IsDone() {
  COptionalLockGuard g(lock_);
  return matched_ || !system_.empty();
}

void CRecvSyncReply::SetExpected(uint64_t sendId) {
  bool matchedNow;
  {
    COptionalLockGuard g(lock_);
    expected_ = sendId;
    if (!reply_.empty()) {
      matched_ = replyIdOf(reply_) == sendId;
      if (!matched_) reply_.Release();
    }
    matchedNow = matched_;
  }
  if (matchedNow) {
    Unregister();
    event_.Set();
  }
}

bool CRecvSyncReply::matched() {
  COptionalLockGuard g(lock_);
  return matched_;
}

ReceivedLLMsg CRecvSyncReply::TakeReply() {
  COptionalLockGuard g(lock_);
  return std::move(reply_);
}

void CRecvSyncReply::TakeSystem(std::deque<ReceivedLLMsg>* out) {
  COptionalLockGuard g(lock_);
  out->swap(system_);
  system_.clear();
}

// ------------------------------------------------------------------------- CRecvFirstRouterState

bool CRecvFirstRouterState::Accept(ReceivedLLMsg& m) {
  if (m.type() != LLT_ROUTER_STATUS) return false;
  {
    COptionalLockGuard g(lock_);
    status_ = std::move(m);
  }
  Unregister();
  event_.Set();
  return true;
}

bool CRecvFirstRouterState::IsDone() {
  COptionalLockGuard g(lock_);
  return !status_.empty();
}

ReceivedLLMsg CRecvFirstRouterState::TakeStatus() {
  COptionalLockGuard g(lock_);
  return std::move(status_);
}

}  // namespace NS_TqSys::NS_TqMQ
