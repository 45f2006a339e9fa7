/*
 * Builds SQL texts from schemes and clause parts. Names pass through EncloseName and part texts
 * through ClausePartText. The SELECT, DELETE and UPDATE builders assemble into a local string and
 * assign to out only on success. EnumStatementRows runs a statement and hands each row to a
 * callback, releasing the recordset on every path.
 */
#include "sql_text.h"

#include <new>
#include <vector>

namespace tq {
namespace db {

std::string EncloseName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // A quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

TqErr ClausePartText(TqDBClausePart* part, std::string* out) {
  char fixed[4096];
  size_t size = sizeof fixed;
  TqErr rc = part->GetText(fixed, &size);
  if (rc == 0) {
    out->assign(fixed);
    return 0;
  }
  // A second try happens only when the part reported a needed size above 4096. For example, a
  // 5000-character text answers 5001 and is read again into 5001 bytes.
  if (rc != TQERR_COMMON_BUFFER_TOO_SMALL || size <= sizeof fixed) return rc;
  std::vector<char> large;
  try {
    large.resize(size);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  rc = part->GetText(large.data(), &size);
  if (rc != 0) return rc;
  out->assign(large.data());
  return 0;
}

TqErr FieldListText(TqDBTableScheme* scheme, std::string* out) {
  size_t count = 0;
  TqErr rc = TqSchemeGetFieldCount(scheme, &count);
  if (rc != 0) return rc;
  if (count == 0) return TQERR_DB_EMPTY_SCHEME;
  // out is cleared only after the count checks; a field-info error later can leave a partial list.
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info;
    rc = TqSchemeGetFieldInfoByIndex(scheme, i, &info);
    if (rc != 0) return rc;
    if (i) *out += ',';
    *out += EncloseName(info.name);
  }
  return 0;
}

TqErr TableNameOf(TqDBTableScheme* scheme, std::string* out) {
  // The buffer is zero-filled and sized 64, which limits the name to 63 characters.
  char name[64] = {};
  size_t size = sizeof name;
  TqErr rc = TqSchemeGetTableName(scheme, name, &size);
  if (rc != 0) return rc;
  out->assign(name);
  return 0;
}

TqErr BaseSelectText(TqDBTableScheme* scheme, const std::string& table,
                     TqDBConnection* connection, std::string* out) {
  std::string fields;
  TqErr rc = FieldListText(scheme, &fields);
  if (rc != 0) return rc;
  *out = "SELECT " + fields + " FROM " + EncloseName(table);
  // A hint of 64 characters or more does not fit and is left out.
  char hint[64] = {};
  size_t size = sizeof hint;
  // The hint gets a blank on each side, so the text then ends in a blank.
  if (connection && connection->GetHint(3, hint, &size) == 0 && hint[0] != '\0')
    *out += std::string(" ") + hint + " ";
  return 0;
}

namespace {

// " <keyword> <part's text>" after out, when there is a part.
TqErr appendPart(const char* keyword, TqDBClausePart* part, std::string* out) {
  if (!part) return 0;
  std::string text;
  TqErr rc = ClausePartText(part, &text);
  if (rc != 0) return rc;
  *out += keyword;
  *out += text;
  return 0;
}

}  // namespace

TqErr SelectText(const std::string& base, TqDBClausePart* where, TqDBClausePart* orderBy,
                 std::string* out) {
  std::string text = base;
  TqErr rc = appendPart(" WHERE ", where, &text);
  if (rc == 0) rc = appendPart(" ORDER BY ", orderBy, &text);
  if (rc != 0) return rc;
  *out = std::move(text);
  return 0;
}

TqErr DeleteRowsText(const std::string& table, TqDBClausePart* where, std::string* out) {
  // Without a WHERE part, the text deletes every row of the table.
  std::string text = "DELETE FROM " + EncloseName(table);
  TqErr rc = appendPart(" WHERE ", where, &text);
  if (rc != 0) return rc;
  *out = std::move(text);
  return 0;
}

TqErr UpdateRowsText(const std::string& table, TqDBClausePart* set, TqDBClausePart* where,
                     std::string* out) {
  // A SET part is required, while the WHERE part is optional.
  if (!set) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string text = "UPDATE " + EncloseName(table);
  TqErr rc = appendPart(" SET ", set, &text);
  if (rc == 0) rc = appendPart(" WHERE ", where, &text);
  if (rc != 0) return rc;
  *out = std::move(text);
  return 0;
}

std::string InsertRowText(const std::string& table, const std::vector<std::string>& names) {
  std::string sql = "INSERT INTO " + EncloseName(table) + " (";
  std::string marks;
  // The markers are built in the same loop as the names, so their counts always match.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) {
      sql += ',';
      marks += ',';
    }
    sql += names[i];
    marks += '?';
  }
  return sql + ") VALUES (" + marks + ")";
}

std::string UpdateRowText(const std::string& table, const std::vector<std::string>& names) {
  std::string sql = "UPDATE " + EncloseName(table) + " SET ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ',';
    sql += names[i] + "=?";
  }
  return sql;
}

TqErr EnumStatementRows(TqDBConnection* connection, const char* sql, TqDBRecordEnumProc proc,
                        void* user) {
  TqDBRecordset* recordset = nullptr;
  // No result scheme is given, so the recordset describes its own columns.
  TqErr rc = connection->SQLStatementToRecordset(sql, &recordset, nullptr);
  if (rc != 0) return rc;
  while (true) {
    rc = recordset->FetchNext();
    // EOF is the normal end of the rows and turns into success.
    if (rc == TQERR_DB_EOF) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    rc = proc(recordset, user);
    if (rc != 0) break;
  }
  // Every exit from the loop comes here, so the recordset is released after an error too.
  recordset->Release();
  return rc;
}

}  // namespace db
}  // namespace tq
