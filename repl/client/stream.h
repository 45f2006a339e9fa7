// CStream: one datastream handle. It holds the stream's state, its channel and session with the
// server, the client and server schemes, the resume state, the attached storage, the timers and
// the per-table readers of received records, and reports everything through notification codes
// that its storage turns into the program's callbacks.
//
// Locking. Each stream has one re-entrant lock. Every API call, message handler and timer tick
// holds it for its whole work except around the storage's Notify: the lock is left before the
// storage (and through it the program's callback) is called and entered again afterwards, so a
// callback may call any function of the library on the same stream, close and reopen included.
// The generation counts every change of state and every reset; a handler that delivered a
// notification compares state and generation with what they were and stops when they differ
// (REPL:OBJECT_CHANGED__). References held by every API call, guard, registry entry and reply
// context keep the object alive while any of them runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "platform/recursive_lock.h"
#include "repl/client/cli_record.h"
#include "repl/client/resume_blob.h"
#include "repl/client/stream_registry.h"
#include "repl/client/stream_stats.h"
#include "repl/client/time_profiler.h"
#include "repl/shared/repl_bodies.h"
#include "repl/shared/repl_codec.h"

// The public handle type: a datastream handle points to a CStream.
struct TqReplStream {
 protected:
  ~TqReplStream() = default;
};

namespace nm_TqReplClient {

// What the stream asks of the MQ client, swappable so that a test can run a stream without a
// router.
struct StreamTransport {
  TqErr (*getAppName)(TQMQ_CONN_HANDLE conn, char* buffer, size_t* size);
  TqErr (*resolve)(TQMQ_CONN_HANDLE conn, const char* service, char* buffer, size_t* size,
                   const char** excludes, uint32_t count);
  TqErr (*asyncSend)(TQMQ_CONN_HANDLE conn, TqMessage* msg, uint32_t timeoutMs,
                     AsyncReplyCallback callback, void* user);
  TqErr (*post)(TQMQ_CONN_HANDLE conn, TqMessage* msg);
  void (*sleepMs)(uint32_t ms);
};
// Replaces the transport (null restores the MQ client's) and returns the previous one.
const StreamTransport* setStreamTransport(const StreamTransport* transport);
// The pause between busy retries, through the transport.
void streamSleep(uint32_t ms);

// Limits of the stream's texts.
constexpr size_t kMaxServiceName = 63;
constexpr size_t kMaxServerAddress = 1024;
// Timers, in ms of the 32-bit tick.
constexpr uint32_t kReplyTimeoutMs = 60000;
constexpr uint32_t kSilenceLimitMs = 300000;
constexpr uint32_t kPingAfterMs = 60000;

// Thrown by the CLOSE and RECONNECT handlers and at the end of a snapshot without online flags:
// the stream closes with the reason once the pending notification is delivered.
struct StreamMustBeClosedX {
  uint32_t reason;
};
// Thrown when an operation needs the storage and the stream has none.
struct NullStoragePointerX {};

class CStream;

// The scope of every message and timer handler: a reference on the stream, its lock, a reference
// on its storage, and one pending notification that goes out when the scope ends (then, when it
// was delivered to an unchanged stream and asks for it, the error transition).
class StreamNotifyGuard {
 public:
  explicit StreamNotifyGuard(CStream* stream);
  ~StreamNotifyGuard();
  StreamNotifyGuard(const StreamNotifyGuard&) = delete;
  StreamNotifyGuard& operator=(const StreamNotifyGuard&) = delete;

  void clear() { send_ = false; }
  void set(uint32_t code, uint32_t reason, bool errorClose = false);
  void setText(const char* text) { text_ = text ? text : ""; }
  void setData(const void* data, size_t size) {
    data_ = data;
    size_ = size;
  }
  // When the scope ends, *delivered tells whether the notification reached the stream
  // unchanged.
  void reportTo(bool* delivered) { report_ = delivered; }

 private:
  CStream* stream_;
  IReplClientStorage* storage_;
  bool send_ = true;
  bool errorClose_ = false;
  uint32_t code_ = 0;
  uint32_t reason_ = 0;
  std::string text_;
  const void* data_ = nullptr;
  size_t size_ = 0;
  bool* report_ = nullptr;
};

class CStream final : public TqReplStream, public IStreamTools, public IRegisteredStream {
 public:
  static CStream* Create();  // null when memory runs out
  static CStream* FromHandle(TqReplStream* h) { return static_cast<CStream*>(h); }

  // The stream's lock (BasicLockable).
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

  // IRc
  int32_t AddRef() override;
  int32_t Release() override;

  // IStreamTools
  int32_t GetState() override { return state_; }
  bool Notify(uint32_t code, uint32_t reason) override;
  bool NotifyEx(uint32_t code, uint32_t reason, size_t tableIndex, const void* data, size_t size,
                TqDBRecord* record, bool isNotification) override;
  uint32_t GetDBBusyRetryCount() override;
  uint32_t GetDBBusyRetryPause() override;
  void* GetRecordData(TqDBRecord* record) override;
  int64_t GetRecordRevision(TqDBRecord* record) override;

  // IRegisteredStream
  bool Offer(IReplLLMsg* msg, const char* from, uint64_t channel) override;
  void Tick() override;
  TqErr Close() override;

  // The operations of the exports.
  TqErr Open(IReplClientStorage* storage, TQMQ_CONN_HANDLE conn, const char* service,
             uint32_t flags, TqDBScheme* scheme);
  TqErr SetScheme(TqDBScheme* scheme);
  TqErr Request(const int64_t* revisions, size_t count);
  TqErr RequestPersistent();
  TqErr GetClientScheme(TqDBScheme** out);
  TqErr GetServerScheme(TqDBScheme** out);
  int32_t State();
  TqErr GetServerAddress(char* buffer, size_t* size);
  TqErr GetDBConnection(TqDBConnection** out);
  TqErr GetNextRevision(size_t table, int64_t* out);
  TqErr SetFilter(size_t count, const size_t* tables, const char* const* sources);
  // Replaces the resume state from a blob (null or size 0 empties it), only while the stream is
  // closed: an open stream keeps its state and its open refuses the new one.
  TqErr LoadResumeState(const void* blob, size_t size);
  TqErr GetResumeData(void* buffer, size_t* size);

  // The asynchronous replies (ReplyContext holds a reference, the state and the generation).
  // The MQ client is handed the number of a context in a process-wide table, not the context:
  // it never calls back for a request of a connection freed meanwhile, so the stream's free
  // takes its contexts back (DropPendingReplies), and a reply that still comes finds none.
  struct ReplyContext {
    CStream* stream;
    int32_t state;
    uint32_t generation;
  };
  static void OnOpenReply(TqMessage* reply, void* user);
  static void OnSchemeReply(TqMessage* reply, void* user);
  // Takes the context of a reply out of the table; false when the stream let it go.
  static bool TakeReplyContext(void* user, ReplyContext* out);
  // Forgets the stream's requests in flight and releases their references; for the free of the
  // handle, after its close, by a caller that holds a reference.
  void DropPendingReplies();

 private:
  friend class StreamNotifyGuard;
  CStream();
  ~CStream() override;

  struct Table {
    TqDBTableScheme* scheme = nullptr;
    std::vector<nm_TqReplShared::FieldCodec> fields;
    CCliRecord* record = nullptr;
  };

  IReplClientStorage* storage();  // throws NullStoragePointerX
  // Delivers a notification with the lock left around the storage; false when the stream has no
  // storage or changed meanwhile.
  bool deliver(uint32_t code, uint32_t reason, size_t table, const void* data, size_t size,
               TqDBRecord* record, bool isNotification, const char* text);
  void setState(int32_t state);
  void reset();
  TqErr closeProcessing(uint32_t reason);
  void errorTransition(uint32_t reason);
  TqErr saveResumeState(bool refresh);

  // Messages to the server.
  TqMessage* newMessage(uint32_t type);
  TqErr postClose(uint32_t reason);
  TqErr postPing();
  TqErr postAck();
  TqErr requestData();
  void autoRequest(StreamNotifyGuard* g);
  TqErr selectScheme();
  TqErr startSchemeSetting();
  TqErr sendAsync(TqMessage* msg, AsyncReplyCallback callback);
  TqErr request(bool persistent, const int64_t* revisions, size_t count);

  // Replies and server messages (the lock is held through the guard).
  static void runReply(TqMessage* reply, void* user,
                       void (CStream::*handle)(TqMessage*, StreamNotifyGuard*),
                       void (*logNoStorage)());
  void handleOpenReply(TqMessage* reply, StreamNotifyGuard* g);
  TqErr acceptOpenAns(TqMessage* reply);
  TqErr loadPersistentState();
  void handleSchemeReply(TqMessage* reply, StreamNotifyGuard* g);
  TqErr prepareTables();
  void freeTables();
  void onData(IReplLLMsg* msg, StreamNotifyGuard* g);
  TqErr applyBody(IReplClientStorage* st, const uint8_t* body, size_t size,
                  const uint8_t* dataInfo, size_t infoSize, uint32_t flags, const void* rdi2,
                  size_t rdi2Size, const uint8_t* nulls, size_t nullSize);
  TqErr applyTables(IReplClientStorage* st, const nm_TqReplShared::DataInfo& info,
                    const uint8_t* body, size_t size, const void* rdi2, size_t rdi2Size,
                    const uint8_t* nulls, size_t nullSize);
  TqErr applyRecords(IReplClientStorage* st, uint32_t table,
                     const nm_TqReplWire::ReplTableEntry& entry, nm_TqReplShared::Cursor* body,
                     nm_TqReplShared::Cursor* nulls, bool reduced);
  bool checkSessionAndCounter(IReplLLMsg* msg, const char* what, StreamNotifyGuard* g,
                              bool* apply);
  void onCountedPing(IReplLLMsg* msg, StreamNotifyGuard* g);
  void onClearDeleted(IReplLLMsg* msg, StreamNotifyGuard* g);
  void onClose(IReplLLMsg* msg, StreamNotifyGuard* g);
  void onReconnect(IReplLLMsg* msg, StreamNotifyGuard* g);

  std::atomic<int32_t> refs_{1};
  platform::RecursiveLock lock_;

  // Everything below is guarded by lock_.
  std::string name_;
  uint32_t flags_ = UINT32_MAX;
  int32_t state_ = TQREPL_STATE_CLOSED;
  uint32_t generation_ = 0;
  TQMQ_CONN_HANDLE conn_ = 0;
  TqDBScheme* serverScheme_ = nullptr;
  TqDBScheme* clientScheme_ = nullptr;
  bool schemeGiven_ = false;  // a scheme (or -1) was given at open
  ResumeState resume_;
  std::string serverAddress_;
  uint64_t channel_ = UINT64_MAX;
  uint32_t session_ = UINT32_MAX;
  uint32_t serverVersion_ = UINT32_MAX;
  std::string serverToken_;
  uint32_t expectedCounter_ = 0;
  uint32_t lastSend_ = 0, lastReceive_ = 0, lastData_ = 0;
  IReplClientStorage* storage_ = nullptr;
  bool haveFilters_ = false;
  std::vector<nm_TqReplShared::TableFilter> filters_;  // survive close and reopen
  std::vector<Table> tables_;
  bool resumeMode_ = false;
  bool lifeNumChanged_ = false;
  uint32_t dataFlags_ = 0;  // of the DATA being applied
  std::vector<uint8_t> decompressed_;
  TimeProfiler profiler_;
  // Registered from the scheme's setting to the reset; read by the statistics registry
  // without lock_ (stream_stats.h).
  StreamStatistics stats_;
};

}  // namespace nm_TqReplClient
