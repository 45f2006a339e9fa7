#include "tools/replinter/stream.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/rc.h"
#include "platform/tick_count.h"
#include "tools/replinter/db_wrapper.h"
#include "tools/replinter/isam_wrapper.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {

namespace {

constexpr const char* kStatModule = "Datastream@ReplInter";
// Open flags: stay online after the snapshot, the data request made by the caller; in
// online-server mode go online without a snapshot.
constexpr uint32_t kOpenFlags = 0x101;
constexpr uint32_t kOpenFlagsOnlineServer = 0x102;

void copyName(char (&to)[kMaxStreamName + 1], const char* from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// The statistic "Invalidate": stops the in-stream at its next tick.
class CStatFunctorInvalidate final : public tq::RefCounted<IStatFunctor> {
 public:
  explicit CStatFunctorInvalidate(CStream* stream) : stream_(stream) {}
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

CStream::CStream(const char* name, TqDBScheme* customScheme, const char* connectString,
                 uint32_t typeFlags)
    : customScheme_(customScheme), onlineServerMode_((typeFlags & kTypeOnlineServer) != 0) {
  copyName(name_, name);
  copyName(upstreamName_, name);
  const bool strictInsert = (typeFlags & kTypeStrictInsert) != 0;
  const bool storeOnly = (typeFlags & kTypeStoreOnly) != 0;
  const bool removeDeleted = (typeFlags & kTypeRemoveDeleted) != 0;
  if (!(typeFlags & kTypeIsam)) {
    storage_.reset(new CDBWrapper(name_, connectString, strictInsert, storeOnly, removeDeleted));
  } else if (!onlineServerMode_) {
    storage_.reset(new CISAMWrapper(name_, connectString, strictInsert, storeOnly, removeDeleted));
    storage_->SetSaveOnClose(TheStreamMan() && TheStreamMan()->SaveOnClose());
  } else {
    // An online server's store is never saved when it closes.
    storage_.reset(
        new COnlineServerISAMWrapper(name_, connectString, strictInsert, storeOnly, removeDeleted));
  }
  for (const char* counter : {"int1", "int2", "int3", "int4"}) profiler_.Register(counter);
}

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

bool CStream::ApplyFilters(CStream*) { return true; }

bool CStream::HasOutStream(const std::string& name) const {
  for (const auto& o : outStreams_)
    if (o->Name() == name) return true;
  return false;
}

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

TqErr CStream::Init(bool defaultOutStream, uint32_t msgTimeout) {
  const std::string section = std::string("stream:") + name_;
  entries_.clear();
  entryError_ = 0;
  TqIniCustEnumKeys(TQINI_PROCESS, section.c_str(), &CStream::enumOutStream, this);
  if (entryError_) return entryError_;

  if (TqErr err = registerStatistics()) return err;

  if (entries_.empty() && defaultOutStream) entries_.push_back(OutStreamEntry{name_, "", ""});

  replDelay_ = TqIniCustGetInt(TQINI_PROCESS, section.c_str(), "repldelay", 0);
  if (replDelay_ != 0 && replDelay_ < static_cast<int64_t>(msgTimeout))
    TQLOG_GATED(TqLogWarningEx, kLog, "Repl delay(%d) must exceed mq msg timeout(%d);stream %s",
                replDelay_, static_cast<int>(msgTimeout), name_);

  lastCommit_ = platform::tickCount();
  if (TqErr err = storage_->SetStoreOnly(entries_.empty())) return err;

  std::vector<OutStreamEntry> entries;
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
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string bindSection = name.substr(1, name.size() - 2);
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
    if (scheme) TqSchemeFreeScheme(scheme);
    if (filterScheme) TqSchemeFreeScheme(filterScheme);
  }
  outStreams_.emplace_back(out);
  return 0;
}

TqErr CStream::registerStatistics() {
  if (TqErr err = TqMQStatRegisterModule(this, kStatModule, &statModule_)) {
    statModule_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot register statistics module;module name %s",
                kStatModule);
    return err;
  }
  TqErr err = TqMQStatAnnounceStatisticForUserData(statModule_, "Stream name", TQSTAT_TYPE_STRING,
                                                   upstreamName_, sizeof upstreamName_, 0, nullptr);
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
  if (!statModule_) return;
  TqMQStatUnregisterModule(statModule_);
  statModule_ = nullptr;
  TQLOG_GATED(TqLogInfoEx, kLog, "Statistics module was unregistered, module name %s", kStatModule);
}

bool CStream::OnTick(TQMQ_CONN_HANDLE mq) {
  const int state = State();
  if (state == 4) {
    Close(true);
    return true;
  }
  if (state != 1) return true;
  // A new in-stream has no failed open and opens at its first tick.
  if (failedOpen_ && platform::tickCount() - lastFailedOpen_ < ReopenDelay()) return true;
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
    return false;
  }
  SetState(2);
  return true;
}

void CStream::Close(bool final) {
  const int state = State();
  if (state > 1) {
    if (replDelayState_ == 2 || replDelayState_ == 4)
      storage_->Rollback("on sending remainder on error");
    replDelayState_ = 1;
    TqReplCloseDatastream(repl_);
    for (auto& o : outStreams_) o->CloseBinding();
    storage_->Close(true);
    mq_ = 0;
    delayOnline_ = false;
    outStreamsOnline_ = false;
    replDelayState_ = 0;
    profiler_.Report();
  }
  SetState(final || state == 0 ? 0 : 1);
}

TqErr CStream::ReplCallback(uint32_t code, void* user, ...) {
  auto* self = static_cast<CStream*>(user);
  if (code == TQREPL_CLIENT_NOTIF_RECORD_VA) return 0;
  TQLOG_GATED(TqLogInfoEx, kLog, "Repl client notif %d; name %s", static_cast<int>(code),
              self->name_);
  return 0;
}

}  // namespace nm_TqReplInter
