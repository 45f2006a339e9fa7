// SQL built from schemes and records: the SELECT of a recordset (view) scheme with its own
// condition, hint 1 and optional WHERE / ORDER BY parts, and WHERE parts that select an index
// range or one exact index key. The texts go to the driver unchanged.
//
// Quoting: identifiers are written "table"."field" with an embedded '"' doubled; every value
// is written as a quoted literal with an embedded '\'' doubled (numbers are quoted too), so no
// stored value can change what a statement does.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "common/sql_names.h"

namespace {

// The longest statement a recordset scheme may build, NUL included.
constexpr size_t kStatementSize = 4096;
constexpr size_t kHintSize = 256;

// A custom field of a table scheme as text; false when the scheme has none of that key.
bool customField(TqDBTableScheme* table, const char* key, std::string* value) {
  size_t size = 0;
  TqErr rc = TqSchemeGetCustomField(table, key, nullptr, &size);
  if (rc != TQERR_COMMON_REAL_SIZE_RETURNED && rc != 0 && rc != TQERR_COMMON_BUFFER_TOO_SMALL)
    return false;
  std::vector<char> buffer(size + 1, '\0');
  size = buffer.size();
  if (TqSchemeGetCustomField(table, key, buffer.data(), &size) != 0) return false;
  *value = buffer.data();
  return true;
}

// Appends a clause part's text when it fits in the space left (7 when it does not).
TqErr appendPart(std::string& sql, TqDBClausePart* part) {
  size_t room = sql.size() + 1 >= kStatementSize ? 0 : kStatementSize - sql.size() - 1;
  std::vector<char> buffer(room + 1, '\0');
  size_t size = room;
  TqErr rc = part->GetText(buffer.data(), &size);
  if (rc != 0) return rc;
  sql += buffer.data();
  return 0;
}

bool hasField(TqDBTableScheme* table, const char* name) {
  size_t position = 0;
  return TqSchemeGetFieldIndexByName(table, name, &position) == 0;
}

// Builds the WHERE texts of the index builders. The value buffer is reused across fields.
class CWhereBuilder {
 public:
  CWhereBuilder() {
    text_.reserve(kStatementSize);
    value_.resize(256);
  }

  std::string& text() { return text_; }

  // "table"."field"
  void appendColumn(const std::string& table, const char* field) {
    text_ += table;
    text_ += '.';
    text_ += tq::sqlIdentifier(field);
  }

  // The field's value in the record as a quoted literal.
  TqErr appendValue(TqDBRecord* record, const FieldInfo& info) {
    size_t size = 0;
    TqErr rc = TqRecordGetField(record, info.name, nullptr, &size);
    if (rc != 0 && rc != TQERR_COMMON_REAL_SIZE_RETURNED) return rc;
    if (value_.size() < size + 1) value_.resize(size + 1);
    std::fill(value_.begin(), value_.end(), 0);
    size_t got = value_.size();
    rc = TqRecordGetField(record, info.name, value_.data(), &got);
    if (rc != 0) return rc;
    std::string rendered;
    if (info.type[0] == 'c') {
      rendered.assign(value_.data(), strnlen(value_.data(), got));
    } else {
      std::vector<char> out(64, '\0');
      size_t textSize = out.size();
      rc = TqTypeToStr(out.data(), &textSize, info.type, info.size,
                       static_cast<uint32_t>(info.scale), value_.data(), got, 0);
      if (rc == TQERR_COMMON_BUFFER_TOO_SMALL) {
        out.assign(textSize + 1, '\0');
        textSize = out.size();
        rc = TqTypeToStr(out.data(), &textSize, info.type, info.size,
                         static_cast<uint32_t>(info.scale), value_.data(), got, 0);
      }
      if (rc != 0) return rc;
      rendered = out.data();
    }
    text_ += tq::sqlLiteral(rendered);
    return 0;
  }

 private:
  std::string text_;
  std::vector<char> value_;
};

struct IndexShape {
  std::string table;  // quoted table name of the index
  size_t fields = 0;
};

TqErr readIndex(TqDBIndex* index, IndexShape* shape) {
  TqErr rc = TqSchemeGetIndexFieldCount(index, &shape->fields);
  if (rc != 0) return rc;
  char name[64] = {0};
  size_t size = sizeof name;
  rc = TqSchemeGetIndexTableName(index, name, &size);
  if (rc != 0) return rc;
  shape->table = tq::sqlIdentifier(name);
  return 0;
}

TqErr fieldOfIndex(TqDBIndex* index, TqDBTableScheme* table, size_t position, FieldInfo* info) {
  IndexFieldInfo field;
  TqErr rc = TqSchemeGetIndexFieldInfo(index, position, &field);
  if (rc != 0) return rc;
  return TqSchemeGetFieldInfoByName(table, field.name, info);
}

TqErr buildRange(TqDBIndex* index, TqDBRecord* upper, TqDBRecord* lower, const char* extra,
                 TqDBConnection* connection, TqDBClausePart** out) {
  if (!index || !connection || !out || (!upper && !lower)) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = nullptr;
  TqErr rc = TqRecordGetSchemeFromRecord(upper ? upper : lower, &table);
  if (rc != 0) return rc;
  IndexShape shape;
  rc = readIndex(index, &shape);
  CWhereBuilder b;
  std::string& text = b.text();
  for (size_t i = 0; rc == 0 && i < shape.fields; ++i) {
    if (i > 0) text += " AND ";
    text += '(';
    FieldInfo info;
    rc = fieldOfIndex(index, table, i, &info);
    if (rc != 0) break;
    char letter = info.type[0];
    bool equalInts = false;
    if (upper && lower && (letter == 'i' || letter == 'u')) {
      uint8_t a[8] = {0}, c[8] = {0};
      size_t sa = sizeof a, sc = sizeof c;
      rc = TqDBGetFieldByIndex(lower, info.index, a, &sa);
      if (rc == 0) rc = TqDBGetFieldByIndex(upper, info.index, c, &sc);
      if (rc != 0) break;
      equalInts = std::memcmp(a, c, sizeof a) == 0;
      if (equalInts) {
        b.appendColumn(shape.table, info.name);
        text += '=';
        rc = b.appendValue(lower, info);
      }
    }
    if (rc == 0 && !equalInts) {
      if (lower) {
        b.appendColumn(shape.table, info.name);
        text += ">=";
        rc = b.appendValue(lower, info);
      }
      if (rc == 0 && lower && upper) text += " AND ";
      if (rc == 0 && upper) {
        b.appendColumn(shape.table, info.name);
        text += "<=";
        rc = b.appendValue(upper, info);
      }
    }
    text += ')';
  }
  TqSchemeFreeTableScheme(table);
  if (rc != 0) return rc;
  if (extra) {
    text += " AND (";
    text += extra;
    text += ')';
  }
  return connection->CreateWhere(text.c_str(), out);
}

}  // namespace

extern "C" {

TQDB_API TqErr TqDBCreateRecordsetWithRecordsetScheme(TqDBRecordset** out, TqDBTableScheme* scheme,
                                                      TqDBConnection* connection,
                                                      TqDBClausePart* where,
                                                      TqDBClausePart* orderBy) {
  std::vector<char> select(kStatementSize, '\0');
  size_t size = select.size();
  TqErr rc = TqDBGetRecordsetCreationSQL(scheme, select.data(), &size, connection);
  if (rc != 0) return rc;
  std::string sql = select.data();
  sql.reserve(kStatementSize);

  std::string condition;
  customField(scheme, "where", &condition);

  char hint[kHintSize] = {0};
  size_t hintSize = sizeof hint;
  rc = TqDBGetHint(connection, 1, hint, &hintSize);
  if (rc != 0) return rc;
  sql += ' ';
  sql += hint;
  sql += ' ';

  if (!condition.empty() || where) {
    sql += " WHERE ";
    if (!condition.empty()) {
      sql += '(';
      sql += condition;
      sql += ") ";
      if (where) sql += "AND ";
    }
    if (where) {
      sql += '(';
      rc = appendPart(sql, where);
      if (rc != 0) return rc;
      sql += ')';
      // Rows marked deleted: the system's one deletion mark is the "act" field of
      // replicated tables (0 = a live row).
      std::string skip;
      if (customField(scheme, "skip_deleted", &skip) && std::atoi(skip.c_str()) != 0 &&
          hasField(scheme, "act"))
        sql += " AND (\"act\"=0)";
    }
  }
  if (orderBy) {
    sql += " ORDER BY ";
    rc = appendPart(sql, orderBy);
    if (rc != 0) return rc;
  }
  if (sql.size() + 1 > kStatementSize) return TQERR_COMMON_BUFFER_TOO_SMALL;
  return TqDBSQLStatementToRecordset(connection, sql.c_str(), out, scheme);
}

TQDB_API TqErr TqDBCreateWhereByIndex(TqDBIndex* index, TqDBRecord* upper, TqDBRecord* lower,
                                      TqDBConnection* connection, TqDBClausePart** out) {
  return buildRange(index, upper, lower, nullptr, connection, out);
}

TQDB_API TqErr TqDBCreateWhereByIndexEx(TqDBIndex* index, TqDBRecord* upper, TqDBRecord* lower,
                                        TqDBConnection* connection, const char* extra,
                                        TqDBClausePart** out) {
  return buildRange(index, upper, lower, extra, connection, out);
}

TQDB_API TqErr TqDBCreateWhereByEqualIndex(TqDBIndex* index, TqDBRecord* record,
                                           TqDBConnection* connection, TqDBClausePart** out) {
  if (!index || !record || !connection || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* table = nullptr;
  TqErr rc = TqRecordGetSchemeFromRecord(record, &table);
  if (rc != 0) return rc;
  IndexShape shape;
  rc = readIndex(index, &shape);
  CWhereBuilder b;
  std::string& text = b.text();
  for (size_t i = 0; rc == 0 && i < shape.fields; ++i) {
    if (i > 0) text += " AND ";
    text += '(';
    FieldInfo info;
    rc = fieldOfIndex(index, table, i, &info);
    if (rc != 0) break;
    size_t size = 0;
    int isNull = 0;
    rc = TqDBGetFieldByIndexEx(record, info.index, nullptr, &size, &isNull);
    if (rc != 0 && rc != TQERR_COMMON_REAL_SIZE_RETURNED) break;
    rc = 0;
    b.appendColumn(shape.table, info.name);
    if (isNull) {
      text += " IS NULL";
    } else {
      text += '=';
      rc = b.appendValue(record, info);
    }
    text += ')';
  }
  TqSchemeFreeTableScheme(table);
  if (rc != 0) return rc;
  return connection->CreateWhere(text.c_str(), out);
}

}  // extern "C"
