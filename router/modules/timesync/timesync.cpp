/*
 * Spreads the current time of the router whose role is 2 so that other routers and local programs
 * can compare their clocks with it. On that router a scheduled task periodically broadcasts the
 * 10-byte time to routers and sends a system message carrying it to programs. Incoming time
 * messages reach ProcessLLMsg, which stores the millisecond difference to the local clock as a
 * statistic, forwards the bytes to routers and sends the same program message. TimeSyncService
 * owns the task, its scheduler job and the stat registration made in Start, and releases them in
 * its destructor. Static registration gives the plug-in loader a pair of functions that create and
 * destroy the service.
 */
#include "router/modules/timesync/timesync.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/module_identity.h"
#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/common/live_counter.h"

namespace NS_RouterTimeSync {

namespace {

constexpr const char* kCat = "TimeSync";
constexpr size_t kTimeSize = 10;
// Each copy between TqTIME and the wire moves kTimeSize bytes, so the assertion keeps those copies
// covering exactly the whole struct.
static_assert(sizeof(TqTIME) == kTimeSize, "TqTIME is the 10-byte wire time");

tq::LiveCounter kLiveEntry("ScheduledTimeSyncEntry");

// The node name through the routing module; empty on failure (logged).
TqErr nodeName(IRouter* router, std::string* name) {
  char buffer[1024];
  // size goes in as the buffer capacity, and the name is then read from the buffer as
  // NUL-terminated text.
  uint32_t size = sizeof buffer;
  TqErr e = router ? router->GetNodeName(buffer, &size) : TQERR_COMMON_NOT_INITIALIZED;
  // On failure *name is left as it was and the error code is returned.
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Get My Address failed");
    return e;
  }
  name->assign(buffer);
  return 0;
}

}  // namespace

TqErr broadcastTimeToPrograms(IRouter* router, const char* node, const TqTIME& time) {
  TqMessage* msg = nullptr;
  TqErr e = TqMsgCreateMessage(&msg);
  if (e) return e;
  // Each step runs only if every earlier one succeeded, so e holds the first failure.
  if (!e) e = TqMsgSetFieldStr(msg, "Tq_From", node);
  if (!e) e = TqMsgSetFieldUINT32(msg, "Tq_Type", 7);
  if (!e) e = TqMsgSetField(msg, "Tq_Time", &time, kTimeSize);
  if (!e) e = TqMsgSetFieldStr(msg, "Tq_Category", "Tq_System");
  size_t size = 0;
  if (!e) e = TqMsgGetMessageBlockSize(msg, &size);
  std::vector<char> block;
  if (!e) {
    try {
      block.resize(size);
    } catch (const std::bad_alloc&) {
      e = TQERR_COMMON_NO_MEMORY;
    }
  }
  if (!e) e = TqMsgSaveMessageToBlock(msg, block.data(), size);
  // Once the message exists it is freed on every path. The broadcast uses only the saved block,
  // which lives until Broadcast returns.
  TqMsgFreeMessage(msg);
  if (e) return e;
  return router->Broadcast(kTypeToPrograms, block.data(), static_cast<uint32_t>(size), 0, 8);
}

// The periodic step of the root router, posted by the scheduler.
class ScheduledTimeSyncEntry final : public tq::RefCounted<IIocpTask> {
 public:
  ScheduledTimeSyncEntry(IModuleServices* host, IRouter* router) : host_(host), router_(router) {}

  void Run(ICs* orderLock) override {
    // The lock handed in is left before any work, so the broadcasts do not run under it.
    if (orderLock) orderLock->Leave();
    if (!router_ || router_->GetRole() != 2) return;
    std::string node;
    // Without a node name nothing is sent, neither to routers nor to programs.
    if (nodeName(router_, &node)) return;
    TqTIME now;
    std::memset(&now, 0, sizeof now);
    TqTimeGetCurrent(&now);
    // Routers get the raw 10 bytes. A failure here is only logged, and programs are still sent the
    // message.
    TqErr e = router_->Broadcast(kTypeToRouters, &now, kTimeSize, 0, 2);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't post TqTIME of ROOT router to all DOWN connection(s)");
    e = broadcastTimeToPrograms(router_, node.c_str(), now);
    // A no-memory failure ends the step silently, and the next scheduled run tries again.
    if (e == TQERR_COMMON_NO_MEMORY) return;
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't post TqTIME of ROOT router to all LOCAL connection(s)");
  }
  const char* GetName() override { return "ScheduledTimeSyncEntry"; }

 private:
  IModuleServices* host_;
  IRouter* router_;
  tq::LiveMark<kLiveEntry> live_;
};

TimeSyncService::TimeSyncService(IModuleServices* host)
    : host_(host), router_(host ? host->GetRouter() : nullptr) {}

TimeSyncService::~TimeSyncService() {
  if (task_) {
    // The job is removed while task_ still holds its reference, and only then is that reference
    // released.
    if (IScheduler* scheduler = host_->GetScheduler(); scheduler && job_)
      scheduler->RemoveJob(job_);
    task_->Release();
    task_ = nullptr;
  }
  if (statRegistered_) {
    if (IStat* stat = host_->GetStat()) stat->UnregisterModule(stat_);
    statRegistered_ = false;
  }
  if (job_) {
    job_->Release();
    job_ = nullptr;
  }
}

TqErr TimeSyncService::Start() {
  IStat* stat = host_->GetStat();
  // delta_ is announced as a 4-byte INT32 statistic read from this object's own memory, so it must
  // stay valid until the module is unregistered in the destructor.
  if (stat && stat->RegisterModule(this, "TimeSync", &stat_) == 0 &&
      stat->AnnounceStatisticForUserData(stat_, "ROOT time delta", TQSTAT_TYPE_INT32, &delta_,
                                         sizeof(int32_t), false, nullptr) == 0) {
    statRegistered_ = true;
  } else {
    // The announcement can fail after the module was registered. Unregistering it then leaves no
    // half-made module, and statRegistered_ stays false.
    if (stat && stat_) stat->UnregisterModule(stat_);
    stat_ = nullptr;
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Couldn't register stat module TymeSync or stat parameter for it");
  }

  task_ = new ScheduledTimeSyncEntry(host_, router_);
  if (IScheduler* scheduler = host_->GetScheduler()) {
    // The job is added with a start time of 0 and kPeriodMs as its period. If AddJob fails, job_
    // is reset and the task is held only by task_.
    const int64_t now = 0;
    TqErr e = scheduler->AddJob(task_, &now, kPeriodMs, &job_);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't schedule time synchronisation");
      job_ = nullptr;
    }
  }
  // Start reports success even when stats or scheduling failed, because both failures are only
  // logged.
  return 0;
}

TqErr TimeSyncService::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                    IMsgConnection*) {
  // A body shorter than 10 bytes cannot hold a TqTIME. Longer bodies are accepted, and only their
  // first 10 bytes are read.
  if (!header || !body || header->size < kTimeSize) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "recv pBody is not correct for tqtime");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqTIME received;
  std::memcpy(&received, body, kTimeSize);
  if (TqTimeCheck(&received) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "recv time is not correct time");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqTIME now;
  std::memset(&now, 0, sizeof now);
  TqTimeGetCurrent(&now);
  // The millisecond difference between the received time and the local clock is stored here, and
  // it is the value the stat module reads.
  delta_.store(TqTimeDiffEx(&received, &now, TQTIME_UNIT_MSEC), std::memory_order_relaxed);

  if (!router_) return TQERR_COMMON_NOT_INITIALIZED;
  // The whole body of header->size bytes is forwarded unchanged. A failure is logged at info level
  // only, and programs are still sent the time.
  TqErr e = router_->Broadcast(kTypeToRouters, body, header->size, 0, 2);
  if (e)
    TQLOG_GATED(TqLogInfoEx, kCat,
                "Couldn't retransmit TqTIME of ROOT router to all DOWN connection(s);%R", e);
  std::string node;
  if ((e = nodeName(router_, &node))) return e;
  // Programs get the received time, not the local clock.
  e = broadcastTimeToPrograms(router_, node.c_str(), received);
  if (e && e != TQERR_COMMON_NO_MEMORY)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't post RecvTime of ROOT router to all LOCAL connection(s)");
  // No-memory is returned without a log entry, unlike the other errors.
  return e;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* module = new (std::nothrow) TimeSyncService(host);
  if (!module) return false;
  *service = static_cast<ITimeSyncService*>(module);
  TQLOG_GATED(TqLogInfoEx, kCat, "RouterTimeSync v%2d.%02d created", 1, 0);
  // *service is already set when AddTypeProc fails, yet false is returned. The procedure covers
  // message types kTypeFirst through kTypeLast.
  return host->AddTypeProc(kTypeFirst, kTypeLast, static_cast<ILLMsgTypeProc*>(module)) == 0;
}

void freeService(void* service) {
  // Casting through ITimeSyncService undoes the conversion made in getService, so delete receives
  // the address of the whole object.
  delete static_cast<TimeSyncService*>(static_cast<ITimeSyncService*>(service));
}

struct Registrar {
  // Registration runs during static initialisation, when g_registrar is constructed.
  Registrar() { tq::registerStaticService({&getService, &freeService}, "RouterTimeSync"); }
};

tq::ModuleLoadGuards g_guard{"TqMQRouterTimeSync"};
Registrar g_registrar;

}  // namespace

}  // namespace NS_RouterTimeSync
