/*
 * Stores a replication datastream's rows in the tables of a table-library connection, matching
 * each client-scheme table to a connection table by name. InitWithScheme opens one table handle
 * per client table into tables_, in client order. SetRevisions, ClearDeleted and WriteRecord index
 * that vector by client table index, and OnClose or the destructor closes the handles. WriteRecord
 * runs between the Begin/Commit/Rollback calls, which act on the whole connection, while
 * OnLifeNumChanged works apart from tables_ by opening, truncating and saving the matched tables
 * itself.
 */
#include "repl/client/tbl_storage.h"

#include <map>
#include <string>

#include "repl/client/callback_storage.h"

namespace nm_TqReplClientTools {

namespace {

// The names of a scheme's tables in order.
TqErr tableNames(TqDBScheme* scheme, std::vector<std::string>* names) {
  // The count comes first and each table scheme is fetched by position, so the names keep the
  // scheme's order.
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &count)) return err;
  for (size_t i = 0; i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    if (TqErr err = TqSchemeGetTableByIndex(scheme, i, &table)) return err;
    // The buffer holds at most 64 characters plus the terminator; size goes in as its capacity.
    char name[65] = {};
    size_t size = sizeof name;
    TqErr err = TqSchemeGetTableName(table, name, &size);
    // The table scheme is freed before the name error is checked, so a failed name read leaks
    // nothing.
    TqSchemeFreeTableScheme(table);
    if (err) return err;
    names->emplace_back(name);
  }
  return 0;
}

// The connection's tables by name → index.
TqErr connectionTables(TqTblConnection* connection, std::map<std::string, size_t>* byName) {
  TqDBScheme* scheme = nullptr;
  if (TqErr err = TqTBLGetSchemeFromConnection(connection, &scheme)) return err;
  std::vector<std::string> names;
  TqErr err = tableNames(scheme, &names);
  TqSchemeFreeScheme(scheme);
  if (err) return err;
  // emplace keeps the first index when two tables share a name. For scheme C (X, T2, T1) this
  // gives X→0, T2→1, T1→2.
  for (size_t i = 0; i < names.size(); ++i) byName->emplace(names[i], i);
  return 0;
}

}  // namespace

CTqTblStorage::CTqTblStorage(TqReplCallback callback, void* user, uint32_t flags,
                             TqTblConnection* connection)
    : CCommonReplClientStorage(flags), callback_(callback), user_(user), connection_(connection) {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "ISAM policy created;stream 0x%p,policy 0x%p", stream_,
               this);
}

CTqTblStorage::~CTqTblStorage() {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "ISAM policy deleted;stream 0x%p,policy 0x%p", stream_,
               this);
  // Tables opened from the connection are closed before the connection itself is freed.
  closeTables();
  TqTBLFreeConnection(connection_);
}

void CTqTblStorage::closeTables() {
  for (TqTblTable* t : tables_)
    if (t) TqTBLCloseTable(t);
  // Emptying the vector lets InitWithScheme run again after OnClose.
  tables_.clear();
}

TqErr CTqTblStorage::InitWithScheme(TqDBScheme* client) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  // A non-empty tables_ marks an earlier successful init.
  if (!tables_.empty()) return TQERR_COMMON_ALREADY_INITIALIZED;
  std::vector<std::string> names;
  if (TqErr err = tableNames(client, &names)) return err;
  std::map<std::string, size_t> byName;
  if (TqErr err = connectionTables(connection_, &byName)) return err;
  for (const std::string& name : names) {
    auto found = byName.find(name);
    TqErr err = TQERR_DB_NO_SUCH_TABLE;
    TqTblTable* table = nullptr;
    // For client tables T1, T2 against cache scheme C, this opens connection indexes 2 then 1, so
    // tables_[0] is T1 as the client numbers it.
    if (found != byName.end()) err = TqTBLOpenTableByIndex(connection_, found->second, &table);
    if (err) {
      // Any failure closes the tables already opened and leaves tables_ empty, so a later init is
      // not refused as already done.
      closeTables();
      return err;
    }
    tables_.push_back(table);
  }
  return 0;
}

TqErr CTqTblStorage::OnClose(uint32_t) {
  closeTables();
  return 0;
}

TqErr CTqTblStorage::SetRevisions(TqDBScheme* client, const int64_t*, uint64_t) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  // Rebuilt on every call from the tables themselves; the revisions passed in are not read.
  revs_.current.clear();
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(client, &count)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't get tables count from scheme;stream 0x%p", stream_);
    return err;
  }
  TqErr err = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t lastId = 0, lastRevision = 0;
    // Fewer handles than client tables, as before InitWithScheme, fails here instead of reading
    // past the vector.
    if (i >= tables_.size()) err = TQERR_DB_NO_SUCH_TABLE;
    else if (!tables_[i]) err = TQERR_COMMON_INTERNAL_ERROR;
    else err = TqTBLGetLatestTableIdRevision(tables_[i], &lastId, &lastRevision);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't get table last revision;stream 0x%p,tblIdx %u", stream_,
                  static_cast<unsigned>(i));
      // After a failure revs_.current holds only the tables before it; it is still dumped and the
      // error returned.
      break;
    }
    // A table whose latest revision is 43 asks from 44; an empty table reports 0 and asks from 0.
    revs_.current.push_back(lastRevision ? static_cast<int64_t>(lastRevision) + 1 : 0);
  }
  revs_.dump("Revs were loaded from TBL storage", stream_);
  return err;
}

TqErr CTqTblStorage::OnLifeNumChanged(TqDBScheme* server, TqDBScheme* client) {
  // Nothing is cleared when the open flags require the scheme or when server and client are the
  // same scheme object.
  if ((flags_ & TQREPL_OPEN_SCHEME_REQUIRED) || server == client) return 0;
  // A false answer to the clearing notice stops the change before any table is touched.
  if (stream_ && !stream_->Notify(TQREPL_CLIENT_NOTIF_DB_CLEARING, 0))
    return TQERR_REPL_OBJECT_CHANGED;
  if (!connection_ || !client) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::vector<std::string> names;
  if (TqErr err = tableNames(client, &names)) return err;
  std::map<std::string, size_t> byName;
  if (TqErr err = connectionTables(connection_, &byName)) return err;
  // Each table is opened, truncated and closed on its own; tables_ is neither used nor changed
  // here.
  for (const std::string& name : names) {
    auto found = byName.find(name);
    if (found == byName.end()) return TQERR_DB_NO_SUCH_TABLE;
    TqTblTable* table = nullptr;
    if (TqErr err = TqTBLOpenTableByIndex(connection_, found->second, &table)) return err;
    TqErr err = TqTBLTruncateTable(table);
    TqTBLCloseTable(table);
    if (err) return err;
  }
  // The database is saved only after every matched table was truncated.
  return TqTBLSaveDatabase(connection_);
}

TqErr CTqTblStorage::ClearDeleted(TqDBScheme*, uint32_t tableIndex, int64_t bound) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (tableIndex >= tables_.size() || !tables_[tableIndex]) return TQERR_DB_NO_SUCH_TABLE;
  // Flag 1: every row below the bound goes, the last id included.
  if (TqErr err = TqTBLClearOldRev2(tables_[tableIndex], static_cast<uint64_t>(bound), 1))
    return err;
  // The base class bookkeeping runs only after the table library cleared the rows.
  return ClearDeletedRevisions(tableIndex, bound);
}

TqErr CTqTblStorage::Notify(uint32_t code, uint32_t reason, uint64_t tableIndex,
                            const void* body, uint64_t size, TqDBRecord* record,
                            bool makeMessage, const char* redirect) {
  // The program gets the row image in place of the record.
  void* image = record && stream_ ? stream_->GetRecordData(record) : nullptr;
  // Besides the row image, the callback gets the current per-table revisions.
  return notifyCallback(callback_, user_, code, reason, tableIndex, body, size,
                        static_cast<TqDBRecord*>(image), makeMessage, redirect, revs_.current);
}

TqErr CTqTblStorage::ReadStateBlob(void*, uint64_t* size) {
  // Always reports an empty blob, since resume state is read back from the tables.
  if (size) *size = 0;
  return 0;
}

TqErr CTqTblStorage::CheckReady() { return connection_ ? 0 : TQERR_DB_NOT_CONNECTED; }

TqErr CTqTblStorage::BeginStoreTransaction() { return TqTBLBeginTransaction(connection_); }

TqErr CTqTblStorage::CommitStoreTransaction() { return TqTBLCommit(connection_); }

TqErr CTqTblStorage::RollbackStoreTransaction() { return TqTBLRollback(connection_); }

TqErr CTqTblStorage::WriteRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) {
  if (tableIndex >= tables_.size() || !tables_[tableIndex]) return TQERR_DB_NO_SUCH_TABLE;
  void* image = stream_ ? stream_->GetRecordData(record) : nullptr;
  // Without a stream there is no row image to post.
  if (!image) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr err = TqTBLPostPrepared(tables_[tableIndex], image);
  // A snapshot from revision 0 carries the tombstones of rows this table never held, which a
  // plain post refuses (DB:NO_RECORD, before it changed anything): they are stored as
  // tombstones (flag 0x4), so the table keeps the server's revisions and the stream goes on.
  if (err == TQERR_DB_NO_RECORD && deleted) err = TqTBLPostPreparedEx(tables_[tableIndex], image, 0x4);
  return err;
}

}  // namespace nm_TqReplClientTools
