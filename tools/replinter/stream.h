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
#include "tools/replinter/stream_delay.h"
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

// What the replication client hands to a notification, by code (TqReplCallbackVA).
struct ReplNotify {
  uint32_t reason = 0;                  // every code but 5, 15 and 17
  size_t tableIndex = 0;
  const int64_t* revisions = nullptr;   // 5 (online), 7 (closed): per table, may be null
  size_t count = 0;
  const char* redirect = nullptr;       // 7: a snapshot server's address, may be empty
  const void* body = nullptr;           // 15: the CLEAR_DELETED body
  size_t size = 0;
};

class CStream : public IDelayHost {
 public:
  // The store by the type flags: without kTypeIsam a CDBWrapper on the connection string.
  CStream(const char* name, TqDBScheme* customScheme, const char* connectString,
          uint32_t typeFlags);
  ~CStream() override;
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  // The virtual operations a filter stream refines, in this order.
  // A filter stream applies its filters to the target's out-streams; an in-stream does nothing.
  virtual bool ApplyFilters(CStream* target);
  // A notification of the upstream (every code but the records).
  virtual void OnNotify(uint32_t code, const ReplNotify& notify);
  // A record of the upstream, with its table index in the in-stream's scheme.
  virtual void OnRecord(TqDBRecord* record, uint32_t tableIndex);
  // The upstream's scheme is set (state 2 only): the store is opened, truncated or rebuilt for
  // it, the out-streams get its life number and the data is requested (state 3).
  virtual void OnSetScheme(TQMQ_CONN_HANDLE mq);

  // Reads the section, registers the statistics, makes the out-streams, opens the store with
  // its stored scheme and makes the replication handle. 0 or the failing code.
  TqErr Init(bool defaultOutStream, uint32_t msgTimeout);
  // Once per receive cycle: the final close of an invalidated stream, or the open of a closed
  // one when the reopen delay allows. False when the open call failed.
  bool OnTick(TQMQ_CONN_HANDLE mq);
  // Once per receive cycle after the messages: the check of a delayed commit.
  void OnIdle() { delay_.OnIdle(); }
  // Closes the upstream, the out-streams' bindings and the store (when open); the state becomes
  // 0 with final (or when it was 0), else 1.
  void Close(bool final);
  // On a RECONNECT of the upstream: closes the upstream and the store and has the out-streams'
  // clients reconnect; the state becomes 1 (the MQ handle is kept).
  void Reconnect();

  // The data transactions (stream_delay.h).
  void OnDataBegin() { delay_.OnDataBegin(); }
  void OnDataEnd() { delay_.OnDataEnd(); }
  void OnClearDeleted(const void* body, size_t size) { delay_.OnClearDeleted(body, size); }

  // Before every notification: the out-streams follow the upstream between snapshot and online,
  // then the data transactions follow the phase.
  void CheckOnline();
  // The upstream is online: filters and ACLs, then every out-stream switched online in order.
  // 0 or the first failing code (the out-streams switched before are closed again).
  TqErr GoOnline(TQMQ_CONN_HANDLE mq);
  // The scheme negotiation for the upstream's scheme: the store opened (equal scheme: the
  // revisions to request are its next ones), truncated (only the life number differs) or
  // rebuilt; the out-streams' life number; saved revisions of a snapshot server that are ahead
  // of the store. 0, or the failing code with *failed naming the step; *shutDown for an
  // upstream life number below the store's (the program stops).
  TqErr NegotiateScheme(TqDBScheme* replScheme, std::vector<int64_t>* revisions,
                        const char** failed, bool* shutDown);
  // A new life number of the upstream's scheme for the custom scheme: refused when below the
  // custom scheme's, else set on it, written to its INI section and handed to every
  // out-stream. False when the in-stream must close.
  bool SetCustomLifeNum(uint32_t lifeNum);
  // The life number to every out-stream in order; the first error.
  TqErr SetLifeNumAll(uint32_t lifeNum);
  // A redirect: the next open goes to that snapshot server. False (nothing changed) for an
  // address longer than a stream name may be.
  bool SwitchToSnapshotServer(const char* address);
  // The snapshot server is online: back to the online server, from the revisions it reported
  // where they are ahead of the store.
  void SwitchToOnlineServer(const int64_t* revisions, size_t count);

  const char* Name() const { return name_; }
  const char* UpstreamName() const { return upstreamName_; }
  int State() const { return static_cast<int>(state_.load(std::memory_order_acquire)); }
  void SetState(int state) { state_.store(static_cast<uint32_t>(state), std::memory_order_release); }
  IWrapper* Storage() { return storage_.get(); }
  const std::vector<std::unique_ptr<OutStreamBind>>& OutStreams() const { return outStreams_; }
  bool HasOutStream(const std::string& name) const;
  bool OnlineServerMode() const override { return onlineServerMode_; }
  int32_t ReplDelay() const { return delay_.Delay(); }
  TqReplStream* ReplHandle() const { return repl_; }
  TQMQ_CONN_HANDLE MqHandle() const { return mq_; }
  nm_TqReplShared::TimeProfiler& Profiler() { return profiler_; }
  CStreamDelay& Delay() { return delay_; }
  bool OnSnapshotServer() const { return onSnapshotServer_; }
  bool OutStreamsOnline() const { return outStreamsOnline_; }

  // The replication client's callback (registered with TqReplOpenDatastreamVA).
  static TqErr ReplCallback(uint32_t code, void* user, ...);

  // IDelayHost
  const char* DelayName() const override { return upstreamName_; }
  void CloseUpstream() override { Close(false); }
  TqErr UpstreamState(int32_t* state) override;
  TqErr TruncateAll() override;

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
  // An upstream failure: the pending delayed transaction is finished, the line written and the
  // in-stream closed (unless stopped).
  void upstreamError(uint32_t code, uint32_t reason);
  void onLifeNumChanged();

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
  // The data transactions and the replication delay.
  CStreamDelay delay_;
  bool outStreamsOnline_ = false;
  nm_TqReplShared::TimeProfiler profiler_{true};
  bool onlineServerMode_ = false;
  StatModule* statModule_ = nullptr;
  // Init's list while it reads the section.
  std::vector<OutStreamEntry> entries_;
  TqErr entryError_ = 0;
};

}  // namespace nm_TqReplInter
