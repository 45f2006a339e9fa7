/*
 * Runs the SQL of replicated tables through the DB library. Most public functions take a
 * connection and a table scheme, read the sources of fields 0 (id), 1 (rev) and 2 (act) through
 * replGetFieldSource, build statement text with format, and run it through replFetchInt64 or
 * TqDBExecute. The revision queries share revisionAggregate, and replClearOldRevisions calls
 * replGetMinRevision and replGetMaxRevisionWithHint before its stepped deletes.
 * replInsertOrUpdatePreparedRecord picks insert, update or delete from a row count or the mode
 * bits, and writes through prepared records when they are given. The scheme checks walk tables or
 * items, and scoped hold structs free each handle taken when a function returns early.
 */
#include "repl/shared/repl_db_utils.h"

#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/sql_names.h"

namespace nm_TqReplShared {

namespace {

// Scoped releases of the handles a function takes.
struct TableSchemeHold {
  // Unlike the record and recordset holds, this destructor calls the free function even when p is
  // still nullptr.
  TqDBTableScheme* p = nullptr;
  ~TableSchemeHold() { TqSchemeFreeTableScheme(p); }
};
struct RecordsetHold {
  TqDBRecordset* p = nullptr;
  ~RecordsetHold() {
    if (p) TqDBFreeRecordset(p);
  }
};
struct RecordHold {
  TqDBRecord* p = nullptr;
  ~RecordHold() {
    if (p) TqDBFreeRecord(p);
  }
};
struct IndexHold {
  TqDBIndex* p = nullptr;
  ~IndexHold() { TqSchemeFreeIndex(p); }
};

// Text longer than 4095 characters is cut by vsnprintf. The attribute lets the compiler check the
// arguments against fmt.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Reads the field as the record's scheme types it, into 8 bytes. On error *isNull is left as it
// was, so callers must test the returned code first.
TqErr getInt64(TqDBRecord* record, uint32_t index, int64_t* value, bool* isNull) {
  size_t size = sizeof *value;
  int null = 0;
  TqErr err = TqDBGetFieldByIndexEx(record, index, value, &size, &null);
  if (err) return err;
  *isNull = null != 0;
  return 0;
}

// Sources of the fields given, which must come from one table: 32776 otherwise.
TqErr sourcesOfOneTable(TqDBTableScheme* table, std::initializer_list<size_t> fields,
                        std::string* sourceTable, std::vector<std::string>* columns) {
  // Only columns is cleared. sourceTable is set from the first field alone, so an empty list
  // leaves it unchanged.
  columns->clear();
  bool first = true;
  for (size_t f : fields) {
    std::string t, source;
    if (TqErr err = replGetFieldSource(table, f, &t, &source)) return err;
    if (first) *sourceTable = t;
    else if (t != *sourceTable) return TQERR_DB_WRONG_DB_SCHEME;
    first = false;
    // Strips the "table." prefix. For source "rt.rev" with t "rt", substr(3) gives "rev".
    // replGetFieldSource puts the dot right after the table name, so this offset always lands on
    // the column.
    columns->push_back(source.substr(t.size() + 1));
  }
  return 0;
}

}  // namespace

TqErr checkSqlName(const char* name) {
  return tq::sqlNameAllowed(name) ? 0 : TQERR_COMMON_WRONG_ARGUMENTS;
}

// A plain identifier is 1 to 64 bytes long and does not start with a digit.
TqErr checkPlainIdentifier(const char* begin, size_t length) {
  if (!begin || length == 0 || length > 64) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (std::isdigit(static_cast<unsigned char>(begin[0]))) return TQERR_COMMON_WRONG_ARGUMENTS;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(begin[i]);
    // The cast keeps isalnum defined for every byte. The c >= 0x80 test rejects high bytes even
    // where the locale counts them as letters.
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return 0;
}

TqErr replGetFieldSource(TqDBTableScheme* table, size_t field, std::string* sourceTable,
                         std::string* source) {
  char text[148];
  size_t size = sizeof text;
  if (TqErr err = TqSchemeGetFieldSource(table, field, text, &size, 0)) return err;
  // Only the first '.' splits the source: "rt.rev" gives table "rt" and column "rev". A second dot
  // stays in the column part, and the identifier check then rejects it.
  const char* dot = std::strchr(text, '.');
  if (!dot) return TQERR_DB_WRONG_DB_SCHEME;
  size_t tableLength = static_cast<size_t>(dot - text);
  if (checkPlainIdentifier(text, tableLength) || checkPlainIdentifier(dot + 1, std::strlen(dot + 1)))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  sourceTable->assign(text, tableLength);
  // source keeps the full "table.column" text, which the aggregate and delete statements put into
  // SQL unquoted.
  source->assign(text);
  return 0;
}

TqErr replFetchInt64(TqDBConnection* conn, const char* sql, int64_t* value, bool* isNull) {
  // rs frees the recordset on return, whether or not the read succeeds.
  RecordsetHold rs;
  if (TqErr err = TqDBSQLStatementToRecordset(conn, sql, &rs.p, nullptr)) return err;
  return replReadFirstInt64(rs.p, value, isNull);
}

TqErr replReadFirstInt64(TqDBRecordset* rs, int64_t* value, bool* isNull) {
  *isNull = true;
  // A nonzero fetch result means there is no row. That case returns 0 with *isNull true, so
  // callers see an empty result and a NULL aggregate the same way.
  if (TqDBRecordsetFetchNext(rs) != 0) return 0;
  size_t size = sizeof *value;
  int null = 0;
  // The recordset is read as its current row through the cast, and column 0 is read without a
  // scheme into 8 bytes.
  TqErr err = TqDBGetFieldByIndexWithoutSchemeEx(reinterpret_cast<TqDBRecord*>(rs), 0, value,
                                                 &size, &null, "i", 8, 0);
  if (err) return err;
  *isNull = null != 0;
  return 0;
}

namespace {

// "SELECT MIN|MAX(source) FROM table" for the revision field.
TqErr revisionAggregate(TqDBConnection* conn, TqDBTableScheme* table, const char* fn,
                        const std::string& tail, int64_t* value, bool* isNull) {
  std::string t, source;
  if (TqErr err = replGetFieldSource(table, 1, &t, &source)) return err;
  // For example, "SELECT MAX(rt.rev) FROM rt" is built from field 1's source. A non-empty tail,
  // such as a connection hint, follows after one space.
  std::string sql = format("SELECT %s(%s) FROM %s", fn, source.c_str(), t.c_str());
  if (!tail.empty()) sql += " " + tail;
  if (sql.size() > 4095) sql.resize(4095);
  return replFetchInt64(conn, sql.c_str(), value, isNull);
}

}  // namespace

TqErr replGetNextRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out) {
  if (!out || !conn || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  int64_t v = 0;
  bool isNull = true;
  if (TqErr err = revisionAggregate(conn, table, "MAX", "", &v, &isNull)) return err;
  *out = isNull ? 0 : v + 1;
  return 0;
}

TqErr replGetMinRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out) {
  if (!out || !conn || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  int64_t v = 0;
  bool isNull = true;
  if (TqErr err = revisionAggregate(conn, table, "MIN", "", &v, &isNull)) return err;
  *out = isNull ? INT64_MAX : v;
  return 0;
}

TqErr replGetMaxRevisionWithHint(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out) {
  if (!out || !conn || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string t;
  std::vector<std::string> columns;
  // Answers 32776 when id and rev come from different tables, before any query runs.
  if (TqErr err = sourcesOfOneTable(table, {0, 1}, &t, &columns)) return err;
  char hint[256] = {};
  size_t size = sizeof hint;
  // Hint 2 of the connection, at most 256 bytes, becomes the tail of the MAX statement.
  if (TqErr err = TqDBGetHint(conn, 2, hint, &size)) return err;
  int64_t v = 0;
  bool isNull = true;
  if (TqErr err = revisionAggregate(conn, table, "MAX", hint, &v, &isNull)) return err;
  *out = isNull ? 0 : v;
  return 0;
}

TqErr replClearOldRevisions(TqDBConnection* conn, TqDBTableScheme* table, int64_t bound) {
  if (!conn || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string t, source;
  if (TqErr err = replGetFieldSource(table, 1, &t, &source)) return err;
  int64_t minRev = 0;
  if (TqErr err = replGetMinRevision(conn, table, &minRev)) return err;
  TQLOG_GATED(TqLogInfoEx, "ReplUtils",
              "CLEAR_OLD_REV table %s; minRev %I64d; clearRev %I64d;deletion step %d", t.c_str(),
              minRev, bound, static_cast<int>(kClearOldRevStep));
  int64_t maxRev = 0;
  if (TqErr err = replGetMaxRevisionWithHint(conn, table, &maxRev)) return err;
  // A maxRev of 0 covers both an empty table and one whose greatest revision is 0. In either case
  // nothing is deleted.
  if (maxRev == 0) return 0;
  // Lowers the bound to just above the greatest revision, so the loop ends once every existing row
  // is covered. For example, maxRev 1000000 and bound 1200000 give bound 1000001.
  if (maxRev < INT64_MAX && bound > maxRev + 1) bound = maxRev + 1;
  // Stops here when minRev + step would overflow.
  if (minRev >= INT64_MAX - (kClearOldRevStep - 1)) return 0;
  int64_t step = minRev + kClearOldRevStep;
  // Example: minRev 100 and bound 1000001. The first statement deletes rev < 500100, the second
  // deletes rev < 1000001, and then upTo equals bound and the loop ends.
  for (;;) {
    int64_t upTo = step < bound ? step : bound;
    std::string sql = format("DELETE FROM %s WHERE %s < %" PRId64, t.c_str(), source.c_str(), upTo);
    if (TqErr err = TqDBExecute(conn, sql.c_str())) return err;
    // The second test ends the loop before upTo + step could overflow, even when bound has not
    // been reached.
    if (upTo == bound || upTo > INT64_MAX - kClearOldRevStep) break;
    step = upTo + kClearOldRevStep;
  }
  return 0;
}

namespace {

// The rows of an id: 0, 1 or more.
TqErr countRows(TqDBConnection* conn, const char* tableName, const char* idName, int64_t id,
                int64_t* count) {
  // The names are double-quoted in the text, which is why checkSqlName excludes '"'. For example,
  // rt, id and 7 give SELECT count(*) FROM "rt" WHERE "rt"."id" = 7.
  if (checkSqlName(tableName) || checkSqlName(idName)) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string sql = format("SELECT count(*) FROM \"%s\" WHERE \"%s\".\"%s\" = %" PRId64, tableName,
                           tableName, idName, id);
  bool isNull = true;
  if (TqErr err = replFetchInt64(conn, sql.c_str(), count, &isNull)) return err;
  // A NULL or absent count becomes 0, which the caller reads as "no row".
  if (isNull) *count = 0;
  return 0;
}

TqErr deleteById(TqDBConnection* conn, const char* tableName, const char* idName, int64_t id) {
  if (checkSqlName(tableName) || checkSqlName(idName)) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string sql = format("DELETE FROM \"%s\" WHERE \"%s\".\"%s\" = %" PRId64, tableName,
                           tableName, idName, id);
  return TqDBExecute(conn, sql.c_str());
}

// Writes only id, rev and act into a cleared record and updates with it.
TqErr updateLeadingFields(TqDBRecord* target, int64_t id, int64_t rev, int64_t act) {
  // Clearing first means only id, rev and act carry values when the update runs. Each is set as 8
  // bytes.
  if (TqErr err = TqRecordClear(target)) return err;
  if (TqErr err = TqDBSetFieldByIndex(target, 0, &id, 8)) return err;
  if (TqErr err = TqDBSetFieldByIndex(target, 1, &rev, 8)) return err;
  if (TqErr err = TqDBSetFieldByIndex(target, 2, &act, 8)) return err;
  return TqDBUpdateRecord(target);
}

// With a prepared record, the row is copied into it and that record is written. Without one, the
// received record itself is inserted or updated.
TqErr writeThrough(TqDBRecord* record, TqDBRecord* prepared, bool update) {
  if (prepared) {
    if (TqErr err = TqRecordBlindCopyRecord(prepared, record)) return err;
    record = prepared;
  }
  return update ? TqDBUpdateRecord(record) : TqDBInsertRecord(record);
}

}  // namespace

TqErr replInsertOrUpdatePreparedRecord(TqDBConnection* conn, TqDBRecord* record,
                                       TqDBRecord* insertRecord, TqDBRecord* updateRecord,
                                       int64_t* revision, char* tableName, bool deletePhysically,
                                       uint32_t mode) {
  if (!conn || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  TableSchemeHold scheme;
  if (TqErr err = TqDBGetSchemeFromRecord(record, &scheme.p)) return err;
  // localName is used when the caller passes no buffer. Either buffer is given 65 bytes.
  char localName[65] = {};
  char* name = tableName ? tableName : localName;
  size_t size = 65;
  if (TqErr err = TqSchemeGetTableName(scheme.p, name, &size)) return err;
  // Field 0's name is the id column that countRows and deleteById put into SQL.
  FieldInfo idInfo{};
  if (TqErr err = TqSchemeGetFieldInfoByIndex(scheme.p, 0, &idInfo)) return err;
  int64_t id = 0, rev = 0;
  bool isNull = false;
  if (TqErr err = getInt64(record, 0, &id, &isNull)) return err;
  // Here rev is read only for the caller; the act == id path below reads it again because revision
  // may be null.
  if (revision) {
    if (TqErr err = getInt64(record, 1, &rev, &isNull)) return err;
    *revision = rev;
  }
  bool exists = false;
  // Mode 0 asks the database: a count of 2 or more answers 32792, 1 means update and 0 means
  // insert. Any other mode decides by bit 0x2 alone: 2 and 3 update, 1 inserts.
  if (mode == 0) {
    int64_t count = 0;
    if (TqErr err = countRows(conn, name, idInfo.name, id, &count)) return err;
    if (count >= 2) return TQERR_DB_DUPLICATE_KEYS;
    exists = count == 1;
  } else {
    exists = (mode & 0x2) != 0;
  }
  // With physical deletion, a NULL act is an error. A nonzero act deletes by id only if the row
  // exists. An act of 0 is written through the prepared record that matches the existence check.
  if (deletePhysically) {
    int64_t act = 0;
    if (TqErr err = getInt64(record, 2, &act, &isNull)) return err;
    if (isNull) return TQERR_DB_FIELD_IS_NULL;
    if (act != 0) return exists ? deleteById(conn, name, idInfo.name, id) : 0;
    return writeThrough(record, exists ? updateRecord : insertRecord, exists);
  }
  // Without physical deletion, a new row is inserted. An existing row is updated directly when no
  // update record is given.
  if (!exists) return writeThrough(record, insertRecord, false);
  if (!updateRecord) return TqDBUpdateRecord(record);
  int64_t act = 0;
  if (TqErr err = getInt64(record, 2, &act, &isNull)) return err;
  if (isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  // When act differs from id, the whole row goes through updateRecord. When act equals id (for
  // example id 5, act 5, or id 0, act 0), only id, rev and act are written.
  if (act != id) return writeThrough(record, updateRecord, true);
  if (TqErr err = getInt64(record, 1, &rev, &isNull)) return err;
  if (isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  return updateLeadingFields(updateRecord, id, rev, act);
}

TqErr replInsertOrUpdateRecord(TqDBConnection* conn, TqDBRecord* record, TqDBRecord* insertRecord,
                               TqDBRecord* updateRecord, int64_t* revision, char* tableName,
                               uint32_t mode) {
  return replInsertOrUpdatePreparedRecord(conn, record, insertRecord, updateRecord, revision,
                                          tableName, false, mode);
}

TqErr replClearDeletedRows(TqDBConnection* conn, TqDBTableScheme* table) {
  if (!conn || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string t;
  std::vector<std::string> c;
  if (TqErr err = sourcesOfOneTable(table, {0, 1, 2}, &t, &c)) return err;
  // The columns are bare names from sourcesOfOneTable, in the order id, rev, act.
  const char *tb = t.c_str(), *id = c[0].c_str(), *rev = c[1].c_str(), *act = c[2].c_str();
  // Live rows are the rows whose act is 0.
  std::string sql = format(
      "DELETE FROM %s WHERE (%s < (SELECT COALESCE(MIN(%s), %" PRId64 " ) FROM %s WHERE %s = 0)) "
      "AND (%s <> (SELECT MAX(%s) FROM %s)) AND (%s <> (SELECT MAX(%s) FROM %s))",
      tb, rev, rev, INT64_MAX, tb, act, rev, rev, tb, id, id, tb);
  // Example: rows (id 1, rev 1, act 1), (id 2, rev 2, act 0) and (id 3, rev 3, act 3). The lowest
  // live rev is 2, so only row 1 is deleted; rev 3 and id 3 are kept by the MAX guards. A row
  // below the lowest live revision cannot itself be live.
  return TqDBExecute(conn, sql.c_str());
}

TqErr replGetLastRevisionAndId(TqDBConnection* conn, TqDBTableScheme* table, int64_t* lastId,
                               int64_t* lastRevision) {
  if (!conn || !table || !lastRevision) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string t;
  std::vector<std::string> c;
  if (TqErr err = sourcesOfOneTable(table, {0, 1}, &t, &c)) return err;
  char hint[256] = {};
  size_t size = sizeof hint;
  if (TqErr err = TqDBGetHint(conn, 2, hint, &size)) return err;
  std::string sql;
  // With lastId, one row comes back with column 0 holding the greatest rev and column 1 the
  // greatest id, and the hint sits inside each subquery. Without lastId, the hint follows the
  // single MAX.
  if (lastId) {
    sql = format("SELECT (SELECT MAX(%s) FROM %s %s), (SELECT MAX(%s) FROM %s %s)", c[1].c_str(),
                 t.c_str(), hint, c[0].c_str(), t.c_str(), hint);
  } else {
    sql = format("SELECT MAX(%s) FROM %s", c[1].c_str(), t.c_str()) + " " + hint;
    if (sql.size() > 4095) sql.resize(4095);
  }
  RecordsetHold rs;
  if (TqErr err = TqDBSQLStatementToRecordset(conn, sql.c_str(), &rs.p, nullptr)) return err;
  int64_t rev = 0, id = 0;
  // When there is no row, both values stay 0. A NULL column, as on an empty table, also reads as
  // 0.
  if (TqDBRecordsetFetchNext(rs.p) == 0) {
    TqDBRecord* row = reinterpret_cast<TqDBRecord*>(rs.p);
    for (uint32_t col = 0; col < (lastId ? 2u : 1u); ++col) {
      int64_t v = 0;
      size_t vs = sizeof v;
      int null = 0;
      if (TqErr err = TqDBGetFieldByIndexWithoutSchemeEx(row, col, &v, &vs, &null, "i", 8, 0))
        return err;
      (col == 0 ? rev : id) = null ? 0 : v;
    }
  }
  *lastRevision = rev;
  if (lastId) *lastId = id;
  return 0;
}

TqErr replGetFirstLiveRevision(TqDBConnection* conn, TqDBTableScheme* table, int64_t* out) {
  if (!conn || !table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string t;
  std::vector<std::string> c;
  if (TqErr err = sourcesOfOneTable(table, {1, 2}, &t, &c)) return err;
  // For example, "SELECT MIN(rev) FROM rt WHERE act = 0". Fields 1 and 2 must share one table,
  // otherwise the result is 32776.
  std::string sql =
      format("SELECT MIN(%s) FROM %s WHERE %s = 0", c[0].c_str(), t.c_str(), c[1].c_str());
  int64_t v = 0;
  bool isNull = true;
  if (TqErr err = replFetchInt64(conn, sql.c_str(), &v, &isNull)) return err;
  *out = isNull ? INT64_MAX : v;
  return 0;
}

bool replFieldTypesMatch(const FieldInfo& a, const FieldInfo& b) {
  // Names, sizes and scales must match exactly. The type texts must then be equal or have first
  // letters forming a z/b or s/d pair. For example, z10 against b10 passes when sizes and scales
  // agree, while b12 against b10 fails.
  if (std::strcmp(a.name, b.name) != 0 || a.size != b.size || a.scale != b.scale) return false;
  if (std::strcmp(a.type, b.type) == 0) return true;
  char x = a.type[0], y = b.type[0];
  return (x == 'z' && y == 'b') || (x == 'b' && y == 'z') || (x == 's' && y == 'd') ||
         (x == 'd' && y == 's');
}

namespace {

// Index n of a table must be unique with the table's field n first; logged and 40972 otherwise.
TqErr checkKeyIndex(TqDBTableScheme* table, const char* schemeName, const char* tableName,
                    size_t n, const char* what) {
  IndexHold index;
  // A missing index n is logged and answered with 40972 rather than the library's code.
  if (TqErr err = TqSchemeGetIndexByIndex(table, n, &index.p)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "TqReplUtils",
                "Couldn't get index; scheme %s; table %s; index %d", schemeName, tableName,
                static_cast<int>(n));
    return TQERR_REPL_WRONG_SCHEME;
  }
  uint32_t unique = 0;
  if (TqErr err = TqSchemeGetIndexInfo(index.p, &unique)) return err;
  IndexFieldInfo first{};
  size_t count = 0;
  if (TqErr err = TqSchemeGetIndexFieldCount(index.p, &count)) return err;
  if (count > 0)
    if (TqErr err = TqSchemeGetIndexFieldInfo(index.p, 0, &first)) return err;
  FieldInfo expected{};
  if (TqErr err = TqSchemeGetFieldInfoByIndex(table, n, &expected)) return err;
  // Index n must be unique and must start with field n, so index 0 leads with id and index 1 with
  // rev. An index with no fields fails.
  if (unique && count > 0 && std::strcmp(first.name, expected.name) == 0) return 0;
  TQLOG_GATED(TqLogErrorEx, "TqReplUtils",
              "Wrong %s index contents; scheme %s; table %s; index %d; index field %s; expected "
              "index field %s; %s",
              what, schemeName, tableName, static_cast<int>(n), first.name, expected.name,
              unique ? "unique" : "not unique");
  return TQERR_REPL_WRONG_SCHEME;
}

}  // namespace

TqErr replCheckServerScheme(TqDBScheme* scheme) {
  size_t count = 0;
  if (TqErr err = TqSchemeGetItemCount(scheme, &count, TQSCHEME_ITEMS_TABLES)) return err;
  // A scheme without tables cannot be published.
  if (count == 0) return TQERR_REPL_WRONG_SCHEME;
  char schemeName[64] = {};
  size_t size = sizeof schemeName;
  if (TqErr err = TqSchemeGetSchemeName(scheme, schemeName, &size)) return err;
  for (size_t i = 0; i < count; ++i) {
    TableSchemeHold table;
    if (TqErr err = TqSchemeGetItemByIndex(scheme, i, &table.p, TQSCHEME_ITEMS_TABLES)) return err;
    char tableName[64] = {};
    size = sizeof tableName;
    if (TqErr err = TqSchemeGetTableName(table.p, tableName, &size)) return err;
    size_t fields = 0;
    if (TqErr err = TqSchemeGetFieldCount(table.p, &fields)) return err;
    // Each table needs id, rev and act as its first three fields, each with type text "i8". An act
    // of i4, for example, fails. The first failing table ends the walk.
    if (fields < 3) return TQERR_REPL_WRONG_SCHEME;
    for (size_t f = 0; f < 3; ++f) {
      FieldInfo info{};
      if (TqErr err = TqSchemeGetFieldInfoByIndex(table.p, f, &info)) return err;
      if (std::strcmp(info.type, "i8") != 0) return TQERR_REPL_WRONG_SCHEME;
    }
    // The ID index is checked first, so a table where both indexes are wrong logs only the ID
    // line.
    if (TqErr err = checkKeyIndex(table.p, schemeName, tableName, 0, "ID")) return err;
    if (TqErr err = checkKeyIndex(table.p, schemeName, tableName, 1, "REVISION")) return err;
  }
  return 0;
}

namespace {

// A table's name and field infos copied out, so that each scheme handle can be freed within its
// own loop iteration.
struct SchemeItem {
  std::string name;
  std::vector<FieldInfo> fields;
};

// Appends to out rather than replacing it, so callers pass empty vectors.
TqErr collectItems(TqDBScheme* scheme, SchemeItemKind kind, std::vector<SchemeItem>* out) {
  size_t count = 0;
  if (TqErr err = TqSchemeGetItemCount(scheme, &count, kind)) return err;
  for (size_t i = 0; i < count; ++i) {
    TableSchemeHold table;
    if (TqErr err = TqSchemeGetItemByIndex(scheme, i, &table.p, kind)) return err;
    SchemeItem item;
    char name[64] = {};
    size_t size = sizeof name;
    if (TqErr err = TqSchemeGetTableName(table.p, name, &size)) return err;
    item.name = name;
    size_t fields = 0;
    if (TqErr err = TqSchemeGetFieldCount(table.p, &fields)) return err;
    for (size_t f = 0; f < fields; ++f) {
      FieldInfo info{};
      if (TqErr err = TqSchemeGetFieldInfoByIndex(table.p, f, &info)) return err;
      item.fields.push_back(info);
    }
    out->push_back(std::move(item));
  }
  return 0;
}

}  // namespace

TqErr replCheckSchemeCompatibility(TqDBScheme* server, TqDBScheme* client,
                                   std::vector<uint32_t>* tableMap,
                                   std::vector<std::vector<uint32_t>>* fieldMap) {
  if (!server || !client || !tableMap || !fieldMap) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::vector<SchemeItem> serverItems, clientTables;
  // The server side is read with all its items and the client side with tables only, so a client
  // table matches any server item of the same name.
  if (TqErr err = collectItems(server, TQSCHEME_ITEMS_ALL, &serverItems)) return err;
  if (TqErr err = collectItems(client, TQSCHEME_ITEMS_TABLES, &clientTables)) return err;
  std::vector<uint32_t> tables;
  std::vector<std::vector<uint32_t>> fields;
  for (const SchemeItem& c : clientTables) {
    size_t s = 0;
    while (s < serverItems.size() && serverItems[s].name != c.name) ++s;
    if (s == serverItems.size()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, "TqReplUtils",
                  "Table '%s' is absent in server scheme", c.name.c_str());
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    const SchemeItem& item = serverItems[s];
    tables.push_back(static_cast<uint32_t>(s));
    std::vector<uint32_t> map;
    for (const FieldInfo& cf : c.fields) {
      size_t k = 0;
      while (k < item.fields.size() && std::strcmp(item.fields[k].name, cf.name) != 0) ++k;
      if (k == item.fields.size()) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, "TqReplUtils",
                    "There is no field '%s' in server table '%s'", cf.name, item.name.c_str());
        return TQERR_DB_WRONG_DB_SCHEME;
      }
      if (!replFieldTypesMatch(cf, item.fields[k])) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, "TqReplUtils",
                    "Type mismatch for field '%s' in table '%s'; server type %s; client type %s",
                    cf.name, item.name.c_str(), item.fields[k].type, cf.type);
        return TQERR_DB_WRONG_DB_SCHEME;
      }
      map.push_back(static_cast<uint32_t>(k));
    }
    fields.push_back(std::move(map));
  }
  // Both maps are built in locals and swapped in only after every table passes. On any failure the
  // caller's vectors keep their old contents.
  tableMap->swap(tables);
  fieldMap->swap(fields);
  return 0;
}

}  // namespace nm_TqReplShared
