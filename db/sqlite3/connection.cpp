#include "connection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "db/shared/clause_part.h"
#include "prepared_query.h"
#include "recordset.h"
#include "table.h"
#include "values.h"

namespace NS_TqDBSQLite3 {

namespace {

TqErr codeOf(int extended) {
  if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
    return TQERR_DB_DUPLICATE_KEYS;
  int primary = extended & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return TQERR_DB_BUSY;
  return TQERR_DB_DRIVER_ERROR;
}

// The transaction texts of the DB library, as SQLite runs them: a transaction takes the write
// lock at its start, so two writers wait for each other (up to the busy timeout) instead of
// failing when a reading transaction would later need to write.
const char* transactionText(const char* sql) {
  if (std::strcmp(sql, "BEGIN TRANSACTION") == 0) return "BEGIN IMMEDIATE TRANSACTION";
  return sql;
}

// The WAL hook of a file's connection, called after each commit with the WAL's size in pages:
// in place of SQLite's automatic checkpoint, the checkpointer's thread runs one; the commit runs
// it itself when the thread left only a few frames, when no thread serves the file, or when the
// WAL reached its bound, as the automatic one would.
int onWalCommit(void* context, sqlite3* db, const char* name, int pages) {
  auto* checkpointer = static_cast<CCheckpointer*>(context);
  if (pages < kCheckpointPages) {
    checkpointer->walStartedAgain();
    return SQLITE_OK;
  }
  if (pages >= kWalPagesLimit || checkpointer->afterCommit(pages))
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// Writes the WAL out with zeros to the size it has when a checkpoint is first asked for, so that
// the commits before it write into the file's own blocks instead of growing it. A flush of a file
// that grew must commit the file system's journal, which waits for every other writer's changes
// to the file system; a flush of blocks already written waits only for the device. The zeros lie
// past the last frame, where no reader looks and recovery stops; they are written under the WAL's
// write lock, so no other writer appends meanwhile. A database another writer holds is left as
// it is.
void preallocateWal(sqlite3* db) {
  sqlite3_busy_timeout(db, 0);
  const bool locked =
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (!locked) return;
  sqlite3_file* wal = nullptr;
  const int pageSize = pragmaValue(db, "PRAGMA page_size", 0);
  sqlite3_int64 size = 0;
  if (pageSize > 0 &&
      sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK && wal &&
      wal->pMethods && wal->pMethods->xFileSize(wal, &size) == SQLITE_OK) {
    // The WAL's header and kCheckpointPages frames of a page and its 24-byte header each.
    const sqlite3_int64 target = 32 + sqlite3_int64{kCheckpointPages} * (pageSize + 24);
    std::vector<char> zeros(64 * 1024, 0);
    bool written = size < target;
    while (written && size < target) {
      const int n = static_cast<int>(std::min<sqlite3_int64>(target - size, zeros.size()));
      written = wal->pMethods->xWrite(wal, zeros.data(), n, size) == SQLITE_OK;
      size += n;
    }
    if (written) wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

CConnection::CConnection(TqDBHostControl* host) : host_(host) {
  PrvCreateHintsHandle(&hints_);
  PrvCreateThresholdsHandle(&thresholds_);
}

CConnection::~CConnection() {
  stopCheckpoints();
  if (db_) sqlite3_close_v2(db_);
  TqSchemeFreeScheme(scheme_);
  PrvFreeHintsHandle(hints_);
  PrvFreeThresholdsHandle(thresholds_);
}

TqErr CConnection::fail(const char* message, const char* sql) const {
  int extended = db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
  const char* text = db_ ? sqlite3_errmsg(db_) : "not connected";
  std::string sqlPart = sql && *sql ? std::string("sql: ") + sql : std::string();
  TQLOG_GATED(TqLogErrorEx, kCategory, "%s;db 0x%p;%s;sql-error %d;descr 'native_error:%d %s'",
              message, static_cast<void*>(db_), sqlPart.c_str(), extended & 0xFF, extended, text);
  return codeOf(extended);
}

TqErr CConnection::prepare(const char* sql, sqlite3_stmt** out, const char** tail) const {
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  *out = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, out, tail);
  if (rc != SQLITE_OK) return fail("Couldn't prepare SQL-statement", sql);
  return 0;
}

tq::db::CSQLExecutionTimeWatcher* CConnection::makeWatcher(const void* statement) const {
  uint64_t total = 0, perRecord = 0;
  if (PrvGetThresholdValue(thresholds_, 0, &total) != 0 ||
      PrvGetThresholdValue(thresholds_, 1, &perRecord) != 0 || (total == 0 && perRecord == 0))
    return nullptr;
  auto* watcher = new (std::nothrow) tq::db::CSQLExecutionTimeWatcher(statement);
  if (watcher && watcher->Init(thresholds_) != 0) {
    watcher->Release();
    watcher = nullptr;
  }
  return watcher;
}

TqErr CConnection::Connect(TqDBScheme* scheme, const char* connectText) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (db_) return TQERR_DB_ALREADY_CONNECTED;
  const char* separator = connectText ? std::strchr(connectText, ';') : nullptr;
  if (!separator || !separator[1]) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* file = separator + 1;
  int rc = sqlite3_open_v2(
      file, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    fail("Couldn't open database", nullptr);
    TQLOG_GATED(TqLogErrorEx, kCategory, "Couldn't connect;file '%s'", file);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return TQERR_DB_OPEN_ERROR;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  TqErr code = executeLocked("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL");
  if (code != 0) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return code;
  }
  // A private in-memory database has no file name and no WAL.
  const char* path = sqlite3_db_filename(db_, "main");
  if (path && *path) {
    checkpointer_.reset(new (std::nothrow) CCheckpointer(db_, path));
    // Replaces the automatic checkpoint's hook; without a checkpointer that one stays.
    if (checkpointer_) sqlite3_wal_hook(db_, &onWalCommit, checkpointer_.get());
    preallocateWal(db_);
  }
  TqDBMakeNewPtrScheme(scheme, &scheme_);
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection established;file '%s';db 0x%p", file,
              static_cast<void*>(db_));
  return 0;
}

TqErr CConnection::Disconnect() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!db_) return 0;
  if (objects_.load(std::memory_order_relaxed) > 0) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't close connection with active objects;db 0x%p;objects %d",
                static_cast<void*>(db_), static_cast<int>(objects_.load()));
    return TQERR_DB_CANT_CLOSE_WITH_ACTIVE_OBJECTS;
  }
  stopCheckpoints();
  if (sqlite3_close(db_) != SQLITE_OK) return fail("Couldn't close connection", nullptr);
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection closed;db 0x%p", static_cast<void*>(db_));
  db_ = nullptr;
  depth_ = 0;
  rolledBack_ = false;
  return 0;
}

void CConnection::stopCheckpoints() {
  // The hook stays on the handle: a commit after this checkpoints inline.
  if (checkpointer_) checkpointer_->stop();
}

TqErr CConnection::GetHostControl(TqDBHostControl** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = host_;
  return 0;
}

TqErr CConnection::BeginTransaction() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return PrvBeginTransaction(this, &depth_, &rolledBack_);
}

TqErr CConnection::Commit() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return PrvCommit(this, &depth_, &rolledBack_);
}

TqErr CConnection::Rollback() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return PrvRollback(this, &depth_, &rolledBack_);
}

TqErr CConnection::CreateTable(TqDBTableScheme* table) {
  std::vector<char> sql(4096, '\0');
  size_t size = sql.size();
  TqErr rc = TqDBGetTableCreationSQL(table, sql.data(), &size, this);
  if (rc != 0) return rc;
  return Execute(sql.data());
}

TqErr CConnection::DeleteTable(TqDBTableScheme* table) {
  std::vector<char> sql(4096, '\0');
  size_t size = sql.size();
  TqErr rc = TqDBGetTableDeleteSQL(table, sql.data(), &size, this);
  if (rc != 0) return rc;
  return Execute(sql.data());
}

TqErr CConnection::OpenTableByName(const char* name, TqDBTable** out) {
  if (!name || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = nullptr;
  TqErr rc = TqSchemeGetTableByName(scheme_, name, &table);
  if (rc != 0) return rc;
  auto* t = new (std::nothrow) CTable(this, table, name);
  if (!t) {
    TqSchemeFreeTableScheme(table);
    return TQERR_COMMON_NO_MEMORY;
  }
  *out = t;
  return 0;
}

TqErr CConnection::OpenTable(TqDBTableScheme* table, TqDBTable** out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  char name[64] = {0};
  size_t size = sizeof name;
  TqErr rc = TqSchemeGetTableName(table, name, &size);
  if (rc != 0) return rc;
  TqDBTableScheme* reference = nullptr;
  TqDBMakeNewPtrTableScheme(table, &reference);
  auto* t = new (std::nothrow) CTable(this, reference, name);
  if (!t) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  *out = t;
  return 0;
}

TqErr CConnection::makePart(const char* text, TqDBClausePart** out) {
  return tq::db::CreateClausePart(text, out);
}

TqErr CConnection::CreateWhere(const char* text, TqDBClausePart** out) {
  return makePart(text, out);
}
TqErr CConnection::CreateOrderBy(const char* text, TqDBClausePart** out) {
  return makePart(text, out);
}
TqErr CConnection::CreateSet(const char* text, TqDBClausePart** out) { return makePart(text, out); }

TqErr CConnection::SQLStatementToRecordset(const char* sql, TqDBRecordset** out,
                                           TqDBTableScheme* resultScheme) {
  if (!sql || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  TqDBTableScheme* reference = nullptr;
  if (resultScheme) TqDBMakeNewPtrTableScheme(resultScheme, &reference);
  auto* recordset = new (std::nothrow) CRecordset(this, reference);
  if (!recordset) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr rc = recordset->Open(sql);
  if (rc != 0) {
    recordset->Release();
    return rc;
  }
  *out = recordset;
  return 0;
}

TqErr CConnection::SQLStatement2Enum(const char* sql, TqDBRecordEnumProc proc, void* user) {
  if (!proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  return tq::db::EnumStatementRows(this, sql, proc, user);
}

TqErr CConnection::Execute(const char* sql) {
  if (!sql) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Executing SQL-statement (direct);sql '%s';db 0x%p", sql,
              static_cast<void*>(db_));
  return executeLocked(transactionText(sql));
}

TqErr CConnection::run(sqlite3_stmt* stmt) {
  tq::db::CSQLExecutionTimeWatcher* watcher = makeWatcher(stmt);
  if (watcher) watcher->Start();
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (watcher) {
    watcher->StopExecution();
    watcher->Check();
    watcher->Release();
  }
  if (step == SQLITE_DONE) return 0;
  return fail("SQL-statement execution error", sqlite3_sql(stmt));
}

// Every statement of the text in turn; the first failure ends the run with its code.
TqErr CConnection::executeLocked(const char* sql) {
  const char* rest = sql;
  while (rest && *rest) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    TqErr rc = prepare(rest, &stmt, &tail);
    if (rc != 0) return rc;
    rest = tail;
    if (!stmt) continue;  // blanks or a comment
    rc = run(stmt);
    if (rc != 0) {
      sqlite3_finalize(stmt);
      return rc;
    }
    sqlite3_finalize(stmt);
  }
  return 0;
}

TqErr CConnection::GetColumnType(const char* typeText, uint32_t size, int32_t, char* buffer,
                                 size_t* bufferSize) {
  if (!bufferSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string column;
  TqErr rc = columnDefinition(typeText, size, &column);
  if (rc != 0) return rc;
  column += " NOT NULL";
  size_t given = *bufferSize;
  *bufferSize = column.size() + 1;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < column.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, column.c_str(), column.size() + 1);
  return 0;
}

TqErr CConnection::GetScheme(TqDBScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!scheme_) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
  return TqDBMakeNewPtrScheme(scheme_, out);
}

TqErr CConnection::CheckTableExistence(const char* name, int32_t* exists) {
  if (!name || !exists) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sqlite3_stmt* stmt = nullptr;
  // Table names are the same in any case to SQLite.
  const char* sql =
      "SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name=?1 COLLATE NOCASE";
  TqErr rc = prepare(sql, &stmt);
  if (rc != 0) return rc;
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  int step = sqlite3_step(stmt);
  if (step == SQLITE_ROW || step == SQLITE_DONE) {
    *exists = step == SQLITE_ROW ? 1 : 0;
  } else {
    rc = fail("Couldn't check table existence", sql);
  }
  sqlite3_finalize(stmt);
  return rc;
}

TqErr CConnection::CreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record,
                                       const char* sql, TqDBTableScheme* paramScheme) {
  if (!query || !sql) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  auto* q = new (std::nothrow) CPreparedQuery(this, sql, paramScheme);
  if (!q) return TQERR_COMMON_NO_MEMORY;
  TqErr rc = q->CreateParamsRecord(record);
  if (rc == 0) rc = q->Prepare();
  if (rc != 0) {
    if (record) *record = nullptr;
    q->Release();
    return rc;
  }
  *query = q;
  return 0;
}

}  // namespace NS_TqDBSQLite3
