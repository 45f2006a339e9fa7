// The execution-time watcher of one statement handle (CSQLExecutionTimeWatcher): it measures
// each execution and the fetches that follow it on the platform's high-resolution counter and
// warns (category "SQLExecutionTimeWatcher") when a run exceeds the connection's
// exec_total_threshold or its average per fetch exceeds exec_per_record_threshold, both in
// microseconds from the settings INI, 0 = off. It only logs. No lock: it is used under the
// lock of its statement's owner; statements attached to one handle share it.
#pragma once

#include <cstdint>

#include "TqDB.h"
#include "common/rc.h"

namespace tq {
namespace db {

struct IWatcher : IRc {};

class CSQLExecutionTimeWatcher final : public tq::RefCounted<IWatcher> {
 public:
  explicit CSQLExecutionTimeWatcher(const void* statement) : statement_(statement) {}

  // Reads both thresholds; 0x801D (logged) when the store lacks them. Enabled when either is on.
  TqErr Init(TqDBThresholds* thresholds);
  void Start();
  void StopExecution();
  void StopFetch();
  // Warns about the run measured since the last check and starts over.
  void Check();
  bool enabled() const { return enabled_; }

 private:
  void reset();

  const void* statement_;
  double ticksPerMicrosecond_ = 0;
  uint64_t start_ = 0;
  int32_t fetches_ = 0;
  uint64_t executionTicks_ = 0;
  uint64_t fetchTicks_ = 0;
  bool enabled_ = false;
  uint64_t execTotal_ = 0;
  uint64_t execPerRecord_ = 0;
};

}  // namespace db
}  // namespace tq
