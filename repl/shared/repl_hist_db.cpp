/*
 * Stores replicated rows into database tables and, optionally, copies each stored row into a
 * history table on a separate connection. CReplHistDB::Open counts the scheme's tables and builds
 * one CReplHistTable per index. Each table opens first with OpenTable, then gets OpenHistory when
 * a history connection could be made. StoreRecord decides whether the row already exists, then
 * inserts, updates or deletes it. It then appends a history row tagged 1 for a new row, 2 for an
 * existing one, or 0 for a physical delete. Prepared insert and update records and the count query
 * are built lazily on first use and released by Close.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/sql_names.h"
#include "repl/shared/db_holders.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplShared {

namespace {

constexpr char kLog[] = "TqReplUtils";

// The table scheme at an index of the scheme given, or of the connection's scheme.
TqErr tableAt(TqDBConnection* conn, TqDBScheme* scheme, size_t index, TqDBTableScheme** out) {
  if (scheme) return TqSchemeGetTableByIndex(scheme, index, out);
  TqDBScheme* own = nullptr;
  if (TqErr err = TqDBGetSchemeFromConnection(conn, &own)) return err;
  TqErr err = TqSchemeGetTableByIndex(own, index, out);
  TqSchemeFreeScheme(own);
  return err;
}

// Reads an 8-byte integer field and turns a null field into TQERR_DB_FIELD_IS_NULL, so a null id,
// rev or act stops the caller instead of being read as 0.
TqErr readInt64(TqDBRecord* record, uint32_t index, int64_t* value) {
  size_t size = sizeof *value;
  int isNull = 0;
  if (TqErr err = TqDBGetFieldByIndexEx(record, index, value, &size, &isNull)) return err;
  return isNull ? TQERR_DB_FIELD_IS_NULL : 0;
}

}  // namespace

// Field 0 of the table is taken as the id column. Both the table name and the id name pass
// checkSqlName because they are later pasted into SQL text. On any failure the table scheme is
// freed and no member is changed, so the call can be repeated.
TqErr CReplHistTable::OpenTable(TqDBConnection* conn, size_t tableIndex, TqDBScheme* scheme) {
  if (opened_) return TQERR_COMMON_ALREADY_INITIALIZED;
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = nullptr;
  if (TqErr err = tableAt(conn, scheme, tableIndex, &table)) return err;
  char name[65] = {};
  size_t size = sizeof name;
  TqErr err = TqSchemeGetTableName(table, name, &size);
  if (!err) err = TqSchemeGetFieldInfoByIndex(table, 0, &idField_);
  if (!err) err = checkSqlName(name);
  if (!err) err = checkSqlName(idField_.name);
  TqDBTable* handle = nullptr;
  if (!err) err = TqDBOpenTable(conn, table, &handle);
  if (err) {
    TqSchemeFreeTableScheme(table);
    return err;
  }
  // Copies the fixed, zero-filled buffer rather than a string, so tableName_ stays terminated
  // whenever the name fit in 64 characters.
  std::memcpy(tableName_, name, sizeof tableName_);
  table_ = handle;
  scheme_ = table;
  conn_ = conn;
  tableIndex_ = tableIndex;
  opened_ = true;
  return 0;
}

// Builds the reusable update and insert records from a second handle on the same table scheme; the
// handle is closed straight after and only the records are kept.
TqErr CReplHistTable::PrepareRecords() {
  if (!opened_) return TQERR_COMMON_NOT_INITIALIZED;
  if (prepared_) return TQERR_COMMON_ALREADY_INITIALIZED;
  TqDBTable* second = nullptr;
  if (TqErr err = TqDBOpenTable(conn_, scheme_, &second)) return err;
  TqDBRecord *update = nullptr, *insert = nullptr;
  TqErr err = TqDBNewRecord(second, &update);
  if (!err) err = TqDBNewRecord(second, &insert);
  if (!err) err = TqDBPrepareRecordForInsert(insert);
  if (!err) err = TqDBPrepareRecordForUpdate(update);
  TqDBCloseTable(second);
  // Frees whichever record was created, so prepared_ stays false and the next InsertRecord or
  // UpdateRecord tries again.
  if (err) {
    if (update) TqDBFreeRecord(update);
    if (insert) TqDBFreeRecord(insert);
    return err;
  }
  updateRecord_ = update;
  insertRecord_ = insert;
  prepared_ = true;
  return 0;
}

// With usePrepared_ off, the caller's record is inserted as is. Otherwise its fields are
// blind-copied into the shared prepared insert record, which is created on first use.
TqErr CReplHistTable::InsertRecord(TqDBRecord* record) {
  if (!usePrepared_) return TqDBInsertRecord(record);
  if (!prepared_)
    if (TqErr err = PrepareRecords()) return err;
  if (TqErr err = TqRecordBlindCopyRecord(insertRecord_, record)) return err;
  return TqDBInsertRecord(insertRecord_);
}

TqErr CReplHistTable::UpdateRecord(TqDBRecord* record, int64_t id, bool allowPartial) {
  if (!usePrepared_) return TqDBUpdateRecord(record);
  if (allowPartial) {
    int64_t act = 0;
    if (TqErr err = readInt64(record, 2, &act)) return err;
    if (act == id) {
      // A deleted row arrives with its act equal to its id: only the three leading columns
      // change, the others keep what the row had.
      int64_t rev = 0;
      if (TqErr err = readInt64(record, 1, &rev)) return err;
      TqDBRecord* fresh = nullptr;
      if (TqErr err = TqDBNewRecord(table_, &fresh)) return err;
      // Example: a record with id 42, rev 7 and act 42 becomes a fresh record holding only 42, 7,
      // 42 in fields 0 to 2; the size 8 matches int64_t.
      TqErr err = TqDBSetFieldByIndex(fresh, 0, &id, 8);
      if (!err) err = TqDBSetFieldByIndex(fresh, 1, &rev, 8);
      if (!err) err = TqDBSetFieldByIndex(fresh, 2, &act, 8);
      if (!err) err = TqDBUpdateRecord(fresh);
      TqDBFreeRecord(fresh);
      return err;
    }
  }
  if (!prepared_)
    if (TqErr err = PrepareRecords()) return err;
  if (TqErr err = TqRecordBlindCopyRecord(updateRecord_, record)) return err;
  return TqDBUpdateRecord(updateRecord_);
}

// The low two bits of mode choose how existence is found. 1 forces an insert, 2 forces an update,
// 3 is rejected, and 0 asks the database. For example, mode 5 gives 5 & 3 = 1, so the row is
// inserted without a lookup. The stored revision is read from field 1 after the write.
TqErr CReplHistTable::StoreRecord(TqDBRecord* record, bool deletePhysically, uint32_t mode,
                                  int64_t* revision) {
  if (!opened_) return TQERR_COMMON_NOT_INITIALIZED;
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  int64_t id = 0;
  if (TqErr err = readInt64(record, 0, &id)) return err;
  bool exists = false;
  switch (mode & 0x3) {
    case 1: exists = false; break;
    case 2: exists = true; break;
    case 3: return TQERR_COMMON_WRONG_ARGUMENTS;
    default: {
      int64_t count = 0;
      bool isNull = true;
      if (TqErr err = countRows(id, &count, &isNull)) return err;
      // Two or more rows with one id is reported as a duplicate, not silently updated.
      if (!isNull && count >= 2) return TQERR_DB_DUPLICATE_KEYS;
      exists = !isNull && count == 1;
    }
  }
  uint8_t historyMode = exists ? 2 : 1;
  TqErr err = 0;
  if (deletePhysically) {
    int64_t act = 0;
    if ((err = readInt64(record, 2, &act))) return err;
    // With deletePhysically, a non-zero act removes the row with SQL DELETE when it exists and
    // records history mode 0. An act of 0 stores the row normally with a full update.
    if (act != 0) {
      historyMode = 0;
      if (exists) {
        // The names were checked in OpenTable and the id is written by std::to_string, so only
        // checked text and digits reach the statement.
        std::string sql = "DELETE FROM \"" + std::string(tableName_) + "\" WHERE \"" + tableName_ +
                          "\".\"" + idField_.name + "\" = " + std::to_string(id);
        err = TqDBExecute(conn_, sql.c_str());
      }
    } else {
      err = exists ? UpdateRecord(record, id, false) : InsertRecord(record);
    }
  } else {
    // Without deletePhysically, an existing row goes through UpdateRecord with allowPartial, so a
    // row whose act equals its id only updates its first three fields.
    err = exists ? UpdateRecord(record, id, true) : InsertRecord(record);
  }
  if (err) return err;
  if (revision)
    if ((err = readInt64(record, 1, revision))) return err;
  return historyOpen_ ? writeHistory(record, historyMode) : 0;
}

// A statement compiled once per table instead of once per row: the count is the lookup every
// stored row of a snapshot makes.
TqErr CReplHistTable::countRows(int64_t id, int64_t* count, bool* isNull) {
  // The count scheme holds one i8 parameter named id, bound to @id in the statement.
  if (!countQuery_) {
    if (!countScheme_) {
      countScheme_ = IntCreateTableScheme("replcount", 0);
      if (!countScheme_) return TQERR_COMMON_NO_MEMORY;
      // On failure the scheme is freed and the member reset, so a later call rebuilds it from
      // scratch.
      if (TqErr err = IntAddTextCbk(nullptr, "field", "id,i8", countScheme_)) {
        TqSchemeFreeTableScheme(countScheme_);
        countScheme_ = nullptr;
        return err;
      }
    }
    // Both names passed checkSqlName when the table was opened.
    const std::string table = tq::sqlIdentifier(tableName_);
    std::string sql = "SELECT count(*) FROM " + table + " WHERE " + table + "." +
                      tq::sqlIdentifier(idField_.name) + " = @id";
    TqDBPreparedQuery* query = nullptr;
    TqDBRecord* param = nullptr;
    if (TqErr err = TqDBCreatePreparedQuery(&query, &param, conn_, sql.c_str(), countScheme_))
      return err;
    countQuery_ = query;
    countParam_ = param;
  }
  // Only the parameter value changes per call; the compiled query and its parameter record are
  // reused.
  if (TqErr err = TqRecordSetFieldByIndex(countParam_, 0, &id, sizeof id)) return err;
  RecordsetHolder rs;
  if (TqErr err = TqDBExecutePreparedQuery(countQuery_, nullptr, &rs.recordset)) return err;
  // Reads count(*) from the first row of the result.
  return replReadFirstInt64(rs.recordset, count, isNull);
}

// History record layout: field 0 is the history id, field 1 is the mode byte, and source field i
// goes to field i + 2. For example, a five-field source fills history fields 2 to 6.
TqErr CReplHistTable::writeHistory(TqDBRecord* record, uint8_t mode) {
  size_t count = 0;
  if (TqErr err = TqSchemeGetFieldCount(scheme_, &count)) return err;
  // The scratch buffer is kept at no less than 256 bytes and grows to the largest declared size of
  // any field, so each field read fits.
  if (scratch_.size() < 256) scratch_.resize(256);
  for (size_t i = 0; i < count; ++i) {
    size_t largest = 0;
    if (TqErr err = TqSchemeGetFieldMaxSizeByIndex(scheme_, i, &largest)) return err;
    if (scratch_.size() < largest) scratch_.resize(largest);
    size_t size = scratch_.size();
    int isNull = 0;
    uint32_t target = static_cast<uint32_t>(i + 2);
    TqErr err = TqDBGetFieldByIndexEx(record, static_cast<uint32_t>(i), scratch_.data(), &size,
                                      &isNull);
    // A field the record does not hold (a deleted row's columns) goes in as null.
    if (err || isNull) err = TqDBSetFieldNullByIndex(historyRecord_, target);
    else err = TqDBSetFieldByIndex(historyRecord_, target, scratch_.data(), size);
    if (err) return err;
  }
  // nextHistoryId_ advances only after a successful insert, so a failed insert reuses the same id
  // next time.
  int64_t id = nextHistoryId_;
  if (TqErr err = TqDBSetFieldByIndex(historyRecord_, 0, &id, 8)) return err;
  if (TqErr err = TqDBSetFieldByIndex(historyRecord_, 1, &mode, 1)) return err;
  if (TqErr err = TqDBInsertRecord(historyRecord_)) return err;
  ++nextHistoryId_;
  return 0;
}

// Does nothing and returns 0 if history is already open. The history table must have an i8 id in
// field 0 and a u1 mode in field 1. It is created when absent, and numbering continues after its
// largest id.
TqErr CReplHistTable::OpenHistory(TqDBConnection* historyConn, size_t tableIndex,
                                  TqDBScheme* historyScheme) {
  if (!opened_) return TQERR_COMMON_NOT_INITIALIZED;
  if (historyOpen_) return 0;
  if (!historyConn) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = nullptr;
  if (TqErr err = tableAt(historyConn, historyScheme, tableIndex, &table)) return err;
  // Hold frees the table scheme on each early return; setting hold.p to null at the end hands it
  // to historyScheme_.
  struct Hold {
    TqDBTableScheme* p;
    ~Hold() { TqSchemeFreeTableScheme(p); }
  } hold{table};
  char name[65] = {};
  size_t size = sizeof name;
  if (TqErr err = TqSchemeGetTableName(table, name, &size)) return err;
  FieldInfo idInfo{}, modeInfo{};
  if (TqErr err = TqSchemeGetFieldInfoByIndex(table, 0, &idInfo)) return err;
  if (TqErr err = TqSchemeGetFieldInfoByIndex(table, 1, &modeInfo)) return err;
  if (std::strcmp(modeInfo.type, "u1") != 0) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Wrong history table mode field type %s,expected %s;tbl-name %s",
                modeInfo.type, "u1", name);
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  if (std::strcmp(idInfo.type, "i8") != 0) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Wrong history table id field type %s,expected %s;tbl-name %s",
                idInfo.type, "i8", name);
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  // Both names are checked before they go into the MAX query below.
  if (checkSqlName(name) || checkSqlName(idInfo.name)) return TQERR_COMMON_WRONG_ARGUMENTS;
  int32_t exists = 0;
  if (TqErr err = TqDBCheckTableExistence(historyConn, name, &exists)) return err;
  if (!exists)
    if (TqErr err = TqDBCreateTable(historyConn, table)) return err;
  TqDBTable* handle = nullptr;
  if (TqErr err = TqDBOpenTable(historyConn, table, &handle)) return err;
  TqDBRecord* record = nullptr;
  TqErr err = TqDBNewRecord(handle, &record);
  if (!err) err = TqDBPrepareRecordForInsert(record);
  // Only the prepared insert record outlives the table handle.
  TqDBCloseTable(handle);
  if (err) {
    if (record) TqDBFreeRecord(record);
    return err;
  }
  std::string sql =
      "SELECT MAX(\"" + std::string(idInfo.name) + "\") FROM \"" + std::string(name) + "\"";
  int64_t maxId = 0;
  bool isNull = true;
  if ((err = replFetchInt64(historyConn, sql.c_str(), &maxId, &isNull))) {
    TqDBFreeRecord(record);
    return err;
  }
  // Example: a largest id of 41 makes the next id 42; an empty table yields null, so numbering
  // starts at 1.
  nextHistoryId_ = (isNull ? 0 : maxId) + 1;
  historyRecord_ = record;
  historyScheme_ = table;
  hold.p = nullptr;
  historyOpen_ = true;
  TQLOG_GATED(TqLogInfoEx, kLog, "Keep history;tbl-name %s", name);
  return 0;
}

// Frees the count query before its scheme and the records before the table. It resets the flags so
// OpenTable can run again; usePrepared_ is left as it was.
void CReplHistTable::Close() {
  if (countQuery_) TqDBFreePreparedQuery(countQuery_);  // the parameter record goes with it
  TqSchemeFreeTableScheme(countScheme_);
  countQuery_ = nullptr;
  countParam_ = nullptr;
  countScheme_ = nullptr;
  if (historyRecord_) TqDBFreeRecord(historyRecord_);
  if (updateRecord_) TqDBFreeRecord(updateRecord_);
  if (insertRecord_) TqDBFreeRecord(insertRecord_);
  if (table_) TqDBCloseTable(table_);
  TqSchemeFreeTableScheme(scheme_);
  TqSchemeFreeTableScheme(historyScheme_);
  historyRecord_ = updateRecord_ = insertRecord_ = nullptr;
  historyScheme_ = scheme_ = nullptr;
  table_ = nullptr;
  conn_ = nullptr;
  historyOpen_ = prepared_ = opened_ = false;
  nextHistoryId_ = 0;
}

// Table errors abort the whole open. History problems (missing ini options, a bad scheme URL, a
// failed connection, or a table that won't attach) are only logged as warnings, and tables then
// run without history.
TqErr CReplHistDB::Open(const char* section, TqDBConnection* conn, TqDBScheme* scheme,
                        bool keepHistory) {
  if (open_) return TQERR_COMMON_ALREADY_INITIALIZED;
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t count = 0;
  if (scheme) {
    if (TqErr err = TqSchemeGetTableCount(scheme, &count)) return err;
  } else {
    TqDBScheme* own = nullptr;
    if (TqErr err = TqDBGetSchemeFromConnection(conn, &own)) return err;
    TqErr err = TqSchemeGetTableCount(own, &count);
    TqSchemeFreeScheme(own);
    if (err) return err;
  }
  TqDBConnection* history = nullptr;
  TqDBScheme* historyScheme = nullptr;
  if (keepHistory) {
    // Options come from the ini section "options:db:" followed by section, or with nothing after
    // it when section is null.
    std::string iniSection = std::string("options:db:") + (section ? section : "");
    char url[65] = {}, connect[1024] = {};
    TqIniCustGetStr(TQINI_PROCESS, url, sizeof url, iniSection.c_str(), "histdbscheme", "TQ_EMPTY");
    TqIniCustGetStr(TQINI_PROCESS, connect, sizeof connect, iniSection.c_str(), "histdbconnect",
                    "TQ_EMPTY");
    // The default TQ_EMPTY marks an option as missing; 8 is the length of that word.
    if (std::strncmp(url, "TQ_EMPTY", 8) == 0 || std::strncmp(connect, "TQ_EMPTY", 8) == 0) {
      TQLOG_GATED(TqLogWarningEx, kLog, "Cannot get history db options from def ini;section %s",
                  iniSection.c_str());
    } else if (TqErr err = TqSchemeCreateSchemeFromUrl(&historyScheme, url, 0, 0, 0)) {
      TqSchemeFreeScheme(historyScheme);
      historyScheme = nullptr;
      TQLOG_GATED(TqLogWarningEx, kLog, "Cannot create history db scheme;err %d,scheme url %s",
                  static_cast<int>(err), url);
    } else if (TqErr err = TqDBOpenConnection(historyScheme, connect, &history)) {
      // The connection text may hold a password: it is logged masked.
      char masked[1024] = {};
      size_t size = sizeof masked;
      // If masking fails, "***" is logged in place of the connection text.
      if (TqDBMaskPasswords(connect, masked, &size) != 0) std::strcpy(masked, "***");
      TQLOG_GATED(TqLogWarningEx, kLog, "Cannot open history db conn;err %d,conn-str %s",
                  static_cast<int>(err), masked);
      history = nullptr;
    }
  }
  std::vector<CReplHistTable*> tables;
  for (size_t i = 0; i < count; ++i) {
    // Each table is pushed before it is opened, so the cleanup loop also deletes the one that
    // failed.
    auto* table = new CReplHistTable();
    tables.push_back(table);
    if (TqErr err = table->OpenTable(conn, i, scheme)) {
      for (CReplHistTable* t : tables) delete t;
      if (history) TqDBCloseConnection(history);
      TqSchemeFreeScheme(historyScheme);
      return err;
    }
    if (history)
      if (TqErr err = table->OpenHistory(history, i, historyScheme))
        TQLOG_GATED(TqLogWarningEx, kLog, "Unable to keep table history;err %d,tbl-idx %P",
                    static_cast<int>(err), static_cast<uint64_t>(i));
  }
  // Each history table has already taken its own table scheme out of historyScheme, so the parent
  // scheme can be freed here.
  TqSchemeFreeScheme(historyScheme);
  tables_.swap(tables);
  history_ = history;
  open_ = true;
  return 0;
}

// Tables are deleted before the history connection they write to is closed.
void CReplHistDB::Close() {
  for (CReplHistTable* t : tables_) delete t;
  tables_.clear();
  if (history_) TqDBCloseConnection(history_);
  history_ = nullptr;
  open_ = false;
}

// Forwards the flag to every table; it applies to each table's next insert or update.
TqErr CReplHistDB::SetUsePrepared(bool use) {
  if (!open_) return TQERR_COMMON_NOT_INITIALIZED;
  for (CReplHistTable* t : tables_) t->SetUsePrepared(use);
  return 0;
}

}  // namespace nm_TqReplShared
