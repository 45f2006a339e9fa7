// One connection of the SQLite3 driver (NS_TqDBSQLite3::CConnection) to a database file or a
// private in-memory database. Connect takes "<settings INI path>;<file or :memory:>"; a file
// is created when missing (a relative path is relative to the current directory). The
// database runs with journal_mode=WAL, synchronous=FULL and a busy timeout (kBusyTimeoutMs);
// the WAL of a file is written out with zeros when it opens and checkpointed on a thread of its
// own (checkpointer.h); a commit copies only the few frames the thread's checkpoint left. A
// file that cannot be opened answers 0x8000 DB:OPEN_ERROR.
//
// The SQLite handle is opened in serialised mode, so tables, recordsets and records of the
// connection may use it from their own threads; the connection's recursive lock serialises
// Connect, Disconnect, transactions, Execute and the table-existence check. Every object made
// for the connection (table, recordset, record, prepared query) keeps a reference to it and is
// counted: Disconnect answers 0x800D while any exists.
//
// Errors are logged (category "tqdb-sqlite3") with SQLite's extended code and message and
// answered: a unique or primary-key violation 0x8018, busy or locked (after the busy timeout)
// 0x801A, anything else 0x8001.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "TqDB.h"
#include "checkpointer.h"
#include "common/db_driver.h"
#include "common/rc.h"
#include "db/shared/sql_text.h"
#include "db/shared/watcher.h"

namespace NS_TqDBSQLite3 {

constexpr int kBusyTimeoutMs = 5000;

class CConnection final : public tq::RefCounted<TqDBConnection> {
 public:
  explicit CConnection(TqDBHostControl* host);
  ~CConnection() override;

  sqlite3* db() const { return db_; }
  TqDBScheme* scheme() const { return scheme_; }
  // Logs a failed SQLite call and answers its code.
  TqErr fail(const char* message, const char* sql) const;
  // Steps a prepared statement to its end (rows are passed over) under an execution-time
  // watcher; a failure is logged with the statement's text and answered with its code.
  TqErr run(sqlite3_stmt* stmt);
  // Prepares one statement (the first of the text); logs and answers the code on failure.
  TqErr prepare(const char* sql, sqlite3_stmt** out, const char** tail = nullptr) const;
  // An execution-time watcher for one statement (shown as statement in its warnings) when a
  // threshold of the connection is on, else null; the caller releases it.
  tq::db::CSQLExecutionTimeWatcher* makeWatcher(const void* statement) const;
  void objectMade() { objects_.fetch_add(1, std::memory_order_relaxed); }
  void objectGone() { objects_.fetch_sub(1, std::memory_order_relaxed); }

  // TqDBConnection
  TqErr Connect(TqDBScheme* scheme, const char* connectText) override;
  TqErr Disconnect() override;
  TqErr GetHostControl(TqDBHostControl** out) override;
  TqErr BeginTransaction() override;
  TqErr Commit() override;
  TqErr Rollback() override;
  TqErr CreateTable(TqDBTableScheme* table) override;
  TqErr DeleteTable(TqDBTableScheme* table) override;
  TqErr OpenTableByName(const char* name, TqDBTable** out) override;
  TqErr OpenTable(TqDBTableScheme* table, TqDBTable** out) override;
  TqErr CreateWhere(const char* text, TqDBClausePart** out) override;
  TqErr CreateOrderBy(const char* text, TqDBClausePart** out) override;
  TqErr CreateSet(const char* text, TqDBClausePart** out) override;
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr SQLStatementToRecordset(const char* sql, TqDBRecordset** out,
                                TqDBTableScheme* resultScheme) override;
  TqErr SQLStatement2Enum(const char* sql, TqDBRecordEnumProc proc, void* user) override;
  TqErr Execute(const char* sql) override;
  TqErr GetColumnType(const char* typeText, uint32_t size, int32_t scale, char* buffer,
                      size_t* bufferSize) override;
  TqErr GetScheme(TqDBScheme** out) override;
  TqErr CheckTableExistence(const char* name, int32_t* exists) override;
  TqErr LoadHintsFromIni(CIniImpl* ini) override { return PrvLoadHintsFromIni(hints_, ini); }
  TqErr GetHint(uint32_t number, char* buffer, size_t* size) override {
    return PrvGetHint(hints_, number, buffer, size);
  }
  TqErr SetHint(uint32_t number, const char* text) override {
    return PrvSetHint(hints_, number, text);
  }
  TqErr LoadThresholdsFromIni(CIniImpl* ini) override {
    return PrvLoadThresholdsFromIni(thresholds_, ini);
  }
  TqErr GetThresholdValue(uint32_t number, uint64_t* value) override {
    return PrvGetThresholdValue(thresholds_, number, value);
  }
  TqErr CreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record, const char* sql,
                            TqDBTableScheme* paramScheme) override;

 private:
  TqErr executeLocked(const char* sql);
  TqErr makePart(const char* text, TqDBClausePart** out);
  // Ends the checkpoints of the file before its handle closes.
  void stopCheckpoints();

  TqDBHostControl* host_;
  std::recursive_mutex lock_;
  sqlite3* db_ = nullptr;         // set by Connect, cleared by Disconnect (under lock_)
  TqDBScheme* scheme_ = nullptr;  // set by Connect
  uint32_t depth_ = 0;            // guarded by lock_
  bool rolledBack_ = false;       // guarded by lock_
  TqDBHints* hints_ = nullptr;
  TqDBThresholds* thresholds_ = nullptr;
  std::atomic<int32_t> objects_{0};
  // Set by Connect for a file, ended before the handle closes (under lock_); its WAL hook is
  // called inside commits of db_.
  std::unique_ptr<CCheckpointer> checkpointer_;
};

}  // namespace NS_TqDBSQLite3
