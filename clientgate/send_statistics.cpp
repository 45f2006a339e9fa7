/*
 * Measures send durations in counter ticks, both for a connection as a whole and for each
 * (category, type) pair. Once more than a 60-second period has passed, it publishes the minimum,
 * maximum, average (in microseconds) and counts into fields that statistics modules read by
 * address. Init registers the connection's descriptors and marks the object running. AddSend
 * accumulates a duration and then tries a roll-over; RollOver does only that, and Stop unregisters
 * everything. One mutex, lock_, guards all state, and the *Locked helpers expect it to be held.
 * Entries are kept behind unique_ptr, so their published fields stay at fixed addresses.
 */
#include "clientgate/send_statistics.h"

#include <algorithm>
#include <new>

#include "clientgate/gate_conventions.h"
#include "platform/clock.h"

namespace tqcg {
namespace {

constexpr char kConnectionModule[] = "TqClientGate@CTqConnection";
constexpr char kMessageModule[] = "TqClientGate@TqBLMessage";
constexpr int64_t kPeriodSeconds = 60;

// ticks * 10^6 / frequency, truncated, kept in 32 bits. The product is taken in 128 bits: a
// long send (over two and a half hours of nanoseconds) must not overflow the 64-bit product.
int32_t micros(int64_t ticks, int64_t frequency) {
  // For example, 2500 ticks at a frequency of 10^6 give 2500 µs.
  return static_cast<int32_t>(static_cast<int64_t>(static_cast<__int128>(ticks) * 1000000 / frequency));
}
int32_t averageMicros(int64_t total, uint32_t count, int64_t frequency) {
  // A period with no sends publishes 0 instead of dividing by zero. For example, a total of 3000
  // ticks over 3 sends at 10^6 gives 1000 µs.
  if (count == 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(static_cast<__int128>(total) * 1000000 / count / frequency));
}

}  // namespace

// categoryText points into this entry's own category, and connectionName points at the owner's
// nameText_. The module publishes both by address.
CSendStatistics::Entry::Entry(const std::string& category_, int32_t type_, int64_t frequency_,
                              const char* const* connectionName_)
    : category(category_),
      categoryText(category.c_str()),
      connectionName(connectionName_),
      type(type_),
      frequency(frequency_),
      module(this, kMessageModule) {}

CSendStatistics::CSendStatistics() : module_(this, kConnectionModule) {}

CSendStatistics::~CSendStatistics() { Stop(); }

bool CSendStatistics::readCounter(int64_t* ticks) {
  // The monotonic clock cannot fail; the callers keep the failure paths of a counter that can.
  *ticks = static_cast<int64_t>(platform::counter());
  return true;
}

bool CSendStatistics::running() const {
  std::lock_guard<std::mutex> g(lock_);
  return running_;
}

std::string CSendStatistics::name() const {
  std::lock_guard<std::mutex> g(lock_);
  return name_;
}

TqErr CSendStatistics::Init(const char* name) {
  std::lock_guard<std::mutex> g(lock_);
  // A second Init is refused while running. After Stop, Init starts again from zeroed counters.
  if (running_) return TQERR_COMMON_ALREADY_INITIALIZED;
  const int64_t frequency = static_cast<int64_t>(platform::kCounterFrequency);
  frequency_ = frequency;
  // The period is measured in counter ticks.
  period_ = kPeriodSeconds * frequency;
  // Because the period starts at 0, the first roll-over publishes as soon as the counter reads
  // more than one period.
  periodStart_ = 0;
  minTicks_ = maxTicks_ = totalTicks_ = 0;
  count_ = failed_ = 0;
  publishedCount_ = publishedFailed_ = publishedMin_ = publishedMax_ = publishedAvg_ = 0;
  name_ = name ? name : "";
  // nameText_ points at name_, and the descriptor below publishes it by address.
  nameText_ = name_.c_str();
  const StatDescriptor stats[] = {
      {"Name", TQSTAT_TYPE_STRING_PTR, &nameText_, sizeof(const char*)},
      {"Min send time, mks", TQSTAT_TYPE_UINT32, &publishedMin_, 4},
      {"Max send time, mks", TQSTAT_TYPE_UINT32, &publishedMax_, 4},
      {"Avg send time, mks", TQSTAT_TYPE_UINT32, &publishedAvg_, 4},
      {"Send message amount", TQSTAT_TYPE_UINT32, &publishedCount_, 4},
      {"Failed message amount", TQSTAT_TYPE_UINT32, &publishedFailed_, 4},
      {nullptr, 0, nullptr, 0},
  };
  TqErr e = module_.Register(stats);
  // Only a successful registration marks the object running.
  if (e == 0) running_ = true;
  return e;
}

TqErr CSendStatistics::AddSend(const char* category, int32_t type, int64_t startTicks, int64_t endTicks) {
  std::lock_guard<std::mutex> g(lock_);
  if (!running_) return TQERR_COMMON_NOT_INITIALIZED;
  const int64_t d = endTicks - startTicks;
  // The first send of a period sets the minimum outright.
  minTicks_ = count_ == 0 ? d : std::min(d, minTicks_);
  maxTicks_ = std::max(d, maxTicks_);
  totalTicks_ += d;
  ++count_;

  TqErr result = 0;
  Key key(category ? category : "", type);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    try {
      auto entry = std::make_unique<Entry>(key.first, type, frequency_, &nameText_);
      entry->minTicks = d;
      // A new entry's maximum does not go below 0, while its minimum and total keep d as it is.
      entry->maxTicks = d > 0 ? d : 0;
      entry->totalTicks = d;
      entry->count = 1;
      // If the allocation fails, the connection totals above still count this send. The error is
      // returned only after the roll-over attempt.
      entries_.emplace(std::move(key), std::move(entry));
    } catch (const std::bad_alloc&) {
      result = TQERR_COMMON_NO_MEMORY;
    }
  } else {
    Entry& e = *found->second;
    e.minTicks = e.count == 0 ? d : std::min(d, e.minTicks);
    e.maxTicks = std::max(d, e.maxTicks);
    e.totalTicks += d;
    ++e.count;
  }
  rollOverLocked();
  return result;
}

void CSendStatistics::CountFailure() {
  std::lock_guard<std::mutex> g(lock_);
  // Failures are counted only while running.
  if (running_) ++failed_;
}

void CSendStatistics::RollOver() {
  std::lock_guard<std::mutex> g(lock_);
  rollOverLocked();
}

void CSendStatistics::rollOverLocked() {
  if (!running_) return;
  int64_t now = 0;
  if (!readCounter(&now)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "QueryPerformanceCounter failed");
    return;
  }
  // The counter is checked against the period on every send, but values are published only after
  // more than a full period.
  if (now - periodStart_ <= period_) return;

  publishedMin_ = micros(minTicks_, frequency_);
  publishedMax_ = micros(maxTicks_, frequency_);
  publishedAvg_ = averageMicros(totalTicks_, count_, frequency_);
  publishedCount_ = static_cast<int32_t>(count_);
  publishedFailed_ = static_cast<int32_t>(failed_);
  minTicks_ = maxTicks_ = totalTicks_ = 0;
  count_ = failed_ = 0;

  for (auto& [key, entry] : entries_) {
    Entry& e = *entry;
    // An entry with no sends in the period is zeroed and unregistered but stays in the map, so a
    // later send announces it again.
    if (e.count == 0) {
      if (e.announced) {
        e.publishedCount = e.publishedMin = e.publishedMax = e.publishedAvg = 0;
        e.minTicks = e.maxTicks = e.totalTicks = 0;
        e.module.Unregister();
        e.announced = false;
      }
      continue;
    }
    e.publishedMin = micros(e.minTicks, e.frequency);
    e.publishedMax = micros(e.maxTicks, e.frequency);
    e.publishedAvg = averageMicros(e.totalTicks, e.count, e.frequency);
    e.publishedCount = static_cast<int32_t>(e.count);
    e.minTicks = e.maxTicks = e.totalTicks = 0;
    e.count = 0;
    if (!e.announced) {
      const StatDescriptor stats[] = {
          {"Connection", TQSTAT_TYPE_STRING_PTR, e.connectionName, sizeof(const char*)},
          {"Category", TQSTAT_TYPE_STRING_PTR, &e.categoryText, sizeof(const char*)},
          {"Type", TQSTAT_TYPE_UINT32, &e.type, 4},
          {"Min send time, mks", TQSTAT_TYPE_UINT32, &e.publishedMin, 4},
          {"Max send time, mks", TQSTAT_TYPE_UINT32, &e.publishedMax, 4},
          {"Avg send time, mks", TQSTAT_TYPE_UINT32, &e.publishedAvg, 4},
          {"Send message amount", TQSTAT_TYPE_UINT32, &e.publishedCount, 4},
          {nullptr, 0, nullptr, 0},
      };
      // A failed announce is logged by the module and tried again at the next period with sends.
      if (e.module.Register(stats) == 0) e.announced = true;
    }
  }
  // The new period starts only after publishing, and a failed counter read leaves the period open.
  periodStart_ = now;
}

void CSendStatistics::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  stopLocked();
}

void CSendStatistics::stopLocked() {
  if (!running_) return;
  // Each entry's module is unregistered before the map frees the entries, and the connection's
  // module follows.
  for (auto& [key, entry] : entries_) entry->module.Unregister();
  entries_.clear();
  module_.Unregister();
  running_ = false;
}

}  // namespace tqcg
