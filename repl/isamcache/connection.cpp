/*
 * Implements a table-library connection whose tables are cached: every call goes to an inner ISAM
 * connection and to a DB connection opened on the same scheme, with one CTable per scheme table.
 * Connect builds all three and leaves the error state at 1, which blocks Begin, flush and Commit
 * until the tables are loaded. Begin runs each table's BeginStep and then the inner Begin. Commit
 * flushes the tables to the DB, commits the DB and then the ISAM side, runs each table's
 * CommitStep, hands the changed tables on to the bound servers and trims history in an inner
 * transaction of its own. The connection lock is shared with the tables; Commit takes the server
 * lock before it.
 */
#include "repl/isamcache/connection.h"

#include <new>

#include "TqDB.h"
#include "TqTbl.h"
#include "repl/isamcache/server_hand_on.h"
#include "repl/shared/repl_db_utils.h"

namespace NS_TqReplISAMCache {

namespace {

constexpr size_t kNameBuffer = 65;  // table names: at most 64 characters and a NUL

}  // namespace

// The lock is shared so the tables opened in Connect lock the same mutex and can still reach it
// after this object is gone; the load count taken here goes back in the destructor.
CConnection::CConnection(TqTblHostControl* host)
    : lock_(std::make_shared<CConnLock>()), host_(host) {
  if (host_) host_->driver.AddLoad();
}

CConnection::~CConnection() {
  {
    // Disconnecting under the lock detaches and releases the tables before the driver's load count
    // goes back.
    ConnGuard guard(lock_.get());
    disconnectLocked();
  }
  // The count taken at creation goes back: the table library's last release unloads us.
  if (host_) host_->driver.Unload();
}

int32_t CConnection::AddRef() { return refs_.increment(); }

int32_t CConnection::Release() {
  // left is a local copy, so it can still be returned after delete.
  int32_t left = refs_.decrement();
  if (left == 0) delete this;
  return left;
}

TqErr CConnection::Connect(TqDBScheme* scheme, const char* driverString) {
  ConnGuard guard(lock_.get());
  // A connection that already holds a DB connection is refused before the scheme is checked.
  if (db_) return TQERR_DB_ALREADY_CONNECTED;
  if (!scheme || !driverString) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr rc = nm_TqReplShared::replCheckServerScheme(scheme);
  if (rc) return rc;
  // fail undoes a partly built connection through disconnectLocked; it is used only once db_ is
  // set.
  auto fail = [&](TqErr code) {
    disconnectLocked();
    return code;
  };
  // The inner ISAM connection is opened on the same scheme and driver string and has its own
  // critical section switched off, since it is only called under this connection's lock.
  rc = TqTBLCreateConnection(":TQISAM:", &inner_);
  if (rc == 0) rc = TqTBLConnect(inner_, scheme, driverString);
  if (rc == 0) rc = TqTBLSetOptions(inner_, TBL_OPTION_NO_CS);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't connect ISAM;conn 0x%p", this);
    // db_ is still null here, so the inner connection is freed by hand instead of through fail.
    if (inner_) {
      TqTBLFreeConnection(inner_);
      inner_ = nullptr;
    }
    return rc;
  }
  TqDBConnection* db = nullptr;
  rc = TqDBOpenConnection(scheme, driverString, &db);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't open DB connection;conn 0x%p", this);
    TqTBLFreeConnection(inner_);
    inner_ = nullptr;
    return rc;
  }
  // From here on, fail frees db_, inner_ and every table opened so far.
  db_ = db;
  size_t count = 0;
  rc = TqSchemeGetTableCount(scheme, &count);
  if (rc) return fail(rc);
  tables_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    rc = TqSchemeGetTableByIndex(scheme, i, &table);
    if (rc) return fail(rc);
    char name[kNameBuffer] = {};
    char primary[kNameBuffer] = {};
    size_t size = sizeof name;
    // size goes in as the buffer size (65: 64 characters and the NUL) for each of the two name
    // reads.
    rc = TqSchemeGetTableName(table, name, &size);
    if (rc == 0) {
      size = sizeof primary;
      rc = TqSchemeGetPrimaryTableName(table, primary, &size);
    }
    CTable* opened = nullptr;
    if (rc == 0)
      rc = CTable::Open(this, lock_, static_cast<uint32_t>(i), table, name, primary, &opened);
    // The table scheme is freed on every path, before the result of Open is checked.
    TqSchemeFreeTableScheme(table);
    if (rc) return fail(rc);
    tables_.push_back(opened);
    // byName_ maps each table's name to its position in tables_; TableOfStream looks it up.
    byName_[name] = static_cast<uint32_t>(i);
  }
  // scheme_ is the connection's own pointer to the scheme; GetScheme hands out new pointers made
  // from it.
  rc = TqDBMakeNewPtrScheme(scheme, &scheme_);
  if (rc) return fail(rc);
  // State 1 lets LoadDatabase and SetOptions run but refuses Begin, flush and Commit;
  // RecomputeErrorState moves it to 0 once no table is in state 1.
  errorState_ = 1;
  // Options set before Connect (the test sets 0x80) are applied again now that the inner
  // connection and the tables exist; SetOptions re-locks the recursive mutex held here.
  if (options_ != 0) {
    rc = SetOptions(options_);
    if (rc) return fail(rc);
  }
  return 0;
}

TqErr CConnection::Disconnect() {
  ConnGuard guard(lock_.get());
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  disconnectLocked();
  return 0;
}

void CConnection::disconnectLocked() {
  // The rollback runs first, while the tables and the inner connection still exist.
  if (inTransaction_) RollbackLocked();
  byName_.clear();
  // Every table is detached before any is released, so a table the caller still holds answers that
  // it is not connected instead of reaching freed objects.
  for (CTable* t : tables_) t->Detach();
  for (CTable* t : tables_) t->Release();
  tables_.clear();
  if (scheme_) TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
  if (db_) TqDBFreeConnection(db_);
  db_ = nullptr;
  if (inner_) TqTBLFreeConnection(inner_);
  inner_ = nullptr;
  inTransaction_ = false;
  dbTransactionOpen_ = false;
}

TqErr CConnection::GetHostControl(TqTblHostControl** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = host_;
  return 0;
}

void CConnection::RecomputeErrorState() {
  // Only state 1 is cleared, and only when no table is in state 1; any other state is left
  // unchanged.
  if (errorState_ != 1) return;
  for (CTable* t : tables_)
    if (t->ErrorState() == 1) return;
  errorState_ = 0;
}

TqErr CConnection::BeginTransaction() {
  ConnGuard guard(lock_.get());
  return BeginLocked();
}

TqErr CConnection::BeginLocked() {
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  if (inTransaction_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NESTED_TRANSACTION, kLog,
                "Nested transactions are not allowed;conn 0x%p", this);
    return TQERR_DB_NESTED_TRANSACTION;
  }
  if (errorState_ != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog,
                "Couldn't begin transaction;state %d,conn 0x%p", errorState_, this);
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  TqErr rc = 0;
  // The tables step in order and stop at the first failure; the inner Begin runs only if all
  // succeeded.
  for (CTable* t : tables_) {
    rc = t->BeginStep();
    if (rc) break;
  }
  if (rc == 0) rc = TqTBLBeginTransaction(inner_);
  if (rc) {
    // Any failure puts the connection in state 1, so later Begins are refused until the state is
    // recomputed.
    errorState_ = 1;
    return rc;
  }
  inTransaction_ = true;
  return 0;
}

TqErr CConnection::flushLocked() {
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  if (errorState_ != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog,
                "Couldn't flush changes;state %d,conn 0x%p", errorState_, this);
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  // Each table flushes in order; the first failure is returned and later tables are not flushed.
  for (CTable* t : tables_)
    if (TqErr rc = t->FlushStep()) return rc;
  return 0;
}

TqErr CConnection::FlushChanges() {
  ConnGuard guard(lock_.get());
  return flushLocked();
}

TqErr CConnection::Commit() {
  // The server lock comes first, as the lock order requires.
  ServerGuard server;
  ConnGuard guard(lock_.get());
  return CommitLocked();
}

TqErr CConnection::CommitLocked() {
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  if (!inTransaction_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_COMMIT_WITHOUT_TRANSACTION, kLog,
                "Couldn't commit without transaction;conn 0x%p", this);
    return TQERR_DB_COMMIT_WITHOUT_TRANSACTION;
  }
  if (errorState_ != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog,
                "Couldn't commit transaction;state %d,conn 0x%p", errorState_, this);
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  // Order: flush the tables to the DB, commit the DB transaction, then commit the ISAM side. A
  // failure at any step returns with inTransaction_ still set, so the caller can roll back.
  TqErr rc = flushLocked();
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't flush to DB;conn 0x%p", this);
    return rc;
  }
  if (dbTransactionOpen_) {
    rc = TqDBCommit(db_);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't commit DB;conn 0x%p", this);
      return rc;
    }
    dbTransactionOpen_ = false;
  }
  rc = TqTBLCommit(inner_);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't commit ISAM;conn 0x%p", this);
    return rc;
  }
  inTransaction_ = false;

  std::vector<ChangedTable> changed;
  for (CTable* t : tables_) {
    // The first revision is read before CommitStep; tables for which it is 0 are left out of the
    // list handed on.
    uint64_t first = t->TransactionFirstRevision();
    t->CommitStep();
    if (first != 0) changed.push_back({t->index_, static_cast<int64_t>(first)});
  }
  // The hand-on result is kept while trimming still runs; it takes priority over a trimming error
  // when both fail.
  TqErr result = handOnCommit(SourceKey(), changed);

  // The history of online-server tables is cut back in one inner transaction of its own.
  posting_ = true;
  TrimContext trim;
  trim.inner = inner_;
  TqErr trimmed = 0;
  for (CTable* t : tables_) {
    trimmed = t->TrimStep(&trim);
    if (trimmed) break;
  }
  // The inner transaction is open only if some table trimmed; it is committed here, rolled back if
  // the commit failed, and the counts of the touched tables are restored either way.
  if (trimmed == 0 && trim.innerOpen) {
    trimmed = TqTBLCommit(inner_);
    if (trimmed == 0) trim.innerOpen = false;
  }
  if (trim.innerOpen) TqTBLRollback(inner_);
  for (CTable* t : trim.touched) t->RestoreCountAfterTrim();
  posting_ = false;
  if (result) return result;
  return trimmed;
}

TqErr CConnection::Rollback() {
  ConnGuard guard(lock_.get());
  return RollbackLocked();
}

TqErr CConnection::RollbackLocked() {
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  // While Commit is posting, a rollback does nothing and reports success.
  if (posting_) return 0;
  if (!inTransaction_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION, kLog,
                "Couldn't rollback without transaction;conn 0x%p", this);
    return TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION;
  }
  // Every table rolls back first; the DB and ISAM rollback errors are only logged, so once in a
  // transaction this always answers 0.
  for (CTable* t : tables_) t->RollbackStep();
  if (dbTransactionOpen_) {
    dbTransactionOpen_ = false;
    if (TqErr rc = TqDBRollback(db_))
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't rollback DB;conn 0x%p", this);
  }
  if (TqErr rc = TqTBLRollback(inner_))
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't rollback ISAM;conn 0x%p", this);
  inTransaction_ = false;
  return 0;
}

TqErr CConnection::OpenTableByIndex(TqTblTable** out, size_t tableNumber) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  // A number past the last table is refused; on the one-table scheme of the tests, table 1 is.
  if (tableNumber >= tables_.size()) return TQERR_DB_NO_SUCH_TABLE;
  // Each open takes a reference that the caller gives back when it closes the table.
  tables_[tableNumber]->AddRef();
  *out = tables_[tableNumber];
  return 0;
}

TqErr CConnection::GetScheme(TqDBScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!scheme_) return TQERR_DB_NOT_CONNECTED;
  return TqDBMakeNewPtrScheme(scheme_, out);
}

TqErr CConnection::LoadDatabase() {
  ConnGuard guard(lock_.get());
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  if (inTransaction_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_CANT_LOAD_IN_TRANSACTION, kLog,
                "Couldn't load in transaction;conn 0x%p", this);
    return TQERR_DB_CANT_LOAD_IN_TRANSACTION;
  }
  // State 1 is allowed, since it is the state Connect leaves behind; any state other than 0 or 1
  // is refused.
  if (errorState_ != 0 && errorState_ != 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog,
                "Couldn't load database;state %d,conn 0x%p", errorState_, this);
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  // The counters load once per Connect: a second load is refused before anything is touched
  // (emptying the ISAM tables would lose unsaved cache-only rows).
  for (CTable* t : tables_) {
    if (t->countersLoaded_) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_ALREADY_INITIALIZED, kLog,
                  "Couldn't load database;conn 0x%p", this);
      return TQERR_COMMON_ALREADY_INITIALIZED;
    }
  }
  for (CTable* t : tables_) {
    TqErr rc = t->LoadStep();
    if (rc) {
      // A failing table and the connection are both put in state 1; tables loaded before it stay
      // loaded.
      t->SetErrorState(1);
      errorState_ = 1;
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Couldn't load database;conn 0x%p", this);
      return rc;
    }
  }
  return 0;
}

TqErr CConnection::SaveDatabase() {
  ConnGuard guard(lock_.get());
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  if (inTransaction_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_CANT_SAVE_IN_TRANSACTION, kLog,
                "Couldn't save in transaction;conn 0x%p", this);
    return TQERR_DB_CANT_SAVE_IN_TRANSACTION;
  }
  // A DB transaction is opened unless one is already open; either way it is committed, or rolled
  // back on failure, and marked closed.
  if (!dbTransactionOpen_) {
    if (TqErr rc = TqDBBeginTransaction(db_)) return rc;
    dbTransactionOpen_ = true;
  }
  TqErr rc = 0;
  for (CTable* t : tables_) {
    // Only CACHEONLY tables are written here; the other types reach the DB on their own, as the
    // cache-type test shows.
    if (t->Type() != CACHEONLY) continue;
    rc = t->SaveStep();
    if (rc) break;
  }
  if (rc == 0) rc = TqDBCommit(db_);
  dbTransactionOpen_ = false;
  if (rc) TqDBRollback(db_);
  return rc;
}

TqErr CConnection::GetDBConnection(TqDBConnection** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  return TqDBDuplicateConnectionHandle(db_, out);
}

TqErr CConnection::SetOptions(uint32_t options) {
  ConnGuard guard(lock_.get());
  // Option 0x1 needs a DB connection; the test's 0x1 before Connect is refused, while 0x80 goes
  // through.
  if ((options & 0x1) && !db_) return TQERR_DB_NOT_CONNECTED;
  if (errorState_ != 0 && errorState_ != 1) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't set options when error;error state %d;conn 0x%p",
                errorState_, this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // 0x400 marks every current table as an online server; Connect reapplies the stored options so
  // tables opened later are marked too.
  if (options & 0x400)
    for (CTable* t : tables_) t->MarkOnlineServer();
  if (inner_) {
    uint32_t inner = 0;
    if (TqErr rc = TqTBLGetOptions(inner_, &inner)) return rc;
    // Only the transaction-log bit of the inner options is replaced by the caller's; every other
    // inner bit stays as it was.
    inner = (inner & ~TBL_OPTION_NO_TRANSACTION_LOG) | (options & TBL_OPTION_NO_TRANSACTION_LOG);
    if (TqErr rc = TqTBLSetOptions(inner_, inner)) return rc;
  }
  bool off = (options & TBL_OPTION_NO_CS) != 0;
  // The guard above already decided whether it locked, so switching the lock off here still leaves
  // its unlock balanced.
  lock_->useLock.store(!off, std::memory_order_release);
  TQLOG_GATED(TqLogInfoEx, kLog, "Connection options were changed: connection %p; CS %s", this,
              off ? "OFF" : "ON");
  options_ = options;
  return 0;
}

TqErr CConnection::GetOptions(uint32_t* options) {
  if (!options) return TQERR_COMMON_WRONG_ARGUMENTS;
  *options = options_;
  return 0;
}

TqErr CConnection::GetReplDS(ITqReplDS** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = static_cast<ITqReplDS*>(this);
  return 0;
}

// ----------------------------------------------------------------------------- database
// maintenance, each on a DB connection of its own.

TqErr CConnection::CreateDatabase(const char* driverString, TqDBScheme* scheme, uint32_t flags) {
  // Each maintenance call opens and closes a DB connection of its own, apart from the connection's
  // db_.
  if (!driverString || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  TqDBScheme* used = nullptr;
  // Flag 0x4 builds a replication scheme from the given one; otherwise a new pointer to the same
  // scheme is used; either is freed at the end.
  TqErr rc = (flags & 0x4) ? TqSchemeCreateReplScheme(scheme, &used)
                           : TqDBMakeNewPtrScheme(scheme, &used);
  if (rc) return rc;
  TqDBConnection* db = nullptr;
  rc = TqDBOpenConnection(used, driverString, &db);
  size_t count = 0;
  if (rc == 0) rc = TqSchemeGetTableCount(used, &count);
  for (size_t i = 0; rc == 0 && i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    rc = TqSchemeGetTableByIndex(used, i, &table);
    if (rc) break;
    char name[kNameBuffer] = {};
    size_t size = sizeof name;
    int32_t exists = 0;
    rc = TqSchemeGetTableName(table, name, &size);
    if (rc == 0) rc = TqDBCheckTableExistence(db, name, &exists);
    if (rc == 0) {
      // Missing tables are created. For an existing one, 0x2 is checked first and keeps it, 0x1
      // refuses it, and without either it is dropped and created again; 0x3 therefore keeps it.
      if (!exists) {
        rc = TqDBCreateTable(db, table);
      } else if (flags & 0x2) {
        // kept as it is
      } else if (flags & 0x1) {
        rc = TQERR_DB_TABLE_ALREADY_EXIST;
      } else {
        rc = TqDBDeleteTable(db, table);
        if (rc == 0) rc = TqDBCreateTable(db, table);
      }
    }
    TqSchemeFreeTableScheme(table);
  }
  // db is null if the open failed, so only an opened connection is closed.
  if (db) TqDBCloseConnection(db);
  TqSchemeFreeScheme(used);
  return rc;
}

TqErr CConnection::DeleteDatabase(const char* driverString, TqDBScheme* scheme) {
  if (!driverString || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  TqDBConnection* db = nullptr;
  TqErr rc = TqDBOpenConnection(scheme, driverString, &db);
  size_t count = 0;
  if (rc == 0) rc = TqSchemeGetTableCount(scheme, &count);
  for (size_t i = 0; rc == 0 && i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    rc = TqSchemeGetTableByIndex(scheme, i, &table);
    if (rc) break;
    char name[kNameBuffer] = {};
    size_t size = sizeof name;
    int32_t exists = 0;
    rc = TqSchemeGetTableName(table, name, &size);
    if (rc == 0) rc = TqDBCheckTableExistence(db, name, &exists);
    // Tables that do not exist are skipped; the loop stops at the first error.
    if (rc == 0 && exists) rc = TqDBDeleteTable(db, table);
    TqSchemeFreeTableScheme(table);
  }
  if (db) TqDBCloseConnection(db);
  return rc;
}

namespace {

// A DB connection with the scheme of the scheme-storage table, for the three scheme calls.
TqErr openSchemeStore(const char* driverString, const char* schemesTable, TqDBConnection** db) {
  if (!driverString) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBScheme* store = nullptr;
  // The scheme built for the scheme-storage table is freed once the connection is open, whether or
  // not the open succeeded.
  TqErr rc = TqSchemeGetSchemeScheme(&store, "tqdb_schemes", schemesTable);
  if (rc) return rc;
  rc = TqDBOpenConnection(store, driverString, db);
  TqSchemeFreeScheme(store);
  return rc;
}

}  // namespace

TqErr CConnection::CreateSchemeFromDatabase(TqDBScheme** out, const char* driverString,
                                            const char* schemesTable, const char* schemeName) {
  ConnGuard guard(lock_.get());
  TqDBConnection* db = nullptr;
  TqErr rc = openSchemeStore(driverString, schemesTable, &db);
  if (rc) return rc;
  // The DB connection is closed whether or not the scheme call succeeded.
  rc = TqDBCreateSchemeFromDatabase2(out, db, schemesTable, schemeName);
  TqDBCloseConnection(db);
  return rc;
}

TqErr CConnection::SaveSchemeToDatabase(TqDBScheme* scheme, const char* driverString,
                                        const char* schemesTable, const char* schemeName) {
  ConnGuard guard(lock_.get());
  TqDBConnection* db = nullptr;
  TqErr rc = openSchemeStore(driverString, schemesTable, &db);
  if (rc) return rc;
  rc = TqDBSaveSchemeToDatabaseEx2(scheme, db, schemesTable, schemeName);
  TqDBCloseConnection(db);
  return rc;
}

TqErr CConnection::DeleteSchemeFromDatabase(const char* driverString, const char* schemesTable,
                                            const char* schemeName) {
  ConnGuard guard(lock_.get());
  TqDBConnection* db = nullptr;
  TqErr rc = openSchemeStore(driverString, schemesTable, &db);
  if (rc) return rc;
  rc = TqDBDeleteSchemeFromDatabase2(db, schemesTable, schemeName);
  TqDBCloseConnection(db);
  return rc;
}

TqErr CConnection::TableOfStream(TqDBTableScheme* stream, CTable** out) {
  char primary[kNameBuffer] = {};
  size_t size = sizeof primary;
  // The stream's primary table name is looked up among the names stored by Connect; no lock is
  // taken here.
  if (TqErr rc = TqSchemeGetPrimaryTableName(stream, primary, &size)) return rc;
  auto found = byName_.find(primary);
  if (found == byName_.end()) return TQERR_DB_NO_SUCH_TABLE;
  *out = tables_[found->second];
  return 0;
}

}  // namespace NS_TqReplISAMCache
