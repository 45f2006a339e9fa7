// The time synchronisation module ":RouterTimeSync:": the root router sends its clock every
// 60 seconds to the routers below it and to its local programs; every other router measures
// the root's time against its own when the notice arrives (published as the statistic
// "TimeSync"/"ROOT time delta"), passes the notice on downwards and hands it to its local
// programs. The module never sets the machine's clock.
//
// LLMsgs of the module (range 0x10000..0x10FFF, every type read as a notice):
//
//   0x10002  router -> routers below   body: the root's local time, a 10-byte TqTIME
//                                      (u16 year, u8 month, day, hour, minute, second, pad,
//                                      u16 msec, little-endian); a longer body is passed on
//                                      whole, only its first 10 bytes are read
//   0x10001  router -> local programs  body: a message block with Tq_From = the sending
//                                      router's node name, Tq_Type = 7, "Tq_Time" = the
//                                      10-byte TqTIME (a binary field), Tq_Category
//                                      "Tq_System"
//
// Threads: the periodic step runs on a pool thread of the task pool; a notice is handled on
// the thread that delivers the LLMsg. The only state both touch is the delta (atomic).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/router_module.h"

namespace NS_RouterTimeSync {

constexpr uint32_t kTypeFirst = 0x10000;
constexpr uint32_t kTypeLast = 0x10FFF;
constexpr uint32_t kTypeToPrograms = 0x10001;
constexpr uint32_t kTypeToRouters = 0x10002;
constexpr int32_t kPeriodMs = 60000;

class ScheduledTimeSyncEntry;

class TimeSyncService final : public ITimeSyncService, public ILLMsgTypeProc {
 public:
  explicit TimeSyncService(IModuleServices* host);
  // The module's stop: the job leaves the scheduler and the statistic is withdrawn.
  ~TimeSyncService();
  TimeSyncService(const TimeSyncService&) = delete;
  TimeSyncService& operator=(const TimeSyncService&) = delete;

  // ITimeSyncService: registers the statistic and schedules the periodic step (at once, then
  // every 60 s). 0.
  TqErr Start() override;

  // ILLMsgTypeProc: a notice from above. 3 COMMON:INTERNAL_ERROR for a body shorter than a
  // TqTIME or an invalid time (nothing is passed on); else the result of the delivery to the
  // local programs.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  // Root time minus local time in milliseconds, as last measured (0 before any notice).
  int32_t RootTimeDelta() const { return delta_.load(std::memory_order_relaxed); }

 private:
  ScheduledTimeSyncEntry* task_ = nullptr;
  ISchJob* job_ = nullptr;
  IModuleServices* host_;
  IRouter* router_;
  std::atomic<int32_t> delta_{0};
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "published as a plain i32");
  bool statRegistered_ = false;
  StatModule* stat_ = nullptr;
};

// Sends the time to the local programs of this router as 0x10001 (mask 8): 0, 1 COMMON:NO_MEMORY
// when the block cannot be made, or the broadcast's error.
TqErr broadcastTimeToPrograms(IRouter* router, const char* nodeName, const TqTIME& time);

}  // namespace NS_RouterTimeSync
