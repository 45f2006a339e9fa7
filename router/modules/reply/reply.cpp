#include "router/modules/reply/reply.h"

#include <x86intrin.h>

#include <cstring>
#include <new>

#include "common/module_identity.h"
#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/common/live_counter.h"

// Router-to-router messages of reply tracking, in the binary composer's encoding (every
// integer little-endian, no padding; "c" = u32 length counting the NUL, the characters, the
// NUL; "b" = u32 length, the bytes, a null block being the length 0xFFFFFFFF alone):
//
// LLT_ROUTED_SEND 0x3000, composed "i8i4cci8b", header flags = the sender's flags & ~3
//
//   offset  size  field
//        0     8  SendId
//        8     4  delivery type: the LLMsg type the destination hands the request on as
//                 (0x4008 local programs, 0x6000 service directory, 0x8000/0x8001 grnt)
//       12   4+n  origin address: the origin router's "<node>.router"
//        .   4+m  destination address: the full address of the addressee
//        .     8  time-out, signed count of 100 ns, as the sender gave it
//        .   4+k  request block
//
//   size = n + m + k + 32
//
// LLT_ROUTED_REPLY 0x3001, composed "i8cb", header flags = the answerer's flags & ~3
//
//        0     8  SendId
//        8   4+n  origin address (where the reply goes)
//        .   4+k  reply block

namespace NS_RouterReply {

namespace {

tq::LiveCounter kLiveOriginTask("NS_RouterReply::ReplyCallbackWrapper");
tq::LiveCounter kLiveDestinationTask("NS_RouterReply::DestReplyCallbackWrapper");

__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqMQRouterReply"};

constexpr const char* kCat = "mqreply";
constexpr uint32_t kRoutedSend = 0x3000;
constexpr uint32_t kRoutedReply = 0x3001;
constexpr uint32_t kLocalDelivery = 0x4008;  // LLT_SEND_MESSAGE
constexpr uint32_t kDestOpen = 0;
constexpr uint32_t kDestClosed = 3;
constexpr size_t kMaxAddress = ReplyService::kAddressRoom - 1;

uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The scheduler's relative due time for a time-out; 0 and less are due at once.
int64_t dueAfter(int64_t timeout) { return timeout <= 0 ? 0 : -timeout; }

// The node part of an address: the text before its first '.'.
std::string nodeOf(const char* address) {
  const char* dot = std::strchr(address, '.');
  return dot ? std::string(address, dot - address) : std::string(address);
}

// The header's flag word without the two routing bits.
uint32_t unrouted(uint32_t flags) { return flags & ~3u; }

class Composed {
 public:
  explicit Composed(size_t capacity) {
    TqMsgInitCompose(&buffer_);
    initError_ = TqMsgInitComposeForAppend2(&buffer_, nullptr, 0, capacity);
  }
  ~Composed() { TqMsgFreeCompose(&buffer_); }
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;

  ComposeBuffer* get() { return &buffer_; }
  TqErr initError() const { return initError_; }
  const void* data() const { return buffer_.data; }
  uint32_t length() const { return static_cast<uint32_t>(buffer_.length); }

 private:
  ComposeBuffer buffer_;
  TqErr initError_ = 0;
};

// The LLT_ROUTED_SEND body.
TqErr composeRoutedSend(Composed* out, uint64_t sendId, uint32_t type, const char* origin,
                        const char* destination, int64_t timeout, const void* block,
                        uint32_t length) {
  if (out->initError()) return out->initError();
  return TqMsgCompose(out->get(), "i8i4cci8b", sendId, static_cast<int32_t>(type), origin,
                      destination, timeout, block, static_cast<size_t>(block ? length : 0));
}

size_t routedSendSize(const char* origin, const char* destination, uint32_t length) {
  return std::strlen(origin) + std::strlen(destination) + 2 + length + 32;
}

}  // namespace

// ----------------------------------------------------------------------------- job tasks

class ReplyCallbackWrapper final : public tq::RefCounted<IIocpTask> {
 public:
  static constexpr uint32_t kSetup = 0, kArmed = 1, kDone = 2;

  ReplyCallbackWrapper(IReplyCallback* callback, uint64_t sendId, ReplyJobMap* map)
      : callback_(callback), map_(map), sendId_(sendId) {
    callback_->AddRef();
  }
  ~ReplyCallbackWrapper() override { callback_->Release(); }

  // The time-out.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    uint32_t expected = kArmed;
    if (!state_.compare_exchange_strong(expected, kDone)) {
      // Still in Send: Send sees the failed arming and answers MQ:TIMEOUT itself.
      expected = kSetup;
      state_.compare_exchange_strong(expected, kDone);
      return;
    }
    if (ISchJob* job = map_->Take(sendId_)) job->Release();
    TqErr e = callback_->ReplyFailed(TQERR_MQ_TIMEOUT, &sendId_);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't process IReplyCallback::ReplyFailed");
  }
  const char* GetName() override { return "ReplyCallbackWrapper"; }

  // Send: the job is stored and the request may leave. False when the time-out came first.
  bool Arm() {
    uint32_t expected = kSetup;
    return state_.compare_exchange_strong(expected, kArmed);
  }
  // The reply, or a Send whose sending failed: true when the caller ends the request.
  bool Finish() {
    uint32_t expected = kArmed;
    return state_.compare_exchange_strong(expected, kDone);
  }
  IReplyCallback* callback() const { return callback_; }

 private:
  IReplyCallback* callback_;  // referenced
  ReplyJobMap* map_;          // the module's origin map
  uint64_t sendId_;
  std::atomic<uint32_t> state_{kSetup};
  tq::LiveMark<kLiveOriginTask> live_;
};

class DestReplyCallbackWrapper final : public tq::RefCounted<IIocpTask> {
 public:
  DestReplyCallbackWrapper(IMsgConnection* link, uint64_t sendId, const char* origin,
                           int64_t timeout, ReplyJobMap* map)
      : map_(map), sendId_(sendId), link_(link), origin_(origin), timeout_(timeout) {
    if (link_) link_->AddRef();
  }
  ~DestReplyCallbackWrapper() override {
    if (link_) link_->Release();
  }

  // The time-out: nothing is sent, the origin ends the request by its own time-out.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    uint32_t expected = kDestOpen;
    if (!state_.compare_exchange_strong(expected, TQERR_MQ_TIMEOUT)) return;
    if (ISchJob* job = map_->Take(sendId_)) job->Release();
  }
  const char* GetName() override { return "DestReplyCallbackWrapper"; }

  // 0 when this call closed the job, else the state it had.
  uint32_t Close() {
    uint32_t expected = kDestOpen;
    return state_.compare_exchange_strong(expected, kDestClosed) ? 0 : expected;
  }
  IMsgConnection* link() const { return link_; }
  const std::string& origin() const { return origin_; }
  int64_t timeout() const { return timeout_; }

 private:
  ReplyJobMap* map_;  // the module's destination map
  uint64_t sendId_;
  IMsgConnection* link_;  // referenced; null for a request made on this router
  std::string origin_;
  std::atomic<uint32_t> state_{kDestOpen};
  int64_t timeout_;
  tq::LiveMark<kLiveDestinationTask> live_;
};

// ----------------------------------------------------------------------------- ReplyJobMap

ReplyJobMap::~ReplyJobMap() {
  for (ISchJob* job : TakeAll()) job->Release();
}

bool ReplyJobMap::Insert(uint64_t id, ISchJob* job) {
  std::lock_guard<std::mutex> g(lock_);
  auto [it, added] = jobs_.emplace(id, job);
  if (added) job->AddRef();
  return added;
}

ISchJob* ReplyJobMap::Take(uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  ISchJob* job = it->second;
  jobs_.erase(it);
  return job;
}

std::vector<ISchJob*> ReplyJobMap::TakeAll() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ISchJob*> all;
  for (auto& [id, job] : jobs_) all.push_back(job);
  jobs_.clear();
  return all;
}

size_t ReplyJobMap::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return jobs_.size();
}

// ----------------------------------------------------------------------------- ReplyService

ReplyService::ReplyService(IModuleServices* host)
    : host_(host), router_(host->GetRouter()), scheduler_(host->GetScheduler()),
      runStamp_(static_cast<uint32_t>(__rdtsc())) {
  TQLOG_GATED(TqLogInfoEx, "reply", "RouteReply v%2d.%02d created", kVersionMajor,
              kVersionMinor);
}

// Open jobs are not ended: the maps release their jobs. The router stops the scheduler and the
// task pool before it frees its modules, so no time-out runs into a freed module.
ReplyService::~ReplyService() = default;

void ReplyService::CancelJob(ISchJob* job) {
  if (scheduler_) scheduler_->RemoveJob(job);
  job->Release();
}

TqErr ReplyService::NewSendId(uint64_t* sendId) {
  if (!sendId) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t counter = sendCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  *sendId = (static_cast<uint64_t>(counter) << 32) | runStamp_;
  return 0;
}

TqErr ReplyService::SendNew(const char* address, const void* block, uint32_t length,
                            int64_t timeout, uint32_t deliveryType, IReplyCallback* callback,
                            uint64_t* sendId, uint32_t flags) {
  uint64_t id = 0;
  NewSendId(&id);
  if (sendId) *sendId = id;
  return Send(address, block, length, timeout, deliveryType, callback, &id, flags);
}

TqErr ReplyService::Send(const char* address, const void* block, uint32_t length,
                         int64_t timeout, uint32_t deliveryType, IReplyCallback* callback,
                         const uint64_t* sendId, uint32_t flags) {
  if (!address || !callback || !sendId || (!block && length)) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!router_ || !scheduler_) return TQERR_COMMON_OBJECT_NOT_INITED;
  const uint64_t id = *sendId;

  // 1. "<node>.router" of the destination, in 1025 bytes.
  std::string destRouter = nodeOf(address);
  if (destRouter.size() + 8 > kAddressRoom) return TQERR_COMMON_BUFFER_TOO_SMALL;
  destRouter += ".router";

  // 2. The own router address.
  char own[kAddressRoom];
  uint32_t ownSize = sizeof own;
  TqErr e = router_->GetRouterAddress(own, &ownSize);
  if (e) return e;

  // 3. The LLT_ROUTED_SEND body.
  Composed body(routedSendSize(own, address, length));
  e = composeRoutedSend(&body, id, deliveryType, own, address, timeout, block, length);
  if (e) return e;

  // 4, 5. The origin job: its time-out task in the scheduler, the job in the map.
  auto* task = new (std::nothrow) ReplyCallbackWrapper(callback, id, &origin_);
  if (!task) return TQERR_COMMON_NO_MEMORY;
  int64_t due = dueAfter(timeout);
  ISchJob* job = nullptr;
  e = scheduler_->AddJob(task, &due, 0, &job);
  if (e) {
    task->Release();
    return e;
  }
  if (!origin_.Insert(id, job)) {
    // The caller reused an id that is still open: that request keeps it.
    task->Finish();
    CancelJob(job);
    task->Release();
    return TQERR_COMMON_ALREADY_DEFINED;
  }
  job->Release();  // the map's reference stays

  // 6. A time-out that fired during the set-up ends the request here.
  if (!task->Arm()) {
    if (ISchJob* mine = origin_.Take(id)) mine->Release();
    task->Release();
    return TQERR_MQ_TIMEOUT;
  }

  // 7. Off to the destination's router (or processed here for an own-node addressee).
  e = router_->PostLLMsg(destRouter.c_str(), kRoutedSend, body.data(), body.length(),
                         unrouted(flags));
  if (e) {
    if (task->Finish()) {
      if (ISchJob* mine = origin_.Take(id)) CancelJob(mine);
    } else {
      e = 0;  // the time-out won the race and has ended the request through the callback
    }
    task->Release();
    return e;
  }
  task->Release();
  TQLOG_GATED(TqLogInfoEx, kCat, "Send sent; id 0x%I64X; to_addr '%s'", id, destRouter.c_str());
  return 0;
}

TqErr ReplyService::CloseDestinationJob(const uint64_t* sendId, DestReplyCallbackWrapper** out) {
  *out = nullptr;
  ISchJob* job = sendId ? destination_.Take(*sendId) : nullptr;
  if (!job) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Destination reply-job was not found; id 0x%I64X",
                sendId ? *sendId : 0);
    return TQERR_MQ_ORIG_MSG_NOT_FOUND;
  }
  if (scheduler_) scheduler_->RemoveJob(job);
  auto* task = static_cast<DestReplyCallbackWrapper*>(job->GetTask());
  job->Release();
  uint32_t state = task->Close();
  if (state) {
    task->Release();
    return state;
  }
  *out = task;
  return 0;
}

TqErr ReplyService::PostReply(const void* block, uint32_t length, const uint64_t* sendId,
                              uint32_t flags) {
  if (!block && length) return TQERR_COMMON_WRONG_ARGUMENTS;
  DestReplyCallbackWrapper* task = nullptr;
  TqErr e = CloseDestinationJob(sendId, &task);
  if (e) return e;
  const uint64_t id = *sendId;
  const std::string& origin = task->origin();

  Composed body(origin.size() + 1 + length + 16);
  e = body.initError();
  if (!e)
    e = TqMsgCompose(body.get(), "i8cb", id, origin.c_str(), block,
                     static_cast<size_t>(block ? length : 0));
  if (e) {
    task->Release();
    return e;
  }

  // The link the request came on while it is logged in, else the route to the origin.
  IMsgConnection* link = task->link();
  if (link && link->IsLoggedIn()) {
    link->AddRef();
  } else {
    link = nullptr;
    e = router_ ? router_->GetRoute(origin.c_str(), &link, nullptr) : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e == TQERR_ROUTE_ME_ITSELF) {
      task->Release();
      return host_->ProcessLLMsgRaw(kRoutedReply, body.data(), body.length(), nullptr,
                                    unrouted(flags));
    }
    if (e) {
      task->Release();
      return e;
    }
  }
  e = link->SendLLMsg(kRoutedReply, body.data(), body.length(), nullptr, unrouted(flags));
  link->Release();
  TQLOG_GATED(TqLogInfoEx, kCat, "Reply sent; id 0x%I64X; orig_addr '%s'", id, origin.c_str());
  task->Release();
  return e;
}

TqErr ReplyService::PostReplyFor(const void* block, uint32_t length, const ReplyRequestInfo* info,
                                 uint32_t) {
  if (!info) return TQERR_COMMON_WRONG_ARGUMENTS;
  LLMsgHeader header;
  NS_TqSys::loadLLMsgHeader(info->header, &header);
  uint64_t id = info->sendId;
  return PostReply(block, length, &id, header.flags);
}

TqErr ReplyService::GetSendId(const ReplyRequestInfo* info, uint64_t* sendId) {
  if (!info || !sendId) return TQERR_COMMON_WRONG_ARGUMENTS;
  *sendId = info->sendId;
  return 0;
}

TqErr ReplyService::GetOrigAddress(const ReplyRequestInfo* info, char* buffer, uint32_t size) {
  if (!info) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t len = strnlen(info->origAddress, sizeof info->origAddress);
  if (!buffer || len + 1 > size || len == sizeof info->origAddress)
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, info->origAddress, len);
  buffer[len] = '\0';
  return 0;
}

TqErr ReplyService::ReSend(const char* address, const void* block, uint32_t length,
                           uint32_t deliveryType, const uint64_t* sendId, uint32_t flags) {
  if (!address || (!block && length)) return TQERR_COMMON_WRONG_ARGUMENTS;
  DestReplyCallbackWrapper* task = nullptr;
  TqErr e = CloseDestinationJob(sendId, &task);
  if (e) return e;
  const uint64_t id = *sendId;
  const std::string origin = task->origin();
  const int64_t timeout = task->timeout();
  task->Release();

  Composed body(routedSendSize(origin.c_str(), address, length));
  e = composeRoutedSend(&body, id, deliveryType, origin.c_str(), address, timeout, block, length);
  if (e) return e;
  char routerAddress[kAddressRoom];
  e = router_ ? router_->GetRouterAddressOf(address, routerAddress, sizeof routerAddress)
              : TQERR_COMMON_OBJECT_NOT_INITED;
  if (e) return e;
  e = router_->PostLLMsg(routerAddress, kRoutedSend, body.data(), body.length(), unrouted(flags));
  TQLOG_GATED(TqLogInfoEx, kCat, "ReSend sent; id 0x%I64X; orig_addr '%s'; to_addr '%s'", id,
              origin.c_str(), address);
  return e;
}

TqErr ReplyService::ReSendFor(const char* address, const void* block, uint32_t length,
                              const ReplyRequestInfo* info, uint32_t flags) {
  if (!info) return TQERR_COMMON_WRONG_ARGUMENTS;
  LLMsgHeader header;
  NS_TqSys::loadLLMsgHeader(info->header, &header);
  uint64_t id = info->sendId;
  return ReSend(address, block, length, header.type, &id, flags);
}

// ----------------------------------------------------------------------------- LLMsgs

TqErr ReplyService::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                 IMsgConnection* link) {
  if (!header) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (header->type == kRoutedSend) return ProcessRoutedSend(header, body, link);
  if (header->type == kRoutedReply) return ProcessRoutedReply(header, body, link);
  return 0;
}

TqErr ReplyService::ProcessRoutedSend(const LLMsgHeader* header, const void* body,
                                      IMsgConnection* link) {
  ParseState parse;
  TqMsgInitParse(&parse, body, body ? header->size : 0);
  int64_t rawId = 0, timeout = 0;
  int32_t type = 0;
  const char* origin = nullptr;
  const char* destination = nullptr;
  const void* block = nullptr;
  size_t length = 0;
  TqErr e = TqMsgParseGetPointer(&parse, "i8i4cci8b", &rawId, &type, &origin, &destination,
                                 &timeout, &block, &length);
  if (e) return e;
  if (!origin || !destination) return TQERR_MSG_BAD_PARSE_BLOCK;
  const uint64_t id = static_cast<uint64_t>(rawId);
  const uint32_t deliveryType = static_cast<uint32_t>(type);
  if (std::strlen(origin) > kMaxAddress) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Drop the message because orig_addr is too long; id 0x%I64X; length %u", id,
                static_cast<uint32_t>(std::strlen(origin)));
    return 0;
  }

  // Transit: a request for another node goes on unchanged.
  if (!router_ || !scheduler_) return TQERR_COMMON_OBJECT_NOT_INITED;
  e = router_->PostIfForeign(destination, header->type, body, header->size, header->flags);
  if (e) return e;
  TQLOG_GATED(TqLogInfoEx, kCat, "Send received; id 0x%I64X; orig_addr '%s'; to_addr '%s'", id,
              origin, destination);

  // The destination job.
  auto* task = new (std::nothrow) DestReplyCallbackWrapper(link, id, origin, timeout,
                                                           &destination_);
  if (!task) return TQERR_COMMON_NO_MEMORY;
  int64_t due = dueAfter(timeout);
  ISchJob* job = nullptr;
  e = scheduler_->AddJob(task, &due, 0, &job);
  task->Release();  // the job holds the task
  if (e) return e;
  bool stored = destination_.Insert(id, job);
  if (!stored) {
    // The request is open here already: it keeps its job and ends once.
    static_cast<DestReplyCallbackWrapper*>(task)->Close();
    CancelJob(job);
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Drop the message because its destination reply-job exists already; id 0x%I64X; "
                "orig_addr '%s'",
                id, origin);
    return 0;
  }
  job->Release();

  if (deliveryType == kLocalDelivery) {
    // A program's request must come from a program of the origin's node.
    const char* from = nullptr;
    if (TqMsgGetStandartFieldsFromBlock(block, length, nullptr, nullptr, nullptr, &from, nullptr,
                                        nullptr, nullptr, nullptr) ||
        !from) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Drop the message because couldn't get addr_from; system_type 0x%x",
                  deliveryType);
      return 0;
    }
    if (nodeOf(from) != nodeOf(origin)) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Drop the message because check addr_from failed; orig_addr '%s'; "
                  "msg_addr '%s'; system_type 0x%x",
                  origin, from, deliveryType);
      return 0;
    }
  }

  ReplyRequestInfo info;
  std::memset(&info, 0, sizeof info);
  LLMsgHeader inner;
  inner.Init(deliveryType, static_cast<uint32_t>(length), header->flags);
  NS_TqSys::storeLLMsgHeader(inner, info.header);
  info.sendId = id;
  std::memcpy(info.origAddress, origin, std::strlen(origin) + 1);
  // The scope tells the module of the delivery type that this header opens a whole request
  // info, not a bare LLMsg header that a link delivered.
  ReplyRequestScope scope(&info);
  return host_->ProcessLLMsg(reinterpret_cast<const LLMsgHeader*>(&info), block, link);
}

TqErr ReplyService::ProcessRoutedReply(const LLMsgHeader* header, const void* body,
                                       IMsgConnection* link) {
  ParseState parse;
  TqMsgInitParse(&parse, body, body ? header->size : 0);
  int64_t rawId = 0;
  const char* origin = nullptr;
  const void* block = nullptr;
  size_t length = 0;
  TqErr e = TqMsgParseGetPointer(&parse, "i8cb", &rawId, &origin, &block, &length);
  if (e) return e;
  if (!origin) return TQERR_MSG_BAD_PARSE_BLOCK;
  const uint64_t id = static_cast<uint64_t>(rawId);
  if (std::strlen(origin) > kMaxAddress) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Drop the reply because orig_addr is too long; id 0x%I64X; length %u", id,
                static_cast<uint32_t>(std::strlen(origin)));
    return 0;
  }
  if (!router_) return TQERR_COMMON_OBJECT_NOT_INITED;
  e = router_->PostIfForeign(origin, header->type, body, header->size, header->flags);
  if (e) return e;
  TQLOG_GATED(TqLogInfoEx, kCat, "Reply received; id 0x%I64X; reply_addr '%s'", id, origin);

  ISchJob* job = origin_.Take(id);
  if (!job) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Source reply-job was not found; id 0x%I64X", id);
    return 0;
  }
  if (scheduler_) scheduler_->RemoveJob(job);
  auto* task = static_cast<ReplyCallbackWrapper*>(job->GetTask());
  job->Release();
  if (task->Finish()) {
    LLMsgHeader copy = *header;
    copy.size = static_cast<uint32_t>(length);
    e = task->callback()->Reply(&copy, block, link);
    if (e) {
      char host[256] = "";
      if (link) link->GetHost(host, sizeof host);
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't process IReplyCallback::Reply;iconn 0x%X;LUID 0x%I64X;outgoing %d;"
                  "is_def %d;host '%s';port %u",
                  ptr32(link), link ? link->GetLUID() : 0, link && link->IsOutgoing() ? 1 : 0,
                  link && link->IsDefault() ? 1 : 0, host, link ? link->GetPort() : 0);
    }
  }
  task->Release();
  return 0;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* reply = new (std::nothrow) ReplyService(host);
  if (!reply) return false;
  if (host->AddTypeProc(NS_TqSys::kLLRangeReplyFirst, NS_TqSys::kLLRangeReplyLast,
                        static_cast<ILLMsgTypeProc*>(reply)) != 0) {
    delete reply;
    return false;
  }
  *service = static_cast<IReplyService*>(reply);
  return true;
}

void freeService(void* service) {
  delete static_cast<ReplyService*>(static_cast<IReplyService*>(service));
}

struct Registrar {
  Registrar() { tq::registerStaticService({&getService, &freeService}, "RouterReply"); }
} g_registrar;

}  // namespace

}  // namespace NS_RouterReply
