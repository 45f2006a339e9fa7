// CSendStatistics: the send-time figures of one connection, per period of 60 seconds, for the
// connection as a whole (module "TqClientGate@CTqConnection", bound to the holder) and for each
// pair of message category and type (one module "TqClientGate@TqBLMessage" per pair, bound to
// its entry). The registry reads the published values and the names from this memory whenever
// it answers a statistics query ("Tq_MQ_STAT"), so they stay in place until Stop.
//
// Times are counter ticks (platform::counter(), nanoseconds; frequency 10^9), published in
// microseconds. A period ends at the first RollOver after it has lasted 60 seconds; the first
// RollOver after Init publishes at once. An entry's statistics are announced at the end of a
// period in which it had sends and withdrawn at the end of one without.
//
// Threads: the connection calls Init, Stop and RollOver under its object lock; a business
// message calls AddSend and CountFailure from its own call on any thread. The holder's own mutex
// serialises all five. The registry's reads are not locked (a query may see a half-written
// period, never freed memory: entries and names live until Stop, which unregisters first).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "TqSys.h"
#include "clientgate/stat_module.h"

namespace tqcg {

class CSendStatistics {
 public:
  CSendStatistics();
  ~CSendStatistics();  // stops
  CSendStatistics(const CSendStatistics&) = delete;
  CSendStatistics& operator=(const CSendStatistics&) = delete;

  // Starts the statistics under the connection's name: 0; 17 when already running; 3 when the
  // counter cannot be read; the registry's code when the connection's module cannot be announced
  // (the holder then stays stopped).
  TqErr Init(const char* name);
  // One completed send, with the counter values taken before it and when its reply came:
  // 0; 24 when not running; 1 when a new entry cannot be made (the send still counts for the
  // connection). Rolls over.
  TqErr AddSend(const char* category, int32_t type, int64_t startTicks, int64_t endTicks);
  // One send that ended in a timeout; nothing when not running.
  void CountFailure();
  // Publishes and starts a new period when the current one is over; nothing when not running.
  void RollOver();
  // Withdraws every module and stops; nothing when not running.
  void Stop();

  bool running() const;
  std::string name() const;

  // The counter the sends are timed with: false when it cannot be read.
  static bool readCounter(int64_t* ticks);

 private:
  struct Entry {
    Entry(const std::string& category, int32_t type, int64_t frequency, const char* const* connectionName);
    std::string category;
    const char* categoryText;          // category.c_str(), read by the registry
    const char* const* connectionName;  // the holder's name pointer
    int32_t type;
    int64_t frequency;
    CStatModule module;
    int32_t publishedCount = 0, publishedMin = 0, publishedMax = 0, publishedAvg = 0;
    int64_t minTicks = 0, maxTicks = 0, totalTicks = 0;
    uint32_t count = 0;
    bool announced = false;
  };
  using Key = std::pair<std::string, int32_t>;  // ordered by the category's bytes, then the type

  void rollOverLocked();
  void stopLocked();

  mutable std::mutex lock_;  // guards everything below
  int64_t frequency_ = 0;
  bool running_ = false;
  std::string name_;
  const char* nameText_ = "";  // name_.c_str(), read by the registry
  CStatModule module_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
  int32_t publishedCount_ = 0, publishedFailed_ = 0, publishedMin_ = 0, publishedMax_ = 0, publishedAvg_ = 0;
  int64_t periodStart_ = 0;
  int64_t period_ = 0;
  int64_t minTicks_ = 0, maxTicks_ = 0, totalTicks_ = 0;
  uint32_t count_ = 0, failed_ = 0;
};

}  // namespace tqcg
