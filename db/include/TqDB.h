/* libTqDB.so: one function API over database drivers.

   A program creates a connection through a named driver ("TqDBODBC", or any driver plug-in
   library; the library has no in-process drivers), connects it with a scheme and the driver's
   connection text, and then works through handles: tables, clause parts (WHERE, ORDER BY,
   SET), recordsets, prepared queries and records. Every handle is reference counted and
   released by its Free or Close call. Almost every call checks its handle and required
   pointers (0x2 COMMON:WRONG_ARGUMENTS for a null one, without any call), calls one operation
   of the driver and returns its code unchanged. Thread safety of connections and their
   objects is the driver's.

   DB connection string: "<driver>;<settings INI path>;<driver connection text>"; the
   connection text may itself hold ';'. The settings INI (optional, may be empty) holds:
     [tqdb:hints]               HINT1..HINT3: SQL hint texts (hint 0 is always empty)
     [tqdb:options]             exec_total_threshold, exec_per_record_threshold (microseconds,
                                0 = off)
     [tqdb:execute_on_startup]  one SQL statement per line, run after every connect
   and the driver's own sections (for TqDBODBC: tqdbodbc:driver, tqdbodbc:error_map,
   tqdbodbc:tq_to_sql, tqdbodbc:sql_to_tq).

   Log categories: "tqdb" (connecting, startup statements) and "db" (loading drivers). */
#ifndef TQDB_H
#define TQDB_H

#include "TqSys.h"

#if defined(__GNUC__)
#define TQDB_API __attribute__((visibility("default")))
#else
#define TQDB_API
#endif

#ifdef __cplusplus
struct TqDBTable;
struct TqDBRecordset;
struct TqDBClausePart;
struct TqDBPreparedQuery;
struct TqDBHints;
struct TqDBThresholds;
extern "C" {
#else
typedef struct TqDBTable TqDBTable;
typedef struct TqDBRecordset TqDBRecordset;
typedef struct TqDBClausePart TqDBClausePart;
typedef struct TqDBPreparedQuery TqDBPreparedQuery;
typedef struct TqDBHints TqDBHints;
typedef struct TqDBThresholds TqDBThresholds;
#endif

/* Row callbacks: a non-zero result stops the walk and becomes its result. */
typedef TqErr (*TqDBEnumProc)(TqDBRecord* record);
typedef TqErr (*TqDBEnumProcEx)(TqDBRecord* record, void* user);

/* ----------------------------------------------------------------------------- library */

/* Start count: TqDBCleanup answers 24 COMMON:NOT_INITIALIZED without a start; the last
   cleanup reports scheme objects still open. */
TQDB_API TqErr TqDBStartup(void);
TQDB_API TqErr TqDBCleanup(void);

/* ----------------------------------------------------------------------------- connections */

/* Loads the driver (a plug-in library name such as "TqDBODBC" or "TqDBODBC.dll") and makes an
   unconnected connection. 0x8001 DB:DRIVER_ERROR when the driver cannot be loaded, has another
   version or gives no service. */
TQDB_API TqErr TqDBCreateConnection(const char* driver, TqDBConnection** out);
/* Releases one reference; the last one unloads the driver. */
TQDB_API TqErr TqDBFreeConnection(TqDBConnection* connection);
/* Parses the DB connection string, creates and connects (TqDBConnect); on any error nothing
   stays created. 0x2 for a string without ';' or a driver field over 271 characters. */
TQDB_API TqErr TqDBOpenConnection(TqDBScheme* scheme, const char* connectString,
                                  TqDBConnection** out);
/* Connects with "<settings INI path>;<driver connection text>" and applies the settings INI
   (hints, thresholds, startup statements). After a successful driver connect the connection
   stays connected whatever else fails. */
TQDB_API TqErr TqDBConnect(TqDBConnection* connection, TqDBScheme* scheme, const char* text);
/* Runs every line of section "tqdb:" + name as one statement; goOn non-zero carries on after a
   failing statement (and then returns 0). */
TQDB_API TqErr TqDBExecuteIniSection(TqDBConnection* connection, CIniImpl* ini,
                                     const char* name, int32_t goOn);
TQDB_API TqErr TqDBDuplicateConnectionHandle(TqDBConnection* connection, TqDBConnection** copy);
TQDB_API TqErr TqDBDisconnect(TqDBConnection* connection);
/* Disconnect, then free; a Disconnect error is returned and the handle stays. */
TQDB_API TqErr TqDBCloseConnection(TqDBConnection* connection);
/* Nested transactions: only the outermost level reaches the database; the first rollback at
   any depth rolls everything back (0x8011..0x8014 for the misuses). */
TQDB_API TqErr TqDBBeginTransaction(TqDBConnection* connection);
TQDB_API TqErr TqDBCommit(TqDBConnection* connection);
TQDB_API TqErr TqDBRollback(TqDBConnection* connection);
TQDB_API TqErr TqDBCreateTable(TqDBConnection* connection, TqDBTableScheme* table);
TQDB_API TqErr TqDBDeleteTable(TqDBConnection* connection, TqDBTableScheme* table);
TQDB_API TqErr TqDBOpenTableByName(TqDBConnection* connection, const char* name,
                                   TqDBTable** out);
TQDB_API TqErr TqDBOpenTable(TqDBConnection* connection, TqDBTableScheme* table,
                             TqDBTable** out);
TQDB_API TqErr TqDBOpenTableByIndex(TqDBConnection* connection, size_t number, TqDBTable** out);
TQDB_API TqErr TqDBCreateWhere(const char* text, TqDBConnection* connection,
                               TqDBClausePart** out);
TQDB_API TqErr TqDBCreateOrderBy(const char* text, TqDBConnection* connection,
                                 TqDBClausePart** out);
TQDB_API TqErr TqDBCreateSet(const char* text, TqDBConnection* connection, TqDBClausePart** out);
/* Not supported by any driver (0x5 COMMON:NOT_IMPLEMENTED). */
TQDB_API TqErr TqDBJoinedTablesToRecordset(TqDBConnection* connection, void* a1, void* a2,
                                           void* a3, void* a4, void* a5);
TQDB_API TqErr TqDBSQLStatementToRecordset(TqDBConnection* connection, const char* sql,
                                           TqDBRecordset** out, TqDBTableScheme* resultScheme);
TQDB_API TqErr TqDBSQLStatement2Enum(TqDBConnection* connection, const char* sql,
                                     TqDBEnumProc proc);
TQDB_API TqErr TqDBSQLStatement2EnumEx(TqDBConnection* connection, const char* sql,
                                       TqDBEnumProcEx proc, void* user);
TQDB_API TqErr TqDBExecute(TqDBConnection* connection, const char* sql);
TQDB_API TqErr TqDBGetSchemeFromConnection(TqDBConnection* connection, TqDBScheme** out);
TQDB_API TqErr TqDBCheckTableExistence(TqDBConnection* connection, const char* name,
                                       int32_t* exists);
/* Hints (0..3) and thresholds (0 exec_total, 1 exec_per_record) of a connection. */
TQDB_API TqErr TqDBLoadHintsFromIni(TqDBConnection* connection, CIniImpl* ini);
TQDB_API TqErr TqDBGetHint(TqDBConnection* connection, uint32_t number, char* buffer,
                           size_t* size);
TQDB_API TqErr TqDBSetHint(TqDBConnection* connection, uint32_t number, const char* text);
TQDB_API TqErr TqDBLoadThresholdsFromIni(TqDBConnection* connection, CIniImpl* ini);
TQDB_API TqErr TqDBGetThreshold(TqDBConnection* connection, uint32_t number, uint64_t* value);
/* record is required exactly when paramScheme is given. */
TQDB_API TqErr TqDBCreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record,
                                       TqDBConnection* connection, const char* sql,
                                       TqDBTableScheme* paramScheme);

/* ----------------------------------------------------------------------------- tables */

TQDB_API TqErr TqDBTruncateTable(TqDBTable* table);
TQDB_API TqErr TqDBCloseTable(TqDBTable* table);
TQDB_API TqErr TqDBDeleteRecords(TqDBTable* table, TqDBClausePart* where);
TQDB_API TqErr TqDBUpdateRecords(TqDBTable* table, TqDBClausePart* set, TqDBClausePart* where);
TQDB_API TqErr TqDBTableToRecordset(TqDBTable* table, TqDBClausePart* where,
                                    TqDBClausePart* orderBy, TqDBRecordset** out);
TQDB_API TqErr TqDBNewRecord(TqDBTable* table, TqDBRecord** out);
TQDB_API TqErr TqDBGetSchemeFromTable(TqDBTable* table, TqDBTableScheme** out);
TQDB_API TqErr TqDBGetRecordForUpdate(TqDBRecord** out, TqDBTable* table, TqDBClausePart* where);

/* ----------------------------------------------------------------------------- clauses,
   recordsets, prepared queries */

TQDB_API TqErr TqDBFreeWhere(TqDBClausePart* part);
TQDB_API TqErr TqDBFreeOrderBy(TqDBClausePart* part);
TQDB_API TqErr TqDBFreeSet(TqDBClausePart* part);
TQDB_API TqErr TqDBRecordsetFetchNext(TqDBRecordset* recordset);
TQDB_API TqErr TqDBFreeRecordset(TqDBRecordset* recordset);
TQDB_API TqErr TqDBGetSchemeFromRecordset(TqDBRecordset* recordset, TqDBTableScheme** out);
/* The recordset itself as the record of its current row, with a reference. */
TQDB_API TqErr TqDBGetRecordFromRecordset(TqDBRecordset* recordset, TqDBRecord** out);
TQDB_API TqErr TqDBExecutePreparedQuery(TqDBPreparedQuery* query, TqDBTableScheme* resultScheme,
                                        TqDBRecordset** out);
TQDB_API TqErr TqDBExecutePreparedQueryNonQuery(TqDBPreparedQuery* query);
TQDB_API TqErr TqDBFreePreparedQuery(TqDBPreparedQuery* query);

/* ----------------------------------------------------------------------------- records */

TQDB_API TqErr TqDBInsertRecord(TqDBRecord* record);
TQDB_API TqErr TqDBUpdateRecord(TqDBRecord* record);
TQDB_API TqErr TqDBDeleteRecord(TqDBRecord* record);
TQDB_API TqErr TqDBPrepareRecordForUpdate(TqDBRecord* record);
TQDB_API TqErr TqDBPrepareRecordForUpdateEx(TqDBRecord* record, const uint32_t* fields,
                                            uint32_t count);
TQDB_API TqErr TqDBPrepareRecordForInsert(TqDBRecord* record);

/* The record accessors: each is the core library's TqRecord call of the same name. */
TQDB_API TqErr TqDBGetField(TqDBRecord* record, const char* name, void* buffer, size_t* size);
TQDB_API TqErr TqDBGetFieldEx(TqDBRecord* record, const char* name, void* buffer, size_t* size,
                              int* isNull);
TQDB_API TqErr TqDBGetFieldByIndex(TqDBRecord* record, uint32_t index, void* buffer,
                                   size_t* size);
TQDB_API TqErr TqDBGetFieldByIndexEx(TqDBRecord* record, uint32_t index, void* buffer,
                                     size_t* size, int* isNull);
TQDB_API TqErr TqDBGetFieldByIndexWithoutScheme(TqDBRecord* record, uint32_t index, void* buffer,
                                                size_t* size, const char* type,
                                                uint32_t typeSize, uint32_t scale);
TQDB_API TqErr TqDBGetFieldByIndexWithoutSchemeEx(TqDBRecord* record, uint32_t index,
                                                  void* buffer, size_t* size, int* isNull,
                                                  const char* type, uint32_t typeSize,
                                                  uint32_t scale);
TQDB_API TqErr TqDBGetFieldsCount(TqDBRecord* record, size_t* count);
TQDB_API TqErr TqDBSetField(TqDBRecord* record, const char* name, const void* data, size_t size);
TQDB_API TqErr TqDBSetFieldByIndex(TqDBRecord* record, uint32_t index, const void* data,
                                   size_t size);
TQDB_API TqErr TqDBSetFieldNull(TqDBRecord* record, const char* name);
TQDB_API TqErr TqDBCopyToStruct(TqDBRecord* record, void* image, size_t* size);
TQDB_API TqErr TqDBCopyFromStruct(TqDBRecord* record, const void* image, size_t size);
TQDB_API TqErr TqDBCopyRecord(TqDBRecord* destination, TqDBRecord* source);
TQDB_API TqErr TqDBGetSchemeFromRecord(TqDBRecord* record, TqDBTableScheme** out);
TQDB_API TqErr TqDBFreeRecord(TqDBRecord* record);

#define TQDB_TYPED_GETTERS_(T, CT)                                                             \
  TQDB_API TqErr TqDBGetField##T(TqDBRecord* record, const char* name, CT* value);            \
  TQDB_API TqErr TqDBGetFieldByIndex##T(TqDBRecord* record, uint32_t index, CT* value);       \
  TQDB_API TqErr TqDBGetFieldByIndexWithoutScheme##T(TqDBRecord* record, uint32_t index,      \
                                                     CT* value);
TQDB_TYPED_GETTERS_(INT8, int8_t)
TQDB_TYPED_GETTERS_(INT16, int16_t)
TQDB_TYPED_GETTERS_(INT32, int32_t)
TQDB_TYPED_GETTERS_(INT64, int64_t)
TQDB_TYPED_GETTERS_(UINT8, uint8_t)
TQDB_TYPED_GETTERS_(UINT16, uint16_t)
TQDB_TYPED_GETTERS_(UINT32, uint32_t)
TQDB_TYPED_GETTERS_(UINT64, uint64_t)
TQDB_TYPED_GETTERS_(TqTIME, TqTIME)
#undef TQDB_TYPED_GETTERS_

/* ----------------------------------------------------------------------------- SQL builders */

/* Opens a recordset typed by a recordset (view) scheme with the statement
     <core SELECT of the scheme> ' ' <hint 1> ' ' [' WHERE ' ['(' <"where"> ') ' ['AND ']]
     ['(' <where part> ')' [' AND ("act"=0)']]] [' ORDER BY ' <order-by part>]
   where "where" is the scheme's custom field of that name (a condition every SELECT of the
   scheme adds). With the custom field "skip_deleted" non-zero, a WHERE part given and an "act"
   field in the scheme, rows marked deleted (act non-zero, the mark of replicated tables) are
   left out. 0x7 when the statement would exceed 4095 characters (nothing is opened); every
   other error of the core library or the connection is returned. */
TQDB_API TqErr TqDBCreateRecordsetWithRecordsetScheme(TqDBRecordset** out,
                                                      TqDBTableScheme* scheme,
                                                      TqDBConnection* connection,
                                                      TqDBClausePart* where,
                                                      TqDBClausePart* orderBy);
/* WHERE parts over the fields of an index, made by the connection's CreateWhere and freed
   with TqDBFreeWhere. Columns are written "table"."field", values as quoted literals with
   their quotes doubled (numbers too). Range: per index field, in parentheses and joined by
   " AND ": for integer fields with equal values in both records one "=", else ">=" the lower
   record's value and/or "<=" the upper record's. The table scheme comes from the upper record,
   else the lower; at least one record is required (0x2). The Ex form appends
   " AND (" extra ")". Equal: per field "=" the record's value, or " IS NULL" for a null. */
TQDB_API TqErr TqDBCreateWhereByIndex(TqDBIndex* index, TqDBRecord* upper, TqDBRecord* lower,
                                      TqDBConnection* connection, TqDBClausePart** out);
TQDB_API TqErr TqDBCreateWhereByIndexEx(TqDBIndex* index, TqDBRecord* upper, TqDBRecord* lower,
                                        TqDBConnection* connection, const char* extra,
                                        TqDBClausePart** out);
TQDB_API TqErr TqDBCreateWhereByEqualIndex(TqDBIndex* index, TqDBRecord* record,
                                           TqDBConnection* connection, TqDBClausePart** out);

/* ----------------------------------------------------------------------------- bodies */

/* Rows packed in a message body: per row, one value per field of the table scheme in field
   order, each in the core parser's binary form with the field's type text as its format; rows
   follow each other up to the parse state's size. A null value (the null length word) sets
   the field null. newRecord makes an empty record of the scheme; recordDone takes the filled
   record (the parser frees it afterwards) and a non-zero result ends the parse with it. Errors:
   0x2 for an i/u field of another size than 1, 2, 4, 8; 0x8008 for an unknown type letter; the
   parser's and the record's codes (logged "Couldn't parse field; record %d; field %d",
   category "db"). Rows before a failure stay processed; the offset is not restored. */
typedef TqErr (*TqDBNewRecordProc)(TqDBRecord** out, void* user);
typedef TqErr (*TqDBRecordDoneProc)(TqDBRecord* record, void* user);
TQDB_API TqErr TqDBParseToCallback(TqDBNewRecordProc newRecord, TqDBRecordDoneProc recordDone,
                                   TqDBTableScheme* table, ParseState* state, void* user);
/* Inserts every row of the body into the table (TqDBNewRecord, TqDBInsertRecord). */
TQDB_API TqErr TqDBParseToTable(TqDBTable* table, ParseState* state);

/* ----------------------------------------------------------------------------- stored schemes

   A scheme kept in a database table (columns "id" u4, "name" c64, "section" c64, "key" c64,
   "value" c1024; TqSchemeGetSchemeScheme) as the rows of its INI form under a storage name
   (at most 63 characters; null or "" is the empty name), so that several schemes share one
   table. Rows of one storage name:
     id 0  "dbscheme" "name"     the scheme's name
     id 1  "dbscheme" "lifenum"  its life number in decimal
     id 10, 20, ...              the rows of CbkSaveToDb ("dbscheme:<scheme>" table/view
                                 keys, then each item's "<table|view>:<scheme>:<item>" lines)
   Save replaces every row of the storage name in one transaction (creating the table when
   missing); any failure rolls back and leaves the old rows. Delete (2 form) answers 0 when the
   table does not exist; the 3 form runs one DELETE statement and answers the database's error.
   Rebuild: 0x8003 without the table, 0x8006 for a storage name never saved, 0x2 for a life
   number text that is not all digits. The forms with a DB connection string open a connection
   (TqDBOpenConnection) for the call. */
TQDB_API TqErr TqDBSaveSchemeToDatabaseEx2(TqDBScheme* scheme, TqDBConnection* connection,
                                           const char* tableName, const char* storageName);
TQDB_API TqErr TqDBSaveSchemeToDatabase2(TqDBScheme* scheme, TqDBConnection* connection,
                                         const char* tableName);
TQDB_API TqErr TqDBSaveSchemeToDatabaseEx(TqDBScheme* scheme, const char* connectString,
                                          const char* tableName, const char* storageName);
TQDB_API TqErr TqDBSaveSchemeToDatabase(TqDBScheme* scheme, const char* connectString,
                                        const char* tableName);
TQDB_API TqErr TqDBDeleteSchemeFromDatabase2(TqDBConnection* connection, const char* tableName,
                                             const char* storageName);
TQDB_API TqErr TqDBDeleteSchemeFromDatabase3(TqDBConnection* connection, const char* tableName,
                                             const char* storageName);
TQDB_API TqErr TqDBDeleteSchemeFromDatabase(const char* connectString, const char* tableName,
                                            const char* storageName);
TQDB_API TqErr TqDBCreateSchemeFromDatabase2(TqDBScheme** out, TqDBConnection* connection,
                                             const char* tableName, const char* storageName);
TQDB_API TqErr TqDBCreateSchemeFromDatabase(TqDBScheme** out, const char* connectString,
                                            const char* tableName, const char* storageName);

/* ----------------------------------------------------------------------------- log lines */

/* The text with the values of its PWD and Password keys (any case; a braced value may hold
   ';') replaced by "***", for log lines that show connection strings. Copy-out: *size in =
   buffer size, out = length + 1; 0x2 for a null text or size, 0xF without buffer, 0x7 when
   the buffer is too small. */
TQDB_API TqErr TqDBMaskPasswords(const char* text, char* buffer, size_t* size);

#ifdef __cplusplus
} /* extern "C" */

/* Exported with C++ linkage (type-decorated names), as drivers bind them. */
TQDB_API TqErr TqDBSetFieldNullByIndex(TqDBRecord* record, uint32_t index);

/* Driver helpers. Nested transactions over the connection's Execute, with the driver's own
   depth and rolled-back flag. */
TQDB_API TqErr PrvBeginTransaction(TqDBConnection* connection, uint32_t* depth, bool* rolledBack);
TQDB_API TqErr PrvCommit(TqDBConnection* connection, uint32_t* depth, bool* rolledBack);
TQDB_API TqErr PrvRollback(TqDBConnection* connection, uint32_t* depth, bool* rolledBack);
/* Hint store: hint 0 (empty) when new; four entries after a load. */
TQDB_API TqErr PrvCreateHintsHandle(TqDBHints** out);
TQDB_API TqErr PrvFreeHintsHandle(TqDBHints* hints);
TQDB_API TqErr PrvLoadHintsFromIni(TqDBHints* hints, CIniImpl* ini);
TQDB_API TqErr PrvGetHint(TqDBHints* hints, uint32_t number, char* buffer, size_t* size);
TQDB_API TqErr PrvSetHint(TqDBHints* hints, uint32_t number, const char* text);
/* Threshold store: [0] exec_total_threshold, [1] exec_per_record_threshold. */
TQDB_API TqErr PrvCreateThresholdsHandle(TqDBThresholds** out);
TQDB_API TqErr PrvFreeThresholdsHandle(TqDBThresholds* thresholds);
TQDB_API TqErr PrvLoadThresholdsFromIni(TqDBThresholds* thresholds, CIniImpl* ini);
TQDB_API TqErr PrvGetThresholdValue(TqDBThresholds* thresholds, uint32_t number,
                                    uint64_t* value);

#include <string>

namespace NS_TqDB {
/* Section walk callback: a non-zero result stops the walk and becomes its result. */
typedef TqErr (*EnumTextItemsProc)(const char* section, const char* key, const char* value,
                                   void* user);
/* A reader of INI-like text: Enum calls proc for every (key, value) of the section in order. */
class EnumTextItems {
 public:
  virtual ~EnumTextItems() = default;
  virtual TqErr Enum(const char* section, EnumTextItemsProc proc, void* user) = 0;
};
/* The rows of one storage name in a schemes table (see "stored schemes"), read through an
   open connection and table (both borrowed). Each Enum reads the whole section in id order
   before its first callback, so a callback may read another section of the same table. */
class TQDB_API EnumTextItemsFromTable : public EnumTextItems {
 public:
  EnumTextItemsFromTable(TqDBConnection* connection, TqDBTable* table, const char* storageName);
  TqErr Enum(const char* section, EnumTextItemsProc proc, void* user) override;

 private:
  TqDBConnection* connection_;
  TqDBTable* table_;
  std::string storage_;
};
}  // namespace NS_TqDB

namespace tq {
namespace db {
/* TqDBMaskPasswords as a string ("" for null). */
inline std::string maskPasswords(const char* text) {
  if (!text) return std::string();
  size_t size = 0;
  TqDBMaskPasswords(text, nullptr, &size);
  std::string out(size, '\0');
  if (TqDBMaskPasswords(text, out.data(), &size) != 0) return std::string();
  out.resize(size ? size - 1 : 0);
  return out;
}
}  // namespace db
}  // namespace tq
#endif

#endif /* TQDB_H */
