/*
 * Implements the two callback storages, which hand every record and notification of an open
 * datastream to a program function and keep only per-table revisions. The helpers in the anonymous
 * namespace apply one set of revision rules to both classes: initialRevisions takes the caller's
 * array at construction, initWithScheme fills in or checks it once the client scheme is known, and
 * setRevisions replaces it later. CBaselessStorage leaves transactions and row handling to its
 * base class, whose store steps it overrides as no-ops, and reports through notifyCallback with a
 * message built per call. CBaselessStorageVarArgs runs begin, commit, rollback and rows on its own
 * RevisionBook and passes a different argument list for each code.
 */
#include "repl/client/callback_storage.h"

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"

namespace nm_TqReplClientTools {

namespace {

void initialRevisions(RevisionBook* revs, uint32_t flags, bool haveScheme,
                      const int64_t* revisions, size_t count) {
  // The caller's array is ignored under manual request, without a client scheme, or when null or
  // empty; the vector then stays empty and initWithScheme fills it with zeros.
  if ((flags & TQREPL_OPEN_MANUAL_REQUEST) || !haveScheme || !revisions || count == 0) return;
  revs->current.assign(revisions, revisions + count);
}

TqErr initWithScheme(RevisionBook* revs, TqDBScheme* client, const void* stream) {
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(client, &tables)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't get tables count from scheme;stream 0x%p", stream);
    return err;
  }
  // No revisions were given: one zero per table, so a three-table scheme gives {0, 0, 0}.
  if (revs->current.empty()) {
    revs->current.assign(tables, 0);
    return 0;
  }
  // Given revisions must match the scheme exactly: two values for a three-table scheme fail with
  // INCORRECT_REVISION and the vector is left unchanged.
  if (revs->current.size() != tables) {
    TQLOG_GATED(TqLogErrorEx, kStorageLog,
                "Number of passed revisions %d don't equal to table count in scheme %d;"
                "stream 0x%p",
                static_cast<int>(revs->current.size()), static_cast<int>(tables), stream);
    return TQERR_REPL_INCORRECT_REVISION;
  }
  return 0;
}

TqErr setRevisions(RevisionBook* revs, TqDBScheme* client, const int64_t* revisions,
                   uint64_t count, const void* stream) {
  // A null or empty array does not clear the revisions; they are reset from the scheme instead.
  if (revisions && count > 0) {
    revs->current.assign(revisions, revisions + count);
    return 0;
  }
  return revs->resetFromScheme(client, stream);
}

// The notification message of one callback; null when it could not be built (logged).
TqMessage* notificationMessage(uint32_t code, uint32_t reason, const void* body, uint64_t size,
                               const char* redirect, const std::vector<int64_t>& revisions) {
  TqMessage* msg = nullptr;
  TqErr err = TqMsgCreateMessage(&msg);
  // Each step runs only if every earlier one succeeded, so the first error is kept and all
  // failures share the single cleanup at the end.
  if (err == 0) err = TqMsgSetFieldStr(msg, nm_TqReplWire::kFieldCategory,
                                       nm_TqReplWire::kCategoryC2S);
  if (err == 0) err = TqMsgSetFieldUINT32(msg, nm_TqReplWire::kFieldType, code);
  if (err == 0) {
    if (body) {
      err = TqMsgSetBody(msg, body, static_cast<size_t>(size));
    } else {
      uint8_t word[4];
      tq::storeLE32(word, reason);
      err = TqMsgSetBody(msg, word, sizeof word);
    }
  }
  if (err == 0 && redirect && *redirect)
    err = TqMsgSetFieldStr(msg, nm_TqReplWire::kFieldRedirect, redirect);
  // Only the online and closed notifications carry revisions, 8 little-endian bytes per table, so
  // three tables give a 24-byte field.
  if (err == 0 && (code == TQREPL_CLIENT_NOTIF_ONLINE || code == TQREPL_CLIENT_NOTIF_CLOSED)) {
    std::vector<uint8_t> bytes(revisions.size() * 8);
    for (size_t i = 0; i < revisions.size(); ++i)
      tq::storeLE64(bytes.data() + 8 * i, static_cast<uint64_t>(revisions[i]));
    // With no revisions the field is still set with length zero, pointed at a static byte so the
    // data pointer is never null.
    static const uint8_t kNone = 0;
    err = TqMsgSetField(msg, "TqReplRevs", bytes.empty() ? &kNone : bytes.data(), bytes.size());
  }
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't create user notification message with body;notif %u", code);
    TqMsgFreeMessage(msg);
    return nullptr;
  }
  return msg;
}

}  // namespace

CBaselessStorage::CBaselessStorage(TqReplCallback callback, void* user, uint32_t flags,
                                   bool haveScheme, const int64_t* revisions, size_t count)
    : CCommonReplClientStorage(flags), callback_(callback), user_(user) {
  initialRevisions(&revs_, flags, haveScheme, revisions, count);
  // Logged only when the caller's initial revisions were taken.
  if (!revs_.current.empty()) revs_.dump("Revs were inited", stream_);
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Basic policy created;stream 0x%p,policy 0x%p", stream_,
               this);
}

CBaselessStorage::~CBaselessStorage() {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Basic policy deleted;stream 0x%p,policy 0x%p", stream_,
               this);
}

TqErr CBaselessStorage::OnLifeNumChanged(TqDBScheme*, TqDBScheme* client) {
  // The server scheme is unused; the revisions are rebuilt from the client scheme alone.
  if (TqErr err = revs_.resetFromScheme(client, stream_)) return err;
  revs_.dump("Revs were cleared after lifenum change", stream_);
  return 0;
}

TqErr CBaselessStorage::InitWithScheme(TqDBScheme* client) {
  return initWithScheme(&revs_, client, stream_);
}

TqErr CBaselessStorage::SetRevisions(TqDBScheme* client, const int64_t* revisions,
                                     uint64_t count) {
  if (TqErr err = setRevisions(&revs_, client, revisions, count, stream_)) return err;
  revs_.dump("Revs were inited", stream_);
  return 0;
}

TqErr CBaselessStorage::ClearDeleted(TqDBScheme*, uint32_t tableIndex, int64_t bound) {
  return ClearDeletedRevisions(tableIndex, bound);
}

TqErr notifyCallback(TqReplCallback callback, void* user, uint32_t code, uint32_t reason,
                     uint64_t tableIndex, const void* body, uint64_t size, TqDBRecord* record,
                     bool makeMessage, const char* redirect,
                     const std::vector<int64_t>& revisions) {
  TqMessage* msg = nullptr;
  if (makeMessage) {
    msg = notificationMessage(code, reason, body, size, redirect, revisions);
    // Any failure to build the message is reported as no memory, and the callback is then not
    // called.
    if (!msg) return TQERR_COMMON_NO_MEMORY;
  }
  if (callback) callback(record, static_cast<size_t>(tableIndex), msg, user);
  // The message lives only for the duration of the callback; a callback that needs it later must
  // copy it.
  TqMsgFreeMessage(msg);
  return 0;
}

TqErr CBaselessStorage::Notify(uint32_t code, uint32_t reason, uint64_t tableIndex,
                               const void* body, uint64_t size, TqDBRecord* record,
                               bool makeMessage, const char* redirect) {
  // The revisions passed are the ones current when the notification is made.
  return notifyCallback(callback_, user_, code, reason, tableIndex, body, size, record,
                        makeMessage, redirect, revs_.current);
}

CBaselessStorageVarArgs::CBaselessStorageVarArgs(TqReplCallbackVA callback, void* user,
                                                 uint32_t flags, bool haveScheme,
                                                 const int64_t* revisions, size_t count)
    : callback_(callback), user_(user), flags_(flags) {
  initialRevisions(&revs_, flags, haveScheme, revisions, count);
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Basic policy created;stream 0x%p,policy 0x%p", stream_,
               this);
}

CBaselessStorageVarArgs::~CBaselessStorageVarArgs() {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Basic policy deleted;stream 0x%p,policy 0x%p", stream_,
               this);
}

int32_t CBaselessStorageVarArgs::AddRef() {
  // Relaxed order is enough for taking a reference; only the release path must order earlier
  // writes before deletion.
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CBaselessStorageVarArgs::Release() {
  int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The count starts at 1, so the creator owns one reference and the last Release deletes the
  // object.
  if (left == 0) delete this;
  return left;
}

TqErr CBaselessStorageVarArgs::OnLifeNumChanged(TqDBScheme*, TqDBScheme* client) {
  return revs_.resetFromScheme(client, stream_);
}

TqErr CBaselessStorageVarArgs::InitWithScheme(TqDBScheme* client) {
  return initWithScheme(&revs_, client, stream_);
}

TqErr CBaselessStorageVarArgs::SetRevisions(TqDBScheme* client, const int64_t* revisions,
                                            uint64_t count) {
  return setRevisions(&revs_, client, revisions, count, stream_);
}

TqErr CBaselessStorageVarArgs::Commit() {
  // Commit or rollback without a preceding BeginTransaction returns the database's
  // without-transaction code.
  if (!revs_.inTransaction) return TQERR_DB_COMMIT_WITHOUT_TRANSACTION;
  return revs_.commitDone(stream_, false);
}

TqErr CBaselessStorageVarArgs::Rollback(bool) {
  if (!revs_.inTransaction) return TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION;
  return revs_.rollbackDone(false, stream_);
}

TqErr CBaselessStorageVarArgs::ProcessRecord(uint32_t tableIndex, TqDBRecord* record,
                                             bool deleted) {
  // The two trailing arguments are passed as null.
  return revs_.process(stream_, flags_, tableIndex, record, deleted, nullptr, nullptr);
}

TqErr CBaselessStorageVarArgs::Notify(uint32_t code, uint32_t reason, uint64_t tableIndex,
                                      const void* body, uint64_t size, TqDBRecord* record,
                                      bool makeMessage, const char* redirect) {
  // Without a callback, records and notifications are dropped and success is reported.
  if (!callback_) return 0;
  const size_t table = static_cast<size_t>(tableIndex);
  // Empty revisions reach the callback as a null pointer with count 0.
  const int64_t* revs = revs_.current.empty() ? nullptr : revs_.current.data();
  const size_t count = revs_.current.size();
  // Without a message, every call is delivered as a record, whatever code was passed.
  if (!makeMessage) {
    callback_(TQREPL_CLIENT_NOTIF_RECORD_VA, user_, record, table);
    return 0;
  }
  switch (code) {
    case TQREPL_CLIENT_NOTIF_ONLINE:
      callback_(code, user_, revs, count);
      break;
    case TQREPL_CLIENT_NOTIF_CLOSED:
      // The redirect text is never null for the callback; a missing one becomes an empty string.
      callback_(code, user_, reason, revs, count, redirect ? redirect : "");
      break;
    case TQREPL_CLIENT_NOTIF_DELETED_CLEARED:
      callback_(code, user_, body, static_cast<size_t>(size));
      break;
    case TQREPL_CLIENT_NOTIF_TABLE_END:
      // The table-end call passes the table index twice.
      callback_(code, user_, table, table);
      break;
    case TQREPL_CLIENT_NOTIF_PREPROCESS:
      callback_(code, user_, record, table);
      break;
    default:
      // Every code not listed above gets the reason and the table index.
      callback_(code, user_, reason, table);
      break;
  }
  return 0;
}

}  // namespace nm_TqReplClientTools
