// Load and save of in-memory tables through the DB library: each call opens a DB connection
// with the connection's scheme and DB connection string and frees it at its end; rows are
// copied field by field with the core's record calls, at the offsets of the table's layout.
#include <cstring>
#include <memory>

#include "TqDB.h"
#include "platform/area.h"
#include "tbl/isam/database.h"
#include "tbl/isam/table.h"

namespace NS_TqISAM {

namespace {

// Opens the DB connection of one load or save; logs failure with the code.
TqErr openDbConnection(CDataBase* connection, TqDBConnection** db, const char* failure,
                       const char* table) {
  *db = nullptr;
  // Uses the scheme and DB connection string of the in-memory connection. The table name enters
  // the log only when given; CDataBase passes none.
  TqErr rc = TqDBOpenConnection(connection->Scheme(), connection->DbConnect().c_str(), db);
  if (rc) {
    if (table)
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "%s;table '%s'", failure, table);
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "%s", failure);
    *db = nullptr;
  }
  return rc;
}

}  // namespace

TqErr CTable::openDb(TqDBConnection** db, const char* failure) {
  return openDbConnection(connection_, db, failure, name_.c_str());
}

TqErr CTable::Load() {
  // The connection lock is held for the whole load, including the DB round trip.
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  TqDBConnection* db = nullptr;
  TqErr rc = openDb(&db, "Couldn't open db-connection for load table");
  // The DB connection is private to this call and is freed whatever LoadFrom answers.
  if (rc) return rc;
  rc = LoadFrom(db);
  TqDBFreeConnection(db);
  return rc;
}

TqErr CTable::Save() {
  // Same steps as Load, around SaveTo.
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  TqDBConnection* db = nullptr;
  TqErr rc = openDb(&db, "Couldn't open db-connection for save table");
  if (rc) return rc;
  rc = SaveTo(db);
  TqDBFreeConnection(db);
  return rc;
}

TqErr CTable::LoadFrom(TqDBConnection* db) {
  const char* tn = name_.c_str();
  // Emptied first, so the loaded rows replace the table's contents instead of adding to them.
  TqErr rc = Truncate();
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't truncate table for load table;table '%s'", tn);
    return rc;
  }
  TqDBTable* dbTable = nullptr;
  rc = TqDBOpenTable(db, scheme_, &dbTable);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't open db-table;table '%s'", tn);
    return rc;
  }
  TqDBRecordset* rows = nullptr;
  rc = TqDBTableToRecordset(dbTable, nullptr, nullptr, &rows);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get recordset for db-table;table '%s'", tn);
    TqDBCloseTable(dbTable);
    return rc;
  }
  // Zeroed, so that padding between fields is the same in every loaded record.
  std::unique_ptr<char, platform::AreaDeleter> buffer(
      static_cast<char*>(platform::areaCalloc(1, structSize_ ? structSize_ : 1)));
  // The buffer is allocated with at least 1 byte even when structSize_ is 0; allocation failure
  // releases the recordset and the DB table.
  if (!buffer) {
    TqDBFreeRecordset(rows);
    TqDBCloseTable(dbTable);
    return TQERR_COMMON_NO_MEMORY;
  }
  for (;;) {
    rc = TqDBRecordsetFetchNext(rows);
    // TQERR_DB_EOF is the normal end of rows and turns into success.
    if (rc == TQERR_DB_EOF) {
      rc = 0;
      TQLOG_GATED(TqLogInfoEx, "tqisam", "Table loaded from DB;table '%s'", tn);
      break;
    }
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Error in fetch next record;table '%s'", tn);
      break;
    }
    TqDBRecord* row = nullptr;
    rc = TqDBGetRecordFromRecordset(rows, &row);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get record from recordset;table '%s'", tn);
      break;
    }
    for (const TableFieldInfo& field : fields_) {
      size_t size = field.size;
      // size goes in as the field's room and may be changed by the call; each field lands at its
      // layout offset in the one reused buffer.
      rc = TqRecordGetFieldByIndex(row, field.number, buffer.get() + field.offset, &size);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field value from db-record;table '%s';field '%s'",
                    tn, field.name.c_str());
        break;
      }
    }
    // A field failure skips Insert for that row; the row is freed on every pass before any break.
    if (rc == 0) rc = Insert(buffer.get());
    TqRecordFree(row);
    if (rc) break;
  }
  if (rc) {
    // Any failure empties the table again, so a failed load leaves it empty rather than half
    // loaded; the truncate's own error is only logged and rc is kept.
    TqErr truncated = Truncate();
    if (truncated)
      TQLOG_GATED(TqLogErrorWithCodeEx, truncated, "tqisam", "Couldn't truncate table after error in Load();table '%s'",
                  tn);
  }
  buffer.reset();
  TqDBFreeRecordset(rows);
  TqDBCloseTable(dbTable);
  return rc;
}

namespace {

// What the save walk needs for every record.
struct SaveWalk {
  const std::vector<TableFieldInfo>* fields;
  TqDBRecord* insert;
  const char* table;
  TqErr failure = 0;
};

// Fills the single reusable insert record from one table record, field by field, then inserts it.
// A nonzero answer is the error code, also kept in failure.
uint32_t saveOne(uint32_t ordinal, void* record, void* user) {
  auto* w = static_cast<SaveWalk*>(user);
  const char* rec = static_cast<const char*>(record);
  for (const TableFieldInfo& field : *w->fields) {
    TqErr rc = TqRecordSetFieldByIndex(w->insert, field.number, rec + field.offset, field.size);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam",
                  "Couldn't set field value in db-record for save;table '%s';field '%s';rec_num %u", w->table,
                  field.name.c_str(), ordinal);
      return w->failure = rc;
    }
  }
  TqErr rc = TqDBInsertRecord(w->insert);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't insert db-record;table '%s';rec_num %u", w->table,
                ordinal);
    return w->failure = rc;
  }
  return 0;
}

}  // namespace

TqErr CTable::SaveTo(TqDBConnection* db) {
  const char* tn = name_.c_str();
  // The save walks indexes_[0] for the record order, so a table without indexes cannot be saved.
  if (indexes_.empty()) {
    TQLOG_GATED(TqLogErrorEx, "tqisam", "Couldn't save to DB table without indices;table '%s'", tn);
    return TQERR_DB_CANT_BE_DONE_WITHOUT_INDEX;
  }
  TqDBTable* dbTable = nullptr;
  TqErr rc = TqDBOpenTable(db, scheme_, &dbTable);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't open db-table for save;table '%s'", tn);
    return rc;
  }
  // The whole table is written in one DB transaction, so a failure leaves the database
  // table's old rows in place instead of a half-written table.
  rc = TqDBBeginTransaction(db);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't begin db-transaction for save;table '%s'", tn);
    TqDBCloseTable(dbTable);
    return rc;
  }
  TqDBRecord* insert = nullptr;
  // The DB table is emptied inside the transaction, so a rollback restores the rows it removed.
  rc = TqDBTruncateTable(dbTable);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't truncate db-table before save;table '%s'", tn);
  } else {
    rc = TqDBNewRecord(dbTable, &insert);
    // One insert record is created and prepared once, then reused by saveOne for every row.
    if (rc == 0) rc = TqDBPrepareRecordForInsert(insert);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't prepare record for save table to DB;table '%s'", tn);
    } else {
      SaveWalk w{&fields_, insert, tn};
      rc = walk(indexes_[0], false, nullptr, nullptr, saveOne, &w);
    }
  }
  if (insert) TqDBFreeRecord(insert);
  if (rc == 0) {
    rc = TqDBCommit(db);
    if (rc) TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't commit db-transaction after save;table '%s'", tn);
  } else {
    // A rollback error is only logged; the caller still receives the error that caused the
    // rollback.
    TqErr undone = TqDBRollback(db);
    if (undone)
      TQLOG_GATED(TqLogErrorWithCodeEx, undone, "tqisam", "Couldn't roll back db-transaction after save;table '%s'",
                  tn);
  }
  TqDBCloseTable(dbTable);
  return rc;
}

// Runs step on each table in order over one shared DB connection and stops at the first failure.
// When failureCorrupts is set, that failure marks the shared state corrupted. From then on Load,
// Save and eachTable answer TQERR_DB_DATABASE_IS_CORRUPTED. Tables handled before the failure keep
// their new contents.
TqErr CDataBase::eachTable(TqErr (CTable::*step)(TqDBConnection*), const char* openFailure,
                           bool failureCorrupts) {
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (!scheme_) return TQERR_DB_NOT_CONNECTED;
  TqDBConnection* db = nullptr;
  TqErr rc = openDbConnection(this, &db, openFailure, nullptr);
  if (rc) return rc;
  for (CTable* table : tables_) {
    rc = (table->*step)(db);
    if (rc) {
      if (failureCorrupts) {
        shared_->corrupted = 1;
        TqLogFatalWithCodeEx(rc, "tqisam", "Database corrupted after error in Load().");
      }
      break;
    }
  }
  TqDBFreeConnection(db);
  return rc;
}

TqErr CDataBase::LoadDatabase() {
  // A failed load marks the database corrupted, since only some tables were loaded.
  return eachTable(&CTable::LoadFrom, "Couldn't open db-connection for load database", true);
}

TqErr CDataBase::SaveDatabase() {
  // A failed save does not mark corruption; each table's own transaction keeps its DB rows whole.
  return eachTable(&CTable::SaveTo, "Couldn't open db-connection for save database", false);
}

}  // namespace NS_TqISAM
