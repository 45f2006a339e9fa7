/*
 * Keeps per-datastream and per-table replication statistics in memory that a statistics registry
 * reads on its own schedule, so each published value is written as a whole aligned word. Register
 * first records the stream's name, state and source, then registers one module per client-scheme
 * table. Each table module exposes execution-time figures, the last ID and REV, and two
 * DelayTrackers: one for a record time field and one for a local time field. UpdateTable runs for
 * every applied record and feeds both trackers. RollWindows closes a finished minute when no
 * record arrives. The registry only ever sees a tracker's previous, complete minute and its
 * histogram buckets.
 */
#include "repl/client/stream_stats.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "platform/clock.h"
#include "platform/tick_count.h"

namespace nm_TqReplClient {

namespace {

// Stores a value that the statistics registry may read at any moment as one whole word.
template <class T>
void publish(T& slot, T value) {
  // Only 4- and 8-byte types are allowed, so each store is one atomic word. Relaxed ordering means
  // a reader gets the old or the new value of each field, with no ordering between fields.
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "one word");
  __atomic_store_n(&slot, value, __ATOMIC_RELAXED);
}

// A TqTIME published as two aligned words.
union alignas(8) TimeWords {
  TqTIME time;
  uint64_t words[2];
};
static_assert(sizeof(TimeWords) == 16, "two words");

void publishTime(TimeWords& slot, const TqTIME& value) {
  // The local copy starts zeroed, so any bytes the TqTIME leaves unset are published as zero.
  TimeWords w{};
  w.time = value;
  publish(slot.words[0], w.words[0]);
  publish(slot.words[1], w.words[1]);
}

// The local time of platform/clock.h's wall clock (which tests set).
TqTIME currentTime() {
  const struct timespec wall = platform::wallTime();
  const struct tm local = platform::localTime(wall);
  TqTIME now{};
  now.year = static_cast<uint16_t>(local.tm_year + 1900);
  now.month = static_cast<uint8_t>(local.tm_mon + 1);
  now.day = static_cast<uint8_t>(local.tm_mday);
  now.hour = static_cast<uint8_t>(local.tm_hour);
  now.minute = static_cast<uint8_t>(local.tm_min);
  // A leap second (tm_sec 60) is stored as 59.
  now.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  // Nanoseconds become milliseconds by truncation: 123456789 ns gives 123.
  now.msec = static_cast<uint16_t>(wall.tv_nsec / 1000000);
  return now;
}

TqTIME minuteNow() {
  TqTIME now = currentTime();
  TqTimeSetMinEx(&now, TQTIME_UNIT_SECOND);
  return now;
}

// The "1900/01/01 00:00:00.000" that programs write when they have no local time.
bool isBaseTime(const TqTIME& t) {
  return t.year == 1900 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 &&
         t.second == 0 && t.msec == 0;
}

void copyText(char* to, size_t capacity, const std::string& text) {
  // The text is cut to capacity - 1 bytes and always NUL-terminated: with capacity 64, a
  // 100-character text keeps its first 63 characters.
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// A decimal custom field of a table scheme: 0 when absent. A value that is no decimal
// number from 0 to INT32_MAX is refused.
TqErr readCustomInt(TqDBTableScheme* table, const char* key, int32_t* out) {
  *out = 0;
  char text[64];
  size_t size = sizeof text;
  TqErr err = TqSchemeGetCustomField(table, key, text, &size);
  // An absent field counts as success with the value 0, which for a histogram means no buckets.
  if (err == TQERR_DB_NO_SUCH_FIELD) return 0;
  if (err == 0) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    // This refuses "" and "12a" (no digits or trailing characters), "-1" (negative), and
    // "3000000000" (above INT32_MAX, though within long long).
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX)
      err = TQERR_COMMON_WRONG_ARGUMENTS;
    else
      *out = static_cast<int32_t>(value);
  }
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "TqSchemeGetCustomField %s failed", key);
  return err;
}

// The index of a table's time field named by a custom field, -1 for none.
int findTimeField(TqDBTableScheme* table, size_t index, const char* key, bool local) {
  char name[65];
  size_t size = sizeof name;
  // A failed lookup or an empty name means "no field" without any log entry.
  if (TqSchemeGetCustomField(table, key, name, &size) != 0 || name[0] == '\0') return -1;
  size_t position = 0;
  FieldInfo info;
  if (TqSchemeGetFieldIndexByName(table, name, &position) != 0 ||
      TqSchemeGetFieldInfoByIndex(table, position, &info) != 0) {
    if (local)
      TQLOG_GATED(TqLogWarningEx, kLogCategory,
                  "Local Time field not exist; table %d; local time field %s",
                  static_cast<int>(index), name);
    else
      TQLOG_GATED(TqLogWarningEx, kLogCategory, "Time field not exist; table %d; time field %s",
                  static_cast<int>(index), name);
    return -1;
  }
  // Only a field of type "t" can be a time field; any other type is logged and ignored.
  if (std::strcmp(info.type, "t") != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, 0, kLogCategory,
                "Time field type mismatch; table %d; field %d; type %s", static_cast<int>(index),
                static_cast<int>(position), info.type);
    return -1;
  }
  return static_cast<int>(position);
}

}  // namespace

// ------------------------------------------------------------------------------ DelayTracker

void DelayTracker::Configure(int32_t step, int32_t buckets) {
  current_.clear();
  previous_.clear();
  step_ = 0;
  // A step or bucket count of zero or less leaves both vectors empty and step_ at 0. countInBucket
  // then returns before it would divide by step_.
  if (step <= 0 || buckets <= 0) return;
  step_ = step;
  current_.resize(static_cast<size_t>(buckets));
  for (int32_t i = 0; i < buckets; ++i) {
    // Buckets are [i*step, (i+1)*step): step 100 with 3 buckets gives 0-100, 100-200 and 200-300.
    current_[i].from = i * step;
    current_[i].to = (i + 1) * step;
  }
  // previous_ gets the same bounds and size as current_. Its elements are what registerTable
  // registers, so it must not be resized after this.
  previous_ = current_;
}

void DelayTracker::SetLast(int32_t delta) { publish(last_, delta); }

void DelayTracker::countInBucket(int32_t delta) {
  if (current_.empty()) return;
  // Division truncates toward zero, so -50/100 is 0 and -150/100 is -1, which is clamped to 0.
  // With step 100 and 3 buckets, 250 goes to bucket 2, and 750 (index 7) is clamped into the last
  // bucket, the one named "infinity".
  int64_t index = delta / step_;
  if (index < 0) index = 0;
  if (index >= static_cast<int64_t>(current_.size())) index = current_.size() - 1;
  ++current_[static_cast<size_t>(index)].count;
}

void DelayTracker::Add(int32_t delta) {
  // A zero delta is not counted at all in the running window.
  if (delta == 0) return;
  total_ += delta;
  ++count_;
  // This is the integer mean of the running window: samples 100 and 251 give 175.
  average_ = static_cast<int32_t>(total_ / count_);
  if (delta > maximum_) maximum_ = delta;
  // After an empty Roll the minimum is 0, so the first sample of a window replaces it instead of
  // being compared with it.
  if (newWindow_) {
    minimum_ = delta;
    newWindow_ = false;
  } else if (delta < minimum_) {
    minimum_ = delta;
  }
  countInBucket(delta);
}

// The previous window's figures take the running window's.
void DelayTracker::keepWindow() {
  publish(prevAverage_, average_);
  publish(prevMaximum_, maximum_);
  publish(prevMinimum_, minimum_);
  publish(prevCount_, count_);
  for (size_t i = 0; i < current_.size(); ++i) {
    // The bucket counts move into the published previous_ and the running ones restart at 0. This
    // relies on previous_ having the same size as current_.
    publish(previous_[i].count, current_[i].count);
    current_[i].count = 0;
  }
}

// The sample that crosses the minute is the first of the new window. Unlike Add, it is counted
// even when the delta is 0.
void DelayTracker::Roll(int32_t delta) {
  keepWindow();
  count_ = 1;
  total_ = delta;
  average_ = maximum_ = minimum_ = delta;
  newWindow_ = false;
  countInBucket(delta);
}

void DelayTracker::Roll() {
  keepWindow();
  total_ = 0;
  count_ = average_ = maximum_ = minimum_ = 0;
  newWindow_ = true;
}

// -------------------------------------------------------------------------- StreamStatistics

struct StreamStatistics::Table {
  char tableName[64] = {};
  char streamName[64] = {};
  uint64_t records = 0;
  uint32_t maxExec = 0, minExec = 0, avgExec = 0, lastExec = 0;
  uint64_t totalExec = 0;
  // INT64_MAX is what the registry shows until a record with an image arrives.
  int64_t lastId = INT64_MAX, lastRev = INT64_MAX;
  DelayTracker recTime, localTime;
  TimeWords windowStart{}, previousWindowStart{};
  int recField = -1, localField = -1;
  // Last: destroyed first.
  CReplStatModule module{"Table@Datastream"};

  // Moves the windows on when the clock is in a later minute than the window start; the
  // trackers given roll with their new deltas, the other active ones without.
  bool minutePassed(const TqTIME& now) const {
    // Only a positive difference in whole minutes counts, so a clock that moves backward keeps the
    // current window.
    return TqTimeDiffEx(&now, &windowStart.time, TQTIME_UNIT_MINUTE) > 0;
  }
  void moveWindowStart(const TqTIME& now) {
    // The old start becomes the timestamp of the figures that have just become the previous
    // window, published as "Last time delta time".
    publishTime(previousWindowStart, windowStart.time);
    TqTIME minute = now;
    minute.reserved = 0;
    TqTimeSetMinEx(&minute, TQTIME_UNIT_SECOND);
    publishTime(windowStart, minute);
  }
};

StreamStatistics::StreamStatistics() = default;

StreamStatistics::~StreamStatistics() { Unregister(); }

void StreamStatistics::Unregister() {
  // All modules are unregistered before tables_ is cleared, because the registry holds pointers
  // into every Table.
  module_.Unregister();
  for (auto& t : tables_) t->module.Unregister();
  tables_.clear();
}

void StreamStatistics::SetState(int32_t state) { publish(state_, state); }

TqErr StreamStatistics::Register(const void* owner, const std::string& streamName,
                                 const std::string& source, int32_t state,
                                 TqDBScheme* clientScheme) {
  // Calling Register again first drops everything registered before.
  Unregister();
  copyText(name_, sizeof name_, streamName);
  copyText(source_, sizeof source_, source);
  SetState(state);
  module_.SetOwner(owner);
  // These items point at members of this object, so the registrations stay valid until Unregister
  // or destruction.
  const tq::StatItemDesc items[] = {
      {"Stream name", TQSTAT_TYPE_STRING, name_, sizeof name_},
      {"Stream state", TQSTAT_TYPE_UINT32, &state_, sizeof state_},
      {"Stream source", TQSTAT_TYPE_STRING, source_, sizeof source_},
      {nullptr, 0, nullptr, 0},
  };
  if (TqErr err = module_.Register(items)) return err;

  size_t count = 0;
  TqErr err = TqSchemeGetTableCount(clientScheme, &count);
  // The loop stops at the first failing table. Tables are pushed in scheme order and any failure
  // clears them all. So the index in tables_ always equals the scheme's table index, which
  // UpdateTable relies on.
  for (size_t i = 0; err == 0 && i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    err = TqSchemeGetTableByIndex(clientScheme, i, &table);
    if (err == 0) err = registerTable(i, table, streamName);
    TqSchemeFreeTableScheme(table);
  }
  // A failure removes the stream module as well, so nothing stays registered.
  if (err) Unregister();
  return err;
}

TqErr StreamStatistics::registerTable(size_t index, TqDBTableScheme* scheme,
                                      const std::string& streamName) {
  // The Table lives behind a unique_ptr, so its address stays fixed when tables_ grows. This
  // matters because registered items point into it.
  std::unique_ptr<Table> t(new (std::nothrow) Table);
  if (!t) return TQERR_COMMON_NO_MEMORY;
  char name[256] = {};
  size_t size = sizeof name;
  TqErr err = TqSchemeGetTableName(scheme, name, &size);
  if (err) return err;
  // The 256-byte name is stored truncated to 63 characters.
  copyText(t->tableName, sizeof t->tableName, name);
  copyText(t->streamName, sizeof t->streamName, streamName);
  t->recField = findTimeField(scheme, index, kRecTimeFieldKey, false);
  t->localField = findTimeField(scheme, index, kLocalTimeFieldKey, true);
  int32_t step = 0, steps = 0, locStep = 0, locSteps = 0;
  if ((err = readCustomInt(scheme, "histStepSize", &step)) != 0 ||
      (err = readCustomInt(scheme, "histStepNum", &steps)) != 0 ||
      (err = readCustomInt(scheme, "histLocStepSize", &locStep)) != 0 ||
      (err = readCustomInt(scheme, "histLocStepNum", &locSteps)) != 0)
    return err;
  // Each bucket is a statistic of its own: a scheme asking for more than the registry should
  // hold is refused.
  if (steps > kMaxHistogramBuckets || locSteps > kMaxHistogramBuckets) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory,
                "Cannot register statistics module for table '%s'; histogram of %d buckets",
                t->tableName, static_cast<int>(steps > locSteps ? steps : locSteps));
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  t->recTime.Configure(step, steps);
  t->localTime.Configure(locStep, locSteps);
  // Both window starts begin at the current minute, so the first roll can happen only in a later
  // minute.
  const TqTIME minute = minuteNow();
  publishTime(t->windowStart, minute);
  publishTime(t->previousWindowStart, minute);

  std::vector<std::string> bucketNames;
  auto nameBuckets = [&bucketNames](const DelayTracker& d, const char* prefix) {
    const auto& buckets = d.previousBuckets();
    for (size_t i = 0; i < buckets.size(); ++i) {
      // With step 100 and 3 buckets the names read "... from 0 to 100 msec", "... from 100 to 200
      // msec" and "... from 200 to infinity msec".
      std::string upper = i + 1 == buckets.size() ? "infinity" : std::to_string(buckets[i].to);
      bucketNames.push_back(prefix + std::to_string(buckets[i].from) + " to " + upper + " msec");
    }
  };
  nameBuckets(t->recTime, "Recs Number with delta from ");
  nameBuckets(t->localTime, "Local delta number from ");

  // Every delta figure listed here is from the previous, complete window. The running figures are
  // never registered.
  std::vector<tq::StatItemDesc> items = {
      {"Table name", TQSTAT_TYPE_STRING, t->tableName, std::strlen(t->tableName) + 1},
      {"Stream name", TQSTAT_TYPE_STRING, t->streamName, std::strlen(t->streamName) + 1},
      {"Records processed", TQSTAT_TYPE_UINT64, &t->records, 8},
      {"Max execution time", TQSTAT_TYPE_UINT32, &t->maxExec, 4},
      {"Min execution time", TQSTAT_TYPE_UINT32, &t->minExec, 4},
      {"Average execution time", TQSTAT_TYPE_UINT32, &t->avgExec, 4},
      {"Last execution time", TQSTAT_TYPE_UINT32, &t->lastExec, 4},
      {"Last ID", TQSTAT_TYPE_UINT64, &t->lastId, 8},
      {"Last REV", TQSTAT_TYPE_UINT64, &t->lastRev, 8},
      {"Last time delta", TQSTAT_TYPE_INT32, t->recTime.lastAddress(), 4},
      {"Last time delta avg", TQSTAT_TYPE_INT32, t->recTime.previousAverage(), 4},
      {"Last time delta min", TQSTAT_TYPE_INT32, t->recTime.previousMinimum(), 4},
      {"Last time delta max", TQSTAT_TYPE_INT32, t->recTime.previousMaximum(), 4},
      {"Last time delta time", TQSTAT_TYPE_TIME, &t->previousWindowStart.time, 10},
      {"Last local time delta", TQSTAT_TYPE_INT32, t->localTime.lastAddress(), 4},
      {"Last local time delta avg", TQSTAT_TYPE_INT32, t->localTime.previousAverage(), 4},
      {"Last local time delta min", TQSTAT_TYPE_INT32, t->localTime.previousMinimum(), 4},
      {"Last local time delta max", TQSTAT_TYPE_INT32, t->localTime.previousMaximum(), 4},
  };
  size_t named = 0;
  // Buckets are added record-time first and then local-time, the same order nameBuckets used, so
  // named lines up with bucketNames.
  for (const DelayTracker* d : {&t->recTime, &t->localTime})
    for (const DelayBucket& b : d->previousBuckets())
      items.push_back({bucketNames[named++].c_str(), TQSTAT_TYPE_UINT32, &b.count, 4});
  items.push_back({nullptr, 0, nullptr, 0});

  t->module.SetOwner(t.get());
  err = t->module.Register(items.data());
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Cannot register statistics module for table '%s'", t->tableName);
    // On failure the unique_ptr frees the Table, and it is never added to tables_.
    return err;
  }
  TQLOG_GATED0(TqLogInfoEx, kLogCategory,
               "Statistics module for table '%s' was successfully registered", t->tableName);
  tables_.push_back(std::move(t));
  return 0;
}

void StreamStatistics::UpdateTable(size_t table, TqDBRecord* record, const void* image,
                                   bool deleted, uint32_t startTick, uint32_t nowTick) {
  // This happens, for example, when Register failed and tables_ is empty.
  if (table >= tables_.size()) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "Cannot update table statistics data, table index %d exceeds vector size %d",
                static_cast<int>(table), static_cast<int>(tables_.size()));
    return;
  }
  Table& t = *tables_[table];
  // Unsigned subtraction survives a tick counter wraparound: a start of 0xFFFFFFF0 and a now of
  // 0x10 give 0x20, which is 32.
  const uint32_t exec = nowTick - startTick;
  const uint64_t records = t.records + 1;
  publish(t.records, records);
  publish(t.lastExec, exec);
  // The first record sets the minimum directly; otherwise the initial 0 would stay the minimum
  // forever.
  if (records == 1 || exec < t.minExec) publish(t.minExec, exec);
  if (exec > t.maxExec) publish(t.maxExec, exec);
  t.totalExec += exec;
  publish(t.avgExec, static_cast<uint32_t>(t.totalExec / records));
  if (image) {
    // The image starts with the ID and then the REV, each little-endian 64-bit.
    publish(t.lastId, static_cast<int64_t>(tq::loadLE64(image)));
    publish(t.lastRev, static_cast<int64_t>(tq::loadLE64(static_cast<const uint8_t*>(image) + 8)));
  }
  // Deleted records and tables without time fields update only the execution figures.
  if (deleted || (t.recField < 0 && t.localField < 0)) return;

  const TqTIME now = currentTime();
  bool recSample = false, localSample = false;
  int32_t recDelta = 0, localDelta = 0;
  TqTIME value{};
  if (t.recField >= 0 &&
      TqRecordGetFieldByIndexTqTIME(record, static_cast<uint32_t>(t.recField), &value) == 0) {
    // The delta is now minus the field value in milliseconds, positive when the record time lies
    // in the past.
    recDelta = TqTimeDiffEx(&now, &value, TQTIME_UNIT_MSEC);
    t.recTime.SetLast(recDelta);
    t.recTime.Activate();
    recSample = true;
  }
  if (t.localField >= 0 &&
      TqRecordGetFieldByIndexTqTIME(record, static_cast<uint32_t>(t.localField), &value) == 0) {
    // The base time means "no local time": the last delta shows 0 and no sample is taken.
    if (isBaseTime(value)) {
      t.localTime.SetLast(0);
    } else {
      localDelta = TqTimeDiffEx(&now, &value, TQTIME_UNIT_MSEC);
      t.localTime.SetLast(localDelta);
      t.localTime.Activate();
      localSample = true;
    }
  }
  // Trackers with a sample roll and start their new window with it. Active trackers without a
  // sample close an empty window. Inactive ones keep their figures.
  if (t.minutePassed(now)) {
    if (recSample)
      t.recTime.Roll(recDelta);
    else if (t.recTime.active())
      t.recTime.Roll();
    if (localSample)
      t.localTime.Roll(localDelta);
    else if (t.localTime.active())
      t.localTime.Roll();
    t.moveWindowStart(now);
  } else {
    if (recSample) t.recTime.Add(recDelta);
    if (localSample) t.localTime.Add(localDelta);
  }
}

void StreamStatistics::RollWindows(size_t table) {
  if (table >= tables_.size()) return;
  Table& t = *tables_[table];
  // Without time fields there is no window to move.
  if (t.recField < 0 && t.localField < 0) return;
  const TqTIME now = currentTime();
  if (!t.minutePassed(now)) return;
  // Unlike UpdateTable, this rolls every configured tracker without checking active().
  if (t.recField >= 0) t.recTime.Roll();
  if (t.localField >= 0) t.localTime.Roll();
  t.moveWindowStart(now);
}

}  // namespace nm_TqReplClient
