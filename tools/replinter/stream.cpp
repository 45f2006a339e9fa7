/*
 * Runs one replication in-stream: a store built from the type flags, the out-streams listed in INI
 * section "stream:<name>", and an upstream datastream of the repl client library. Init must run
 * once before any tick. It reads the out-stream entries, registers statistics, starts the delay
 * stage, opens the store and creates the datastream handle. OnTick then opens the upstream on the
 * router connection. The library calls ReplCallback, which hands records to the delay stage and
 * notifications to OnNotify. The shared state_ moves 1 (to open) → 2 (opened) → 3 (data
 * requested); 4 asks for a final close and 0 is closed for good.
 */
#include "tools/replinter/stream.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/rc.h"
#include "platform/tick_count.h"
#include "tools/replinter/db_wrapper.h"
#include "tools/replinter/isam_wrapper.h"
#include "tools/replinter/shell.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {

namespace {

// Every in-stream registers a module under this one name, with itself as the module's user
// pointer.
constexpr const char* kStatModule = "Datastream@ReplInter";
// Open flags: stay online after the snapshot, the data request made by the caller; in
// online-server mode go online without a snapshot.
constexpr uint32_t kOpenFlags = 0x101;
// OnTick picks this set instead of kOpenFlags when the stream was made with kTypeOnlineServer.
constexpr uint32_t kOpenFlagsOnlineServer = 0x102;

// The "%s" copy cuts the text at kMaxStreamName characters and always ends it with a NUL; a null
// source gives an empty name.
void copyName(char (&to)[kMaxStreamName + 1], const char* from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// The statistic "Invalidate": stops the in-stream at its next tick.
class CStatFunctorInvalidate final : public tq::RefCounted<IStatFunctor> {
 public:
  // Holds a plain pointer to the stream; the stream's destructor unregisters its statistics module
  // before its other members are freed.
  explicit CStatFunctorInvalidate(CStream* stream) : stream_(stream) {}
  // Only marks the stream with state 4; the worker's next OnTick sees it and runs Close(true), so
  // the caller of the statistic never tears the stream down itself. The text is a strdup copy,
  // released by FreeResult with free.
  char* Invoke() override {
    stream_->SetState(4);
    char text[160];
    std::snprintf(text, sizeof text, "Stream %s was invalidated;stream 0x%p",
                  stream_->UpstreamName(), static_cast<void*>(stream_));
    return strdup(text);
  }
  void FreeResult(char* text) override { std::free(text); }

 private:
  CStream* stream_;
};

}  // namespace

// ----------------------------------------------------------------------------- CStream

namespace {

// The store by the type flags: a database, an ISAM store, or the online server's ISAM store.
IWrapper* makeStorage(const char* name, const char* connectString, uint32_t typeFlags) {
  // The store gets the name cut to kMaxStreamName characters, the same bound as the stream's own
  // name buffers.
  char stored[kMaxStreamName + 1];
  copyName(stored, name);
  const bool strictInsert = (typeFlags & kTypeStrictInsert) != 0;
  const bool storeOnly = (typeFlags & kTypeStoreOnly) != 0;
  const bool removeDeleted = (typeFlags & kTypeRemoveDeleted) != 0;
  // A clear ISAM bit always gives a database store, whatever the online-server bit says; only ISAM
  // plus online-server gives the online server's store.
  if (!(typeFlags & kTypeIsam))
    return new CDBWrapper(stored, connectString, strictInsert, storeOnly, removeDeleted);
  if (!(typeFlags & kTypeOnlineServer)) {
    auto* isam = new CISAMWrapper(stored, connectString, strictInsert, storeOnly, removeDeleted);
    // An ISAM store is saved on close only if a stream manager exists and asks for it.
    isam->SetSaveOnClose(TheStreamMan() && TheStreamMan()->SaveOnClose());
    return isam;
  }
  // An online server's store is never saved when it closes.
  return new COnlineServerISAMWrapper(stored, connectString, strictInsert, storeOnly,
                                      removeDeleted);
}

}  // namespace

// delay_ receives storage_.get(), which points at the new store only if storage_ is declared
// before delay_ in the class, since members are built in declaration order.
CStream::CStream(const char* name, TqDBScheme* customScheme, const char* connectString,
                 uint32_t typeFlags)
    : customScheme_(customScheme),
      storage_(makeStorage(name, connectString, typeFlags)),
      delay_(storage_.get(), this),
      onlineServerMode_((typeFlags & kTypeOnlineServer) != 0) {
  // Both names start equal; upstreamName_ alone changes when a redirect moves the stream to a
  // snapshot server and back.
  copyName(name_, name);
  copyName(upstreamName_, name);
  // Four counters: index 0 ("int1") times OnDataBegin in OnNotify; Close reports all of them.
  for (const char* counter : {"int1", "int2", "int3", "int4"}) profiler_.Register(counter);
}

// Teardown order: close the store, drop the out-streams, unregister the statistics so "Invalidate"
// can no longer reach this object, then free the store, the datastream handle and the custom
// scheme the stream owns.
CStream::~CStream() {
  if (storage_) storage_->Close(true);
  outStreams_.clear();
  unregisterStatistics();
  storage_.reset();
  if (repl_) TqReplFreeDatastream(repl_);
  repl_ = nullptr;
  if (customScheme_) TqSchemeFreeScheme(customScheme_);
  customScheme_ = nullptr;
}

// The base in-stream accepts every source.
bool CStream::ApplyFilters(CStream*) { return true; }

// A linear search over the out-streams by exact, case-sensitive name.
bool CStream::HasOutStream(const std::string& name) const {
  for (const auto& o : outStreams_)
    if (o->Name() == name) return true;
  return false;
}

// Called for each key of the section; keys other than "stream" (any case) are skipped. The value
// is "name;scheme;filter", split at the first three ';'. For example "out1;schA" gives name
// "out1", scheme "schA" and no filter, and "out1;;f" gives an empty scheme and filter "f". Text
// after a third ';' is dropped. An empty name cancels the enumeration and leaves its error in
// entryError_, which Init reads instead of the enumeration's result.
TqErr CStream::enumOutStream(const char*, const char* key, char* value, void* context) {
  auto* self = static_cast<CStream*>(context);
  if (strcasecmp(key, "stream") != 0) return 0;
  const std::string text = value ? value : "";
  OutStreamEntry entry;
  const size_t first = text.find(';');
  entry.name = text.substr(0, first);
  if (entry.name.empty()) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't get out-stream name;ini-value '%s'", text.c_str());
    self->entryError_ = TQERR_COMMON_WRONG_ARGUMENTS;
    return TQERR_COMMON_CANCEL_ENUM;
  }
  if (first != std::string::npos) {
    const size_t second = text.find(';', first + 1);
    entry.scheme = text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                      : second - first - 1);
    if (second != std::string::npos) {
      const size_t third = text.find(';', second + 1);
      entry.filterScheme = text.substr(
          second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    }
  }
  self->entries_.push_back(std::move(entry));
  return 0;
}

// Order matters: the entries are read and checked first, then the statistics are registered. The
// default out-stream is added next, and the store-only mode is decided from the final entry list.
// The store is opened only after every out-stream exists, and the datastream handle is made last.
// An early return leaves what was already built for the destructor to release.
TqErr CStream::Init(bool defaultOutStream, uint32_t msgTimeout) {
  const std::string section = std::string("stream:") + name_;
  entries_.clear();
  entryError_ = 0;
  TqIniCustEnumKeys(TQINI_PROCESS, section.c_str(), &CStream::enumOutStream, this);
  if (entryError_) return entryError_;

  if (TqErr err = registerStatistics()) return err;

  // With no "stream" keys and defaultOutStream set, one out-stream named after the in-stream
  // itself is made, with no schemes.
  if (entries_.empty() && defaultOutStream) entries_.push_back(OutStreamEntry{name_, "", ""});

  const int32_t replDelay = TqIniCustGetInt(TQINI_PROCESS, section.c_str(), "repldelay", 0);
  // Any non-zero delay below the message time-out warns. For example repldelay 200 with msgTimeout
  // 500 warns and keeps 200, and repldelay -5 also warns and becomes 0.
  if (replDelay != 0 && replDelay < static_cast<int64_t>(msgTimeout))
    TQLOG_GATED(TqLogWarningEx, kLog, "Repl delay(%d) must exceed mq msg timeout(%d);stream %s",
                replDelay, static_cast<int>(msgTimeout), name_);
  // A negative delay counts as none.
  delay_.SetDelay(replDelay > 0 ? replDelay : 0);

  delay_.Start();
  // With no out-stream at all the store only keeps the data.
  if (TqErr err = storage_->SetStoreOnly(entries_.empty())) return err;

  std::vector<OutStreamEntry> entries;
  // Swapping leaves entries_ empty, so the parsed list is not kept after Init.
  entries.swap(entries_);
  for (const OutStreamEntry& entry : entries)
    if (TqErr err = makeOutStream(entry)) return err;

  if (TqErr err = storage_->OpenWithStoredScheme()) return err;

  if (TqErr err = TqReplCreateDatastream(&repl_)) {
    repl_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't create repl-cli-handle for in-stream;in-stream '%s'", name_);
    return err;
  }
  return 0;
}

// Loads the entry's optional custom and filter schemes from the INI and creates a
// replication-server handle. It then binds the out-stream by section or by name. Each error path
// returns through fail, which frees whatever was made so far. Both scheme load failures are
// reported as wrong arguments, whatever the library returned.
TqErr CStream::makeOutStream(const OutStreamEntry& entry) {
  TqDBScheme* scheme = nullptr;
  TqDBScheme* filterScheme = nullptr;
  TqReplServerHandle server = nullptr;
  auto fail = [&](TqErr err) {
    if (server) TqReplServerFreeHandle(server);
    if (scheme) TqSchemeFreeScheme(scheme);
    if (filterScheme) TqSchemeFreeScheme(filterScheme);
    return err;
  };
  if (!entry.scheme.empty()) {
    if (TqErr err = TqSchemeCreateSchemeFromIni(&scheme, entry.scheme.c_str())) {
      scheme = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't load out-stream custom scheme from INI;in-stream '%s';ini-value '%s'",
                  name_, entry.scheme.c_str());
      return fail(TQERR_COMMON_WRONG_ARGUMENTS);
    }
  }
  if (!entry.filterScheme.empty()) {
    if (TqErr err = TqSchemeCreateSchemeFromIni(&filterScheme, entry.filterScheme.c_str())) {
      filterScheme = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't load out-stream filter scheme from INI;in-stream '%s';ini-value '%s'",
                  name_, entry.filterScheme.c_str());
      return fail(TQERR_COMMON_WRONG_ARGUMENTS);
    }
  }
  if (TqErr err = TqReplServerCreateHandle(&server)) {
    server = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't create repl-server-handle for default out-stream;in-stream '%s'", name_);
    return fail(TQERR_COMMON_WRONG_ARGUMENTS);
  }
  // Only local modes 1 and 2 are passed to the server handle; any other value, or no stream
  // manager (0), leaves its options alone.
  const uint8_t localMode = TheStreamMan() ? TheStreamMan()->LocalMode() : 0;
  if (localMode == 1 || localMode == 2) {
    if (TqErr err = TqReplServerSetOptions(server, localMode)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set local option;out-stream '%s'",
                  name_);
      return fail(err);
    }
  }
  OutStreamBind* out = nullptr;
  const std::string& name = entry.name;
  // A name in brackets binds from the INI section inside them, for example "[outA]" uses section
  // "outA". A lone "[" or any unbracketed name binds by name.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string bindSection = name.substr(1, name.size() - 2);
    // "[]" names no section and is rejected.
    if (bindSection.empty()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                  "Couldn't bind repl server from section '%s'", name.c_str());
      return fail(TQERR_COMMON_WRONG_ARGUMENTS);
    }
    out = OutStreamBind::BySection(bindSection, server);
  } else {
    out = OutStreamBind::ByName(name, server, scheme, filterScheme);
  }
  if (!out) return fail(TQERR_COMMON_NO_MEMORY);
  // The handle and the schemes belong to the out-stream now (a section-bound one takes its
  // schemes from the section).
  if (out->FromSection()) {
    // A section-bound out-stream took only the handle, so the schemes loaded from the entry are
    // freed here. One bound by name keeps them.
    if (scheme) TqSchemeFreeScheme(scheme);
    if (filterScheme) TqSchemeFreeScheme(filterScheme);
  }
  outStreams_.emplace_back(out);
  return 0;
}

// Announces "Stream name" and "Stream state" as views of upstreamName_ and state_, so the registry
// sees their current values, including a redirect address. It then announces the "Invalidate"
// functor. A failure at any step unregisters the module and clears statModule_, so the destructor
// does not unregister it a second time.
TqErr CStream::registerStatistics() {
  if (TqErr err = TqMQStatRegisterModule(this, kStatModule, &statModule_)) {
    statModule_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot register statistics module;module name %s",
                kStatModule);
    return err;
  }
  TqErr err = TqMQStatAnnounceStatisticForUserData(statModule_, "Stream name", TQSTAT_TYPE_STRING,
                                                   upstreamName_, sizeof upstreamName_, 0, nullptr);
  // failed names the first statistic that could not be announced; after a failed "Stream name" the
  // state is not announced.
  const char* failed = err ? "Stream name" : nullptr;
  if (!err) {
    err = TqMQStatAnnounceStatisticForUserData(statModule_, "Stream state", TQSTAT_TYPE_UINT32,
                                               &state_, sizeof state_, 0, nullptr);
    if (err) failed = "Stream state";
  }
  if (failed) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot announce stat data;module '%s',stat name '%s'",
                kStatModule, failed);
  } else {
    auto* functor = new (std::nothrow) CStatFunctorInvalidate(this);
    err = functor ? TqMQStatAnnounceFunctor(statModule_, "Invalidate", functor, 0, 1, nullptr)
                  : TQERR_COMMON_NO_MEMORY;
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Cannot announce stat functor;module '%s',stat name '%s'", kStatModule,
                  "Invalidate");
    // The registry holds its own reference while the statistic is announced.
    if (functor) functor->Release();
  }
  if (err) {
    TqMQStatUnregisterModule(statModule_);
    statModule_ = nullptr;
  }
  return err;
}

void CStream::unregisterStatistics() {
  // The null check makes a second call, or a call after a failed registration, do nothing.
  if (!statModule_) return;
  TqMQStatUnregisterModule(statModule_);
  statModule_ = nullptr;
  TQLOG_GATED(TqLogInfoEx, kLog, "Statistics module was unregistered, module name %s", kStatModule);
}

// Returns false only when opening the upstream fails. State 4 is closed for good, and any state
// other than 1 waits.
bool CStream::OnTick(TQMQ_CONN_HANDLE mq) {
  const int state = State();
  if (state == 4) {
    Close(true);
    return true;
  }
  if (state != 1) return true;
  // A new in-stream has no failed open and opens at its first tick.
  if (failedOpen_ && platform::tickCount() - lastFailedOpen_ < ReopenDelay()) return true;
  // Kept for OnSetScheme and for the out-streams' switch to online in CheckOnline.
  mq_ = mq;
  storage_->PreOpen();
  const TqErr err = TqReplOpenDatastreamVA(
      repl_, mq, upstreamName_, onlineServerMode_ ? kOpenFlagsOnlineServer : kOpenFlags,
      reinterpret_cast<TqReplCallbackVA>(&CStream::ReplCallback), this, customScheme_, nullptr, 0);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't start upstream opening;name '%s'",
                upstreamName_);
    failedOpen_ = true;
    lastFailedOpen_ = platform::tickCount();
    // The state stays 1, so a later tick retries once the delay has passed.
    return false;
  }
  SetState(2);
  return true;
}

// Only an opened stream (state above 1) is torn down. Pending delayed work is rolled back, then
// the upstream, bindings and store are closed and the profiler report resets its counters. The new
// state is 0 for a final close or an already closed stream, otherwise 1 so OnTick reopens it.
// Examples: 3 with final false gives 1, 4 with final true gives 0, 0 with final false stays 0.
void CStream::Close(bool final) {
  const int state = State();
  if (state > 1) {
    delay_.RollbackOnClose();
    TqReplCloseDatastream(repl_);
    for (auto& o : outStreams_) o->CloseBinding();
    storage_->Close(true);
    mq_ = 0;
    outStreamsOnline_ = false;
    delay_.Reset();
    profiler_.Report();
  }
  SetState(final || state == 0 ? 0 : 1);
}

// Unlike Close, the out-streams keep their bindings and only reconnect their clients, nothing is
// rolled back and no report is made. The state always returns to 1, even from 0; OnNotify calls
// this only when the state is not 0.
void CStream::Reconnect() {
  if (State() > 1) {
    TqReplCloseDatastream(repl_);
    for (auto& o : outStreams_) o->ReconnectClients();
    storage_->Close(true);
  }
  delay_.Reset();
  outStreamsOnline_ = false;
  SetState(1);
}

TqErr CStream::UpstreamState(int32_t* state) { return TqReplGetDatastreamState(repl_, state); }

TqErr CStream::TruncateAll() {
  // Online-server mode has the online server's ISAM store (makeStorage).
  return static_cast<COnlineServerISAMWrapper*>(storage_.get())->TruncateAll();
}

// The library's entry point; user is the stream passed to TqReplOpenDatastreamVA in OnTick. The
// va_arg reads must follow the argument list the library passes for each code. Records skip
// CheckOnline and go straight to the delay stage. Every other notification first lets CheckOnline
// move the out-streams' phase and then goes to OnNotify. Codes not listed are read as a reason and
// a table index.
TqErr CStream::ReplCallback(uint32_t code, void* user, ...) {
  auto* self = static_cast<CStream*>(user);
  va_list args;
  va_start(args, user);
  if (code == TQREPL_CLIENT_NOTIF_RECORD_VA) {
    auto* record = va_arg(args, TqDBRecord*);
    const size_t table = va_arg(args, size_t);
    va_end(args);
    self->OnRecord(record, static_cast<uint32_t>(table));
    return 0;
  }
  ReplNotify notify;
  switch (code) {
    case TQREPL_CLIENT_NOTIF_ONLINE:
      notify.revisions = va_arg(args, const int64_t*);
      notify.count = va_arg(args, size_t);
      break;
    case TQREPL_CLIENT_NOTIF_CLOSED:
      notify.reason = va_arg(args, uint32_t);
      notify.revisions = va_arg(args, const int64_t*);
      notify.count = va_arg(args, size_t);
      notify.redirect = va_arg(args, const char*);
      break;
    case TQREPL_CLIENT_NOTIF_DELETED_CLEARED:
      notify.body = va_arg(args, const void*);
      notify.size = va_arg(args, size_t);
      break;
    case TQREPL_CLIENT_NOTIF_TABLE_END:
      notify.tableIndex = va_arg(args, size_t);
      break;
    default:
      notify.reason = va_arg(args, uint32_t);
      notify.tableIndex = va_arg(args, size_t);
      break;
  }
  va_end(args);
  self->CheckOnline();
  self->OnNotify(code, notify);
  return 0;
}

void CStream::OnRecord(TqDBRecord* record, uint32_t tableIndex) {
  // Records pass through the delay stage rather than straight to the store.
  delay_.OnRecord(record, tableIndex);
}

// Pending delayed work is finished before the close; Close(false) returns the stream to state 1 so
// it reopens on a later tick.
void CStream::upstreamError(uint32_t code, uint32_t reason) {
  delay_.FinishPending();
  TQLOG_GATED(TqLogErrorWithCodeEx, reason, kLog,
              "Error in the upstream. Stream closed;name '%s';notif %u", upstreamName_, code);
  if (State() != 0) Close(false);
}

void CStream::OnNotify(uint32_t code, const ReplNotify& notify) {
  TQLOG_GATED(TqLogInfoEx, kLog, "Repl client notif %d; name %s", static_cast<int>(code), name_);
  switch (code) {
    // Opening alone requests no data; the request follows on SCHEME_IS_SET in OnSetScheme.
    case TQREPL_CLIENT_NOTIF_OPENED:
      delay_.OnOpened();
      return;
    case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
    case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
    case TQREPL_CLIENT_NOTIF_ERROR:
    case TQREPL_CLIENT_NOTIF_TIMEOUT:
    case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
      upstreamError(code, notify.reason);
      return;
    case TQREPL_CLIENT_NOTIF_SCHEME_IS_SET:
      OnSetScheme(mq_);
      return;
    case TQREPL_CLIENT_NOTIF_ONLINE:
      // Runs again although ReplCallback already ran it, then returns from a snapshot server if a
      // redirect was followed.
      CheckOnline();
      SwitchToOnlineServer(notify.revisions, notify.count);
      return;
    case TQREPL_CLIENT_NOTIF_CLOSED: {
      // A redirect that cannot be followed as given is refused: the in-stream closes below and
      // reopens its own upstream.
      if (notify.redirect && *notify.redirect) SwitchToSnapshotServer(notify.redirect);
      delay_.FinishPending();
      // Only the reconnect reason keeps the out-streams bound; every other reason is a full close.
      if (notify.reason == TQERR_REPL_RECONNECT) {
        TQLOG_GATED(TqLogInfoEx, kLog, "Reconnect upstream;name '%s';notif %u", upstreamName_,
                    code);
        if (State() != 0) Reconnect();
      } else {
        TQLOG_GATED(TqLogErrorWithCodeEx, notify.reason, kLog,
                    "Error in the upstream. Stream closed;name '%s';notif %u", upstreamName_, code);
        if (State() != 0) Close(false);
      }
      return;
    }
    case TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE:
    case TQREPL_CLIENT_NOTIF_DB_CLEARING:
      TQLOG_GATED(TqLogErrorEx, kLog,
                  "Unexpected notification received from repl-cli-library;name '%s';notif %u",
                  upstreamName_, code);
      upstreamError(code, 0);
      return;
    case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
      // Counter 0 ("int1") times only the start of a data block.
      profiler_.Start(0);
      OnDataBegin();
      profiler_.Stop(0);
      return;
    case TQREPL_CLIENT_NOTIF_DATA_END:
      OnDataEnd();
      return;
    case TQREPL_CLIENT_NOTIF_DELETED_CLEARED:
      OnClearDeleted(notify.body, notify.size);
      return;
    case TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED:
      onLifeNumChanged();
      return;
    case TQREPL_CLIENT_NOTIF_TABLE_END:
    // End of a table and pre-processing need no action.
    case TQREPL_CLIENT_NOTIF_PREPROCESS:
      return;
    default:
      delay_.FinishPending();
      TQLOG_GATED(TqLogErrorEx, kLog,
                  "Unknown notification received from repl-cli-library;name '%s';notif %u",
                  upstreamName_, code);
      return;
  }
}

// Acts only with a custom scheme. It reads the life number of the stream's current scheme and
// applies it through SetCustomLifeNum. The fetched scheme is freed on every path, and any failure
// closes the stream so it reopens.
void CStream::onLifeNumChanged() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Received TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED notif");
  if (!customScheme_) return;
  TqDBScheme* scheme = nullptr;
  uint32_t fresh = 0;
  bool ok = false;
  if (TqErr err = TqReplGetDatastreamScheme(repl_, &scheme)) {
    scheme = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get stream scheme;stream '%s'",
                upstreamName_);
  } else if (TqErr err = TqSchemeGetLifeNum(scheme, &fresh)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't get stream scheme life number;stream '%s'", upstreamName_);
  } else {
    ok = SetCustomLifeNum(fresh);
  }
  if (scheme) TqSchemeFreeScheme(scheme);
  if (!ok) Close(false);
}

// A life number below the custom scheme's is refused: custom 7 and fresh 5 fails and the stream
// closes. 7 or 9 is stored in the scheme, then in the INI, then in every out-stream. A failed INI
// write asks the program to exit with 13 and returns true, so the stream is not closed first.
bool CStream::SetCustomLifeNum(uint32_t fresh) {
  uint32_t custom = 0;
  if (TqErr err = TqSchemeGetLifeNum(customScheme_, &custom)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't get stream scheme life number;stream '%s'", upstreamName_);
    return false;
  }
  if (fresh < custom) {
    // Both numbers are shown (as unsigned 64-bit values).
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_LIFE_NUMBER_MISMATCH, kLog,
                "Wrong custom scheme life number;custom %I64u; new %I64u ;stream '%s'",
                static_cast<unsigned long long>(custom), static_cast<unsigned long long>(fresh),
                upstreamName_);
    return false;
  }
  if (TqErr err = TqSchemeSetLifeNum(customScheme_, fresh)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't set custom scheme life number;stream '%s'", upstreamName_);
    return false;
  }
  if (TqErr err = TqSchemeSetLifeNumToIni(customScheme_, fresh)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't set custom scheme life number to ini;stream '%s'", upstreamName_);
    RequestProgramExit(13);
    return true;
  }
  if (TqErr err = SetLifeNumAll(fresh)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't set life number for out-streams;stream '%s'", upstreamName_);
    return false;
  }
  return true;
}

namespace {

// The failures of the scheme negotiation: the step's text and code; the in-stream closes.
struct CExcStop {
  // The failed step's text, which NegotiateScheme hands back through *failed.
  const char* text;
  TqErr err;
};
// An upstream scheme older than the store's: the program stops.
struct CExcShutDown {};

// A zero code passes; any other code leaves NegotiateScheme through CExcStop.
void check(TqErr err, const char* text) {
  if (err) throw CExcStop{text, err};
}

}  // namespace

// Acts only in state 2, just after an open. It negotiates the scheme and sends the data request
// with the store's revisions, null when there are none, then moves to state 3. failed starts with
// the first step's text so a failed scheme fetch is reported by it. A shut-down asks for exit code
// 0 without a request or a close; other errors close the stream to reopen.
void CStream::OnSetScheme(TQMQ_CONN_HANDLE mq) {
  (void)mq;
  if (State() != 2) return;
  TQLOG_GATED(TqLogInfoEx, kLog, "Scheme negotiation; name '%s'", upstreamName_);
  TqDBScheme* replScheme = nullptr;
  std::vector<int64_t> revisions;
  bool shutDown = false;
  TqErr err = TqReplGetDatastreamScheme(repl_, &replScheme);
  const char* failed = "Couldn't get current scheme of in-stream";
  if (err) replScheme = nullptr;
  if (!err) err = NegotiateScheme(replScheme, &revisions, &failed, &shutDown);
  if (!err && !shutDown) {
    err = TqReplRequestDatastream(repl_, revisions.empty() ? nullptr : revisions.data(),
                                  revisions.size());
    failed = "Couldn't make data request";
  }
  if (replScheme) TqSchemeFreeScheme(replScheme);
  if (shutDown) {
    RequestProgramExit(0);
  } else if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "OnSetScheme: %s ;name '%s'", failed,
                upstreamName_);
    Close(false);
  } else {
    SetState(3);
  }
}

// Three cases. If the store's scheme equals the upstream's, the store is opened and its next
// revisions are read. If they differ, the store is rebuilt: tables are only truncated when the
// schemes differ by life number alone, and an upstream life number below the store's shuts the
// program down. With no store scheme the store is created. After a rebuild *revisions stays empty,
// so the data request carries none.
TqErr CStream::NegotiateScheme(TqDBScheme* replScheme, std::vector<int64_t>* revisions,
                               const char** failed, bool* shutDown) {
  *shutDown = false;
  TqDBScheme* fixed = nullptr;
  TqErr result = 0;
  try {
    if (TheStreamMan() && TheStreamMan()->CompareSchemesOnOpen())
      check(storage_->CheckStoredScheme(), "Couldn't compare DB scheme with CURRENT scheme");
    TqDBScheme* current = storage_->GetScheme();
    if (current && TqSchemeEqualSchemes(current, replScheme)) {
      if (!storage_->IsOpen()) check(storage_->OpenWithCurrentScheme(), "Couldn't open db");
      check(storage_->GetNextRevisions(revisions), "Couldn't get current revisions");
      TQLOG_GATED(TqLogInfoEx, kLog,
                  "Scheme negotiation succeeded, repl scheme is equal to current scheme, no "
                  "database rebuild; name '%s'",
                  upstreamName_);
    } else {
      bool truncate = false;
      if (current) {
        TQLOG_GATED(TqLogInfoEx, kLog,
                    "Scheme negotiation failed, repl scheme is not equal to current scheme, "
                    "database rebuild required; name '%s'",
                    upstreamName_);
        uint32_t fresh = 0, held = 0;
        check(TqSchemeGetLifeNum(replScheme, &fresh), "Couldn't get stream scheme life number");
        check(TqSchemeGetLifeNum(current, &held), "Couldn't get current scheme life number");
        // For example held 4 and fresh 3 stops the program. Held 4 and fresh 5 goes on, and the
        // copy set to 5 decides whether a truncate is enough.
        if (fresh < held) {
          TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_LIFE_NUMBER_MISMATCH, kLog,
                      "Wrong current scheme life number;current %u; new %u ;name '%s'", held,
                      fresh, upstreamName_);
          throw CExcShutDown{};
        }
        if (TqErr err = TqSchemeCopyScheme(current, &fixed)) {
          fixed = nullptr;
          check(err, "Couldn't copy current scheme for fixing");
        }
        check(TqSchemeSetLifeNum(fixed, fresh), "Couldn't set lifenum");
        if (TqSchemeEqualSchemes(fixed, replScheme)) {
          truncate = true;
          TQLOG_GATED(TqLogInfoEx, kLog,
                      "New scheme differs from current scheme by lifeNumber only, tables will be "
                      "truncated; current lifeNum %d; new repl lifeNum %d; name '%s'",
                      static_cast<int>(held), static_cast<int>(fresh), upstreamName_);
        }
      } else {
        TQLOG_GATED(TqLogInfoEx, kLog, "Current scheme is absent, database will be created; name '%s'",
                    upstreamName_);
      }
      check(storage_->Recreate(replScheme, truncate), "Can't recreate DB");
      // Left set when a later step fails, so the next negotiation pushes the life number to the
      // out-streams again.
      lifeNumPending_ = true;
    }
    if (lifeNumPending_) {
      uint32_t lifeNum = 0;
      check(storage_->GetScheme() ? TqSchemeGetLifeNum(storage_->GetScheme(), &lifeNum)
                                  : TQERR_COMMON_NOT_INITIALIZED,
            "Couldn't get current scheme life number for out-streams");
      check(SetLifeNumAll(lifeNum), "Couldn't set life number for out-streams");
      lifeNumPending_ = false;
    }
    // The revisions saved on leaving a snapshot server raise the store's where they are ahead,
    // table by table. For example store {100, 50} and saved {90, 70} give {100, 70}. The saved
    // list is dropped either way.
    if (savedRevisionsPending_) {
      std::vector<int64_t>& revs = *revisions;
      const size_t n = std::min(revs.size(), savedRevisions_.size());
      for (size_t i = 0; i < n; ++i) {
        if (savedRevisions_[i] > revs[i]) {
          TQLOG_GATED(TqLogInfoEx, kLog,
                      "Revision adjustment; name '%s'; table %d; old_rev %I64d; new_rev %I64d",
                      upstreamName_, static_cast<int>(i), static_cast<long long>(revs[i]),
                      static_cast<long long>(savedRevisions_[i]));
          revs[i] = savedRevisions_[i];
        }
      }
      savedRevisions_.clear();
      savedRevisionsPending_ = false;
    }
  } catch (const CExcStop& stop) {
    *failed = stop.text;
    result = stop.err;
  } catch (const CExcShutDown&) {
    *shutDown = true;
  }
  if (fixed) TqSchemeFreeScheme(fixed);
  return result;
}

bool CStream::SwitchToSnapshotServer(const char* address) {
  // Returns false on refusal; OnNotify ignores the result and closes the stream.
  if (std::strlen(address) > kMaxStreamName) {
    // A cut address would name another server.
    TQLOG_GATED(TqLogErrorEx, kLog, "Redirect refused, address too long;name '%s';address '%s'",
                name_, address);
    return false;
  }
  // The next open in OnTick and the "Stream name" statistic use the redirect address.
  copyName(upstreamName_, address);
  onSnapshotServer_ = true;
  TQLOG_GATED(TqLogInfoEx, kLog, "Stream %s switched to snapshot server %s", name_, address);
  return true;
}

// Acts only after a followed redirect. It restores the stream's own upstream name and keeps the
// snapshot server's revisions for the next negotiation. It then closes the stream so a later tick
// reopens it on its own upstream.
void CStream::SwitchToOnlineServer(const int64_t* revisions, size_t count) {
  if (!onSnapshotServer_) return;
  onSnapshotServer_ = false;
  copyName(upstreamName_, name_);
  if (revisions && count) {
    savedRevisions_.assign(revisions, revisions + count);
    savedRevisionsPending_ = true;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Stream %s switched to online server %s", name_, upstreamName_);
  Close(false);
}

// Compares the library's state with outStreamsOnline_. On reaching online it switches the
// out-streams once, and a failed switch closes the stream. On falling back to snapshot it switches
// each out-stream back until the first failure, and clears the flag either way. If the state
// cannot be read nothing switches, but the delay stage still checks its phase.
void CStream::CheckOnline() {
  int32_t state = 0;
  if (TqReplGetDatastreamState(repl_, &state) == 0) {
    if (!outStreamsOnline_ && state == TQREPL_STATE_ONLINE) {
      if (GoOnline(mq_) != 0)
        Close(false);
      else
        outStreamsOnline_ = true;
    } else if (outStreamsOnline_ && state == TQREPL_STATE_SNAPSHOT) {
      for (auto& o : outStreams_)
        if (o->Online2Snap() != 0) break;
      outStreamsOnline_ = false;
    }
  }
  delay_.CheckPhase();
}

// Filters and the ACL mode are applied before any out-stream goes online. In online-server mode
// the store is quick-started first.
TqErr CStream::GoOnline(TQMQ_CONN_HANDLE mq) {
  if (CStreamMan* man = TheStreamMan()) {
    man->ApplyFilterStreams(this);
    man->ApplyACLMode(this);
  }
  if (onlineServerMode_) {
    if (TqErr err = static_cast<COnlineServerISAMWrapper*>(storage_.get())->QuickStart(repl_)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't initialize quick start online server");
      return err;
    }
  }
  for (size_t i = 0; i < outStreams_.size(); ++i) {
    if (TqErr err = outStreams_[i]->Snap2Online(mq, storage_.get())) {
      // The failing out-stream was closed by the stop rule; those switched before it go too.
      for (size_t j = 0; j < i; ++j) outStreams_[j]->CloseBinding();
      return err;
    }
  }
  return 0;
}

// Stops at the first failing out-stream; those before it keep the new life number.
TqErr CStream::SetLifeNumAll(uint32_t lifeNum) {
  for (auto& o : outStreams_)
    if (TqErr err = o->ApplyLifeNum(lifeNum)) return err;
  return 0;
}

}  // namespace nm_TqReplInter
