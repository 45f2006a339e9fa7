/*
 * Implements the in-memory connection. Connect copies the scheme and builds one CTable per scheme
 * table, and Disconnect truncates and detaches them. The transaction calls keep a nesting depth
 * over a single rollback log. Each state-changing call takes ConnLock on the block shared with the
 * tables, then refuses work once the corrupted flag is set. The log is given the address of that
 * flag at construction, so a failed undo marks the whole connection until disconnectLocked clears
 * it. Any failure partway through Connect is undone by disconnectLocked.
 */
#include "tbl/isam/database.h"

#include "TqDB.h"

namespace NS_TqISAM {

// The shared block starts with the one reference this connection owns, and the log gets the
// address of its corrupted flag before any table exists.
CDataBase::CDataBase(TqTblHostControl* host)
    : host_(host), shared_(new CConnShared), log_(&shared_->corrupted) {
  if (host_) host_->driver.AddLoad();
}

CDataBase::~CDataBase() {
  {
    // The lock lives inside shared_, so it is held only in this inner scope, which ends before the
    // Release below can free the block.
    ConnLock lock(shared_);
    disconnectLocked();
  }
  // Discarded again here because disconnectLocked leaves the log alone when nothing is connected.
  log_.Discard(nullptr);
  // The count taken at creation goes back, so the driver manager's last release unloads the
  // driver.
  if (host_) host_->driver.Unload();
  shared_->Release();
}

TqErr CDataBase::Connect(TqDBScheme* scheme, const char* driverString) {
  ConnLock lock(shared_);
  // A corrupted connection refuses even a new Connect; only Disconnect clears the flag.
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (scheme_) return TQERR_DB_ALREADY_CONNECTED;
  // Stored before anything can fail, so the failure paths' disconnectLocked clears it again; a
  // null string is kept as empty.
  dbConnect_ = driverString ? driverString : "";

  TqDBScheme* copy = nullptr;
  // The connection's own scheme handle, given back by TqSchemeFreeScheme in disconnectLocked; the
  // tests show it is the caller's pointer.
  TqErr rc = TqDBMakeNewPtrScheme(scheme, &copy);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get db-scheme handle copy");
    // scheme_ is still null here, so this call only clears dbConnect_.
    disconnectLocked();
    return rc;
  }
  // From here on every failure goes through disconnectLocked, which frees scheme_ and every table
  // already pushed.
  scheme_ = copy;
  size_t count = 0;
  rc = TqSchemeGetTableCount(scheme_, &count);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get tables count from scheme");
    disconnectLocked();
    return rc;
  }
  for (size_t i = 0; i < count; ++i) {
    TqDBTableScheme* tableScheme = nullptr;
    rc = TqSchemeGetTableByIndex(scheme_, i, &tableScheme);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get table from scheme;tblIdx %u",
                  static_cast<unsigned>(i));
      disconnectLocked();
      return rc;
    }
    CTable* table = nullptr;
    try {
      // Reserving inside the try means the push_back below cannot throw; if reserve throws, the
      // table already made is released.
      table = new CTable(this, shared_, i);
      tables_.reserve(count);
    } catch (const std::exception& e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, "tqisam", "Cannot add table to tables list;%s",
                  e.what());
      if (table) table->Release();
      TqSchemeFreeTableScheme(tableScheme);
      disconnectLocked();
      return TQERR_COMMON_NO_MEMORY;
    }
    // The table scheme is freed whether Build succeeds or not; a failed table is detached and
    // released here because it is not yet in tables_.
    rc = table->Build(tableScheme);
    TqSchemeFreeTableScheme(tableScheme);
    if (rc) {
      table->Detach();
      table->Release();
      disconnectLocked();
      return rc;
    }
    tables_.push_back(table);
  }
  // A fresh connection starts with no transaction and the rollback log on, whatever SetOptions set
  // before; the lock option is left as it was.
  shared_->corrupted = 0;
  depth_ = 0;
  rolledBack_ = false;
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Connection opened;db-connect '%s'", tq::db::maskPasswords(dbConnect_.c_str()).c_str());
  logOn_ = true;
  return 0;
}

TqErr CDataBase::Disconnect() {
  ConnLock lock(shared_);
  disconnectLocked();
  return 0;
}

// Runs with the lock held. It drops the rollback log and the transaction state first, then empties
// and detaches every table, so that handles still held answer NOT_CONNECTED.
void CDataBase::disconnectLocked() {
  if (!scheme_) {
    // Nothing was connected; a failed Connect may still have stored its string.
    dbConnect_.clear();
    return;
  }
  log_.Discard(nullptr);
  depth_ = 0;
  rolledBack_ = false;
  for (CTable* table : tables_) {
    table->Truncate();
    table->Detach();
  }
  // References are dropped only after every table is detached; a handle a caller still holds keeps
  // its table alive.
  for (CTable* table : tables_) table->Release();
  tables_.clear();
  TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
  // Clearing the flag here is what lets a corrupted connection connect again.
  shared_->corrupted = 0;
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Connection closed;db-connect '%s'", tq::db::maskPasswords(dbConnect_.c_str()).c_str());
  dbConnect_.clear();
}

TqErr CDataBase::GetHostControl(TqTblHostControl** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = host_;
  return 0;
}

TqErr CDataBase::BeginTransaction() {
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  // A nested begin only deepens the count; after a rollback at any level it is refused until the
  // outermost level closes.
  if (depth_ > 0) {
    if (rolledBack_) return TQERR_DB_NESTED_TRANSACTION_AFTER_ROLLBACK;
    ++depth_;
    return 0;
  }
  // Entries left by changes made outside a transaction are dropped, so a rollback undoes only this
  // transaction.
  log_.Discard(nullptr);
  rolledBack_ = false;
  depth_ = 1;
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Transaction started");
  return 0;
}

TqErr CDataBase::Commit() {
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (depth_ == 0) return TQERR_DB_COMMIT_WITHOUT_TRANSACTION;
  // Depth drops even when the commit is refused after a rollback, so the commit still closes its
  // level.
  --depth_;
  if (rolledBack_) return TQERR_DB_COMMIT_AFTER_ROLLBACK;
  // Only the outermost commit drops the log; inner commits keep their entries so an outer rollback
  // can still undo them.
  if (depth_ == 0) log_.Discard(nullptr);
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Transaction commited");
  return 0;
}

TqErr CDataBase::Rollback() {
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (depth_ == 0) return TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION;
  // Undoing from inside an enumeration callback would erase index entries and free records
  // under the running walk: refused, nothing changed, until the enumeration ends.
  if (shared_->enumerations > 0 && !log_.Empty()) return TQERR_DB_CANT_CHANGE_UNDER_ENUM;
  --depth_;
  // A further rollback inside an already rolled-back transaction only unwinds a level; the undo
  // ran once, at the first.
  if (rolledBack_) return 0;
  rolledBack_ = true;
  // Undoes entries newest first. If one fails, the newer ones stay undone, the older ones remain
  // and the connection is corrupted, with depth and rolledBack_ already updated.
  TqErr rc = log_.UndoTo(nullptr);
  if (rc) return rc;
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Transaction rolled back");
  return 0;
}

TqErr CDataBase::OpenTableByIndex(TqTblTable** out, size_t tableNumber) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  // Before Connect tables_ is empty, so any index is refused as a wrong argument.
  if (tableNumber >= tables_.size()) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The caller gets its own reference and gives it back by closing the table.
  tables_[tableNumber]->AddRef();
  *out = tables_[tableNumber];
  return 0;
}

TqErr CDataBase::GetScheme(TqDBScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  // Corruption is not checked, so the scheme can still be read from a corrupted connection.
  if (!scheme_) return TQERR_DB_NOT_CONNECTED;
  return TqDBMakeNewPtrScheme(scheme_, out);
}

TqErr CDataBase::GetDBConnection(TqDBConnection**) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CDataBase::FlushChanges() { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }

TqErr CDataBase::SetOptions(uint32_t options) {
  // Only bits 0x40 and 0x80 are kept and no lock is taken; logOn_ goes back on at the next
  // Connect.
  logOn_ = (options & TBL_OPTION_NO_TRANSACTION_LOG) == 0;
  shared_->lockOn.store((options & TBL_OPTION_NO_CS) == 0);
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Connection options were changed: connection %p; transaction log %s; CS %s",
              static_cast<void*>(this), logOn_ ? "ON" : "OFF", shared_->lockOn.load() ? "ON" : "OFF");
  return 0;
}

TqErr CDataBase::GetOptions(uint32_t* options) {
  if (!options) return TQERR_COMMON_WRONG_ARGUMENTS;
  *options = (logOn_ ? 0 : TBL_OPTION_NO_TRANSACTION_LOG) | (shared_->lockOn.load() ? 0 : TBL_OPTION_NO_CS);
  return 0;
}

TqErr CDataBase::GetReplDS(ITqReplDS**) { return TQERR_COMMON_NOT_SUPPORTED; }
TqErr CDataBase::CreateDatabase(const char*, TqDBScheme*, uint32_t) { return TQERR_COMMON_NOT_SUPPORTED; }
TqErr CDataBase::DeleteDatabase(const char*, TqDBScheme*) { return TQERR_COMMON_NOT_SUPPORTED; }
TqErr CDataBase::CreateSchemeFromDatabase(TqDBScheme**, const char*, const char*, const char*) {
  return TQERR_COMMON_NOT_SUPPORTED;
}
TqErr CDataBase::SaveSchemeToDatabase(TqDBScheme*, const char*, const char*, const char*) {
  return TQERR_COMMON_NOT_SUPPORTED;
}
TqErr CDataBase::DeleteSchemeFromDatabase(const char*, const char*, const char*) {
  return TQERR_COMMON_NOT_SUPPORTED;
}
TqErr CDataBase::Commit2(void*) { return TQERR_COMMON_NOT_SUPPORTED; }

}  // namespace NS_TqISAM
