// CStream: the object, its lock and notifications, open, close, reset and the error
// transition, the timers, the data requests, the scheme selection and the getters. The
// handling of the server's replies and messages is in stream_protocol.cpp.
#include "repl/client/stream.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "common/plugin.h"
#include "platform/dynlib.h"
#include "platform/tick_count.h"
#include "repl/client/library.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplClient {

using namespace nm_TqReplWire;

namespace {

// Backs the sleepMs slot of the default transport, so busy-retry pauses block the calling thread.
void sleepFor(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const StreamTransport kMqTransport{&TqMQGetAppName, &TqMQServiceResolve, &TqMQAsyncSendMsgNoLock,
                                   &TqMQPostMsg, &sleepFor};
// Null means the MQ client's own functions are in use. Tests swap it through setStreamTransport
// and can restore the default by passing null.
std::atomic<const StreamTransport*> g_transport{nullptr};

const StreamTransport& transport() {
  // The acquire load pairs with the acq_rel exchange in setStreamTransport, so a transport
  // installed on another thread is seen complete.
  const StreamTransport* t = g_transport.load(std::memory_order_acquire);
  return t ? *t : kMqTransport;
}

// Frees a message at scope end.
struct MessageHold {
  TqMessage* msg;
  // Frees on every return path of the message builders below, including the early returns after a
  // failed field set.
  ~MessageHold() { TqMsgFreeMessage(msg); }
};

// The filter functions of the extension library, bound at the first TqReplSetFilter so that a
// program that sets no filter runs without the library.
struct VmFunctions {
  TqErr (*createFromSource)(void** program, const char* source) = nullptr;
  TqErr (*saveToBlock)(void* program, void* buffer, uint64_t* size) = nullptr;
  TqErr (*free)(void* program) = nullptr;
  bool ok = false;
};

const VmFunctions& vmFunctions() {
  static VmFunctions fns;
  static std::once_flag once;
  // call_once binds once per process: if the library or any symbol is missing, every later
  // SetFilter gets TQERR_COMMON_NOT_SUPPORTED without another load attempt.
  std::call_once(once, [] {
    std::string error;
    // The handle is kept for the life of the process; nothing here unloads it.
    void* lib = platform::dynlibLoad("TqSysExt.dll", &error);
    if (lib) {
      fns.createFromSource = reinterpret_cast<decltype(fns.createFromSource)>(
          platform::dynlibSymbol(lib, "TqVMCreateFromSource", &error));
      fns.saveToBlock = reinterpret_cast<decltype(fns.saveToBlock)>(
          platform::dynlibSymbol(lib, "TqVMSaveToBlock", &error));
      fns.free =
          reinterpret_cast<decltype(fns.free)>(platform::dynlibSymbol(lib, "TqVMFree", &error));
    }
    // ok needs all three symbols, because a filter is compiled, saved and freed in one pass; error
    // holds the text of the last failed step.
    fns.ok = fns.createFromSource && fns.saveToBlock && fns.free;
    if (!fns.ok)
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't bind filter functions of TqSysExt;%s",
                  error.c_str());
  });
  return fns;
}

// The contexts of the requests in flight by number (see ReplyContext). Held only to insert, take
// or erase an entry: no call leaves the library with it.
struct PendingReplies {
  std::mutex lock;
  uint64_t last = 0;
  // Keyed by numbers taken from last, which starts at 0 and is pre-incremented, so 0 is never a
  // live key.
  std::unordered_map<uint64_t, CStream::ReplyContext> byId;
};

PendingReplies& pendingReplies() {
  static PendingReplies* p = new PendingReplies;  // outlives every stream: never destroyed
  return *p;
}

}  // namespace

void streamSleep(uint32_t ms) { transport().sleepMs(ms); }

const StreamTransport* setStreamTransport(const StreamTransport* t) {
  // Returns the previous pointer, which may be null when the default was in use.
  return g_transport.exchange(t, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------------------------- guard

StreamNotifyGuard::StreamNotifyGuard(CStream* stream) : stream_(stream) {
  // The reference is taken before the lock so the stream cannot be freed while this scope waits
  // for it or runs.
  stream_->AddRef();
  stream_->lock();
  // The storage gets its own reference because a callback may reset the stream, which releases
  // storage_ while this scope still uses it.
  storage_ = stream_->storage_;
  if (storage_) storage_->AddRef();
}

void StreamNotifyGuard::set(uint32_t code, uint32_t reason, bool errorClose) {
  send_ = true;
  code_ = code;
  reason_ = reason;
  errorClose_ = errorClose;
}

StreamNotifyGuard::~StreamNotifyGuard() {
  bool delivered = false;
  // deliver leaves and re-enters the lock around the callback, so by the time it returns the
  // stream may have been closed or reopened.
  if (send_)
    delivered = stream_->deliver(code_, reason_, 0, data_, size_, nullptr, true, text_.c_str());
  if (report_) *report_ = delivered;
  // The lock is left before the error transition: errorTransition takes the lock itself, and it
  // runs only when the notification reached an unchanged stream, so a stream the callback closed
  // is not moved to ERROR.
  stream_->unlock();
  if (delivered && errorClose_) stream_->errorTransition(reason_);
  if (storage_) storage_->Release();
  // Last, because this may be the final reference and delete the stream.
  stream_->Release();
}

// ------------------------------------------------------------------------------------ object

CStream* CStream::Create() {
  CStream* s = new (std::nothrow) CStream;
  if (s) protocolVersion(s);
  return s;
}

CStream::CStream() { registerStreamCounters(&profiler_); }

CStream::~CStream() {
  freeTables();
  TqSchemeFreeScheme(serverScheme_);
  TqSchemeFreeScheme(clientScheme_);
  if (storage_) storage_->Release();
}

int32_t CStream::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t CStream::Release() {
  // acq_rel so the thread that reaches zero sees every write made by the threads that released
  // before it.
  int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

IReplClientStorage* CStream::storage() {
  // Tick and SetScheme catch this and turn it into TQERR_COMMON_INVALID_OBJECT_STATE.
  if (!storage_) throw NullStoragePointerX{};
  return storage_;
}

bool CStream::deliver(uint32_t code, uint32_t reason, size_t table, const void* data,
                      size_t size, TqDBRecord* record, bool isNotification, const char* text) {
  IReplClientStorage* s = storage_;
  if (!s) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot notify,storage is NULL");
    return false;
  }
  s->AddRef();
  // Snapshot of state and generation taken under the lock; the callback runs without it.
  int32_t state = state_;
  uint32_t generation = generation_;
  // Every handler and API call holds the lock once here (callbacks run with it left, so a
  // nested call starts afresh): leave it around the storage.
  unlock();
  s->Notify(code, reason, table, data, size, record, isNotification, text);
  lock();
  s->Release();
  // Generation changes on every setState, even one to the same state. Example: state SNAPSHOT with
  // generation 5; the callback closes (6) and reopens (7), so false is returned although a later
  // state could equal the old one.
  return state_ == state && generation_ == generation;
}

bool CStream::Notify(uint32_t code, uint32_t reason) {
  return deliver(code, reason, 0, nullptr, 0, nullptr, true, "");
}

bool CStream::NotifyEx(uint32_t code, uint32_t reason, size_t tableIndex, const void* data,
                       size_t size, TqDBRecord* record, bool isNotification) {
  return deliver(code, reason, tableIndex, data, size, record, isNotification, "");
}

uint32_t CStream::GetDBBusyRetryCount() { return busyRetryCount(); }
uint32_t CStream::GetDBBusyRetryPause() { return busyRetryPause(); }

void* CStream::GetRecordData(TqDBRecord* record) {
  void* image = nullptr;
  // A null record and a failing GetBuffers both give null, and GetRecordRevision then reports
  // INT64_MAX.
  if (!record || record->GetBuffers(&image, nullptr) != 0) return nullptr;
  return image;
}

int64_t CStream::GetRecordRevision(TqDBRecord* record) {
  const void* image = GetRecordData(record);
  if (!image) return INT64_MAX;
  // Read as a little-endian 64-bit value at byte offset 8 of the record image.
  return static_cast<int64_t>(tq::loadLE64(static_cast<const uint8_t*>(image) + 8));
}

void CStream::setState(int32_t state) {
  // Bumped before the state changes, so reply contexts and delivered notifications taken earlier
  // no longer match.
  ++generation_;
  state_ = state;
  stats_.SetState(state);
}

void CStream::freeTables() {
  for (Table& t : tables_) {
    TqSchemeFreeTableScheme(t.scheme);
    if (t.record) t.record->Release();
  }
  tables_.clear();
}

void CStream::reset() {
  // Unregistered first because the statistics registry reads stats_ without lock_.
  stats_.Unregister();
  freeTables();
  conn_ = 0;
  TqSchemeFreeScheme(clientScheme_);
  clientScheme_ = nullptr;
  TqSchemeFreeScheme(serverScheme_);
  serverScheme_ = nullptr;
  // Fields such as name_, resume_ and filters_ are not cleared here, so a later Open can resume
  // with the same state and filters.
  if (storage_) storage_->Release();
  storage_ = nullptr;
  // Sentinels mark "no value". session_ = UINT32_MAX makes the first ++session_ in requestData
  // wrap to 0.
  flags_ = UINT32_MAX;
  schemeGiven_ = false;
  // Bumps the generation, so any reply still in flight is seen as belonging to an older stream.
  setState(TQREPL_STATE_CLOSED);
  channel_ = UINT64_MAX;
  session_ = UINT32_MAX;
  serverVersion_ = UINT32_MAX;
}

// ------------------------------------------------------------------------- messages out

TqMessage* CStream::newMessage(uint32_t type) {
  TqMessage* msg = nullptr;
  TqErr err = TqMsgCreateMessage(&msg);
  if (err == 0) err = TqMsgSetFieldUINT32(msg, kFieldType, type);
  if (err == 0) err = TqMsgSetFieldStr(msg, kFieldCategory, kCategoryC2S);
  if (err == 0) err = TqMsgSetFieldStr(msg, kFieldTo, serverAddress_.c_str());
  // Any failed field discards the message, so callers only need to test for null.
  if (err) {
    TqMsgFreeMessage(msg);
    return nullptr;
  }
  return msg;
}

TqErr CStream::postClose(uint32_t reason) {
  // Below OPENED there is no channel to close, so nothing is sent and the call succeeds.
  if (state_ < TQREPL_STATE_OPENED) return 0;
  MessageHold m{newMessage(CLOSE)};
  if (!m.msg) return TQERR_COMMON_NO_MEMORY;
  nm_TqReplShared::Bytes body;
  nm_TqReplShared::composeU4(reason, &body);
  TqErr err = TqMsgSetFieldUINT64(m.msg, kFieldChannel, channel_);
  if (err == 0) err = TqMsgSetBody(m.msg, body.data(), body.size());
  // posted, not sent asynchronously: no reply context or reference is involved.
  if (err == 0) err = transport().post(conn_, m.msg);
  // Updating lastSend_ postpones Tick's next ping by kPingAfterMs.
  if (err == 0) lastSend_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "CLOSE message posted;stream 0x%p", this);
  return err;
}

TqErr CStream::postPing() {
  MessageHold m{newMessage(PING)};
  if (!m.msg) return TQERR_COMMON_NO_MEMORY;
  TqErr err = TqMsgSetFieldUINT64(m.msg, kFieldChannel, channel_);
  if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldSession, session_);
  if (err == 0) err = transport().post(conn_, m.msg);
  if (err) return err;
  // Only a successful post counts as a send for the ping timer.
  lastSend_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "PING message posted;stream 0x%p", this);
  return 0;
}

TqErr CStream::postAck() {
  MessageHold m{newMessage(ACK)};
  if (!m.msg) return TQERR_COMMON_NO_MEMORY;
  // Throws NullStoragePointerX when the stream has no storage.
  TqErr err = storage()->ComposeRevisions(m.msg);
  if (err == 0) err = TqMsgSetFieldUINT64(m.msg, kFieldChannel, channel_);
  if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldSession, session_);
  if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldCount, expectedCounter_);
  if (err == 0) err = transport().post(conn_, m.msg);
  if (err) return err;
  // lastData_ is refreshed too, so Tick's snapshot silence check counts from this acknowledgement.
  lastSend_ = lastData_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "ACK message posted;stream 0x%p", this);
  return 0;
}

TqErr CStream::requestData() {
  // Each request opens a new session, and the counter restarts at 0 for it. Example: after reset,
  // session_ is UINT32_MAX, so the first request uses session 0.
  ++session_;
  expectedCounter_ = 0;
  bool online = (flags_ & TQREPL_OPEN_START_ONLINE) != 0;
  MessageHold m{newMessage(online ? START_ONLINE : COMBINE)};
  if (!m.msg) return TQERR_COMMON_NO_MEMORY;
  TqErr err = 0;
  if (!online) {
    err = storage()->ComposeRevisions(m.msg);
    // The value sent depends only on TQREPL_OPEN_REDUCED_DELETED; an online start sends no
    // revisions and no flags.
    uint32_t flags = (flags_ & TQREPL_OPEN_REDUCED_DELETED) ? 3 : 1;
    if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldFlags, flags);
  }
  if (err == 0) err = TqMsgSetFieldUINT64(m.msg, kFieldChannel, channel_);
  if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldSession, session_);
  if (err == 0) err = transport().post(conn_, m.msg);
  if (err) return err;
  // Both timers restart at the request, giving the server kSilenceLimitMs to begin the snapshot.
  lastSend_ = lastData_ = platform::tickCount();
  // The state changes only after a successful post, so a failed request leaves the previous state
  // in place.
  setState(TQREPL_STATE_SNAPSHOT);
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Data requested;stream 0x%p;channel 0x%I64X;session %d",
               this, channel_, session_);
  return 0;
}

void CStream::autoRequest(StreamNotifyGuard* g) {
  if (state_ != TQREPL_STATE_SCHEME_SET && state_ != TQREPL_STATE_SNAPSHOT &&
      state_ != TQREPL_STATE_ONLINE) {
    // errorClose makes the guard run the error transition after the notification, unless the
    // callback changed the stream.
    g->set(TQREPL_CLIENT_NOTIF_REQUEST_FAILED, TQERR_REPL_WRONG_STATE, true);
    return;
  }
  // An empty revision list is passed as null with count 0.
  const int64_t* revs = resume_.revisions.empty() ? nullptr : resume_.revisions.data();
  TqErr err = storage()->SetRevisions(clientScheme_, revs, resume_.revisions.size());
  if (err == 0) err = requestData();
  // Any failure from SetRevisions or requestData ends in a REQUEST_FAILED notification followed by
  // an error close.
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Data request failed (auto);stream 0x%p",
                this);
    g->set(TQREPL_CLIENT_NOTIF_REQUEST_FAILED, err, true);
  }
}

TqErr CStream::sendAsync(TqMessage* msg, AsyncReplyCallback callback) {
  PendingReplies& p = pendingReplies();
  uint64_t id = 0;
  try {
    // Only the id allocation and the insert run under the table mutex; the send below runs without
    // it.
    std::lock_guard<std::mutex> l(p.lock);
    id = ++p.last;
    // The context records state and generation at send time, so the reply handler can tell whether
    // the stream has moved on since then.
    p.byId.emplace(id, ReplyContext{this, state_, generation_});
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  // This reference belongs to the table entry. It is released by whoever takes the entry: the
  // reply callback, the failure path below, or DropPendingReplies.
  AddRef();
  TqErr err = transport().asyncSend(conn_, msg, kReplyTimeoutMs, callback,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (err) {
    ReplyContext ctx{};
    // The entry may already have been taken by DropPendingReplies on another thread, which has
    // then released the reference itself. Releasing only when this call got the entry keeps the
    // count balanced.
    if (TakeReplyContext(reinterpret_cast<void*>(static_cast<uintptr_t>(id)), &ctx)) Release();
  }
  return err;
}

bool CStream::TakeReplyContext(void* user, ReplyContext* out) {
  PendingReplies& p = pendingReplies();
  std::lock_guard<std::mutex> l(p.lock);
  // The user pointer carries the number given in sendAsync, not an address.
  auto it = p.byId.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)));
  if (it == p.byId.end()) return false;
  *out = it->second;
  p.byId.erase(it);
  return true;
}

void CStream::DropPendingReplies() {
  PendingReplies& p = pendingReplies();
  int dropped = 0;
  {
    std::lock_guard<std::mutex> l(p.lock);
    for (auto it = p.byId.begin(); it != p.byId.end();) {
      if (it->second.stream == this) {
        it = p.byId.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  // The caller's own reference keeps the object alive through these.
  for (; dropped > 0; --dropped) Release();
}

// ------------------------------------------------------------------------------- open/close

TqErr CStream::Open(IReplClientStorage* storage, TQMQ_CONN_HANDLE conn, const char* service,
                    uint32_t flags, TqDBScheme* scheme) {
  // Null arguments are refused before the lock is taken.
  if (!conn || !service || !storage) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The name field holds 63 characters: a longer name is refused, not cut to another service.
  if (std::strlen(service) > kMaxServiceName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // CStream has lock/unlock, so lock_guard works on it; the lock is re-entrant, which lets a
  // callback call Open on its own stream.
  std::lock_guard<CStream> hold(*this);
  int32_t major = 0, minor = 0;
  char build = 0;
  auto* plugin = dynamic_cast<IMQPlugin*>(storage);
  if (!plugin) return TQERR_COMMON_INVALID_INTERFACE_VERSION;
  // Requires plugin interface version 8.0, and reports the build back through major, minor and
  // build.
  if (TqErr err = plugin->CheckVersion(8, 0, &major, &minor, kPluginBuild, &build)) return err;
  if (storage_) return TQERR_COMMON_ALREADY_INITIALIZED;
  // From here on the storage is attached; each failure below calls reset, which releases it and
  // returns the stream to CLOSED so Open can be tried again.
  storage->AddRef();
  storage_ = storage;
  storage->AttachStream(this);
  if (state_ != TQREPL_STATE_CLOSED) return TQERR_REPL_WRONG_STATE;

  conn_ = conn;
  char app[1024];
  size_t size = sizeof app;
  if (TqErr err = transport().getAppName(conn, app, &size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Cannot get mq app name;stream 0x%p",
                this);
    reset();
    return err;
  }
  // The resolver is given a single exclusion: a dot followed by this program's app name.
  std::string exclude = std::string(".") + app;
  const char* excludes[1] = {exclude.c_str()};
  // One byte more than kMaxServerAddress, leaving room for the terminator.
  char address[kMaxServerAddress + 1];
  size = sizeof address;
  if (TqErr err = transport().resolve(conn, service, address, &size, excludes, 1)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Cannot resolve service;stream 0x%p,service %s", this, service);
    reset();
    return err;
  }
  serverAddress_ = address;
  setState(TQREPL_STATE_OPENING);
  name_ = service;
  flags_ = flags;
  // The TQREPL_RESUME_SCHEME sentinel selects the previous session's scheme, while schemeGiven_ is
  // true for the sentinel too, so SetScheme is refused after either.
  resumeMode_ = scheme == TQREPL_RESUME_SCHEME;
  schemeGiven_ = scheme != nullptr;
  if (scheme && !resumeMode_) {
    if (TqErr err = TqDBMakeNewPtrScheme(scheme, &clientScheme_)) {
      reset();
      return err;
    }
  }

  MessageHold m{newMessage(OPEN)};
  TqErr err = m.msg ? 0 : TQERR_COMMON_NO_MEMORY;
  if (err == 0) err = TqMsgSetFieldUINT32(m.msg, kFieldVersion, protocolVersion(this));
  if (err == 0) err = TqMsgSetFieldStr(m.msg, kFieldServiceTo, service);
  // Open returns once the request is out; OnOpenReply carries the stream on to OPENED.
  if (err == 0) err = sendAsync(m.msg, &CStream::OnOpenReply);
  if (err) {
    reset();
    return err;
  }
  // Set only after the send succeeded, for the ping timer in Tick.
  lastSend_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory,
               "Stream opening started;stream 0x%p,type %d,name '%s',server_addr '%s'", this,
               static_cast<int>(flags), service, serverAddress_.c_str());
  return 0;
}

TqErr CStream::closeProcessing(uint32_t reason) {
  TqErr result = 0;
  if (storage_) {
    if (TqErr err = storage_->OnClose(reason)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Error while processing datastream close;stream 0x%p", this);
      result = err;
    }
    // The state is saved only when a resume scheme exists, and before reset, which drops the
    // storage and would make saveResumeState fail.
    if (resume_.scheme) saveResumeState(true);
  } else {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot notify,storage is NULL,thread 0x%lX",
                static_cast<unsigned long>(
                    std::hash<std::thread::id>{}(std::this_thread::get_id())));
  }
  profiler_.Report();
  reset();
  // Called after reset, because removal may drop the registry's reference on the stream.
  registryRemove(this);
  return result;
}

TqErr CStream::Close() {
  // This extra reference keeps the object alive through registryRemove, which may drop the
  // registry's reference.
  AddRef();
  TqErr result = 0;
  {
    std::lock_guard<CStream> hold(*this);
    if (state_ != TQREPL_STATE_CLOSED) {
      // Below OPENED there is no channel, so only the local processing runs.
      if (state_ >= TQREPL_STATE_OPENED)
        if (postClose(0) != 0)
          TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't post CLOSE message;stream 0x%p",
                      this);
      result = closeProcessing(0);
    } else {
      registryRemove(this);
    }
  }
  Release();
  return result;
}

void CStream::errorTransition(uint32_t reason) {
  std::lock_guard<CStream> hold(*this);
  // Closed and errored streams are left alone, so a second error leaves only one CLOSE message and
  // one OnError.
  if (state_ == TQREPL_STATE_CLOSED || state_ == TQREPL_STATE_ERROR) return;
  // The CLOSE carries the error reason; a failure to post it does not stop the transition.
  postClose(reason);
  if (storage_) {
    if (TqErr err = storage_->OnError(reason))
      TQLOG_GATED(TqLogWarningEx, kLogCategory, "Couldn't process error;stream 0x%p;error %R",
                  this, err);
    saveResumeState(true);
  } else {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot set error state,storage is NULL");
  }
  // No reset here: the storage, schemes and channel stay until Close.
  setState(TQREPL_STATE_ERROR);
}

TqErr CStream::saveResumeState(bool refresh) {
  // Before a scheme is set there are no revisions, so nothing is saved and the call succeeds.
  if (state_ < TQREPL_STATE_SCHEME_SET) return 0;
  if (!storage_) return TQERR_COMMON_INVALID_OBJECT_STATE;
  if (refresh) {
    if (TqErr err = resume_.RefreshRevisions(storage_)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Couldn't update revs in binary state object;stream 0x%p", this);
      return err;
    }
  }
  // A non-persistent storage keeps the refreshed revisions only in resume_, where GetResumeData
  // can still read them.
  if (!storage_->IsPersistent()) return 0;
  std::vector<uint8_t> blob;
  if (TqErr err = resume_.Write(&blob)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't get blob data;stream 0x%p",
                this);
    return err;
  }
  if (TqErr err = storage_->SaveStateBlob(blob.data(), blob.size())) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't save blob data;stream 0x%p",
                this);
    return err;
  }
  return 0;
}

TqErr CStream::LoadResumeState(const void* blob, size_t size) {
  std::lock_guard<CStream> hold(*this);
  // While open, the blob is ignored and 0 is returned.
  if (state_ != TQREPL_STATE_CLOSED) return 0;
  return resume_.Read(blob, size);
}

TqErr CStream::GetResumeData(void* buffer, size_t* size) {
  std::lock_guard<CStream> hold(*this);
  // No resume scheme means no data: *size becomes 0, and a null buffer gets
  // TQERR_COMMON_REAL_SIZE_RETURNED as a size query.
  if (!resume_.scheme) {
    if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
    *size = 0;
    return buffer ? 0 : TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  // Revisions are refreshed only once a scheme is set and a storage is attached; otherwise those
  // kept in resume_ are written out.
  if (state_ >= TQREPL_STATE_SCHEME_SET && storage_)
    if (TqErr err = resume_.RefreshRevisions(storage_)) return err;
  std::vector<uint8_t> blob;
  if (TqErr err = resume_.Write(&blob)) return err;
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t have = *size;
  *size = blob.size();
  // Size protocol: *size always gets the needed size. A null buffer asks only for it, and a
  // smaller buffer gets BUFFER_TOO_SMALL without being written.
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (have < blob.size()) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, blob.data(), blob.size());
  return 0;
}

// ------------------------------------------------------------------------------- timers

void CStream::Tick() {
  StreamNotifyGuard g(this);
  // Nothing is notified unless a branch below calls set.
  g.clear();
  if (state_ < TQREPL_STATE_OPENED) return;
  for (size_t t = 0; t < stats_.tableCount(); ++t) stats_.RollWindows(t);
  // The differences below are unsigned 32-bit, so a tick wrap does not cause a false timeout.
  // Example: lastData_ 0xFFFFFF00 and now 0x100 give 0x200, which is 512 ms.
  uint32_t now = platform::tickCount();
  // A silent snapshot starts a new session instead of timing out.
  if (state_ == TQREPL_STATE_SNAPSHOT && now - lastData_ > kSilenceLimitMs) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "No data from server in snapshot. Starting new session..;stream 0x%p", this);
    TqErr err;
    try {
      err = requestData();
    } catch (const NullStoragePointerX&) {
      err = TQERR_COMMON_INVALID_OBJECT_STATE;
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Data request failed;stream 0x%p",
                  this);
      g.set(TQREPL_CLIENT_NOTIF_REQUEST_FAILED, err, true);
    }
    // The timeout and ping checks are skipped on this tick.
    return;
  }
  // Receive silence longer than kSilenceLimitMs closes with a timeout; otherwise a ping goes out
  // once kPingAfterMs has passed since the last send.
  if (now - lastReceive_ > kSilenceLimitMs) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Timeout;stream 0x%p", this);
    g.set(TQREPL_CLIENT_NOTIF_TIMEOUT, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT, true);
  } else if (now - lastSend_ >= kPingAfterMs) {
    if (TqErr err = postPing()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't post ping;stream 0x%p",
                  this);
      g.set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    }
  }
}

// -------------------------------------------------------------------------- scheme choice

TqErr CStream::selectScheme() {
  if (state_ != TQREPL_STATE_OPENED) return TQERR_REPL_WRONG_STATE;
  if (!serverScheme_) return TQERR_REPL_WRONG_SCHEME;
  // Each helper frees the old clientScheme_ only after the new one was made, so a failure leaves
  // the current scheme in place.
  auto replace = [this](TqDBScheme* s) {
    TqDBScheme* copy = nullptr;
    TqErr err = TqDBMakeNewPtrScheme(s, &copy);
    if (err == 0) {
      TqSchemeFreeScheme(clientScheme_);
      clientScheme_ = copy;
    }
    return err;
  };
  auto replaceWithLifeNum = [this](uint32_t lifeNum) {
    TqDBScheme* copy = nullptr;
    TqErr err = TqSchemeCopySchemeWithNewLifeNum(clientScheme_, &copy, lifeNum);
    if (err == 0) {
      TqSchemeFreeScheme(clientScheme_);
      clientScheme_ = copy;
    }
    return err;
  };
  // Resume mode needs a saved previous scheme and takes the server's scheme or the saved one, as
  // the saved flag says. A scheme given at open is kept and clears the flag; without one the
  // server's scheme is used and the flag is set.
  if (resumeMode_) {
    if (!resume_.scheme) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLogCategory,
                  "Can't resume replication without info about previous session;stream 0x%p",
                  this);
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    if (resume_.flags & ResumeState::kServerScheme) {
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Using server schema (resume mode);stream 0x%p",
                   this);
      if (TqErr err = replace(serverScheme_)) return err;
    } else {
      TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                   "Using prev custom schema (resume mode);stream 0x%p", this);
      if (TqErr err = replace(resume_.scheme)) return err;
    }
  } else if (clientScheme_) {
    resume_.flags &= ~ResumeState::kServerScheme;
  } else {
    if (TqErr err = replace(serverScheme_)) return err;
    resume_.flags |= ResumeState::kServerScheme;
    TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Using server schema;stream 0x%p", this);
  }

  // The comparison ignores the life number. Equal including custom fields: the saved scheme is
  // taken whole. Different only in custom fields: the desired scheme keeps its fields but takes
  // the saved life number.
  if (resume_.scheme) {
    if (TqSchemeEqualSchemesEx(clientScheme_, resume_.scheme, TQSCHEME_EQ_NO_LIFENUM)) {
      if (TqSchemeEqualSchemesEx(clientScheme_, resume_.scheme, TQSCHEME_EQ_CUSTOM)) {
        TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                     "Desired schema is equal to prev schema (lifenum ignored);stream 0x%p", this);
        if (TqErr err = replace(resume_.scheme)) return err;
      } else {
        TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                     "Desired schema differs from prev schema only by custom fields (lifenum "
                     "ignored);stream 0x%p",
                     this);
        uint32_t lifeNum = 0;
        TqSchemeGetLifeNum(resume_.scheme, &lifeNum);
        if (TqErr err = replaceWithLifeNum(lifeNum)) return err;
      }
    } else {
      TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                   "Desired schema is not equal to prev schema (lifenum ignored);stream 0x%p",
                   this);
    }
  }

  std::vector<uint32_t> tableMap;
  std::vector<std::vector<uint32_t>> fieldMap;
  // Any incompatibility ends the selection before the life numbers are looked at.
  if (TqErr err =
          nm_TqReplShared::replCheckSchemeCompatibility(serverScheme_, clientScheme_, &tableMap,
                                                        &fieldMap)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "client scheme is incompatible with server scheme");
    return err;
  }

  uint32_t clientLife = 0, serverLife = 0;
  TqSchemeGetLifeNum(clientScheme_, &clientLife);
  TqSchemeGetLifeNum(serverScheme_, &serverLife);
  TQLOG_GATED0(TqLogInfoEx, kLogCategory,
               "Current life numbers;stream 0x%p;Name '%s';Client lifenumber %d;Server "
               "lifenumber %d",
               this, name_.c_str(), clientLife, serverLife);
  lifeNumChanged_ = false;
  // The client's life number may not run ahead of the server's.
  if (clientLife > serverLife) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_LIFE_NUMBER_MISMATCH, kLogCategory,
                "Lifenumber mismatch;stream 0x%p;Name '%s';Client lifenumber %d;Server "
                "lifenumber %d",
                this, name_.c_str(), clientLife, serverLife);
    return TQERR_REPL_LIFE_NUMBER_MISMATCH;
  }
  // A lower client life number is raised to the server's after the storage is told. Example:
  // client 3, server 5 gives OnLifeNumChanged, then a client scheme with life number 5.
  if (clientLife < serverLife) {
    // storage() throws NullStoragePointerX without a storage; SetScheme catches it.
    if (TqErr err = storage()->OnLifeNumChanged(serverScheme_, clientScheme_)) return err;
    if (TqErr err = replaceWithLifeNum(serverLife)) return err;
    lifeNumChanged_ = true;
    TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                 "Life number changed notification triggered;stream 0x%p;Name '%s';Client "
                 "lifenumber %d;Server lifenumber %d",
                 this, name_.c_str(), clientLife, serverLife);
  }
  return 0;
}

TqErr CStream::startSchemeSetting() {
  if (state_ != TQREPL_STATE_OPENED) return TQERR_REPL_WRONG_STATE;
  size_t size = 0;
  // A first call with a null buffer reports the block size; either 0 or
  // TQERR_COMMON_REAL_SIZE_RETURNED counts as success.
  TqErr err = TqSchemeSaveSchemeToBlock(clientScheme_, nullptr, &size);
  if (err != 0 && err != TQERR_COMMON_REAL_SIZE_RETURNED) return err;
  // The body is a 4-byte little-endian length followed by the scheme block. Example: a 200-byte
  // block gives a 204-byte body starting with 200.
  std::vector<uint8_t> body(4 + size);
  err = TqSchemeSaveSchemeToBlock(clientScheme_, body.data() + 4, &size);
  if (err) return err;
  tq::storeLE32(body.data(), static_cast<uint32_t>(size));
  // Trims the body when the second call reports a smaller size.
  body.resize(4 + size);
  MessageHold m{newMessage(SCHEME)};
  if (!m.msg) return TQERR_COMMON_NO_MEMORY;
  err = TqMsgSetFieldUINT64(m.msg, kFieldChannel, channel_);
  if (err == 0) err = TqMsgSetBody(m.msg, body.data(), body.size());
  // The filter field goes out only once SetFilter has succeeded. With an empty filter list the
  // field still goes out, with length 0.
  if (err == 0 && haveFilters_) {
    nm_TqReplShared::Bytes filters;
    nm_TqReplShared::composeFilters(filters_, &filters);
    static const uint8_t kNone = 0;
    err = TqMsgSetField(m.msg, kFieldFilter, filters.empty() ? &kNone : filters.data(),
                        filters.size());
  }
  if (err) return err;
  // Set before the send so the reply context records SCHEME_SETTING; it falls back to OPENED if
  // the send fails.
  setState(TQREPL_STATE_SCHEME_SETTING);
  if ((err = sendAsync(m.msg, &CStream::OnSchemeReply)) != 0) {
    setState(TQREPL_STATE_OPENED);
    return err;
  }
  lastSend_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Scheme setting started;stream 0x%p", this);
  return 0;
}

// ---------------------------------------------------------------------- API operations

TqErr CStream::SetScheme(TqDBScheme* scheme) {
  std::lock_guard<CStream> hold(*this);
  if (state_ != TQREPL_STATE_OPENED) return TQERR_REPL_WRONG_STATE;
  if (!serverScheme_) return TQERR_REPL_WRONG_SCHEME;
  // Allowed only when the stream was opened with TQREPL_OPEN_MANUAL_SCHEME and no scheme or
  // sentinel was given at open.
  if (!(flags_ & TQREPL_OPEN_MANUAL_SCHEME) || schemeGiven_) return TQERR_REPL_SCHEME_ALREADY_SET;
  resumeMode_ = scheme == TQREPL_RESUME_SCHEME;
  // A null scheme keeps whatever clientScheme_ holds, and selectScheme then falls back to the
  // server's scheme if there is none.
  if (scheme && !resumeMode_) {
    TqDBScheme* copy = nullptr;
    if (TqErr err = TqDBMakeNewPtrScheme(scheme, &copy)) return err;
    TqSchemeFreeScheme(clientScheme_);
    clientScheme_ = copy;
  }
  try {
    if (TqErr err = selectScheme()) return err;
  } catch (const NullStoragePointerX&) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot set scheme,storage is NULL");
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  return startSchemeSetting();
}

TqErr CStream::Request(const int64_t* revisions, size_t count) {
  return request(false, revisions, count);
}

TqErr CStream::RequestPersistent() { return request(true, nullptr, 0); }

// A manual data request: a persistent storage asks from the revisions it keeps, another from
// the revisions given or, without them, from those the stream has kept.
TqErr CStream::request(bool persistent, const int64_t* revisions, size_t count) {
  std::lock_guard<CStream> hold(*this);
  if (!storage_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot request,storage is NULL");
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  // The request kind must match the storage: Request for non-persistent storages,
  // RequestPersistent for persistent ones.
  if (storage_->IsPersistent() != persistent) return TQERR_REPL_WRONG_STATE;
  if (state_ != TQREPL_STATE_SCHEME_SET && state_ != TQREPL_STATE_SNAPSHOT &&
      state_ != TQREPL_STATE_ONLINE)
    return TQERR_REPL_WRONG_STATE;
  TqErr err = 0;
  // Given revisions win. Without them the resume revisions are used when a resume scheme exists;
  // otherwise the storage's revisions are left as they are.
  if (revisions && count) {
    err = storage_->SetRevisions(clientScheme_, revisions, count);
  } else if (resume_.scheme) {
    const int64_t* revs = resume_.revisions.empty() ? nullptr : resume_.revisions.data();
    err = storage_->SetRevisions(clientScheme_, revs, resume_.revisions.size());
  }
  if (err == 0) err = requestData();
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't post REQUEST message; stream 0x%p", this);
  return err;
}

TqErr CStream::GetClientScheme(TqDBScheme** out) {
  std::lock_guard<CStream> hold(*this);
  *out = nullptr;
  // Without a scheme, *out stays null and 0 is returned.
  return clientScheme_ ? TqDBMakeNewPtrScheme(clientScheme_, out) : 0;
}

TqErr CStream::GetServerScheme(TqDBScheme** out) {
  std::lock_guard<CStream> hold(*this);
  *out = nullptr;
  return serverScheme_ ? TqDBMakeNewPtrScheme(serverScheme_, out) : 0;
}

int32_t CStream::State() {
  std::lock_guard<CStream> hold(*this);
  return state_;
}

TqErr CStream::GetServerAddress(char* buffer, size_t* size) {
  std::lock_guard<CStream> hold(*this);
  if (state_ < TQREPL_STATE_OPENING) return TQERR_REPL_WRONG_STATE;
  // Includes the terminator. Example: address "abc" needs 4, and a 3-byte buffer gets
  // BUFFER_TOO_SMALL with *size set to 4.
  size_t need = serverAddress_.size() + 1;
  size_t have = *size;
  *size = need;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (have < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, serverAddress_.c_str(), need);
  return 0;
}

TqErr CStream::GetDBConnection(TqDBConnection** out) {
  std::lock_guard<CStream> hold(*this);
  if (!storage_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot get DB-conn,storage is NULL");
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  return storage_->GetDBConnection(out);
}

TqErr CStream::GetNextRevision(size_t table, int64_t* out) {
  std::lock_guard<CStream> hold(*this);
  if (!storage_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot get next revision,storage is NULL");
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  if (state_ != TQREPL_STATE_SNAPSHOT && state_ != TQREPL_STATE_ONLINE)
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  const int64_t* revs = nullptr;
  // The storage's count bounds the table index.
  uint64_t n = storage_->GetRevisions(&revs);
  if (table >= n) return TQERR_DB_NO_SUCH_TABLE;
  *out = revs[table];
  return 0;
}

TqErr CStream::SetFilter(size_t count, const size_t* tables, const char* const* sources) {
  std::lock_guard<CStream> hold(*this);
  // Filters travel in the SCHEME message, so they can only change before scheme setting starts.
  if (state_ >= TQREPL_STATE_SCHEME_SETTING) return TQERR_REPL_WRONG_STATE;
  // Cleared first, so any failure below leaves the stream with no filters.
  filters_.clear();
  haveFilters_ = false;
  if (count && (!tables || !sources)) return TQERR_COMMON_WRONG_ARGUMENTS;
  const VmFunctions& vm = vmFunctions();
  if (!vm.ok) return TQERR_COMMON_NOT_SUPPORTED;
  std::vector<nm_TqReplShared::TableFilter> built;
  for (size_t i = 0; i < count; ++i) {
    // Table numbers go out as 32-bit values, so larger indexes are refused.
    if (!sources[i] || tables[i] > UINT32_MAX) return TQERR_COMMON_WRONG_ARGUMENTS;
    void* program = nullptr;
    if (TqErr err = vm.createFromSource(&program, sources[i])) return err;
    uint64_t size = 0;
    // Two-pass save: a size query, then the save into a buffer of that size.
    TqErr err = vm.saveToBlock(program, nullptr, &size);
    nm_TqReplShared::TableFilter f;
    f.table = static_cast<uint32_t>(tables[i]);
    if (err == TQERR_COMMON_REAL_SIZE_RETURNED || err == 0) {
      f.code.resize(static_cast<size_t>(size));
      err = vm.saveToBlock(program, f.code.data(), &size);
    }
    // Each program is freed before its error is returned, so a failure does not leak it.
    vm.free(program);
    if (err) return err;
    built.push_back(std::move(f));
  }
  filters_ = std::move(built);
  // With count 0 this still sets haveFilters_, so the scheme message carries an empty filter
  // field.
  haveFilters_ = true;
  return 0;
}

}  // namespace nm_TqReplClient
