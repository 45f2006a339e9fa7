// CStream: an in-stream of the intermediary. It subscribes to one upstream datastream through
// the replication client, keeps what it receives in its store (an IWrapper) and republishes the
// store through its out-streams, each a replication-server handle bound to the store.
//
// Section "stream:<name>" of the process INI:
//   stream=<out-stream>[;<custom scheme>[;<filter scheme>]]   one per out-stream; "[<section>]"
//                                   binds the out-stream from section "repl:<section>"
//   repldelay=<ms>                  delay of commits; 0 or absent: none
//
// States: 0 stopped for good, 1 closed (opened at the next tick the reopen delay allows),
// 2 opening, 3 data requested, 4 invalidated through the statistic "Invalidate" (stopped at the
// next tick). Statistics module "Datastream@ReplInter" with "Stream name", "Stream state" and
// "Invalidate".
//
// Only the worker thread drives an in-stream; the statistics registry reads the name and the
// state and calls the invalidate functor, which only stores the state 4.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "repl/shared/time_profiler.h"
#include "tools/replinter/out_stream.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

// Type flags of a stream (the stream manager's types).
constexpr uint32_t kTypeStrictInsert = 0x1;
constexpr uint32_t kTypeStoreOnly = 0x2;
constexpr uint32_t kTypeRemoveDeleted = 0x4;
constexpr uint32_t kTypeIsam = 0x10;
constexpr uint32_t kTypeOnlineServer = 0x20;

// The longest in-stream name and upstream name (64-byte fields).
constexpr size_t kMaxStreamName = 63;

class CStream {
 public:
  // The store by the type flags: without kTypeIsam a CDBWrapper on the connection string.
  CStream(const char* name, TqDBScheme* customScheme, const char* connectString,
          uint32_t typeFlags);
  virtual ~CStream();
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  // A filter stream applies its filters to the target's out-streams; an in-stream does nothing.
  virtual bool ApplyFilters(CStream* target);

  // Reads the section, registers the statistics, makes the out-streams, opens the store with
  // its stored scheme and makes the replication handle. 0 or the failing code.
  TqErr Init(bool defaultOutStream, uint32_t msgTimeout);
  // Once per receive cycle: the final close of an invalidated stream, or the open of a closed
  // one when the reopen delay allows. False when the open call failed.
  bool OnTick(TQMQ_CONN_HANDLE mq);
  // Once per receive cycle after the messages: the check of a delayed commit. No transaction is
  // ever held open between cycles yet, so there is nothing to do.
  void OnIdle() {}
  // Closes the upstream, the out-streams' bindings and the store (when open); the state becomes
  // 0 with final (or when it was 0), else 1.
  void Close(bool final);

  const char* Name() const { return name_; }
  const char* UpstreamName() const { return upstreamName_; }
  int State() const { return static_cast<int>(state_.load(std::memory_order_acquire)); }
  void SetState(int state) { state_.store(static_cast<uint32_t>(state), std::memory_order_release); }
  IWrapper* Storage() { return storage_.get(); }
  const std::vector<std::unique_ptr<OutStreamBind>>& OutStreams() const { return outStreams_; }
  bool HasOutStream(const std::string& name) const;
  bool OnlineServerMode() const { return onlineServerMode_; }
  int32_t ReplDelay() const { return replDelay_; }
  TqReplStream* ReplHandle() const { return repl_; }
  TQMQ_CONN_HANDLE MqHandle() const { return mq_; }
  nm_TqReplShared::TimeProfiler& Profiler() { return profiler_; }

  // The replication client's callback (registered with TqReplOpenDatastreamVA).
  static TqErr ReplCallback(uint32_t code, void* user, ...);

 private:
  struct OutStreamEntry {
    std::string name;
    std::string scheme;
    std::string filterScheme;
  };
  static TqErr enumOutStream(const char* section, const char* key, char* value, void* context);
  TqErr registerStatistics();
  void unregisterStatistics();
  TqErr makeOutStream(const OutStreamEntry& entry);

  char name_[kMaxStreamName + 1] = {};
  char upstreamName_[kMaxStreamName + 1] = {};
  bool onSnapshotServer_ = false;
  bool savedRevisionsPending_ = false;
  std::vector<int64_t> savedRevisions_;
  TqDBScheme* customScheme_ = nullptr;
  TqReplStream* repl_ = nullptr;
  std::vector<std::unique_ptr<OutStreamBind>> outStreams_;
  // Read by the statistics registry: a plain 32-bit value.
  std::atomic<uint32_t> state_{1};
  std::unique_ptr<IWrapper> storage_;
  bool lifeNumPending_ = true;
  TQMQ_CONN_HANDLE mq_ = 0;
  bool failedOpen_ = false;
  uint32_t lastFailedOpen_ = 0;
  int replDelayState_ = 0;
  uint32_t lastCommit_ = 0;
  int32_t replDelay_ = 0;
  bool delayOnline_ = false;
  bool outStreamsOnline_ = false;
  nm_TqReplShared::TimeProfiler profiler_{true};
  bool onlineServerMode_ = false;
  StatModule* statModule_ = nullptr;
  // Init's list while it reads the section.
  std::vector<OutStreamEntry> entries_;
  TqErr entryError_ = 0;
};

}  // namespace nm_TqReplInter
