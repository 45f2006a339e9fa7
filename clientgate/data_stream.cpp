/*
 * Runs one replication datastream as a COM object and turns what the replication client delivers
 * into state changes and events for two kinds of sinks: dispatch sinks and typed
 * ITqDataStreamEvents2 sinks. The caller sets the stream name, the DB connection string, the
 * request type and optionally a table set, then calls Open or one of the blob or resume opens.
 * Each open stores the MQ connection handle, may replay rows already stored in the database or
 * unpack a resume blob, and then reaches openReplStream, which picks one of three library open
 * calls. From then on replCallback routes notifications to onNotification and rows to onRow. For
 * DB streams, a preprocess notification first runs a prepared COUNT query, so the row that follows
 * is raised as an update or an insert. Redirect and online notifications store resume data and
 * queue a deferred reopen that runs after the callback returns.
 */
#include "clientgate/data_stream.h"

#include <cstring>
#include <utility>

#include "TqDB.h"
#include "clientgate/application.h"
#include "clientgate/connection.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/gate_types.h"
#include "clientgate/record.h"
#include "clientgate/resume_blob.h"
#include "clientgate/table_set.h"
#include "common/bytes.h"
#include "common/sql_names.h"

namespace tqcg {
namespace {

// Table in the stream's database where schemes are loaded, saved and deleted, keyed by
// streamName_.
constexpr char kSchemeTable[] = "TqReplDbScheme";
// A notification whose Tq_Category field does not start with these bytes makes onNotification
// close the stream.
constexpr char kNotificationCategory[] = "Tq_Replication_C2S";  // 18 letters and the NUL
// A CLOSED notification whose body carries this reason goes to redirectToSnapshotServer instead of
// ending in DS_STATE_CLOSE.
constexpr uint32_t kRedirectReason = 40975;                      // REPL:REDIRECT_TO_SNAPSHOT_SERVER
// Added to the flags only for opens with a DB connection string; the insert-or-update choice in
// onRow for those streams depends on the preprocess notifications that replCallback handles.
constexpr uint32_t kPreApplyFlag = TQREPL_OPEN_PREPROCESS;
constexpr HRESULT kNotSupported = hresultFromTqErr(TQERR_COMMON_NOT_SUPPORTED);  // 0x80040010
// A redirect address that is empty or longer than this makes the stream close instead of
// reopening.
constexpr size_t kMaxRedirectAddress = 63;  // the longest service name an open takes

using TableSchemeHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

// The address as the log lines show it.
unsigned addressOf(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The table's name into 64 bytes.
TqErr tableName(TqDBTableScheme* table, char (&name)[64]) {
  // The buffer's full capacity, 64 bytes, is passed as the size.
  size_t size = sizeof name;
  return TqSchemeGetTableName(table, name, &size);
}

// A BSTR of a narrow name; null when it cannot be made.
BSTR bstrOf(const char* text) { return TqBstrFromUtf8(text, std::strlen(text), nullptr); }

}  // namespace

const tqauto::TypeDesc* dataStreamClassType() { return findType("CTqDataStream"); }

CTqDataStream::CTqDataStream() { LiveObjects<CTqDataStream>::add(this); }

// Prepared counts are freed before the table set is reset. The application's sink reference is
// dropped only when FinalConstruct took one, as recorded in referenced_.
CTqDataStream::~CTqDataStream() {
  LiveObjects<CTqDataStream>::remove(this);
  freePreparedCounts();
  tableSet_.reset();
  if (referenced_) CTqApplication::SinkRelease("CTqDataStream");
}

// StartUp fills referenced_, which the destructor checks before calling SinkRelease.
HRESULT CTqDataStream::FinalConstruct() { return CTqApplication::StartUp("CTqDataStream", &referenced_); }

// The counts go before the datastream because preApplyCount takes their connection from it.
// std::exchange leaves replStream_ null, so a later Close passes null to TqReplCloseDatastream.
void CTqDataStream::FinalRelease() {
  freePreparedCounts();
  if (replStream_) TqReplFreeDatastream(std::exchange(replStream_, nullptr));
}

// Records the error against this class and ITqDataStream and returns the reported HRESULT to the
// caller.
HRESULT CTqDataStream::fail(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqDataStream, text, ITqDataStream::iid, hr);
}
HRESULT CTqDataStream::failCode(const char* text, TqErr code) { return fail(text, hresultFromTqErr(code)); }
// Reports TQERR_COMMON_WRONG_ARGUMENTS; every null out-pointer check below uses it.
HRESULT CTqDataStream::wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_WRONG_ARGUMENTS, ITqDataStream::iid);
}

// A failed step with a system code: logged with the code and the line, reported with the text.
#define TQCG_DS_FAIL_CODE(text, code)                                      \
  do {                                                                     \
    const TqErr failCode_ = (code);                                        \
    TQLOG_GATED(TqLogErrorWithCodeEx, failCode_, kLogCategory, text);      \
    return failCode(text, failCode_);                                      \
  } while (0)

// ------------------------------------------------------------------------------ properties

HRESULT CTqDataStream::get_TableSet(ITqTableSet** pVal) {
  // An empty table set is not an error: *pVal becomes null and the result is S_OK.
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = tableSet_.get();
  // The caller owns the added reference.
  if (*pVal) (*pVal)->AddRef();
  return S_OK;
}

HRESULT CTqDataStream::put_TableSet(ITqTableSet* newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  // The old table set is moved into a local first, so its release happens at the method's end,
  // after tableSet_ already holds the new value.
  tqauto::ComPtr<ITqTableSet> previous = std::move(tableSet_);
  tableSet_ = tqauto::ComPtr<ITqTableSet>(newVal);
  // Marks a caller-supplied table set. On a life-number change, only a table set made from the
  // server's scheme (tableSetGiven_ false) is dropped and later rebuilt.
  tableSetGiven_ = newVal != nullptr;
  return S_OK;  // the previous one goes with `previous`
}

// A text property's put: the value replaces the old one only when it converts.
static HRESULT putText(BSTR value, std::string* into) {
  std::string text;
  HRESULT hr = textFromBstr(value, &text, ids::CLSID_CTqDataStream, ITqDataStream::iid);
  // The conversion goes into a local first, so a failed conversion leaves the stored text as it
  // was.
  if (SUCCEEDED(hr)) *into = std::move(text);
  return hr;
}

HRESULT CTqDataStream::get_StreamName(BSTR* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  return bstrFromText(streamName_, pVal, ids::CLSID_CTqDataStream, ITqDataStream::iid);
}

HRESULT CTqDataStream::put_StreamName(BSTR newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  return putText(newVal, &streamName_);
}

HRESULT CTqDataStream::get_DBConnString(BSTR* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  return bstrFromText(dbConnString_, pVal, ids::CLSID_CTqDataStream, ITqDataStream::iid);
}

HRESULT CTqDataStream::put_DBConnString(BSTR newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  return putText(newVal, &dbConnString_);
}

HRESULT CTqDataStream::get_type(TRequestType* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = static_cast<TRequestType>(requestType_);
  return S_OK;
}

HRESULT CTqDataStream::put_type(TRequestType newVal) {
  [[maybe_unused]] auto guard = lockMethod();
  // Values 0 to 8 are accepted. openReplStream reads bit 4 as TQREPL_OPEN_DELETE_DELETED and the
  // other bits as the base type: 6 gives base 2 plus that flag, and 4 gives base 0, which opens
  // nothing.
  if (static_cast<uint32_t>(newVal) > 8) return wrongArguments();
  requestType_ = static_cast<uint32_t>(newVal);
  return S_OK;
}

HRESULT CTqDataStream::get_State(TDataStreamState* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = static_cast<TDataStreamState>(state_.load());
  return S_OK;
}

// Takes no lock, because errorCode_ is atomic. The same holds for GetObjID, which only derives a
// value from the pointer.
HRESULT CTqDataStream::get_ErrorCode(ULONG* pVal) {
  if (!pVal) return wrongArguments();
  *pVal = errorCode_.load();
  return S_OK;
}

HRESULT CTqDataStream::GetObjID(ULONGLONG* pID) {
  if (!pID) return wrongArguments();
  *pID = objectId(this, classMasks().dataStream);
  return S_OK;
}

bool CTqDataStream::hasDbConnString() {
  [[maybe_unused]] auto guard = lockMethod();
  return !dbConnString_.empty();
}

// Returns an added reference that the caller must release, or null when no table set is set.
ITqTableSet* CTqDataStream::tableSet() {
  [[maybe_unused]] auto guard = lockMethod();
  ITqTableSet* t = tableSet_.get();
  if (t) t->AddRef();
  return t;
}

// ------------------------------------------------------------------------------ the state rule

void CTqDataStream::setState(TDataStreamState state, uint32_t errorCode) {
  // An error state with code 0 is only warned about; it is still stored.
  if (state == DS_STATE_ERROR && errorCode == 0)
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "Wrong errorCode '%d' for state '%d'", static_cast<int>(errorCode),
                static_cast<int>(state));
  // The code is stored before the state is swapped, so it is already in place once the new state
  // can be read.
  errorCode_.store(errorCode);
  const uint32_t previous = state_.exchange(static_cast<uint32_t>(state));
  // Events fire only on a real change: two setState(DS_STATE_CLOSE, 0) calls raise one event,
  // although the error code is stored both times.
  if (previous != static_cast<uint32_t>(state)) raiseStateChanged(state);
}

// ------------------------------------------------------------------------------ raisers

void CTqDataStream::raiseStateChanged(TDataStreamState state) {
  ITqDataStream* self = this;
  // Dispatch arguments run in reverse order, so the stream comes last. Dispid 1 is the state
  // change.
  VARIANT args[2];  // last first
  args[0].vt = VT_I4;
  args[0].lVal = state;
  args[1].vt = VT_DISPATCH;
  args[1].pdispVal = self;
  events_.raiseInvoke(1, args, 2);
  // Each raiser below follows this pattern: one Invoke for the dispatch sinks, then the matching
  // typed method on every ITqDataStreamEvents2 sink.
  events2_.forEach([&](ITqDataStreamEvents2* s) { return s->StreamStateChanged(self, state); });
}

void CTqDataStream::raiseDataEvent(DataKind kind, BSTR table, int64_t id, ITqRecord* record) {
  ITqDataStream* self = this;
  // Inserts use dispid 2 with three arguments and no id. Updates use dispid 3 and deletes dispid
  // 4, both with four arguments that include the id.
  if (kind == DataKind::kInserted) {
    VARIANT args[3];
    args[0].vt = VT_DISPATCH, args[0].pdispVal = record;
    args[1].vt = VT_BSTR, args[1].bstrVal = table;
    args[2].vt = VT_DISPATCH, args[2].pdispVal = self;
    events_.raiseInvoke(2, args, 3);
    events2_.forEach([&](ITqDataStreamEvents2* s) { return s->StreamDataInserted(self, table, record); });
    return;
  }
  VARIANT args[4];
  args[0].vt = VT_DISPATCH, args[0].pdispVal = record;
  args[1].vt = VT_I8, args[1].llVal = id;
  args[2].vt = VT_BSTR, args[2].bstrVal = table;
  args[3].vt = VT_DISPATCH, args[3].pdispVal = self;
  const bool updated = kind == DataKind::kUpdated;
  events_.raiseInvoke(updated ? 3 : 4, args, 4);
  events2_.forEach([&](ITqDataStreamEvents2* s) {
    return updated ? s->StreamDataUpdated(self, table, id, record) : s->StreamDataDeleted(self, table, id, record);
  });
}

void CTqDataStream::raiseDatumDeleted(BSTR table, int64_t revision) {
  ITqDataStream* self = this;
  VARIANT args[3];
  args[0].vt = VT_I8, args[0].llVal = revision;
  args[1].vt = VT_BSTR, args[1].bstrVal = table;
  args[2].vt = VT_DISPATCH, args[2].pdispVal = self;
  // Dispid 5 carries the table and the revision whose deleted rows were cleared.
  events_.raiseInvoke(5, args, 3);
  events2_.forEach([&](ITqDataStreamEvents2* s) { return s->StreamDatumDeleted(self, table, revision); });
}

// onNotification passes only 6, 8 and 9. The typed sinks map 6 to StreamDBWillBeDeleted, 8 to
// StreamDataBegin, and any other value to StreamDataEnd.
void CTqDataStream::raiseSimple(DISPID dispid) {
  ITqDataStream* self = this;
  VARIANT args[1];
  args[0].vt = VT_DISPATCH, args[0].pdispVal = self;
  events_.raiseInvoke(dispid, args, 1);
  events2_.forEach([&](ITqDataStreamEvents2* s) {
    switch (dispid) {
      case 6: return s->StreamDBWillBeDeleted(self);
      case 8: return s->StreamDataBegin(self);
      default: return s->StreamDataEnd(self);
    }
  });
}

void CTqDataStream::raiseLifeNumChanged(LONG lifeNum) {
  ITqDataStream* self = this;
  VARIANT args[2];
  args[0].vt = VT_I4, args[0].lVal = lifeNum;
  args[1].vt = VT_DISPATCH, args[1].pdispVal = self;
  // Dispid 7 carries the new life number read from the datastream's scheme.
  events_.raiseInvoke(7, args, 2);
  events2_.forEach([&](ITqDataStreamEvents2* s) { return s->StreamLifeNumChanged(self, lifeNum); });
}

// ------------------------------------------------------------------------------ sinks

HRESULT CTqDataStream::Attach(IUnknown* e, ULONG* cookie) {
  // Advises on the ITqDataStreamEvents2 connection point; Detach needs the returned cookie to
  // unadvise.
  if (!e || !cookie) return wrongArguments();
  tqauto::ComPtr<IConnectionPoint> point;
  HRESULT hr = FindConnectionPoint(ITqDataStreamEvents2::iid, point.put());
  if (SUCCEEDED(hr)) hr = point->Advise(e, cookie);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't advise Event sink for ITqDataStreamEvents2; HRESULT %H",
                static_cast<uint32_t>(hr));
    return fail("Couldn't advise Event sink for ITqDataStreamEvents2", hr);
  }
  return S_OK;
}

HRESULT CTqDataStream::Detach(ULONG cookie) {
  tqauto::ComPtr<IConnectionPoint> point;
  HRESULT hr = FindConnectionPoint(ITqDataStreamEvents2::iid, point.put());
  if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't unadvise Event sink for ITqDataStreamEvents2; HRESULT %H",
                static_cast<uint32_t>(hr));
    return fail("Couldn't unadvise Event sink for ITqDataStreamEvents2", hr);
  }
  return S_OK;
}

// ------------------------------------------------------------------------------ table set and scheme

HRESULT CTqDataStream::tableSetScheme(TqDBScheme** scheme) {
  *scheme = nullptr;
  // Without a table set, *scheme stays null and the result is S_OK; callers check the table set
  // before relying on the scheme.
  if (!tableSet_) return S_OK;
  ObjectRef<CTqTableSet> object;
  // Resolves the interface to its CTqTableSet implementation through the class mask; an interface
  // from another implementation fails here.
  HRESULT hr = objectFromInterface(tableSet_.get(), classMasks().tableSet, &object);
  if (FAILED(hr)) return hr;
  *scheme = object->scheme();
  return S_OK;
}

TqErr CTqDataStream::setTableSetFromScheme(TqDBScheme* scheme) {
  // An existing table set, given or made earlier, is kept, and the call reports success.
  if (tableSet_) return 0;
  tqauto::ComPtr<ITqTableSet> made;
  if (FAILED(tqauto::createInstance<CTqTableSet>(nullptr, ITqTableSet::iid, made.putVoid())))
    return TQERR_COMMON_INTERNAL_ERROR;
  TqErr e = static_cast<CTqTableSet*>(made.get())->adoptScheme(scheme);
  if (e != 0) return e;
  // The new table set is stored only after adoptScheme succeeded, so a failure leaves tableSet_
  // null.
  tableSet_ = made;
  tableSetGiven_ = false;
  return 0;
}

TqErr CTqDataStream::saveDbScheme(TqDBScheme* scheme) {
  // Does nothing without a DB string or when no save is pending. The pending flag is cleared only
  // on success, so a failed save is tried again at the next scheme notification.
  if (dbConnString_.empty() || !schemeSavePending_) return 0;
  TqErr e = TqDBSaveSchemeToDatabaseEx(scheme, dbConnString_.c_str(), kSchemeTable, streamName_.c_str());
  if (e == 0) schemeSavePending_ = false;
  return e;
}

TqErr CTqDataStream::deleteDbScheme() {
  if (dbConnString_.empty()) return 0;
  // Set before the delete, so the next SCHEME_IS_SET saves the new scheme even if this delete
  // fails.
  schemeSavePending_ = true;
  return TqDBDeleteSchemeFromDatabase(dbConnString_.c_str(), kSchemeTable, streamName_.c_str());
}

// ------------------------------------------------------------------------------ opens

HRESULT CTqDataStream::takeConnection(ITqConnection* conn, bool blobMethod) {
  if (!conn) return wrongArguments();
  // Blob and resume opens refuse a stream that has a DB connection string.
  if (blobMethod && !dbConnString_.empty())
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_NOT_SUPPORTED, ITqDataStream::iid);
  ObjectRef<CTqConnection> connection;
  HRESULT hr = objectFromInterface(conn, classMasks().connection, &connection);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get MQ connection handle; HRESULT %H", static_cast<uint32_t>(hr));
    return fail("Couldn't get MQ connection handle", hr);
  }
  // Kept both for the open calls and as the queue that postDeferredCall posts the deferred reopen
  // on.
  mqConnection_ = connection->mqConnection();
  return S_OK;
}

HRESULT CTqDataStream::Open(ITqConnection* conn) {
  [[maybe_unused]] auto guard = lockMethod();
  HRESULT hr = takeConnection(conn, false);
  if (FAILED(hr)) return hr;
  // The local phase is announced before the stored rows are replayed, so sinks see those rows
  // under DS_STATE_LOCAL_SNAPSHOT.
  setState(DS_STATE_LOCAL_SNAPSHOT, 0);

  TqDBScheme* openScheme = nullptr;
  // A stored scheme is read only with a DB string and when the two low bits of the type are not
  // both set; types 3 and 7 skip it.
  if (!dbConnString_.empty() && (requestType_ & 3) != 3) {
    SchemeHolder stored;
    if (TqDBCreateSchemeFromDatabase(stored.put(), dbConnString_.c_str(), kSchemeTable, streamName_.c_str()) != 0) {
      // Nothing stored yet: the scheme the server agrees on is stored at the scheme notification.
      stored.reset();
      // With nothing stored, the server's scheme is saved when SCHEME_IS_SET arrives.
      schemeSavePending_ = true;
    } else {
      TqDBScheme* scheme = stored.get();
      if (tableSet_) {
        TqDBScheme* given = nullptr;
        hr = tableSetScheme(&given);
        if (FAILED(hr)) {
          TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get tableset scheme handle; HRESULT %H",
                      static_cast<uint32_t>(hr));
          return fail("Couldn't get tableset scheme handle", hr);
        }
        // A caller's table set must match the stored scheme exactly, meaning TqSchemeEqualSchemes
        // returns 1; otherwise the open fails before anything is replayed.
        if (TqSchemeEqualSchemes(stored.get(), given) != 1)
          TQCG_DS_FAIL_CODE("Custom scheme not equal to DB scheme", TQERR_DB_WRONG_DB_SCHEME);
        scheme = given;
        // Only a given table set's scheme is passed on to openReplStream. When Open made the table
        // set itself, openScheme stays null and openReplStream reads the scheme from that table
        // set.
        openScheme = given;
      } else {
        TqErr e = setTableSetFromScheme(stored.get());
        if (e != 0) TQCG_DS_FAIL_CODE("Couldn't set tableset", e);
      }
      DbConnectionHolder db;
      TqErr e = TqDBOpenConnection(scheme, dbConnString_.c_str(), db.put());
      if (e != 0) TQCG_DS_FAIL_CODE("Couldn't open DB connection", e);
      // Replays every stored row to all sinks as an insert or a delete before the replication
      // stream opens.
      e = NotifyLocalData(scheme, db.get(), nullptr);
      if (e != 0) TQCG_DS_FAIL_CODE("Couldn't notify local data", e);
      // The stored scheme is already in the database, so the scheme notification does not save it
      // again.
      schemeSavePending_ = false;
    }
  }
  // Clearing the redirect makes the open use streamName_ rather than an address from an earlier
  // redirect.
  redirected_ = false;
  redirectAddress_.clear();
  hr = openReplStream(openScheme, OpenKind::kPlain);
  // Close frees the counts, closes the datastream and sets DS_STATE_CLOSE, so a failed open ends
  // in a closed state.
  if (FAILED(hr)) Close();
  return hr;
}

HRESULT CTqDataStream::openFromBlobText(ITqConnection* conn, BSTR blob, OpenKind kind) {
  [[maybe_unused]] auto guard = lockMethod();
  HRESULT hr = takeConnection(conn, true);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> data;
  // A null or empty blob opens with no resume data.
  if (blob && SysStringLen(blob) > 0) {
    std::string text;
    hr = textFromBstr(blob, &text, ids::CLSID_CTqDataStream, ITqDataStream::iid);
    if (FAILED(hr)) return hr;
    if (!decodeBlobText(text.data(), text.size(), &data)) {
      if (kind == OpenKind::kResume) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory,
                    "Couldn't decode blob data; string '%s'", text.c_str());
        return fail("Couldn't decode blob data", kConversionFailed);
      }
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLogCategory, "Couldn't dencode blob data");
      return fail("Couldn't dencode blob data", kConversionFailed);
    }
    // unpackBlob rewrites data in place before it becomes resumeData_.
    hr = unpackBlob(&data);
    if (FAILED(hr)) return hr;
  }
  // Replaced even when empty, so resume data from an earlier open or redirect is never reused.
  resumeData_ = std::move(data);
  setState(DS_STATE_LOCAL_SNAPSHOT, 0);
  redirected_ = false;
  redirectAddress_.clear();
  hr = openReplStream(nullptr, kind);
  if (FAILED(hr)) Close();
  return hr;
}

HRESULT CTqDataStream::openFromBlobFile(ITqConnection* conn, BSTR fileName, OpenKind kind) {
  [[maybe_unused]] auto guard = lockMethod();
  HRESULT hr = takeConnection(conn, true);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> data;
  if (fileName && SysStringLen(fileName) > 0) {
    std::string path;
    hr = textFromBstr(fileName, &path, ids::CLSID_CTqDataStream, ITqDataStream::iid);
    if (FAILED(hr)) return hr;
    hr = readBlobFile(path.c_str(), &data);
    if (FAILED(hr)) return hr;
    // An empty file also yields no resume data, and unpackBlob is skipped for it.
    if (!data.empty()) {
      hr = unpackBlob(&data);
      if (FAILED(hr)) return hr;
    }
  }
  resumeData_ = std::move(data);
  setState(DS_STATE_LOCAL_SNAPSHOT, 0);
  redirected_ = false;
  redirectAddress_.clear();
  hr = openReplStream(nullptr, kind);
  if (FAILED(hr)) Close();
  return hr;
}

// OpenWithBlob and OpenWithBlobFile pass kBlob, while Resume and ResumeFromFile pass kResume. Only
// kResume makes openReplStream pass TQREPL_RESUME_SCHEME instead of the table set's scheme.
HRESULT CTqDataStream::OpenWithBlob(ITqConnection* conn, BSTR blob) {
  return openFromBlobText(conn, blob, OpenKind::kBlob);
}
HRESULT CTqDataStream::Resume(ITqConnection* conn, BSTR blob) {
  return openFromBlobText(conn, blob, OpenKind::kResume);
}
HRESULT CTqDataStream::OpenWithBlobFile(ITqConnection* conn, BSTR blobFileName) {
  return openFromBlobFile(conn, blobFileName, OpenKind::kBlob);
}
HRESULT CTqDataStream::ResumeFromFile(ITqConnection* conn, BSTR blobFileName) {
  return openFromBlobFile(conn, blobFileName, OpenKind::kResume);
}

HRESULT CTqDataStream::openReplStream(TqDBScheme* scheme, OpenKind kind) {
  // The lock re-enters, so the opens and reopenDeferred can call this while they already hold it.
  [[maybe_unused]] auto guard = lockMethod();
  const uint32_t type = requestType_;
  const uint32_t base = type & ~4u;
  // Types 0 and 4 open nothing and go straight to DS_STATE_CLOSE_COMPLETE.
  if (base == 0) {
    setState(DS_STATE_CLOSE_COMPLETE, 0);
    return S_OK;
  }
  // Base 2 becomes TQREPL_OPEN_ONLINE and base 8 becomes TQREPL_OPEN_START_ONLINE; any other base
  // gives no flag. For example, type 6 becomes ONLINE with DELETE_DELETED.
  uint32_t flags = base == 2 ? TQREPL_OPEN_ONLINE : base == 8 ? TQREPL_OPEN_START_ONLINE : 0;
  if (type & 4) flags |= TQREPL_OPEN_DELETE_DELETED;
  // The datastream handle is created once and reused by every later open, reopen and redirect.
  if (!replStream_) {
    TqErr e = TqReplCreateDatastream(&replStream_);
    if (e != 0) TQCG_DS_FAIL_CODE("Couldn't create repl datastream", e);
  }
  if (kind == OpenKind::kResume) {
    scheme = TQREPL_RESUME_SCHEME;
  } else if (!scheme && tableSet_) {
    HRESULT hr = tableSetScheme(&scheme);
    if (FAILED(hr)) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get tableset sceheme handle; HRESULT %H",
                  static_cast<uint32_t>(hr));
      return fail("Couldn't get tableset sceheme handle", hr);
    }
  }
  // After a redirect, the stream opens at the snapshot server's address; otherwise it opens under
  // its own name.
  const std::string name = redirected_ ? redirectAddress_ : streamName_;
  // A DB stream uses this single open for every kind, with the preprocess flag added; resume data
  // is not passed on this path.
  if (!dbConnString_.empty()) {
    TqErr e = TqReplOpenDatastreamDB(replStream_, mqConnection_, name.c_str(), flags | kPreApplyFlag,
                                     dbConnString_.c_str(), &CTqDataStream::replCallback, this, scheme);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't open repl datastream with DB; stream '%s'",
                  name.c_str());
      return failCode("Couldn't open repl datastream with DB", e);
    }
    return S_OK;
  }
  // Blob, resume and deferred reopens pass resumeData_, or null and 0 when it is empty.
  if (kind != OpenKind::kPlain) {
    TqErr e = TqReplOpenDatastreamEx(replStream_, mqConnection_, name.c_str(), flags, &CTqDataStream::replCallback,
                                     this, scheme, resumeData_.empty() ? nullptr : resumeData_.data(),
                                     resumeData_.size());
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                  "Couldn't open baseless repl datastream with blob; stream '%s'", name.c_str());
      return failCode("Couldn't open baseless repl datastream with blob", e);
    }
    return S_OK;
  }
  // A plain open starts each table at the table set's revision (0 where it holds none).
  std::vector<int64_t> revisions;
  // Without a scheme, revisions stays empty and the open receives null and 0.
  if (scheme) {
    size_t count = 0;
    TqErr e = TqSchemeGetTableCount(scheme, &count);
    if (e != 0) TQCG_DS_FAIL_CODE("Couldn't get scheme table count", e);
    revisions.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
      TableSchemeHolder table;
      e = TqSchemeGetTableByIndex(scheme, i, table.put());
      if (e != 0) TQCG_DS_FAIL_CODE("Coudln't get table by index", e);
      char tname[64];
      e = tableName(table.get(), tname);
      if (e != 0) TQCG_DS_FAIL_CODE("Couldn't get table name", e);
      // Without a table set, the table's entry stays 0.
      if (!tableSet_) continue;
      BstrHolder wide(bstrOf(tname));
      if (!wide.get()) return fail("Couldn't convert string to wide", kConversionFailed);
      LONGLONG rev = 0;
      HRESULT hr = tableSet_->get_rev(wide.get(), &rev);
      // A table that the set does not know starts at revision 0; any other failure aborts the
      // open.
      if (hr == hresultFromTqErr(TQERR_DB_NO_SUCH_TABLE)) rev = 0;
      else if (FAILED(hr)) return hr;
      revisions[i] = rev;
    }
  }
  TqErr e = TqReplOpenDatastream(replStream_, mqConnection_, name.c_str(), flags, &CTqDataStream::replCallback, this,
                                 scheme, revisions.empty() ? nullptr : revisions.data(), revisions.size());
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't open baseless repl datastream; stream '%s'",
                name.c_str());
    return failCode("Couldn't open baseless repl datastream", e);
  }
  return S_OK;
}

// Always returns S_OK. The close result is not checked, and the CLOSE event fires only if the
// state changes.
HRESULT CTqDataStream::Close() {
  [[maybe_unused]] auto guard = lockMethod();
  // The counts go first: their statements belong to the storage's connection, which the close
  // ends.
  freePreparedCounts();
  TqReplCloseDatastream(replStream_);  // also when there is none
  setState(DS_STATE_CLOSE, 0);
  return S_OK;
}

// ------------------------------------------------------------------------------ deferred reopen

void CTqDataStream::postReopen() {
  // The queued entry holds a reference: the stream lives until the entry ran or was dropped.
  controllingUnknown()->AddRef();
  // reopenDeferred runs later from the connection's queue. dropDeferred runs if the entry is
  // discarded instead, and each of them releases the reference taken above.
  postDeferredCall(mqConnection_, &CTqDataStream::reopenDeferred, this, &CTqDataStream::dropDeferred);
}

void CTqDataStream::reopenDeferred(void* stream) {
  auto* self = static_cast<CTqDataStream*>(stream);
  {
    [[maybe_unused]] auto guard = self->lockMethod();
    // A Close between the posting and the run takes precedence: a stream already in DS_STATE_CLOSE
    // is not reopened.
    if (self->state_.load() != DS_STATE_CLOSE) {
      // kReopen sends non-DB streams through the resume-data path, using the data stored by the
      // redirect or online switch.
      if (FAILED(self->openReplStream(nullptr, OpenKind::kReopen))) self->Close();
    }
  }
  // Released after the guard's scope, because this release may destroy the object whose lock the
  // guard holds.
  self->controllingUnknown()->Release();
}

void CTqDataStream::dropDeferred(void* stream) { static_cast<CTqDataStream*>(stream)->controllingUnknown()->Release(); }

// ------------------------------------------------------------------------------ blobs

TqErr CTqDataStream::fetchResumeData(std::vector<uint8_t>* data) {
  size_t size = 0;
  // The first call, with a null buffer, only reports the size and returns either
  // TQERR_COMMON_REAL_SIZE_RETURNED or 0.
  TqErr e = TqReplGetResumeData(replStream_, nullptr, &size);
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED && e != 0) return e;
  data->clear();
  // No resume data yields an empty vector and success.
  if (size == 0) return 0;
  try {
    data->resize(size);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  e = TqReplGetResumeData(replStream_, data->data(), &size);
  if (e != 0) return e;
  // The second call may report fewer bytes than the first, so the vector is trimmed to what was
  // written.
  data->resize(size);
  return 0;
}

// Reads the resume data the same way as fetchResumeData, but reports errors through the gate and
// hands the bytes to packResumeData.
HRESULT CTqDataStream::makeBlob(std::vector<uint8_t>* blob) {
  blob->clear();
  size_t size = 0;
  TqErr e = TqReplGetResumeData(replStream_, nullptr, &size);
  if (e != 0 && e != TQERR_COMMON_REAL_SIZE_RETURNED) TQCG_DS_FAIL_CODE("Couldn't get blob size from stream", e);
  // Sizes of 0xFFFFFFFF bytes or more are refused before any allocation.
  if (size >= 0xFFFFFFFFull)
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_BUFFER_TOO_LARGE, ITqDataStream::iid);
  if (size == 0) return S_OK;
  std::vector<uint8_t> data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return reportGateErrorCode(ids::CLSID_CTqDataStream, TQERR_COMMON_NO_MEMORY, ITqDataStream::iid);
  }
  e = TqReplGetResumeData(replStream_, data.data(), &size);
  if (e != 0) TQCG_DS_FAIL_CODE("Couldn't get blob from stream", e);
  data.resize(size);
  return packResumeData(data, blob);
}

HRESULT CTqDataStream::get_blob(BSTR* pVal) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!pVal) return wrongArguments();
  *pVal = nullptr;
  std::vector<uint8_t> blob;
  HRESULT hr = makeBlob(&blob);
  if (FAILED(hr)) return hr;
  // With no resume data, *pVal stays null and the result is S_OK.
  if (blob.empty()) return S_OK;
  // A packed blob over 0x1FFFFFFF bytes gives E_FAIL before any text is encoded.
  if (blob.size() > 0x1FFFFFFF) return E_FAIL;
  const std::string text = encodeBlobText(blob.data(), blob.size());
  *pVal = TqBstrFromUtf8(text.data(), text.size(), nullptr);
  if (!*pVal) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kLogCategory, "Couldn't convert to BSTR");
    return fail("Couldn't convert to BSTR", hresultFromTqErr(TQERR_COMMON_NO_MEMORY));
  }
  return S_OK;
}

HRESULT CTqDataStream::SaveBlob(BSTR blobFileName) {
  [[maybe_unused]] auto guard = lockMethod();
  if (!blobFileName) return wrongArguments();
  std::vector<uint8_t> blob;
  HRESULT hr = makeBlob(&blob);
  if (FAILED(hr)) return hr;
  std::string path;
  hr = textFromBstr(blobFileName, &path, ids::CLSID_CTqDataStream, ITqDataStream::iid);
  if (FAILED(hr)) return hr;
  // Even an empty blob is passed to writeBlobFile.
  return writeBlobFile(path.c_str(), blob);
}

// ------------------------------------------------------------------------------ the callback

TqErr CTqDataStream::replCallback(TqDBRecord* record, size_t tableIndex, TqMessage* notification, void* user) {
  // The replication client calls this for each notification, for each row, or for a preprocess
  // notification together with its row; it always returns 0.
  auto* self = static_cast<CTqDataStream*>(user);
  // Sinks may release the client's last reference during an event: the stream stays until the
  // callback is done.
  tqauto::ComPtr<IUnknown> hold(self->controllingUnknown());
  // The object lock for the whole callback: a second thread's property read or Close waits
  // until the event is over, while sinks on this thread may call back (the lock re-enters). The
  // replication client has left the stream's own lock for the call.
  [[maybe_unused]] auto guard = self->lockMethod();
  // onNotification returns without action at PREPROCESS; the row that comes with it is then
  // counted through onRow with preApply true and raises no event.
  if (notification) {
    self->onNotification(notification);
    uint32_t code = 0;
    if (record && TqMsgCopyFieldUINT32(notification, "Tq_Type", &code) == 0 && code == TQREPL_CLIENT_NOTIF_PREPROCESS)
      self->onRow(record, tableIndex, true);
  } else if (record) {
    self->onRow(record, tableIndex, false);
  }
  return 0;
}

// Each notification is checked in two steps: the category, then the Tq_Type code. A failure to
// read or match either closes the stream.
void CTqDataStream::onNotification(TqMessage* message) {
  const unsigned self = addressOf(this);
  const void* category = nullptr;
  size_t categorySize = 0;
  TqErr e = TqMsgGetBinaryField(message, "Tq_Category", &category, &categorySize);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                "Couldn't get category from repl notification message; datastream 0x%X", self);
    Close();
    return;
  }
  // The 18 letters and the NUL, compared only within the field's own bytes.
  if (!category || categorySize < sizeof kNotificationCategory ||
      std::memcmp(category, kNotificationCategory, sizeof kNotificationCategory) != 0) {
    // The shown text is bounded by strnlen over categorySize, so a field without a NUL is read
    // only within its own bytes.
    std::string shown(static_cast<const char*>(category),
                      category ? strnlen(static_cast<const char*>(category), categorySize) : 0);
    TQLOG_GATED(TqLogErrorEx, kLogCategory,
                "Incorrect category in repl notification message; category %s; datastream 0x%X", shown.c_str(), self);
    Close();
    return;
  }
  uint32_t code = 0;
  e = TqMsgCopyFieldUINT32(message, "Tq_Type", &code);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                "Couldn't get notification code from notification message; datastream 0x%X", self);
    Close();
    return;
  }
  // The reason is the body's first four bytes, read as little-endian. A read failure is logged and
  // returned, and the caller then stores that error as the error code.
  auto readReason = [&](uint32_t* reason) {
    const void* body = nullptr;
    size_t size = 0;
    TqErr r = TqMsgGetBody(message, &body, &size);
    if (r == 0 && (!body || size < 4)) r = TQERR_COMMON_WRONG_ARGUMENTS;
    if (r == 0) {
      *reason = tq::loadLE32(body);
    } else {
      TQLOG_GATED(TqLogErrorWithCodeEx, r, kLogCategory,
                  "Couldn't get reason from notification message; datastream 0x%X", self);
    }
    return r;
  };
  switch (code) {
    case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
    case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
    case TQREPL_CLIENT_NOTIF_ERROR:
    case TQREPL_CLIENT_NOTIF_TIMEOUT:
    case TQREPL_CLIENT_NOTIF_REQUEST_FAILED: {
      uint32_t reason = 0;
      TqErr r = readReason(&reason);
      // For example, a body starting 05 00 00 00 gives setState(DS_STATE_ERROR, 5); an unreadable
      // body stores the read error instead.
      setState(DS_STATE_ERROR, r != 0 ? r : reason);
      return;
    }
    case TQREPL_CLIENT_NOTIF_CLOSED: {
      uint32_t reason = 0;
      TqErr r = readReason(&reason);
      // A CLOSED notification with an unreadable reason ends in DS_STATE_ERROR rather than
      // DS_STATE_CLOSE.
      if (r != 0) setState(DS_STATE_ERROR, r);
      else if (reason == kRedirectReason) redirectToSnapshotServer(message);
      else setState(DS_STATE_CLOSE, 0);
      return;
    }
    case TQREPL_CLIENT_NOTIF_SCHEME_IS_SET: {
      SchemeHolder scheme;
      TqErr r = TqReplGetDatastreamScheme(replStream_, scheme.put());
      // Builds a table set from the server's scheme only when none is set, then saves the scheme
      // to the DB if a save is pending.
      if (r == 0) r = setTableSetFromScheme(scheme.get());
      if (r == 0) r = saveDbScheme(scheme.get());
      if (r != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, r, kLogCategory, "Couldn't set tableset; datastream 0x%X", self);
        Close();
        return;
      }
      setState(DS_STATE_REMOTE_SNAPSHOT, 0);
      return;
    }
    case TQREPL_CLIENT_NOTIF_ONLINE:
      // Whether this sets DS_STATE_ONLINE or reopens depends on redirected_.
      switchToOnlineServer(message);
      return;
    case TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE:
      setState(DS_STATE_CLOSE_COMPLETE, 0);
      return;
    case TQREPL_CLIENT_NOTIF_DB_CLEARING: {
      // The counts are freed first because their prepared statements refer to tables that are
      // about to be dropped.
      freePreparedCounts();  // the storage drops and makes its tables again
      setState(DS_STATE_REOPEN, 0);
      TqErr r = deleteDbScheme();
      if (r != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, r, kLogCategory, "Couldn't delete DB scheme; datastream 0x%X", self);
        Close();
      }
      // StreamDBWillBeDeleted is raised even when the scheme delete failed and the stream has been
      // closed.
      raiseSimple(6);
      return;
    }
    case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
      raiseSimple(8);
      return;
    case TQREPL_CLIENT_NOTIF_DATA_END:
      raiseSimple(9);
      return;
    case TQREPL_CLIENT_NOTIF_DELETED_CLEARED:
      deletedRows(message);
      return;
    case TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED: {
      setState(DS_STATE_REOPEN, 0);
      // Only a table set made from the server's scheme is dropped, together with the stored DB
      // scheme, so the next SCHEME_IS_SET rebuilds both. A caller's table set is kept.
      if (!tableSetGiven_) {
        if (!dbConnString_.empty()) {
          TqErr r = deleteDbScheme();
          if (r != 0)
            TQLOG_GATED(TqLogErrorWithCodeEx, r, kLogCategory, "LDSERR Couldn't delete DB scheme; datastream 0x%X",
                        self);
        }
        tableSet_.reset();
      }
      SchemeHolder scheme;
      uint32_t lifeNum = 0;
      // The life number is raised only when both the scheme and its number can be read; otherwise
      // no event follows the REOPEN state.
      if (TqReplGetDatastreamScheme(replStream_, scheme.put()) == 0 && TqSchemeGetLifeNum(scheme.get(), &lifeNum) == 0)
        raiseLifeNumChanged(static_cast<LONG>(lifeNum));
      return;
    }
    case TQREPL_CLIENT_NOTIF_PREPROCESS:
      return;  // the row that comes with it is checked by the caller
    default:
      // Codes not listed above are only logged, at info level.
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Notification not handled ; notif %I32d; datastream 0x%X",
                   static_cast<int32_t>(code), self);
      return;
  }
}

// Field 0 holds the row id and field 2 the action value; a nonzero action marks a deletion. Each
// read receives the field's size in size.
void CTqDataStream::onRow(TqDBRecord* row, size_t tableIndex, bool preApply) {
  const unsigned self = addressOf(this);
  const int table = static_cast<int>(tableIndex);
  int64_t id = 0, act = 0;
  size_t size = sizeof id;
  TqErr e = TqRecordGetFieldByIndex(row, 0, &id, &size);
  if (e == 0) {
    size = sizeof act;
    e = TqRecordGetFieldByIndex(row, 2, &act, &size);
  }
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                "Couldn't get repl fields from processing record ; datastream 0x%X; table %d", self, table);
    Close();
    return;
  }
  // The preprocess pass only records the id and whether a stored row exists; the row event comes
  // with the following non-preprocess row.
  if (preApply) {
    uint32_t count = 0;
    e = preApplyCount(tableIndex, id, &count);
    if (e != 0) {
      Close();
      return;
    }
    preapplyId_ = id;
    preapplyExists_ = count != 0;
    return;
  }
  const bool dbStream = !dbConnString_.empty();
  // On a DB stream, each row must follow the preprocess for the same id; a mismatch closes the
  // stream.
  if (dbStream && id != preapplyId_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory,
                "Mismatch preapply ID ; datastream 0x%X; table %d; rec ID %I64d; preapply ID %I64d", self, table, id,
                preapplyId_);
    Close();
    return;
  }
  // For example, act 0 on a DB stream with a nonzero count gives an update; act 0 without a DB
  // string is always an insert; any nonzero act is a delete.
  const DataKind kind = act != 0                        ? DataKind::kDeleted
                        : (dbStream && preapplyExists_) ? DataKind::kUpdated
                                                        : DataKind::kInserted;
  e = RaiseDataEvent(row, id, kind, nullptr);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't raise data event ; datastream 0x%X; table %d", self,
                table);
    Close();
  }
}

// Frees every prepared query, then the connection and the parameter scheme, and nulls them, so a
// second call frees nothing more.
void CTqDataStream::freePreparedCounts() {
  for (auto& entry : preparedCounts_) {
    TqDBFreePreparedQuery(entry.second.query);  // the parameter record goes with it
  }
  preparedCounts_.clear();
  if (countConnection_) TqDBFreeConnection(std::exchange(countConnection_, nullptr));
  if (countParameterScheme_) TqSchemeFreeTableScheme(std::exchange(countParameterScheme_, nullptr));
}

// Whether the row announced by notification 18 is stored already: SELECT COUNT(*) on its id,
// prepared once per table on the stream's DB connection.
TqErr CTqDataStream::preApplyCount(size_t tableIndex, int64_t id, uint32_t* count) {
  const unsigned self = addressOf(this);
  const int tableNumber = static_cast<int>(tableIndex);
  DbConnectionHolder connection;
  TqErr e = TqReplGetDBConnection(replStream_, connection.put());
  // When the client's DB connection differs from the one the queries were prepared on, every
  // prepared query is dropped and the new connection is kept.
  if (e == 0 && connection.get() != countConnection_) {
    freePreparedCounts();
    countConnection_ = connection.release();
  }
  PreparedCount* prepared = nullptr;
  if (e == 0) {
    // Queries are cached by table index and prepared only on the first row of each table.
    auto found = preparedCounts_.find(tableIndex);
    if (found != preparedCounts_.end()) prepared = &found->second;
  }
  if (e == 0 && !prepared) {
    SchemeHolder scheme;
    TableSchemeHolder table;
    char name[64] = {};
    char source[160] = {};
    size_t size = sizeof source;
    TqErr n = TqReplGetDatastreamScheme(replStream_, scheme.put());
    if (n == 0) n = TqSchemeGetTableByIndex(scheme.get(), tableIndex, table.put());
    if (n == 0) n = tableName(table.get(), name);
    // Reads the source of field 0, the id column, which may carry a table prefix.
    if (n == 0) n = TqSchemeGetFieldSource(table.get(), 0, source, &size, 0);
    if (n != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, n, kLogCategory, "Couldn't get table name ; datastream 0x%X; table %d", self,
                  tableNumber);
      return n;
    }
    // The column alone: what follows the source's last '.'.
    const char* dot = std::strrchr(source, '.');
    // For example, the source "orders.id" yields the column "id", and a source without a dot is
    // used whole.
    const char* column = dot ? dot + 1 : source;
    // Both names must pass sqlNameAllowed and are quoted with sqlIdentifier; otherwise the result
    // is TQERR_COMMON_WRONG_ARGUMENTS and nothing is prepared.
    if (!tq::sqlNameAllowed(name) || !tq::sqlNameAllowed(column)) {
      e = TQERR_COMMON_WRONG_ARGUMENTS;
    } else {
      if (!countParameterScheme_) {
        // One parameter scheme with a single i8 field is shared by every table's query and made
        // only once.
        countParameterScheme_ = IntCreateTableScheme("preapply", 0);
        if (!countParameterScheme_) e = TQERR_COMMON_NO_MEMORY;
        else e = IntAddTextCbk(nullptr, "field", "id,i8", countParameterScheme_);
      }
      // For table orders and column id this builds SELECT COUNT(*) FROM, then the quoted orders,
      // WHERE, the quoted id, and = @id.
      const std::string sql = "SELECT COUNT(*) FROM " + tq::sqlIdentifier(name) + " WHERE " + tq::sqlIdentifier(column) + " = @id";
      PreparedCount made;
      if (e == 0)
        e = TqDBCreatePreparedQuery(&made.query, &made.parameter, countConnection_, sql.c_str(), countParameterScheme_);
      // Cached only when preparation succeeded, so a failed table is prepared again on its next
      // row.
      if (e == 0) prepared = &(preparedCounts_[tableIndex] = made);
    }
  }
  // Binds the id to parameter field 0, runs the query, fetches the first row and reads column 0 as
  // an 8-byte integer.
  if (e == 0) e = TqRecordSetFieldByIndex(prepared->parameter, 0, &id, sizeof id);
  RecordsetHolder rows;
  if (e == 0) e = TqDBExecutePreparedQuery(prepared->query, nullptr, rows.put());
  if (e == 0) e = TqDBRecordsetFetchNext(rows.get());
  int64_t value = 0;
  if (e == 0) {
    size_t size = sizeof value;
    int isNull = 0;
    e = TqDBGetFieldByIndexWithoutSchemeEx(reinterpret_cast<TqDBRecord*>(rows.get()), 0, &value, &size, &isNull, "i", 8,
                                           0);
  }
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't check record existence ; datastream 0x%X; table %d",
                self, tableNumber);
    return e;
  }
  *count = value != 0 ? 1 : 0;
  return 0;
}

// With a receiver, as in a replay, only that sink gets the event; otherwise all sinks of both
// kinds get it. Sink failures are only logged, and the result stays 0.
TqErr CTqDataStream::RaiseDataEvent(TqDBRecord* row, int64_t id, DataKind kind, ITqDataStreamEvents* receiver) {
  TableSchemeHolder table;
  TqErr e = TqRecordGetSchemeFromRecord(row, table.put());
  char name[64];
  if (e == 0) e = tableName(table.get(), name);
  if (e != 0) return e;
  BstrHolder wideName(bstrOf(name));
  if (!wideName.get()) return TQERR_COMMON_INTERNAL_ERROR;
  const unsigned self = addressOf(this);
  tqauto::ComPtr<ITqRecord> record;
  HRESULT hr = tqauto::createInstance<CTqRecord>(nullptr, ITqRecord::iid, record.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't create record COM object; error %H; datastream 0x%X",
                static_cast<uint32_t>(hr), self);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  auto* object = static_cast<CTqRecord*>(record.get());
  // The record wraps the client's row only while sinks run.
  object->AttachRecord(row);
  if (receiver) {
    ITqDataStream* stream = this;
    hr = kind == DataKind::kInserted ? receiver->StreamDataInserted(stream, wideName.get(), record.get())
         : kind == DataKind::kUpdated ? receiver->StreamDataUpdated(stream, wideName.get(), id, record.get())
                                      : receiver->StreamDataDeleted(stream, wideName.get(), id, record.get());
    if (FAILED(hr))
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't raise Data Event; error %H; stream 0x%x",
                  static_cast<uint32_t>(hr), self);
  } else {
    raiseDataEvent(kind, wideName.get(), id, record.get());
  }
  // The row is the replication client's: a sink that kept the record reads nothing after this.
  object->detach();
  return 0;
}

// For each table in the scheme, this reads its stored rows ordered by the source of field 1 and
// raises each one as an insert, or as a delete when field 2 is nonzero. TQERR_DB_EOF ends a table,
// and the first error ends the walk.
TqErr CTqDataStream::NotifyLocalData(TqDBScheme* scheme, TqDBConnection* connection, ITqDataStreamEvents* receiver) {
  size_t count = 0;
  TqErr e = TqSchemeGetTableCount(scheme, &count);
  for (size_t i = 0; e == 0 && i < count; ++i) {
    TableSchemeHolder table;
    e = TqSchemeGetTableByIndex(scheme, i, table.put());
    char source[160] = {};
    size_t size = sizeof source;
    if (e == 0) e = TqSchemeGetFieldSource(table.get(), 1, source, &size, 1);
    OrderByHolder order;
    if (e == 0) e = TqDBCreateOrderBy(source, connection, order.put());
    RecordsetHolder rows;
    if (e == 0) e = TqDBCreateRecordsetWithRecordsetScheme(rows.put(), table.get(), connection, nullptr, order.get());
    while (e == 0) {
      e = TqDBRecordsetFetchNext(rows.get());
      if (e == TQERR_DB_EOF) {
        e = 0;
        break;
      }
      Holder<TqDBRecord*, &TqRecordFree> row;
      if (e == 0) e = TqDBGetRecordFromRecordset(rows.get(), row.put());
      int64_t id = 0, act = 0;
      size_t n = sizeof id;
      if (e == 0) e = TqRecordGetFieldByIndex(row.get(), 0, &id, &n);
      n = sizeof act;
      if (e == 0) e = TqRecordGetFieldByIndex(row.get(), 2, &act, &n);
      if (e == 0) e = RaiseDataEvent(row.get(), id, act != 0 ? DataKind::kDeleted : DataKind::kInserted, receiver);
    }
  }
  return e;
}

HRESULT CTqDataStream::ReplayToSink(ITqDataStreamEvents* receiver) {
  [[maybe_unused]] auto guard = lockMethod();
  // A null receiver returns kWrongArguments without reporting an error.
  if (!receiver) return kWrongArguments;
  const uint32_t state = state_.load();
  // A closed, completed or failed stream replays nothing and returns S_OK.
  if (state == DS_STATE_CLOSE || state == DS_STATE_CLOSE_COMPLETE || state == DS_STATE_ERROR) return S_OK;
  HRESULT hr = receiver->StreamStateChanged(this, DS_STATE_LOCAL_SNAPSHOT);
  if (FAILED(hr)) return hr;
  // Only DB streams have stored rows to replay, and those go to this receiver alone.
  if (!dbConnString_.empty()) {
    DbConnectionHolder connection;
    SchemeHolder scheme;
    TqErr e = TqReplGetDBConnection(replStream_, connection.put());
    if (e == 0) e = TqReplGetDatastreamScheme(replStream_, scheme.put());
    if (e == 0) e = NotifyLocalData(scheme.get(), connection.get(), receiver);
    if (e != 0) return hresultFromTqErr(e);
  }
  // The final event reports the state as read at this point, after the local rows.
  return receiver->StreamStateChanged(this, static_cast<TDataStreamState>(state_.load()));
}

// ------------------------------------------------------------------------------ deleted rows, redirects

void CTqDataStream::deletedRows(TqMessage* message) {
  const void* body = nullptr;
  size_t size = 0;
  if (TqMsgGetBody(message, &body, &size) != 0 || !body || size < 4) return;
  const uint8_t* p = static_cast<const uint8_t*>(body);
  const uint32_t count = tq::loadLE32(p);
  size_t offset = 4;
  // The loop stops at the count or when the next entry would run past the body. For example, size
  // 28 with count 5 handles two entries, at offsets 4 and 16.
  for (uint32_t k = 0; k < count && offset + 12 <= size; ++k, offset += 12) {
    const uint32_t index = tq::loadLE32(p + offset);
    const int64_t revision = static_cast<int64_t>(tq::loadLE64(p + offset + 4));
    SchemeHolder scheme;
    TableSchemeHolder table;
    char name[64];
    TqErr e = TqReplGetDatastreamScheme(replStream_, scheme.put());
    if (e == 0) e = TqSchemeGetTableByIndex(scheme.get(), index, table.put());
    if (e == 0) e = tableName(table.get(), name);
    BstrHolder wide(e == 0 ? bstrOf(name) : nullptr);
    if (e == 0 && !wide.get()) e = TQERR_COMMON_NO_MEMORY;
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get table name ; datastream 0x%X; table %d",
                  addressOf(this), static_cast<int>(index));
      Close();
      return;
    }
    raiseDatumDeleted(wide.get(), revision);
  }
}

// Every failure here ends in DS_STATE_CLOSE, not DS_STATE_ERROR. On success the stream keeps its
// state while the deferred reopen waits.
void CTqDataStream::redirectToSnapshotServer(TqMessage* message) {
  const unsigned self = addressOf(this);
  const void* field = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(message, "Tq_Redirect_Address", &field, &size);
  if (e == 0 && !field) e = TQERR_COMMON_WRONG_ARGUMENTS;
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                "Couldn't get redirect address from notification message; datastream 0x%X", self);
    setState(DS_STATE_CLOSE, 0);
    return;
  }
  // The address runs up to the first NUL or the end of the field.
  std::string address(static_cast<const char*>(field), strnlen(static_cast<const char*>(field), size));
  // A service name the opens would refuse: the stream cannot follow it.
  if (address.empty() || address.size() > kMaxRedirectAddress) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLogCategory,
                "Couldn't get redirect address from notification message; datastream 0x%X", self);
    setState(DS_STATE_CLOSE, 0);
    return;
  }
  size_t blobSize = 0;
  e = TqReplGetResumeData(replStream_, nullptr, &blobSize);
  // Only TQERR_COMMON_REAL_SIZE_RETURNED lets the redirect go on; any other result, 0 included,
  // closes the stream.
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get blob size; datastream 0x%X", self);
    setState(DS_STATE_CLOSE, 0);
    return;
  }
  std::vector<uint8_t> data;
  e = fetchResumeData(&data);
  if (e != 0) {
    if (e == TQERR_COMMON_NO_MEMORY)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't alloc mem for blob; datastream 0x%X", self);
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get blob; datastream 0x%X", self);
    setState(DS_STATE_CLOSE, 0);
    return;
  }
  resumeData_ = std::move(data);
  redirectAddress_ = address;
  redirected_ = true;
  // Reopening is deferred because this runs inside replCallback. The reopen uses the redirect
  // address and the resume data stored above.
  postReopen();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Stream %s switched to snapshot server %s", streamName_.c_str(),
               address.c_str());
}

void CTqDataStream::switchToOnlineServer(TqMessage* message) {
  // Without an earlier redirect, the online notification only sets DS_STATE_ONLINE.
  if (!redirected_) {
    setState(DS_STATE_ONLINE, 0);
    return;
  }
  // Cleared first, so the posted reopen opens under streamName_ again.
  redirected_ = false;
  std::vector<uint8_t> data;
  TqErr e = fetchResumeData(&data);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudln't get blob data;datastream %s",
                redirectAddress_.c_str());
    // Failed resume data is logged and replaced by none; the switch goes on.
    data.clear();
  }
  resumeData_ = std::move(data);
  e = applyExtraRevisions(message);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't set rev to tableset;datastream %s",
                redirectAddress_.c_str());
    // Revisions that cannot be applied stop the switch in DS_STATE_ERROR, and the datastream is
    // not closed or reopened.
    setState(DS_STATE_ERROR, e);
    return;
  }
  e = TqReplCloseDatastream(replStream_);
  if (e != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't close repl-datastream;datastream %s",
                redirectAddress_.c_str());
  setState(DS_STATE_REMOTE_SNAPSHOT, 0);
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Stream %s switched to online server %s", streamName_.c_str(),
               streamName_.c_str());
  // The reopen runs after the callback, with the fetched resume data and the stream's own name.
  postReopen();
}

// TqReplRevs holds one little-endian 64-bit revision per table, in scheme order. Without a table
// set, nothing is read and the result is 0.
TqErr CTqDataStream::applyExtraRevisions(TqMessage* message) {
  if (!tableSet_) return 0;
  const void* field = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(message, "TqReplRevs", &field, &size);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get EXTRA rev from MSG; stream '%s'",
                streamName_.c_str());
    return e;
  }
  TqDBScheme* scheme = nullptr;
  HRESULT hr = tableSetScheme(&scheme);
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get tableset scheme handle; stream '%s'", streamName_.c_str());
    // The HRESULT's low 16 bits are returned as the TqErr.
    return static_cast<TqErr>(static_cast<uint32_t>(hr) & 0xFFFF);
  }
  size_t count = 0;
  e = TqSchemeGetTableCount(scheme, &count);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get table count from scheme; stream '%s'",
                streamName_.c_str());
    return e;
  }
  // One i8 per table; a shorter field changes only the tables it covers.
  const size_t covered = field ? size / 8 : 0;
  if (covered < count)
    TQLOG_GATED(TqLogWarningEx, kLogCategory, "Short TqReplRevs field; %u of %u tables; stream '%s'",
                static_cast<unsigned>(covered), static_cast<unsigned>(count), streamName_.c_str());
  for (size_t i = 0; i < count && i < covered; ++i) {
    TableSchemeHolder table;
    e = TqSchemeGetTableByIndex(scheme, i, table.put());
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Coudln't get table by index; stream '%s'",
                  streamName_.c_str());
      return e;
    }
    char name[64];
    e = tableName(table.get(), name);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't get table name; stream '%s'", streamName_.c_str());
      return e;
    }
    BstrHolder wide(bstrOf(name));
    if (!wide.get()) return TQERR_COMMON_INTERNAL_ERROR;
    const int64_t revision = static_cast<int64_t>(tq::loadLE64(static_cast<const uint8_t*>(field) + 8 * i));
    hr = tableSet_->put_rev(wide.get(), revision);
    // A revision that cannot be stored is logged, and the loop continues with the next table.
    if (FAILED(hr))
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get rev for table '%s'; HRESULT %H", name,
                  static_cast<uint32_t>(hr));
  }
  return 0;
}

}  // namespace tqcg
