// SQL functions over replicated tables (first fields id, rev, act, each i8; a row whose act is
// not 0 is deleted), through the DB library: storing a received or prepared row by its id, the
// revision queries, CLEAR_OLD_REV in bounded steps, the removal of deleted rows, the checks of a
// published scheme and of a client scheme against a server scheme, and the writers of a scheme
// with their optional history database (CReplHistDB).
//
// Names that go into SQL text come from schemes; each is checked before any text is built: not
// empty, at most 64 characters, no '"' and no control character, and where a statement puts a
// field source unquoted ("table.column"), both sides of its '.' must be plain identifiers
// (letters, digits, '_', not starting with a digit). A name that fails answers 2
// (COMMON:WRONG_ARGUMENTS) and nothing runs.
//
// Every DB failure is answered with its code; only the lines named below are logged. The caller
// serialises the use of a connection; nothing here is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqDB.h"

namespace nm_TqReplShared {

// Steps of CLEAR_OLD_REV.
constexpr int64_t kClearOldRevStep = 500000;

// Name checks (see above): 0 or 2.
TqErr checkSqlName(const char* name);
TqErr checkPlainIdentifier(const char* begin, size_t length);

// The source of a field as "table.column" and its table; 32776 (DB:WRONG_DB_SCHEME) for a source
// without '.', 2 when either side is not a plain identifier.
TqErr replGetFieldSource(TqDBTableScheme* table, size_t field, std::string* sourceTable,
                         std::string* source);

// The single value of a statement's first row and column as i8; *isNull for a NULL (or no row).
TqErr replFetchInt64(TqDBConnection* conn, const char* sql, int64_t* value, bool* isNull);
// The same of an executed recordset: its first row's first column.
TqErr replReadFirstInt64(TqDBRecordset* rs, int64_t* value, bool* isNull);

// Greatest revision plus 1, 0 for an empty table.
TqErr replGetNextRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out);
// Lowest revision, INT64_MAX for an empty table.
TqErr replGetMinRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out);
// Greatest revision with the connection's hint 2 appended, 0 for an empty table; 32776 when the
// id and the revision come from different tables.
TqErr replGetMaxRevisionWithHint(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out);
// Deletes the rows whose revision is below the bound, at most 500000 revisions a statement;
// logs "CLEAR_OLD_REV table %s; minRev %I64d; clearRev %I64d;deletion step %d" ("ReplUtils").
TqErr replClearOldRevisions(TqDBConnection* conn, TqDBTableScheme* table, int64_t bound);

// Writes a row by its id. mode 0 counts the rows of that id (2 or more: 32792
// DB:DUPLICATE_KEYS, nothing written); another mode updates when its bit 0x2 is set, else
// inserts. With deletePhysically a row whose act is not 0 is deleted (a missing one is left
// alone); without, such a row arriving with act equal to its id updates only id, rev and act of
// the update record. insertRecord and updateRecord, when given, are prepared records of the
// table that the row is copied into. tableName, when given, receives the table's name (65
// bytes); revision the row's rev.
TqErr replInsertOrUpdatePreparedRecord(TqDBConnection* conn, TqDBRecord* record,
                                       TqDBRecord* insertRecord, TqDBRecord* updateRecord,
                                       int64_t* revision, char* tableName, bool deletePhysically,
                                       uint32_t mode);
// The same without physical deletion.
TqErr replInsertOrUpdateRecord(TqDBConnection* conn, TqDBRecord* record, TqDBRecord* insertRecord,
                               TqDBRecord* updateRecord, int64_t* revision, char* tableName,
                               uint32_t mode);

// Deletes the deleted rows whose revision lies below the lowest live revision (all of them when
// no row is live), keeping the rows of the largest revision and of the largest id.
TqErr replClearDeletedRows(TqDBConnection* conn, TqDBTableScheme* table);
// Greatest revision and, when lastId is given, greatest id (0 for an empty table).
TqErr replGetLastRevisionAndId(TqDBConnection* conn, TqDBTableScheme* table, int64_t* lastId,
                               int64_t* lastRevision);
// Lowest revision of a live row, INT64_MAX when none.
TqErr replGetFirstLiveRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out);

// Whether a client field may stand on a server field: equal names, sizes and scales, and equal
// type texts or first letters z/b or s/d either way.
bool replFieldTypesMatch(const FieldInfo& a, const FieldInfo& b);
// 0, 40972 (REPL:WRONG_SCHEME) for a scheme that cannot be published (no table, id/rev/act not
// "i8", index 0 not a unique index on id, index 1 not a unique index on rev), or the code of a
// failing scheme call. Logged under "TqReplUtils".
TqErr replCheckServerScheme(TqDBScheme* scheme);
// Maps each client table to its server item and each client field to its server field; 32776
// with a log line ("TqReplUtils") for a missing table or field or a type mismatch.
TqErr replCheckSchemeCompatibility(TqDBScheme* server, TqDBScheme* client,
                                   std::vector<uint32_t>* tableMap,
                                   std::vector<std::vector<uint32_t>>* fieldMap);

// The writer of one replicated table, with its optional history table.
class CReplHistTable {
 public:
  CReplHistTable() = default;
  ~CReplHistTable() { Close(); }
  CReplHistTable(const CReplHistTable&) = delete;
  CReplHistTable& operator=(const CReplHistTable&) = delete;

  TqErr OpenTable(TqDBConnection* conn, size_t tableIndex, TqDBScheme* scheme);
  TqErr PrepareRecords();
  TqErr InsertRecord(TqDBRecord* record);
  TqErr UpdateRecord(TqDBRecord* record, int64_t id, bool allowPartial);
  // mode bits 0x3: 0 counts the rows of the id, 1 inserts, 2 updates, 3 answers 2. revision,
  // when given, receives the row's rev.
  TqErr StoreRecord(TqDBRecord* record, bool deletePhysically, uint32_t mode,
                    int64_t* revision = nullptr);
  TqErr OpenHistory(TqDBConnection* historyConn, size_t tableIndex, TqDBScheme* historyScheme);
  void Close();

  void SetUsePrepared(bool use) { usePrepared_ = use; }
  bool HistoryOpen() const { return historyOpen_; }
  const char* TableName() const { return tableName_; }

 private:
  TqErr writeHistory(TqDBRecord* record, uint8_t mode);
  TqErr countRows(int64_t id, int64_t* count, bool* isNull);

  bool historyOpen_ = false;
  TqDBRecord* historyRecord_ = nullptr;
  TqDBTableScheme* historyScheme_ = nullptr;
  int64_t nextHistoryId_ = 0;
  TqDBRecord* updateRecord_ = nullptr;
  TqDBRecord* insertRecord_ = nullptr;
  bool prepared_ = false;
  bool usePrepared_ = true;
  bool opened_ = false;
  size_t tableIndex_ = 0;
  TqDBConnection* conn_ = nullptr;
  TqDBTable* table_ = nullptr;
  TqDBTableScheme* scheme_ = nullptr;
  FieldInfo idField_{};
  char tableName_[65] = {};
  std::vector<uint8_t> scratch_;
  // The rows of an id, counted through one prepared query (its parameter record is the
  // query's), made at the first count.
  TqDBPreparedQuery* countQuery_ = nullptr;
  TqDBRecord* countParam_ = nullptr;
  TqDBTableScheme* countScheme_ = nullptr;
};

// The writers of a scheme's tables.
class CReplHistDB {
 public:
  CReplHistDB() = default;
  ~CReplHistDB() { Close(); }
  CReplHistDB(const CReplHistDB&) = delete;
  CReplHistDB& operator=(const CReplHistDB&) = delete;

  // keepHistory reads "histdbscheme" and "histdbconnect" of section "options:db:<section>" in
  // the process INI; a history that cannot be set up is a warning and the tables are written
  // without it. 17 when already open.
  TqErr Open(const char* section, TqDBConnection* conn, TqDBScheme* scheme, bool keepHistory);
  void Close();

  // Every writer through prepared records (true) or through the given records. 24 when not open.
  TqErr SetUsePrepared(bool use);
  bool IsOpen() const { return open_; }
  size_t TableCount() const { return tables_.size(); }
  CReplHistTable* Table(size_t index) { return index < tables_.size() ? tables_[index] : nullptr; }

 private:
  bool open_ = false;
  std::vector<CReplHistTable*> tables_;
  TqDBConnection* history_ = nullptr;
};

}  // namespace nm_TqReplShared
