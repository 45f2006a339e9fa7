/*
 * Keeps a datastream's tables in a database. CTqDBStorage holds the connection, one prepared
 * record per scheme table and the history writers in hist_; it loads each table's next revision
 * from the stored rows and wraps record writes in the connection's transactions. CTqDBStrStorage
 * opens its own connections from a connection string, keeps the resume state as a row named by
 * stateName_, and drops or recreates its tables when storage is cleared or created.
 * CTqDBConnStorage works on a duplicate of a connection given through SetConnection, saves no
 * state and clears by truncating. The usual order is a connection, then InitWithScheme to build
 * records_ and hist_, then SetRevisions, then writes; CreateStorage and the string storage's
 * ClearDb tear records_ and hist_ down again.
 */
#include "repl/client/db_storage.h"

#include <cstring>

#include "repl/client/callback_storage.h"
#include "repl/client/state_blob_db.h"

namespace nm_TqReplClientTools {

namespace {

// Suffix of a snapshot-server datastream's name; stateNameOf strips it only when it ends the name.
constexpr char kSnapshotSuffix[] = "_SNAPSHOT";

// Owns a table scheme until scope end.
struct TableHold {
  // Freed when the holder leaves scope, so each early return and continue in the table loops
  // releases the table scheme.
  TqDBTableScheme* table = nullptr;
  ~TableHold() { TqSchemeFreeTableScheme(table); }
};

// Owns a connection until scope end (closed when it was opened here).
struct ConnHold {
  TqDBConnection* conn = nullptr;
  ~ConnHold() {
    // If closing reports an error the handle is freed instead; a released holder, with conn null,
    // does nothing.
    if (conn && TqDBCloseConnection(conn) != 0) TqDBFreeConnection(conn);
  }
  // Hands the connection to the caller and empties the holder, so the destructor leaves it open;
  // used once every step on a fresh connection has succeeded.
  TqDBConnection* release() {
    TqDBConnection* c = conn;
    conn = nullptr;
    return c;
  }
};

// size goes in as the buffer's capacity, 65, so the name read can never overrun the array.
TqErr tableName(TqDBTableScheme* table, char (&name)[65]) {
  size_t size = sizeof name;
  return TqSchemeGetTableName(table, name, &size);
}

}  // namespace

// Only the first occurrence is checked: in "S_SNAPSHOT" it is found at 1, and 1 + 9 equals the
// length 10, giving "S"; in "A_SNAPSHOT_SNAPSHOT" the first match ends at 10, not 19, so the name
// is kept whole.
std::string stateNameOf(const std::string& streamName) {
  size_t at = streamName.find(kSnapshotSuffix);
  if (at != std::string::npos && at + std::strlen(kSnapshotSuffix) == streamName.size())
    return streamName.substr(0, at);
  return streamName;
}

// ------------------------------------------------------------------------------ CTqDBStorage

CTqDBStorage::CTqDBStorage(IStreamTools* stream, TqReplCallback callback, void* user,
                           uint32_t flags, const char* name)
    : CCommonReplClientStorage(flags),
      callback_(callback),
      user_(user),
      physicalDelete_((flags & (TQREPL_OPEN_DELETE_DELETED | TQREPL_OPEN_REDUCED_DELETED)) != 0),
      name_(name ? name : "") {
  // stream_ is not a member of this class's initializer list, so it is set in the body.
  stream_ = stream;
}

// The writers and records go before the connection they were opened on is released.
CTqDBStorage::~CTqDBStorage() {
  hist_.Close();
  FreeTableRecords();
  releaseConnection();
}

// After this conn_ is null, so CheckReady, GetDBConnection and SaveStateBlob report
// TQERR_DB_NOT_CONNECTED.
void CTqDBStorage::releaseConnection() {
  if (conn_) TqDBFreeConnection(conn_);
  conn_ = nullptr;
}

// The new handle is duplicated before the old one is released, so passing the current connection
// again keeps it alive; a null connection just drops the current one. The duplicate call's result
// is not checked: conn_ takes whatever copy holds afterwards.
void CTqDBStorage::SetConnection(TqDBConnection* connection) {
  TqDBConnection* copy = nullptr;
  if (connection) TqDBDuplicateConnectionHandle(connection, &copy);
  releaseConnection();
  conn_ = copy;
}

// Closing drops the writers and records but keeps the connection, so a later InitWithScheme can
// rebuild them on it.
TqErr CTqDBStorage::OnClose(uint32_t) {
  hist_.Close();
  FreeTableRecords();
  return 0;
}

// Null entries are skipped; afterwards records_ is empty, so WriteRecord rejects every table index
// with TQERR_DB_NO_SUCH_TABLE until initTables runs again.
TqErr CTqDBStorage::FreeTableRecords() {
  for (TqDBRecord* r : records_)
    if (r) TqDBFreeRecord(r);
  records_.clear();
  return 0;
}

// Builds records_ with one record per scheme table in index order, so records_[i] belongs to table
// i.
TqErr CTqDBStorage::initTables(TqDBScheme* client, bool keepHistory) {
  size_t tables = 0;
  // The count is read before the old records are freed, so a failing scheme leaves the previous
  // records in place.
  if (TqErr err = TqSchemeGetTableCount(client, &tables)) return err;
  FreeTableRecords();
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    TqDBTable* handle = nullptr;
    TqDBRecord* record = nullptr;
    TqErr err = TqSchemeGetTableByIndex(client, i, &t.table);
    if (err == 0) err = TqDBOpenTable(conn_, t.table, &handle);
    if (err == 0) err = TqDBNewRecord(handle, &record);
    // The table handle is only needed to make the record; it is closed on success and failure
    // alike, while the record outlives it.
    if (handle) TqDBCloseTable(handle);
    if (err == 0) {
      try {
        records_.push_back(record);
      } catch (const std::bad_alloc&) {
        // records_ never took this record, so it is freed here.
        TqDBFreeRecord(record);
        err = TQERR_COMMON_NO_MEMORY;
      }
    }
    // Any failure frees the records already made, so records_ is either complete or empty.
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't prepare table record;stream 0x%p;tblIdx %P", stream_, i);
      FreeTableRecords();
      return err;
    }
  }
  // The writers open on the same connection and scheme; if that fails the records go too, leaving
  // the storage uninitialised.
  if (TqErr err = hist_.Open(name_.c_str(), conn_, client, keepHistory)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't open table writers;stream 0x%p", stream_);
    FreeTableRecords();
    return err;
  }
  // WriteRecord reads the same flag to choose which record it hands to the writer.
  hist_.SetUsePrepared((flags_ & TQREPL_OPEN_NO_PREPARED) == 0);
  return 0;
}

// Revisions held before this call, from the constructor or an earlier load, are set aside in held
// by the swap below; the tables then give fresh values, which the held ones may only raise.
TqErr CTqDBStorage::loadRevisions(TqDBScheme* client) {
  if (!conn_) return TQERR_DB_NOT_CONNECTED;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(client, &tables)) return err;
  std::vector<int64_t> held;
  held.swap(revs_.current);
  revs_.current.assign(tables, 0);
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    TqErr err = TqSchemeGetTableByIndex(client, i, &t.table);
    if (err == 0) err = nm_TqReplShared::replGetNextRevision(conn_, t.table, &revs_.current[i]);
    // On a read failure the call returns at once: revs_.current keeps zeros for the tables not yet
    // read and the held values are dropped.
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't get table last revision;stream 0x%p;tblIdx %P;db-conn 0x%p", stream_,
                  i, conn_);
      return err;
    }
  }
  for (size_t i = 0; i < held.size(); ++i) {
    // More held revisions than tables fails with TQERR_DB_NO_SUCH_INDEX once the loop reaches the
    // first extra index.
    if (i >= tables) return TQERR_DB_NO_SUCH_INDEX;
    TQLOG_GATED0(TqLogInfoEx, kStorageLog,
                 "Revision adjustment;stream 0x%p;table_idx %P;cur_rev %I64d; new_rev %I64d",
                 stream_, i, revs_.current[i], held[i]);
    // Example: T1 yields 101; a held 120 raises it to 120, a held 101 keeps it, and a held 50
    // fails the whole call with TQERR_COMMON_INTERNAL_ERROR.
    if (held[i] >= revs_.current[i]) {
      revs_.current[i] = held[i];
    } else {
      TQLOG_GATED(TqLogErrorEx, kStorageLog,
                  "Revision adjustment failed, new rev less than current one;stream 0x%p;"
                  "table_idx %P;cur_rev %I64d; new_rev %I64d",
                  stream_, i, revs_.current[i], held[i]);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
  }
  revs_.dump("Revs were loaded from DB storage", stream_);
  return 0;
}

// The supplied revisions are ignored here: only those read from the tables and those already held
// count.
TqErr CTqDBStorage::SetRevisions(TqDBScheme* client, const int64_t*, uint64_t) {
  return loadRevisions(client);
}

// Old revisions are first removed from the database table, then ClearDeletedRevisions does the
// shared bookkeeping; a database failure skips that second step.
TqErr CTqDBStorage::ClearDeleted(TqDBScheme* client, uint32_t tableIndex, int64_t bound) {
  if (!conn_) return TQERR_DB_NOT_CONNECTED;
  TableHold t;
  if (TqErr err = TqSchemeGetTableByIndex(client, tableIndex, &t.table)) return err;
  if (TqErr err = nm_TqReplShared::replClearOldRevisions(conn_, t.table, bound)) return err;
  return ClearDeletedRevisions(tableIndex, bound);
}

// Each notification carries the revisions as they stand at the moment of the call.
TqErr CTqDBStorage::Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
                           uint64_t size, TqDBRecord* record, bool makeMessage,
                           const char* redirect) {
  return notifyCallback(callback_, user_, code, reason, tableIndex, body, size, record,
                        makeMessage, redirect, revs_.current);
}

// Hands out a duplicate handle; the caller owns it and frees it, as the tests do with
// TqDBFreeConnection.
TqErr CTqDBStorage::GetDBConnection(TqDBConnection** connection) {
  if (!conn_) return TQERR_DB_NOT_CONNECTED;
  if (!connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TqDBDuplicateConnectionHandle(conn_, connection);
}

// CheckReady is the only connection check on the write path; the three transaction calls below go
// straight to conn_.
TqErr CTqDBStorage::CheckReady() { return conn_ ? 0 : TQERR_DB_NOT_CONNECTED; }
TqErr CTqDBStorage::BeginStoreTransaction() { return TqDBBeginTransaction(conn_); }
TqErr CTqDBStorage::CommitStoreTransaction() { return TqDBCommit(conn_); }
TqErr CTqDBStorage::RollbackStoreTransaction() { return TqDBRollback(conn_); }

TqErr CTqDBStorage::WriteRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) {
  if (tableIndex >= records_.size()) return TQERR_DB_NO_SUCH_TABLE;
  nm_TqReplShared::CReplHistTable* writer = hist_.Table(tableIndex);
  if (!writer) return TQERR_DB_NO_SUCH_TABLE;
  TqDBRecord* target = record;
  // A writer with prepared records copies the row into one of them itself: the received
  // record goes to it as it is. Without them the writer writes the record it is given, which
  // must be one of the table's.
  if (!deleted && (flags_ & TQREPL_OPEN_NO_PREPARED)) {
    target = records_[tableIndex];
    if (TqErr err = TqRecordBlindCopyRecord(target, record)) return err;
  }
  // STRICT_INSERT selects mode 1 for the writer, anything else mode 0; physicalDelete_ was fixed
  // from the open flags in the constructor.
  uint32_t mode = (flags_ & TQREPL_OPEN_STRICT_INSERT) ? 1 : 0;
  return writer->StoreRecord(target, physicalDelete_, mode);
}

// --------------------------------------------------------------------------- CTqDBStrStorage

CTqDBStrStorage::CTqDBStrStorage(const char* connectString, IStreamTools* stream,
                                 TqReplCallback callback, void* user, uint32_t flags,
                                 const char* name, const int64_t* revisions, size_t count)
    : CTqDBStorage(stream, callback, user, flags, name),
      connect_(connectString ? connectString : ""),
      masked_(tq::db::maskPasswords(connectString)),
      stateName_(stateNameOf(name_)) {
  // Revisions given at open become the held values that loadRevisions checks against the tables,
  // so one below a table's next revision fails the request.
  if (revisions && count) {
    revs_.current.assign(revisions, revisions + count);
    revs_.dump("Revs were inited from user", stream_);
  }
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "DB policy on conn-str created;stream 0x%p,policy 0x%p",
               stream_, this);
}

CTqDBStrStorage::~CTqDBStrStorage() {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "DB policy on conn-str deleted;stream 0x%p,policy 0x%p",
               stream_, this);
}

TqErr CTqDBStrStorage::InitWithScheme(TqDBScheme* client) {
  // An existing connection is kept and only a missing one is opened; conn_ is set back to null
  // after a failed open.
  if (!conn_) {
    if (TqErr err = TqDBOpenConnection(client, connect_.c_str(), &conn_)) {
      conn_ = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't open ds-connection;stream 0x%p;db_conn '%s'", stream_,
                  masked_.c_str());
      return err;
    }
  }
  return initTables(client, (flags_ & TQREPL_OPEN_HISTORY) != 0);
}

TqErr CTqDBStrStorage::SetRevisions(TqDBScheme* client, const int64_t* revisions,
                                    uint64_t count) {
  // Tables first: loadRevisions sets each next revision. A supplied revision only raises it; a
  // lower one is logged as a warning and the table's value stays, so table 101 and supplied 50
  // keep 101. Entries past the table count are ignored.
  if (TqErr err = loadRevisions(client)) return err;
  if (!revisions || count == 0) return 0;
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Try to adjust revisions");
  for (uint64_t i = 0; i < count && i < revs_.current.size(); ++i) {
    if (revisions[i] >= revs_.current[i]) {
      revs_.current[i] = revisions[i];
    } else {
      TQLOG_GATED(TqLogWarningEx, kStorageLog,
                  "Db rev %I64d is bigger than supplied rev %I64d;stream 0x%p,tbl-idx %P",
                  revs_.current[i], revisions[i], stream_, static_cast<size_t>(i));
    }
  }
  revs_.dump("Revs were loaded from blob", stream_);
  return 0;
}

// Reads through the connection string, not conn_, so the state can be read before InitWithScheme
// opens the connection. *size carries the buffer size in and the blob size out; on
// TQERR_COMMON_BUFFER_TOO_SMALL it reports the size needed and nothing is logged, so the caller
// can retry with a larger buffer.
TqErr CTqDBStrStorage::ReadStateBlob(void* buffer, uint64_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t n = static_cast<size_t>(*size);
  TqErr err = TqReplReadStateBlobFromDB2(connect_.c_str(), kStateTable, stateName_.c_str(),
                                         buffer, &n);
  *size = n;
  if (err && err != TQERR_COMMON_BUFFER_TOO_SMALL)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog, "Cannot read state blob; stream 0x%p",
                stream_);
  return err;
}

TqErr CTqDBStrStorage::SaveStateBlob(const void* blob, uint64_t size) {
  // Saving, unlike reading, needs the storage's open connection.
  if (!conn_) return TQERR_DB_NOT_CONNECTED;
  if (!blob) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr err = TqReplSaveStateBlobToDB(conn_, kStateTable, stateName_.c_str(), blob,
                                      static_cast<size_t>(size));
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog, "Cannot save state blob; stream 0x%p",
                stream_);
  else
    TQLOG_GATED0(TqLogInfoEx, kStorageLog, "Binary state saved");
  return err;
}

// failure is the log format; it must take the stream pointer, then the masked connection string,
// in that order.
TqErr CTqDBStrStorage::deleteState(const char* failure) {
  TqErr err = TqReplDeleteStateBlobFromDB2(connect_.c_str(), kStateTable, stateName_.c_str());
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog, failure, stream_, masked_.c_str());
  return err;
}

TqErr CTqDBStrStorage::ClearStorage(TqDBScheme* scheme) {
  // Without a previous scheme there are no stored tables to drop: only the saved state goes.
  if (!scheme)
    return deleteState("Cannot delete state blob from database;stream 0x%p;db_conn '%s'");
  return ClearDb(scheme);
}

// The state row always goes first. With SCHEME_REQUIRED the tables and their rows stay, so the
// next request resumes after them.
TqErr CTqDBStrStorage::ClearDb(TqDBScheme* scheme) {
  if (TqErr err = deleteState("Cannot delete state blob from database;stream 0x%p;db_conn '%s'"))
    return err;
  if (flags_ & TQREPL_OPEN_SCHEME_REQUIRED) return 0;
  // The stream must agree before anything is dropped; a missing stream or a false answer ends with
  // TQERR_REPL_OBJECT_CHANGED and the tables untouched.
  if (!stream_ || !stream_->Notify(TQREPL_CLIENT_NOTIF_DB_CLEARING, 0))
    return TQERR_REPL_OBJECT_CHANGED;
  // The writers, records and the storage's connection are let go before the drop; from here an
  // early return leaves conn_ null, and the fresh connection is closed by its holder.
  hist_.Close();
  FreeTableRecords();
  releaseConnection();
  ConnHold fresh;
  if (TqErr err = TqDBOpenConnection(scheme, connect_.c_str(), &fresh.conn)) {
    fresh.conn = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't open db-conn to delete database;stream 0x%p;db_conn '%s'", stream_,
                masked_.c_str());
    return err;
  }
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) return err;
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    if (TqErr err = TqSchemeGetTableByIndex(scheme, i, &t.table)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't get table scheme from db scheme;stream 0x%p;tblIdx %P", stream_, i);
      return err;
    }
    char name[65] = {};
    if (TqErr err = tableName(t.table, name)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Cannot get table name from tbl-scheme;stream 0x%p;tblIdx %P", stream_, i);
      return err;
    }
    int32_t exists = 0;
    if (TqErr err = TqDBCheckTableExistence(fresh.conn, name, &exists)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Cannot check table existence;stream 0x%p;tbl-name %s", stream_, name);
      return err;
    }
    // A table that cannot be dropped is only warned about; the loop goes on with the next one.
    if (exists)
      if (TqErr err = TqDBDeleteTable(fresh.conn, t.table))
        TQLOG_GATED(TqLogWarningEx, kStorageLog,
                    "Couldn't delete old table;stream 0x%p;tblIdx %P;db_conn '%s';error %R",
                    stream_, i, masked_.c_str(), err);
  }
  // The fresh connection becomes the storage's own; records_ and hist_ stay empty until
  // InitWithScheme runs again.
  conn_ = fresh.release();
  if (flags_ & TQREPL_OPEN_HISTORY) dropHistoryTables();
  return 0;
}

// Drops the history tables of the history database named in the process INI; every failure is
// a warning.
void CTqDBStrStorage::dropHistoryTables() {
  std::string section = "options:db:" + name_;
  char url[65] = {}, connect[1024] = {};
  // Both keys default to the TQ_EMPTY marker; comparing its 8 characters shows that a key was
  // missing, and either missing key skips the whole drop.
  TqIniCustGetStr(TQINI_PROCESS, url, sizeof url, section.c_str(), "histdbscheme", "TQ_EMPTY");
  TqIniCustGetStr(TQINI_PROCESS, connect, sizeof connect, section.c_str(), "histdbconnect",
                  "TQ_EMPTY");
  if (std::strncmp(url, "TQ_EMPTY", 8) == 0 || std::strncmp(connect, "TQ_EMPTY", 8) == 0) {
    TQLOG_GATED(TqLogWarningEx, kStorageLog,
                "Cannot get history db options from def ini;section %s", section.c_str());
    return;
  }
  TqDBScheme* scheme = nullptr;
  // The scheme is freed on every exit from here on, a failed create included.
  if (TqErr err = TqSchemeCreateSchemeFromUrl(&scheme, url, 0, 0, 0)) {
    TqSchemeFreeScheme(scheme);
    TQLOG_GATED(TqLogWarningEx, kStorageLog,
                "Cannot create history db scheme to clear db;err %d,scheme url %s",
                static_cast<int>(err), url);
    return;
  }
  ConnHold history;
  if (TqErr err = TqDBOpenConnection(scheme, connect, &history.conn)) {
    history.conn = nullptr;
    TqSchemeFreeScheme(scheme);
    TQLOG_GATED(TqLogWarningEx, kStorageLog,
                "Cannot open history db conn to clear db;err %d,conn-str %s",
                static_cast<int>(err), tq::db::maskPasswords(connect).c_str());
    return;
  }
  size_t tables = 0;
  if (TqSchemeGetTableCount(scheme, &tables) != 0) {
    TQLOG_GATED(TqLogWarningEx, kStorageLog,
                "Couldn't get history tables count from scheme;stream 0x%p", stream_);
    tables = 0;
  }
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    char name[65] = {};
    int32_t exists = 0;
    // A table whose scheme, name or existence cannot be read is skipped with a warning rather than
    // ending the drop.
    if (TqSchemeGetTableByIndex(scheme, i, &t.table) != 0 || tableName(t.table, name) != 0 ||
        TqDBCheckTableExistence(history.conn, name, &exists) != 0) {
      TQLOG_GATED(TqLogWarningEx, kStorageLog,
                  "Couldn't get history table scheme from db scheme;stream 0x%p;tblIdx %P",
                  stream_, i);
      continue;
    }
    if (exists && TqDBDeleteTable(history.conn, t.table) != 0)
      TQLOG_GATED(TqLogWarningEx, kStorageLog,
                  "Couldn't delete old history table;stream 0x%p;tblIdx %P;db_conn '%s'",
                  stream_, i, tq::db::maskPasswords(connect).c_str());
  }
  TqSchemeFreeScheme(scheme);
}

// Unlike ClearDb, a table that cannot be dropped or created ends the call with its error. With
// SCHEME_REQUIRED only the state row goes and the tables are not touched.
TqErr CTqDBStrStorage::CreateStorage(TqDBScheme* client) {
  if (TqErr err = deleteState("Cannot delete scheme from database;stream 0x%p;db_conn '%s'"))
    return err;
  if (flags_ & TQREPL_OPEN_SCHEME_REQUIRED) return 0;
  ConnHold fresh;
  if (TqErr err = TqDBOpenConnection(client, connect_.c_str(), &fresh.conn)) {
    fresh.conn = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                "Couldn't open db-connection;stream 0x%p;db_conn '%s'", stream_, masked_.c_str());
    return err;
  }
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(client, &tables)) return err;
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    char name[65] = {};
    TqErr err = TqSchemeGetTableByIndex(client, i, &t.table);
    if (err == 0) err = tableName(t.table, name);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Cannot get table name from tbl scheme;stream 0x%p;tblIdx %P", stream_, i);
      return err;
    }
    int32_t exists = 0;
    // An existing table is dropped before it is created again, so each table comes back empty.
    if ((err = TqDBCheckTableExistence(fresh.conn, name, &exists)) == 0 && exists)
      err = TqDBDeleteTable(fresh.conn, t.table);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Cannot delete table from db;stream 0x%p;tblIdx %P", stream_, i);
      return err;
    }
    if ((err = TqDBCreateTable(fresh.conn, t.table)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStorageLog,
                  "Couldn't create table;stream 0x%p;tblIdx %P;db_conn '%s'", stream_, i,
                  masked_.c_str());
      return err;
    }
  }
  // The new tables hold no rows, so the held revisions are emptied and the next load takes 0 for
  // each table.
  revs_.current.clear();
  revs_.dump("Revs were cleared due to DB recreation", stream_);
  hist_.Close();
  FreeTableRecords();
  // The old connection is released only after every table exists again, so on any earlier failure
  // the storage keeps its previous connection, records and writers.
  releaseConnection();
  conn_ = fresh.release();
  return 0;
}

// -------------------------------------------------------------------------- CTqDBConnStorage

CTqDBConnStorage::CTqDBConnStorage(IStreamTools* stream, TqReplCallback callback, void* user,
                                   uint32_t flags, const char* name)
    : CTqDBStorage(stream, callback, user, flags, name) {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "DB policy on conn created;stream 0x%p,policy 0x%p",
               stream_, this);
}

CTqDBConnStorage::~CTqDBConnStorage() {
  TQLOG_GATED0(TqLogInfoEx, kStorageLog, "DB policy on conn deleted;stream 0x%p,policy 0x%p",
               stream_, this);
}

// This storage never opens a connection: SetConnection must have given it one, and history is
// never kept.
TqErr CTqDBConnStorage::InitWithScheme(TqDBScheme* client) {
  if (!conn_) return TQERR_DB_NOT_CONNECTED;
  return initTables(client, false);
}

// No resume state is kept, so every read reports zero bytes.
TqErr CTqDBConnStorage::ReadStateBlob(void*, uint64_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = 0;
  return 0;
}

// SCHEME_REQUIRED or a null scheme leave the tables alone; otherwise the stream is asked before
// ClearDb empties them.
TqErr CTqDBConnStorage::ClearStorage(TqDBScheme* scheme) {
  if (flags_ & TQREPL_OPEN_SCHEME_REQUIRED) return 0;
  // Without a previous scheme nothing was stored.
  if (!scheme) return 0;
  if (!stream_ || !stream_->Notify(TQREPL_CLIENT_NOTIF_DB_CLEARING, 0))
    return TQERR_REPL_OBJECT_CHANGED;
  return ClearDb(scheme);
}

// Empties every scheme table through the shared connection and keeps the tables; the first failure
// stops the loop, leaving later tables as they were.
TqErr CTqDBConnStorage::ClearDb(TqDBScheme* scheme) {
  if (!conn_ || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) return err;
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    TqDBTable* handle = nullptr;
    TqErr err = TqSchemeGetTableByIndex(scheme, i, &t.table);
    if (err == 0) err = TqDBOpenTable(conn_, t.table, &handle);
    if (err == 0) err = TqDBTruncateTable(handle);
    // The handle is closed whether or not the truncate worked.
    if (handle) TqDBCloseTable(handle);
    if (err) return err;
  }
  return 0;
}

}  // namespace nm_TqReplClientTools
