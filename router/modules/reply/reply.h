// The reply-tracking module ":RouterReply:": carries a request (a message that expects a
// reply) from the router of its sender (the origin) to the router of its addressee (the
// destination), hands it there to the module of its delivery type (0x4008 local programs,
// 0x6000 the service directory, 0x8000/0x8001 guaranteed delivery), and carries the reply back.
// Every request ends exactly once: with IReplyCallback::Reply, or with ReplyFailed(MQ:TIMEOUT)
// when no reply came within its time-out. It also hands out the router's SendIds.
//
// Jobs. The origin keeps an origin job per open request, the destination a destination job per
// request that its module has not answered yet. A job is a one-shot scheduler job whose task
// fires at the request's time-out; the job maps hold one job reference per SendId.
//
// Who ends a request. The origin job's task carries one atomic state word:
//   kSetup  -> kArmed    Send has stored the job and is about to send (only Send does this)
//   kSetup  -> kDone     the time-out fired while Send was still setting up: Send sees the
//                        failed arming and returns MQ:TIMEOUT; no callback is called
//   kArmed  -> kDone     by the reply (Reply), the time-out (ReplyFailed) or a Send whose
//                        sending failed (the code is returned, no callback); the one whose
//                        compare-and-exchange wins ends the request, the others do nothing
// The destination job's task has 0 open -> 3 answered or passed on / 0x6004 timed out, changed
// once the same way.
//
// Threads: every IReplyService slot may be called from any thread; ProcessLLMsg runs on the
// threads that deliver links' LLMsgs and on the dedicated thread; time-outs run on the task
// pool. Each map has its own lock, held for one find, insert or removal only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/router_module.h"

namespace NS_RouterReply {

// SendId -> the scheduler job of the request's time-out (one job reference per entry).
class ReplyJobMap {
 public:
  ReplyJobMap() = default;
  ~ReplyJobMap();
  ReplyJobMap(const ReplyJobMap&) = delete;
  ReplyJobMap& operator=(const ReplyJobMap&) = delete;

  // Stores the job with a reference of the map's own; false when the id has an entry already.
  bool Insert(uint64_t id, ISchJob* job);
  // Takes the entry out and hands its reference to the caller; null when there is none.
  ISchJob* Take(uint64_t id);
  // Takes every entry out (the caller releases them).
  std::vector<ISchJob*> TakeAll();
  size_t Size();

 private:
  std::mutex lock_;
  std::map<uint64_t, ISchJob*> jobs_;  // guarded by lock_
};

class ReplyCallbackWrapper;
class DestReplyCallbackWrapper;

class ReplyService final : public IReplyService, public ILLMsgTypeProc {
 public:
  static constexpr size_t kAddressRoom = 1025;  // address buffers, NUL included

  explicit ReplyService(IModuleServices* host);
  ~ReplyService();

  // IReplyService
  TqErr SendNew(const char* address, const void* block, uint32_t length, int64_t timeout,
                uint32_t deliveryType, IReplyCallback* callback, uint64_t* sendId,
                uint32_t flags) override;
  TqErr PostReplyFor(const void* block, uint32_t length, const ReplyRequestInfo* info,
                     uint32_t unused) override;
  TqErr PostReply(const void* block, uint32_t length, const uint64_t* sendId,
                  uint32_t flags) override;
  TqErr GetSendId(const ReplyRequestInfo* info, uint64_t* sendId) override;
  TqErr GetOrigAddress(const ReplyRequestInfo* info, char* buffer, uint32_t size) override;
  TqErr NewSendId(uint64_t* sendId) override;
  TqErr Send(const char* address, const void* block, uint32_t length, int64_t timeout,
             uint32_t deliveryType, IReplyCallback* callback, const uint64_t* sendId,
             uint32_t flags) override;
  TqErr ReSendFor(const char* address, const void* block, uint32_t length,
                  const ReplyRequestInfo* info, uint32_t flags) override;
  TqErr ReSend(const char* address, const void* block, uint32_t length, uint32_t deliveryType,
               const uint64_t* sendId, uint32_t flags) override;

  // ILLMsgTypeProc: 0x3000 to 0x3FFF; LLT_ROUTED_SEND and LLT_ROUTED_REPLY are handled, the
  // rest of the range is accepted and ignored.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  IModuleServices* host() const { return host_; }
  uint32_t runStamp() const { return runStamp_; }
  size_t openOriginJobs() { return origin_.Size(); }
  size_t openDestinationJobs() { return destination_.Size(); }

 private:
  TqErr ProcessRoutedSend(const LLMsgHeader* header, const void* body, IMsgConnection* link);
  TqErr ProcessRoutedReply(const LLMsgHeader* header, const void* body, IMsgConnection* link);
  // Removes a destination job from the map and the scheduler and closes it (state 0 -> 3).
  // 0 with the task (a reference for the caller); MQ:ORIG_MSG_NOT_FOUND without a job; the
  // task's earlier state when it had ended already.
  TqErr CloseDestinationJob(const uint64_t* sendId, DestReplyCallbackWrapper** task);
  void CancelJob(ISchJob* job);

  IModuleServices* host_;
  IRouter* router_;
  IScheduler* scheduler_;
  ReplyJobMap origin_;
  std::atomic<uint32_t> sendCounter_{0};
  uint32_t runStamp_;
  ReplyJobMap destination_;
};

}  // namespace NS_RouterReply
