/*
 * Keeps, for each table of the client scheme, the next revision expected and checks every received
 * record against it before the derived storage writes it. The storage's transaction calls go to
 * the derived store first (unless the user runs the transaction) and only then to the
 * RevisionBook. A failed store step leaves the book untouched. RevisionBook::begin copies current
 * into saved, which GetRevisions reports until commit discards the copy or rollback restores it.
 * ProcessRecord routes the write through a plain function pointer with this as context, so
 * RevisionBook stays free of the storage type.
 */
#include "repl/client/storage_base.h"

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "repl/shared/repl_bodies.h"

namespace nm_TqReplClientTools {

using nm_TqReplWire::kTableRevisionSize;

TqErr RevisionBook::resetFromScheme(TqDBScheme* scheme, const void* stream) {
  size_t tables = 0;
  // On failure, current keeps its old contents.
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't get tables count from scheme;stream 0x%p", stream);
    return err;
  }
  // Resets only current; saved and inTransaction stay as they were.
  current.assign(tables, 0);
  return 0;
}

TqErr RevisionBook::compose(TqMessage* msg) const {
  // Refused until resetFromScheme has sized the list.
  if (current.empty()) return TQERR_REPL_INCORRECT_REVISION;
  nm_TqReplShared::Bytes body;
  nm_TqReplShared::composeRevisionList(current, &body);
  return TqMsgSetBody(msg, body.data(), body.size());
}

TqErr RevisionBook::update(const void* entries, uint64_t size, uint32_t dataFlags,
                           const void* stream) {
  // Null or empty entries change nothing.
  if (!entries || size == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(entries);
  for (uint64_t pos = 0; pos < size; pos += kTableRevisionSize) {
    // A trailing partial entry fails, but the entries before it have already been applied.
    if (size - pos < kTableRevisionSize) return TQERR_MSG_BAD_PARSE_BLOCK;
    nm_TqReplWire::TableRevision r = nm_TqReplWire::loadTableRevision(p + pos);
    if (r.table >= current.size()) return TQERR_DB_NO_SUCH_INDEX;
    // Revision 0 carries nothing to apply, so the table keeps its value.
    if (r.revision == 0) continue;
    // The revision reached plus 1; a revision of INT64_MAX cannot be followed.
    if (r.revision == INT64_MAX) return TQERR_REPL_INCORRECT_REVISION;
    int64_t next = r.revision + 1;
    // E.g. current[2] = 10: entry revision 12 sets 13; entry revision 5 gives 6 < 10. While online
    // or at end of snapshot, this returns 0 at once and leaves any later entries unapplied;
    // otherwise it is an internal error.
    if (next < current[r.table]) {
      if (dataFlags & (nm_TqReplWire::kDataOnline | nm_TqReplWire::kDataEndOfSnapshot)) return 0;
      TQLOG_GATED(TqLogErrorEx, kStorageLog,
                  "Revision adjustment failed, new rev less than current one;stream 0x%p;"
                  "table_idx %u;cur_rev %I64d; new_rev %I64d",
                  stream, r.table, current[r.table], next);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    current[r.table] = next;
  }
  return 0;
}

TqErr RevisionBook::begin() {
  if (inTransaction) return TQERR_DB_NESTED_TRANSACTION;
  // The copy lets rollbackDone restore the revisions and lets get report the committed state
  // meanwhile.
  saved = current;
  inTransaction = true;
  return 0;
}

TqErr RevisionBook::commitDone(const void* stream, bool log) {
  if (log) {
    size_t changed = 0;
    // The loop only checks whether anything changed; the count logged is the table count.
    for (size_t i = 0; i < current.size() && i < saved.size(); ++i)
      if (current[i] != saved[i]) ++changed;
    if (changed) {
      TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Changed revs at %s; stream 0x%p; cnt %P", "commit",
                   stream, current.size());
      for (size_t i = 0; i < current.size() && i < saved.size(); ++i)
        if (current[i] != saved[i])
          TQLOG_GATED0(TqLogInfoEx, kStorageLog, "%ctbl_idx %P; rev range %I64d - %I64d", '\t',
                       i, saved[i], current[i] - 1);
    }
  }
  saved.clear();
  inTransaction = false;
  return 0;
}

TqErr RevisionBook::rollbackDone(bool log, const void* stream) {
  // Callers check inTransaction first, so saved holds the revisions from begin.
  current = saved;
  saved.clear();
  inTransaction = false;
  if (log) dump("Revs after rollback", stream);
  return 0;
}

TqErr RevisionBook::clearDeleted(uint32_t table, int64_t bound, bool log, const void* stream) {
  if (table >= current.size()) return TQERR_DB_NO_SUCH_INDEX;
  // E.g. current 7: bound 10 resets the table to 0, to start from the beginning; bound 7 leaves
  // it.
  if (bound > current[table]) {
    current[table] = 0;
    if (log) {
      size_t mark = table;
      dump("Revs adjustment due to CLEAR_DELETED", stream, &mark);
    }
  }
  return 0;
}

uint64_t RevisionBook::get(const int64_t** out) const {
  if (!out) return 0;
  // Inside a transaction the revisions from its begin are reported. The pointer stays valid only
  // until that vector changes.
  const std::vector<int64_t>& v = inTransaction ? saved : current;
  *out = v.empty() ? nullptr : v.data();
  return v.size();
}

TqErr RevisionBook::process(IStreamTools* stream, uint32_t flags, uint32_t tableIndex,
                            TqDBRecord* record, bool deleted, WriteFn write, void* self) {
  if (tableIndex >= current.size()) return TQERR_DB_NO_SUCH_INDEX;
  if (!stream) return TQERR_COMMON_INVALID_OBJECT_STATE;
  int64_t rev = stream->GetRecordRevision(record);
  int64_t next = current[tableIndex];
  bool online = stream->GetState() == TQREPL_STATE_ONLINE;
  // E.g. current 42 expects revision 42 or higher; rev 41 is refused either way, skippable online
  // and a protocol error in the snapshot.
  if (rev < next) {
    if (online) {
      TQLOG_GATED(TqLogWarningEx, kStorageLog,
                  "Record with incorrect revision received in ON_LINE state. Record skipped;"
                  "stream 0x%p;table_idx %u;last_rev+1 %I64u;rec_rev %I64u",
                  stream, tableIndex, next, rev);
      return TQERR_REPL_CLIENT_INCORRECT_REVISION;
    }
    TQLOG_GATED(TqLogErrorEx, kStorageLog,
                "Record with incorrect revision received in SNAPSHOT state;stream 0x%p;"
                "table_idx %u;last_rev+1 %I64u;rec_rev %I64u",
                stream, tableIndex, next, rev);
    return TQERR_REPL_PROTOCOL_ERROR;
  }
  // A revision that no other can follow is refused like one out of order.
  if (rev == INT64_MAX) return TQERR_REPL_PROTOCOL_ERROR;
  if (flags & TQREPL_OPEN_PREPROCESS) {
    TQLOG_GATED0(TqLogInfoEx, kStorageLog,
                 "Preprocessing received record;stream 0x%p;table_idx %u;rec_rev %I64u", stream,
                 tableIndex, rev);
    // A false answer from the preprocess notification stops the record before any write.
    if (!stream->NotifyEx(TQREPL_CLIENT_NOTIF_PREPROCESS, 0, tableIndex, nullptr, 0, record,
                          true))
      return TQERR_REPL_OBJECT_CHANGED;
  }
  if (write)
    if (TqErr err = write(self, tableIndex, record, deleted)) return err;
  // E.g. rev 41 sets 42, so any later record below 42 is refused.
  if (tableIndex < current.size()) current[tableIndex] = rev + 1;
  TQLOG_GATED0(TqLogInfoEx, kStorageLog,
               "Processed received record;stream 0x%p %s; table_idx %u;rec_rev %I64u", stream,
               online ? "online" : "snapshot", tableIndex, rev);
  return 0;
}

void RevisionBook::dump(const char* caption, const void* stream, const size_t* mark) const {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "%s; stream 0x%p; cnt %P", caption, stream,
               current.size());
  for (size_t i = 0; i < current.size(); ++i)
    if (!mark || *mark == i)
      TQLOG_GATED0(TqLogInfoEx, kStorageLog, "%ctbl_idx %P; cur_rev %I64d", '\t', i, current[i]);
}

int32_t CCommonReplClientStorage::AddRef() {
  // Relaxed, since only the count matters here; the count starts at 1.
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CCommonReplClientStorage::Release() {
  // acq_rel so every earlier use by other holders is visible before the object is deleted at zero.
  int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

TqErr CCommonReplClientStorage::ComposeRevisions(TqMessage* message) {
  // Checked before the dump, so nothing is logged for an empty list.
  if (revs_.current.empty()) return TQERR_REPL_INCORRECT_REVISION;
  revs_.dump("Send revs", stream_);
  return revs_.compose(message);
}

TqErr CCommonReplClientStorage::UpdateRevisions(const void* entries, uint64_t size,
                                                uint32_t dataFlags) {
  return revs_.update(entries, size, dataFlags, stream_);
}

TqErr CCommonReplClientStorage::BeginTransaction() {
  if (TqErr err = CheckReady()) return err;
  // Checked before the store transaction begins, so a nested call opens nothing in the store.
  if (revs_.inTransaction) return TQERR_DB_NESTED_TRANSACTION;
  // With a user transaction, the store's transaction is left to the user and only revisions are
  // tracked.
  if (!userTransaction())
    if (TqErr err = BeginStoreTransaction()) return err;
  return revs_.begin();
}

TqErr CCommonReplClientStorage::Commit() {
  if (TqErr err = CheckReady()) return err;
  if (!revs_.inTransaction) return TQERR_DB_COMMIT_WITHOUT_TRANSACTION;
  // A failed commit keeps the transaction and its saved revisions for the rollback to come.
  if (!userTransaction())
    if (TqErr err = CommitStoreTransaction()) return err;
  return revs_.commitDone(stream_, true);
}

TqErr CCommonReplClientStorage::Rollback(bool rollbackStore) {
  if (TqErr err = CheckReady()) return err;
  if (!revs_.inTransaction) return TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION;
  // With rollbackStore false, the store is left as is, but the revisions are still restored.
  if (!userTransaction() && rollbackStore)
    if (TqErr err = RollbackStoreTransaction()) return err;
  return revs_.rollbackDone(true, stream_);
}

TqErr CCommonReplClientStorage::ProcessRecord(uint32_t tableIndex, TqDBRecord* record,
                                              bool deleted) {
  if (TqErr err = CheckReady()) return err;
  // The captureless lambda converts to WriteFn; this comes back as self and reaches the derived
  // WriteRecord.
  return revs_.process(
      stream_, flags_, tableIndex, record, deleted,
      [](void* self, uint32_t t, TqDBRecord* r, bool d) {
        return static_cast<CCommonReplClientStorage*>(self)->WriteRecord(t, r, d);
      },
      this);
}

// Returns the count after the decrement; nothing stops it going below 0.
int32_t CCommonReplClientStorage::DecBusyRetries() { return --busyRetries_; }

void CCommonReplClientStorage::ResetBusyRetries() {
  // Without a stream there are no retries.
  busyRetries_ = stream_ ? static_cast<int32_t>(stream_->GetDBBusyRetryCount()) : 0;
}

void CCommonReplClientStorage::AttachStream(IStreamTools* stream) { stream_ = stream; }

uint64_t CCommonReplClientStorage::GetRevisions(const int64_t** revisions) {
  return revs_.get(revisions);
}

TqErr CCommonReplClientStorage::ClearDeletedRevisions(uint32_t tableIndex, int64_t bound) {
  return revs_.clearDeleted(tableIndex, bound, true, stream_);
}

}  // namespace nm_TqReplClientTools
