// The statistics a datastream publishes through the process's statistics registry: module
// "Datastream@ReplClient" (its name, state and server) and one module "Table@Datastream" per
// table of the client scheme (records processed, the storage's time per record, the last id and
// revision, and how far behind the clock the records' time fields are, per minute window and as
// histograms configured by the table scheme).
//
// Sharing with the registry. The registry reads the announced values through their addresses
// whenever a query comes, without the stream's lock. So every value keeps its address from its
// announcement to its unregistration (one heap block per table, its bucket lists sized once
// before they are announced), every module is unregistered before the memory it points at is
// freed, and every value is written as whole aligned words (publish()): a query may see one
// value older than another, never a torn word. Everything else is changed under the stream's
// lock by the stream's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/stat_module.h"
#include "repl/client/library.h"

namespace nm_TqReplClient {

struct ReplClientStatLog {
  static const char* name() { return kLogCategory; }
};
using CReplStatModule = tq::CStatModule<ReplClientStatLog>;

// Custom fields of a table scheme that configure the statistics.
constexpr char kRecTimeFieldKey[] = "REC_TIME_FIELD";
constexpr char kLocalTimeFieldKey[] = "LocalTimeField";
// The most buckets a histogram may have: each is a statistic of its own.
constexpr int32_t kMaxHistogramBuckets = 1000;

// One delta histogram bucket, [from, to) milliseconds; the last one has no upper bound.
struct DelayBucket {
  int32_t from = 0;
  int32_t to = 0;
  uint32_t count = 0;
};

// The delays of one time field of a table, in minute windows: the running window and the
// previous complete one (which the statistics show).
class DelayTracker {
 public:
  // step and buckets in ms and count; no histogram unless both are positive.
  void Configure(int32_t step, int32_t buckets);

  // Counts a delta in the running window (0 is not counted).
  void Add(int32_t delta);
  // Ends the window: the previous figures take the window's, the window restarts with this
  // delta alone.
  void Roll(int32_t delta);
  // Ends the window without a new delta: the window restarts empty.
  void Roll();
  void SetLast(int32_t delta);
  void Activate() { active_ = true; }
  bool active() const { return active_; }

  // The published values (see the header comment).
  const int32_t* lastAddress() const { return &last_; }
  const int32_t* previousAverage() const { return &prevAverage_; }
  const int32_t* previousMinimum() const { return &prevMinimum_; }
  const int32_t* previousMaximum() const { return &prevMaximum_; }
  int32_t last() const { return last_; }
  int32_t previousCount() const { return prevCount_; }
  const std::vector<DelayBucket>& previousBuckets() const { return previous_; }
  int32_t step() const { return step_; }

 private:
  void keepWindow();
  void countInBucket(int32_t delta);

  bool newWindow_ = true;
  bool active_ = false;
  int32_t last_ = 0;
  int32_t average_ = 0, maximum_ = 0, minimum_ = 0, count_ = 0;
  // Wider than the figures: a minute of large deltas must not overflow the sum.
  int64_t total_ = 0;
  int32_t prevAverage_ = 0, prevMaximum_ = 0, prevMinimum_ = 0, prevCount_ = 0;
  std::vector<DelayBucket> current_, previous_;
  int32_t step_ = 0;
};

class StreamStatistics {
 public:
  StreamStatistics();
  ~StreamStatistics();
  StreamStatistics(const StreamStatistics&) = delete;
  StreamStatistics& operator=(const StreamStatistics&) = delete;

  // Announces the stream's module and one module per table of the client scheme (owner: the
  // stream). Whatever was registered before is unregistered first. The first failure is
  // logged and returned; nothing stays registered then.
  TqErr Register(const void* owner, const std::string& streamName, const std::string& source,
                 int32_t state, TqDBScheme* clientScheme);
  // Unregisters every module, then frees the tables' blocks.
  void Unregister();
  bool registered() const { return module_.handle() != nullptr; }

  void SetState(int32_t state);
  // After the storage took a record and its notification went out: startTick is the
  // platform tick read before the storage was called, nowTick the one read after the
  // notification.
  void UpdateTable(size_t table, TqDBRecord* record, const void* image, bool deleted,
                   uint32_t startTick, uint32_t nowTick);
  // The timer's roll of a table's windows once a minute ended without records.
  void RollWindows(size_t table);
  size_t tableCount() const { return tables_.size(); }

 private:
  struct Table;
  TqErr registerTable(size_t index, TqDBTableScheme* scheme, const std::string& streamName);

  char name_[64] = {};
  int32_t state_ = 0;
  char source_[1025] = {};
  std::vector<std::unique_ptr<Table>> tables_;
  // Last: destroyed first, so the registry lets go before the values go.
  CReplStatModule module_{"Datastream@ReplClient"};
};

}  // namespace nm_TqReplClient
