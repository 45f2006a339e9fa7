/*
 * Times each SQL statement's execution and fetches with the platform counter, and logs warnings
 * when thresholds are passed. `Init` reads two thresholds, a total and a per-record time in
 * microseconds, and enables the watcher only if one of them is non-zero. `Start` records a counter
 * reading; `StopExecution` stores the execution time and `StopFetch` adds one fetch, and both
 * clear the start. `Check` compares the sums with the thresholds, logs, and resets for the next
 * statement. While disabled, each of these calls returns at once.
 */
#include "watcher.h"

#include "platform/clock.h"

namespace tq {
namespace db {
namespace {
constexpr const char* kCategory = "SQLExecutionTimeWatcher";
}

TqErr CSQLExecutionTimeWatcher::Init(TqDBThresholds* thresholds) {
  // Counter ticks per microsecond, used by `Check` to turn ticks into microseconds.
  ticksPerMicrosecond_ = static_cast<double>(platform::kCounterFrequency) * 0.000001;
  uint64_t total = 0, perRecord = 0;
  // A missing thresholds object or a missing threshold fails, leaving the watcher disabled or as
  // it was.
  if (!thresholds || PrvGetThresholdValue(thresholds, 0, &total) != 0 ||
      PrvGetThresholdValue(thresholds, 1, &perRecord) != 0) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Init() failed; error: %0X", TQERR_DB_NO_SUCH_ITEM);
    return TQERR_DB_NO_SUCH_ITEM;
  }
  execTotal_ = total;
  execPerRecord_ = perRecord;
  enabled_ = total != 0 || perRecord != 0;
  return 0;
}

void CSQLExecutionTimeWatcher::reset() {
  fetches_ = 0;
  fetchTicks_ = 0;
  start_ = 0;
  executionTicks_ = 0;
}

void CSQLExecutionTimeWatcher::Start() {
  if (!enabled_) return;
  // A second `Start` without a stop is logged, and every count is cleared before starting again.
  if (start_ != 0) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "counter has already been started");
    reset();
  }
  start_ = platform::counter();
}

void CSQLExecutionTimeWatcher::StopExecution() {
  if (!enabled_) return;
  // Replaces any earlier execution time rather than adding to it.
  executionTicks_ = platform::counter() - start_;
  start_ = 0;
}

void CSQLExecutionTimeWatcher::StopFetch() {
  if (!enabled_) return;
  fetchTicks_ += platform::counter() - start_;
  ++fetches_;
  start_ = 0;
}

void CSQLExecutionTimeWatcher::Check() {
  if (!enabled_) return;
  // For example, 1,000,000 ticks at 10 ticks per microsecond is 100,000 microseconds.
  double total = static_cast<double>(executionTicks_ + fetchTicks_) / ticksPerMicrosecond_;
  uint64_t exec = static_cast<uint64_t>(static_cast<double>(executionTicks_) / ticksPerMicrosecond_);
  uint64_t fetch = static_cast<uint64_t>(static_cast<double>(fetchTicks_) / ticksPerMicrosecond_);
  // Reported only when an execution was actually timed.
  if (execTotal_ != 0 && executionTicks_ != 0 && total > static_cast<double>(execTotal_)) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                "exec_total exceeded; stmt 0x%p; current: %I64u mcs, threshold: %I64u mcs (exec: "
                "%I64u mcs, %d fetches: %I64u mcs)",
                statement_, static_cast<uint64_t>(total), execTotal_, exec, fetches_, fetch);
  }
  // The per-record time is the whole time, execution included, divided by the fetch count; no
  // fetches skips the check.
  if (fetches_ != 0 && execPerRecord_ != 0 && total / fetches_ > static_cast<double>(execPerRecord_)) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                "exec_per_record exceeded; stmt 0x%p; current: %I64u mcs, threshold: %I64u mcs "
                "(exec: %I64u mcs, %d fetches: %I64u mcs)",
                statement_, static_cast<uint64_t>(total / fetches_), execPerRecord_, exec, fetches_,
                fetch);
  }
  // Resets after every check, so each run from `Start` to `Check` covers one statement.
  reset();
}

}  // namespace db
}  // namespace tq
