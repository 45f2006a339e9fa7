// ReplChannel: the server side of one subscribed client. It remembers who the client is, the
// protocol version and scheme it agreed, its session and message counter, its filters and its
// progress through the snapshot, and it composes and sends everything that goes to that client.
//
// Lifecycle (ReplChannelState): created (0) and accepted (1, OPEN_ANS sent) within one OPEN;
// scheme agreed (2, SCHEME_ANS 0); snapshot (3, after COMBINE or START_ONLINE); online (4). A
// channel belongs to the registry of the library (ReplServerRegistry::channels, by id) and to
// the set of its server; Drop removes it from both and destroys it. Everything runs on the
// caller's thread under the library lock; only the channel-id counter is atomic.
//
// Failures inside a channel are logged and thrown as tq_common_error (a fast-link write as
// lrpcq_error); the entry point decides (BAD DATA for DB:BUSY, else CLOSE with the code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSys.h"
#include "common/repl_ds.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"
#include "repl/shared/repl_codec.h"
#include "repl/shared/repl_s2c_writer.h"

typedef struct CVmProgram CVmProgram;

namespace nm_TqReplServer {

class CReplServer;

enum ReplChannelState : uint32_t {
  kChannelCreated = 0,
  kChannelOpened = 1,
  kChannelSchemeAgreed = 2,
  kChannelSnapshot = 3,
  kChannelOnline = 4,
};

class ReplChannel final : public IComposable {
 public:
  static constexpr uint32_t kPingPeriodMs = 60000;
  static constexpr uint32_t kDeadTimeoutMs = 180000;
  static constexpr uint32_t kComposeCheckEvery = 10000;  // records between timeout checks

  ReplChannel(CReplServer* server, const std::string& address);
  ~ReplChannel();
  ReplChannel(const ReplChannel&) = delete;
  ReplChannel& operator=(const ReplChannel&) = delete;

  // IComposable.
  const char* GetFrom() override { return node_.c_str(); }
  void Compose(TqDBRecord* record, uint32_t serverTableIndex) override;

  // ------------------------------------------------------------------ registry operations
  // Handles an OPEN (Tq_Type 0); throws on failure, leaving no channel behind.
  static void Open(TqMessage* msg);
  // Handles every other client message routed to this channel.
  void Dispatch(TqMessage* msg);
  // Checks the timers at tick now; true when the channel is dead (CLOSE 40966 sent).
  bool Tick(uint32_t now);
  // Timer pass over every channel of the registry in id order; dead channels are dropped.
  static void TickAll();
  // Removes a channel without telling the client.
  static void Drop(ReplChannel* channel);
  // Sends CLOSE (its failures swallowed), then drops.
  static void Close(ReplChannel* channel, TqErr code, const std::string& redirect);
  // Sends RECONNECT (its failures swallowed), then drops.
  static void Reconnect(ReplChannel* channel, bool clear);
  // Closes every channel of the server with REPL:SERVER_SHUTDOWN.
  static void CloseAllOf(CReplServer* server);
  // The channel of that id, or null.
  static ReplChannel* Find(uint64_t id);
  // Fast-link failure of a server: reconnect its fast link, close all its channels with 3.
  static void FastLinkFailure(CReplServer* server, TqErr code, const char* text);
  // A client's message (not OPEN, not CLOSE) for a channel id this process does not know,
  // for instance one of a server process that was restarted: the sender gets CLOSE
  // REPL:CHANNEL_DISCONNECT_ON_TIMEOUT on that id, as a lost channel does, from the server whose
  // address the message was sent to, at most once a second per id, so that it opens again.
  static void CloseUnknown(TqMessage* msg, uint64_t id, const std::string& sender);

  // ------------------------------------------------------------------ what others read
  uint64_t id() const { return wire_.id; }
  uint32_t state() const { return state_; }
  uint32_t version() const { return wire_.version; }
  uint32_t requestFlags() const { return requestFlags_; }
  CReplServer* server() const { return server_; }
  TqDBScheme* clientScheme() const { return clientScheme_; }
  const std::string& address() const { return wire_.address; }
  const std::string& streamName() const { return wire_.name; }
  bool hasClientFilters() const { return !clientFilters_.empty(); }
  // The client table that takes the server table, -1 when none.
  int32_t clientTableOf(uint32_t serverTable) const {
    return serverTable < serverToClient_.size() ? serverToClient_[serverTable] : -1;
  }
  const std::vector<uint32_t>& clientToServer() const { return clientToServer_; }
  nm_TqReplShared::ReplChannelState& wire() { return wire_; }
  void setLastSent(uint32_t tick) { lastSent_ = tick; }

  // ------------------------------------------------------------------ composition
  // (composer.cpp) Sends CLEAR_DELETED with one entry when the client takes the table and the
  // channel combines or is online.
  void ClearDeletedNotice(uint32_t serverTable, int64_t revision);
  // Ends an online composition: raises a stored composition error, else sends the rest.
  void FinishComposeOnline();
  // Sends a composed DATA to this channel only (not through its group).
  void SendDataAlone(uint32_t flags);
  // The fields of the last composed DATA, for the group's fan-out.
  const std::vector<uint8_t>& lastDataInfo() const { return outInfo_; }
  const std::vector<uint8_t>& lastRdi2() const { return outRdi2_; }
  const std::vector<uint8_t>& lastNullFields() const { return outNulls_; }
  const std::vector<uint8_t>& lastBody() const { return outBody_; }

 private:
  void accept(TqMessage* msg);
  void setScheme(TqMessage* msg);
  void setFilters(TqMessage* msg);
  void freeFilters();
  void onScheme(TqMessage* msg);

  // composer.cpp
  void resetComposer();
  bool composeRecord(TqDBRecord* record, uint32_t clientTable);
  void closeTableEntry(bool end);
  void sendComposed(uint32_t flags, bool force);
  void postData(uint32_t flags);
  bool checkPackSize(bool closeTable);
  bool composeTable(uint32_t clientTable, int64_t from);
  void snapshotPass(const uint8_t* body, size_t size, const std::vector<int64_t>* lowerBounds);
  bool onlineTablesServe(const std::vector<int64_t>& revisions);
  std::vector<int64_t> lowerBounds();
  void sendClearDeleted(const std::vector<int64_t>& bounds);
  void startCombine(const uint8_t* body, size_t size);
  void continueSnapshot(const uint8_t* body, size_t size);
  void startOnline();
  bool snapshotTooLarge(const uint8_t* body, size_t size);
  TqDBTableScheme* filterTable(uint32_t clientTable);
  static TqErr snapshotRecord(TqDBRecord* record, void* context);
  void flushOwn(const char* failure);
  // The filters of a server table; a record that must pass one is first copied into the
  // server's scratch record of the table (*copied), which the filters get in its place.
  bool passesFilters(TqDBRecord* record, const void* image, const uint8_t* nulls,
                     uint32_t serverTable, ScratchRecord** copied);

  CReplServer* server_;
  nm_TqReplShared::ReplChannelState wire_;  // id, version, session, counter, address, name
  std::string node_;
  uint32_t state_ = kChannelCreated;
  uint32_t lastSent_ = 0;
  uint32_t lastReceived_ = 0;
  uint32_t requestFlags_ = 0;
  bool countedPing_ = false;
  ReplServerLimits limits_;

  TqDBScheme* scheme_ = nullptr;        // own references taken at OPEN
  TqDBScheme* filterScheme_ = nullptr;
  TqDBScheme* clientScheme_ = nullptr;  // owned, set by SCHEME
  uint32_t clientTables_ = 0;
  std::vector<uint32_t> clientToServer_;
  std::vector<std::vector<uint32_t>> fieldLists_;
  std::vector<int32_t> serverToClient_;
  std::vector<std::vector<nm_TqReplShared::FieldCodec>> codecs_;  // per client table
  std::map<uint32_t, CVmProgram*> clientFilters_;                 // by server table index
  ITqReplDS* ds_ = nullptr;  // the server's; the server holds the reference
  uintptr_t dsCookie_ = 0;

  // Composer.
  uint32_t resumeTable_ = 0;
  int32_t currentClient_ = -1;
  int32_t currentServer_ = -1;
  int64_t currentRevision_ = 0;
  uint32_t unacked_ = 0;
  TqErr composeError_ = 0;
  uint32_t composeStart_ = 0;
  uint32_t countdown_ = kComposeCheckEvery;
  bool tableOpen_ = false;
  nm_TqReplShared::DataComposer composer_;
  std::vector<const void*> valuePtrs_;  // a record's values in its native buffers
  std::vector<size_t> valueSizes_;
  std::unique_ptr<bool[]> valueNulls_;
  size_t valueCapacity_ = 0;
  std::vector<uint8_t> outInfo_, outRdi2_, outNulls_, outBody_;
  uint32_t enumTable_ = 0;     // the client table being enumerated
  bool enumLrpcq_ = false;     // a fast-link failure kept by the snapshot callback
  TqErr enumError_ = 0;
  std::string enumText_;

  uint64_t statServer_ = 0;  // "ReplServer handler"
  CStatModule stat_{"ReplChannel"};
};

}  // namespace nm_TqReplServer
