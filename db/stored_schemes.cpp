// Schemes kept in a database table as the rows of their INI form (see TqDB.h, "Schemes stored
// in a database"): saving replaces every row of a storage name in one transaction, deleting
// removes them, rebuilding reads them back section by section.
//
// Storage names, table names and section names reach SQL only as quoted literals and
// identifiers with their quotes doubled, so a name such as O'Neil touches only its own rows.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "common/sql_names.h"

namespace {

// The longest DELETE statement that TqDBDeleteSchemeFromDatabase3 will execute.
constexpr size_t kMaxStatement = 4096;
// The longest storage name accepted for saving, and the length that a rebuilt scheme name is cut
// to.
constexpr size_t kMaxName = 63;
// Keys and values read by Enum are cut at these lengths.
constexpr size_t kMaxKey = 127;
constexpr size_t kMaxValue = 2047;

// Lets a null storage name act as the empty name, the one that the non-Ex functions pass.
std::string orEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// The schemes-table scheme for a table name and its one table scheme; both released with the
// object.
class CSchemesTable {
 public:
  ~CSchemesTable() {
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
  }
  // The schemes table's scheme comes from the library under the name "tqdb_schemes" for tableName,
  // and its table at index 0 is the one that every operation here opens.
  TqErr Build(const char* tableName) {
    TqErr rc = TqSchemeGetSchemeScheme(&scheme_, "tqdb_schemes", tableName);
    if (rc == 0) rc = TqSchemeGetTableByIndex(scheme_, 0, &table_);
    return rc;
  }
  TqDBScheme* scheme() const { return scheme_; }
  TqDBTableScheme* table() const { return table_; }

 private:
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
};

// Owns what one operation opens; releases it in every case.
struct Handles {
  TqDBTable* table = nullptr;
  TqDBClausePart* where = nullptr;
  TqDBRecord* record = nullptr;
  // Released in reverse order of opening, so the record and the clause go before the table they
  // belong to.
  ~Handles() {
    if (record) TqRecordFree(record);
    if (where) TqDBFreeWhere(where);
    if (table) TqDBCloseTable(table);
  }
};

TqErr setText(TqDBRecord* record, const char* field, const char* text) {
  // The length passed includes the terminating zero.
  return TqDBSetField(record, field, text, std::strlen(text) + 1);
}

// The fields are set in order and the first failure stops the rest, so no row is inserted with
// some fields unset; a record may be reused, each call overwriting all five fields.
TqErr insertRow(TqDBRecord* record, uint32_t id, const char* name, const char* section,
                const char* key, const char* value) {
  TqErr rc = TqDBSetField(record, "id", &id, sizeof id);
  if (rc == 0) rc = setText(record, "name", name);
  if (rc == 0) rc = setText(record, "section", section);
  if (rc == 0) rc = setText(record, "key", key);
  if (rc == 0) rc = setText(record, "value", value);
  if (rc == 0) rc = TqDBInsertRecord(record);
  return rc;
}

struct SaveWalk {
  TqDBTable* table;
  const char* name;
};

// Called by CbkSaveToDb once per INI row, with user being the SaveWalk below; each row gets its
// own record, freed whether or not the insert succeeded.
TqErr saveRow(uintptr_t user, uint32_t id, const char* section, const char* key,
              const char* value) {
  SaveWalk* walk = reinterpret_cast<SaveWalk*>(user);
  TqDBRecord* record = nullptr;
  TqErr rc = TqDBNewRecord(walk->table, &record);
  if (rc != 0) return rc;
  rc = insertRow(record, id, walk->name, section, key, value);
  TqRecordFree(record);
  return rc;
}

TqErr saveInTransaction(TqDBScheme* scheme, TqDBConnection* connection, const char* tableName,
                        const std::string& storage, const CSchemesTable& schemes) {
  Handles h;
  // The table handle is opened before the existence check and the CREATE, and it is used only
  // after them.
  TqErr rc = TqDBOpenTable(connection, schemes.table(), &h.table);
  if (rc != 0) return rc;
  int32_t exists = 0;
  rc = TqDBCheckTableExistence(connection, tableName, &exists);
  if (rc != 0) return rc;
  if (!exists && (rc = TqDBCreateTable(connection, schemes.table())) != 0) return rc;

  // Every earlier row of this storage name is deleted first, so saving replaces the stored scheme
  // instead of adding to it.
  std::string where = "\"name\" = " + tq::sqlLiteral(storage);
  if ((rc = TqDBCreateWhere(where.c_str(), connection, &h.where)) != 0) return rc;
  if ((rc = TqDBDeleteRecords(h.table, h.where)) != 0) return rc;

  char name[kMaxName + 1] = {0};
  size_t size = sizeof name;
  if ((rc = TqSchemeGetSchemeName(scheme, name, &size)) != 0) return rc;
  uint32_t lifeNum = 0;
  if ((rc = TqSchemeGetLifeNum(scheme, &lifeNum)) != 0) return rc;
  std::string life = std::to_string(lifeNum);

  if ((rc = TqDBNewRecord(h.table, &h.record)) != 0) return rc;
  // Rows 0 and 1 of section "dbscheme" hold the scheme's name and life number, the rows that
  // readHeader reads back; the rows from CbkSaveToDb carry their own ids.
  if ((rc = insertRow(h.record, 0, storage.c_str(), "dbscheme", "name", name)) != 0) return rc;
  if ((rc = insertRow(h.record, 1, storage.c_str(), "dbscheme", "lifenum", life.c_str())) != 0)
    return rc;

  SaveWalk walk{h.table, storage.c_str()};
  // A non-zero result from any row ends the walk, and the caller rolls back everything written in
  // this transaction.
  return CbkSaveToDb(scheme, reinterpret_cast<uintptr_t>(&walk), &saveRow);
}

// Runs op on a connection opened from a DB connection string for the schemes table.
template <typename Op>
TqErr withConnection(const char* connectString, const char* tableName, Op op) {
  CSchemesTable schemes;
  TqErr rc = schemes.Build(tableName);
  if (rc != 0) return rc;
  TqDBConnection* connection = nullptr;
  rc = TqDBOpenConnection(schemes.scheme(), connectString, &connection);
  if (rc != 0) return rc;
  rc = op(connection);
  // The result of op is returned, not that of closing; a connection that fails to close is freed
  // instead.
  if (TqDBCloseConnection(connection) != 0) TqDBFreeConnection(connection);
  return rc;
}

// The "value" of the row (storage, "dbscheme", key); 0x8006 when there is none.
TqErr readHeader(TqDBConnection* connection, TqDBTable* table, const std::string& storage,
                 const char* key, std::string* value) {
  // The storage name, the section and the key select the header rows written by saveInTransaction.
  std::string where = "\"name\"=" + tq::sqlLiteral(storage) +
                      " AND \"section\" = " + tq::sqlLiteral("dbscheme") +
                      " AND \"key\" = " + tq::sqlLiteral(key);
  TqDBClausePart* part = nullptr;
  TqErr rc = TqDBCreateWhere(where.c_str(), connection, &part);
  if (rc != 0) return rc;
  TqDBRecordset* rows = nullptr;
  rc = TqDBTableToRecordset(table, part, nullptr, &rows);
  TqDBFreeWhere(part);
  if (rc != 0) return rc;
  // Only the first matching row is read; when there is none, the result of the fetch is returned
  // as it is.
  rc = TqDBRecordsetFetchNext(rows);
  if (rc == 0) {
    std::vector<char> buffer(1025, '\0');
    size_t size = buffer.size();
    rc = TqDBGetField(rows, "value", buffer.data(), &size);
    // The value is taken up to its first zero byte inside the 1025-byte buffer.
    if (rc == 0) value->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }
  TqDBFreeRecordset(rows);
  return rc;
}

struct RebuildWalk {
  NS_TqDB::EnumTextItemsFromTable* reader;
  TqDBScheme* scheme;
  std::string schemeName;
};

// Adapts the Enum callback to IntAddTextCbk, with the table scheme being built passed as user.
TqErr addTableText(const char* section, const char* key, const char* value, void* table) {
  return IntAddTextCbk(section, key, value, table);
}

TqErr rebuildItem(const char*, const char* key, const char* value, void* user) {
  RebuildWalk* walk = static_cast<RebuildWalk*>(user);
  int32_t kind = 0;
  // Only the keys "table" and "view", in any case, add an item (kind 1 or 2); every other key of
  // the scheme's section is skipped with success.
  if (strcasecmp(key, "table") == 0)
    kind = 1;
  else if (strcasecmp(key, "view") == 0)
    kind = 2;
  else
    return 0;
  TqDBTableScheme* item = IntCreateTableScheme(value, kind);
  if (!item) return TQERR_COMMON_NO_MEMORY;
  // The item's rows are in section "key:scheme name:value", for example "table:Shop:orders", with
  // the key's case as stored.
  std::string section = std::string(key) + ":" + walk->schemeName + ":" + value;
  // This nested Enum on the same table works because the outer Enum has already read all its rows
  // and freed its recordset.
  TqErr rc = walk->reader->Enum(section.c_str(), &addTableText, item);
  if (rc == 0) rc = IntAddTable(walk->scheme, item);
  // The item is freed here after the add is attempted, whether it succeeded or not.
  TqSchemeFreeTableScheme(item);
  return rc;
}

}  // namespace

namespace NS_TqDB {

EnumTextItemsFromTable::EnumTextItemsFromTable(TqDBConnection* connection, TqDBTable* table,
                                               const char* storageName)
    : connection_(connection), table_(table), storage_(orEmpty(storageName)) {}

TqErr EnumTextItemsFromTable::Enum(const char* section, EnumTextItemsProc proc, void* user) {
  if (!section || !proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string where =
      "\"section\" = " + tq::sqlLiteral(section) + " AND \"name\" = " + tq::sqlLiteral(storage_);
  TqDBClausePart* wherePart = nullptr;
  TqDBClausePart* orderPart = nullptr;
  TqErr rc = TqDBCreateWhere(where.c_str(), connection_, &wherePart);
  // Ordering by id returns the rows in the order in which they were saved.
  if (rc == 0) rc = TqDBCreateOrderBy("id", connection_, &orderPart);
  TqDBRecordset* rows = nullptr;
  if (rc == 0) rc = TqDBTableToRecordset(table_, wherePart, orderPart, &rows);
  // Both clause parts are freed whatever the outcome, before any error is returned.
  if (wherePart) TqDBFreeWhere(wherePart);
  if (orderPart) TqDBFreeOrderBy(orderPart);
  if (rc != 0) return rc;

  // Every row is read before the first callback, so a callback may read another section of
  // the same table through the same connection.
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(100);
  std::vector<char> buffer(1025, '\0');
  for (;;) {
    rc = TqDBRecordsetFetchNext(rows);
    if (rc != 0) break;
    size_t size = buffer.size();
    std::fill(buffer.begin(), buffer.end(), 0);
    rc = TqDBGetField(rows, "key", buffer.data(), &size);
    if (rc != 0) break;
    std::string key(buffer.data(), strnlen(buffer.data(), kMaxKey));
    size = buffer.size();
    std::fill(buffer.begin(), buffer.end(), 0);
    rc = TqDBGetField(rows, "value", buffer.data(), &size);
    if (rc != 0) break;
    items.emplace_back(std::move(key),
                       std::string(buffer.data(), strnlen(buffer.data(), kMaxValue)));
  }
  TqDBFreeRecordset(rows);
  // Only a read that ended at TQERR_DB_EOF counts as complete; any other error returns before any
  // callback, so proc never sees a partial section.
  if (rc != TQERR_DB_EOF) return rc;
  for (const auto& item : items) {
    rc = proc(section, item.first.c_str(), item.second.c_str(), user);
    // The first non-zero result from proc stops the walk and is returned.
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace NS_TqDB

extern "C" {

TQDB_API TqErr TqDBSaveSchemeToDatabaseEx2(TqDBScheme* scheme, TqDBConnection* connection,
                                           const char* tableName, const char* storageName) {
  if (!scheme || !connection || !tableName) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string storage = orEmpty(storageName);
  // The limit is checked on the storage name, before anything is opened or started.
  if (storage.size() > kMaxName) return TQERR_COMMON_WRONG_ARGUMENTS;
  CSchemesTable schemes;
  TqErr rc = schemes.Build(tableName);
  if (rc != 0) return rc;
  if ((rc = TqDBBeginTransaction(connection)) != 0) return rc;
  rc = saveInTransaction(scheme, connection, tableName, storage, schemes);
  // The rollback's own result is ignored so that the first error is the one returned; on success
  // the commit's result is returned.
  if (rc != 0) {
    TqDBRollback(connection);
    return rc;
  }
  return TqDBCommit(connection);
}

TQDB_API TqErr TqDBSaveSchemeToDatabase2(TqDBScheme* scheme, TqDBConnection* connection,
                                         const char* tableName) {
  // The empty storage name, the same one that a null name gives.
  return TqDBSaveSchemeToDatabaseEx2(scheme, connection, tableName, "");
}

TQDB_API TqErr TqDBSaveSchemeToDatabaseEx(TqDBScheme* scheme, const char* connectString,
                                          const char* tableName, const char* storageName) {
  if (!scheme || !connectString || !tableName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The connection is opened with the schemes table's scheme and closed after the save, whatever
  // its result.
  return withConnection(connectString, tableName, [&](TqDBConnection* connection) {
    return TqDBSaveSchemeToDatabaseEx2(scheme, connection, tableName, storageName);
  });
}

TQDB_API TqErr TqDBSaveSchemeToDatabase(TqDBScheme* scheme, const char* connectString,
                                        const char* tableName) {
  return TqDBSaveSchemeToDatabaseEx(scheme, connectString, tableName, "");
}

TQDB_API TqErr TqDBDeleteSchemeFromDatabase2(TqDBConnection* connection, const char* tableName,
                                             const char* storageName) {
  if (!connection || !tableName) return TQERR_COMMON_WRONG_ARGUMENTS;
  int32_t exists = 0;
  TqErr rc = TqDBCheckTableExistence(connection, tableName, &exists);
  if (rc != 0) return rc;
  // A missing schemes table means nothing is stored, which counts as success and starts no
  // transaction.
  if (!exists) return 0;
  if ((rc = TqDBBeginTransaction(connection)) != 0) return rc;
  {
    // The block ends before the rollback or the commit, so the where part and the table are
    // released first.
    Handles h;
    std::string where = "\"name\" = " + tq::sqlLiteral(orEmpty(storageName));
    rc = TqDBOpenTableByName(connection, tableName, &h.table);
    if (rc == 0) rc = TqDBCreateWhere(where.c_str(), connection, &h.where);
    if (rc == 0) rc = TqDBDeleteRecords(h.table, h.where);
  }
  if (rc != 0) {
    TqDBRollback(connection);
    return rc;
  }
  return TqDBCommit(connection);
}

TQDB_API TqErr TqDBDeleteSchemeFromDatabase3(TqDBConnection* connection, const char* tableName,
                                             const char* storageName) {
  if (!connection || !tableName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The table name is quoted as an identifier and the storage name as a literal.
  std::string sql = "delete from " + tq::sqlIdentifier(tableName) + " where \"name\" = " +
                    tq::sqlLiteral(orEmpty(storageName));
  // Statements longer than kMaxStatement are refused before a transaction is begun.
  if (sql.size() > kMaxStatement) return TQERR_COMMON_BUFFER_TOO_SMALL;
  TqErr rc = TqDBBeginTransaction(connection);
  if (rc != 0) return rc;
  rc = TqDBExecute(connection, sql.c_str());
  if (rc != 0) {
    TqDBRollback(connection);
    return rc;
  }
  return TqDBCommit(connection);
}

TQDB_API TqErr TqDBDeleteSchemeFromDatabase(const char* connectString, const char* tableName,
                                            const char* storageName) {
  if (!connectString || !tableName) return TQERR_COMMON_WRONG_ARGUMENTS;
  return withConnection(connectString, tableName, [&](TqDBConnection* connection) {
    return TqDBDeleteSchemeFromDatabase2(connection, tableName, storageName);
  });
}

TQDB_API TqErr TqDBCreateSchemeFromDatabase2(TqDBScheme** out, TqDBConnection* connection,
                                             const char* tableName, const char* storageName) {
  // Unlike saving, a null storage name is refused here.
  if (!out || !connection || !tableName || !storageName) return TQERR_COMMON_WRONG_ARGUMENTS;
  int32_t exists = 0;
  TqErr rc = TqDBCheckTableExistence(connection, tableName, &exists);
  if (rc != 0) return rc;
  if (!exists) return TQERR_DB_NO_SUCH_TABLE;
  CSchemesTable schemes;
  if ((rc = schemes.Build(tableName)) != 0) return rc;
  Handles h;
  if ((rc = TqDBOpenTable(connection, schemes.table(), &h.table)) != 0) return rc;

  std::string name, life;
  if ((rc = readHeader(connection, h.table, storageName, "name", &name)) != 0) return rc;
  // A stored name longer than kMaxName is cut to that length before it is used.
  if (name.size() > kMaxName) name.resize(kMaxName);
  if ((rc = readHeader(connection, h.table, storageName, "lifenum", &life)) != 0) return rc;
  uint64_t lifeNum = 0;
  // Only decimal digits are accepted, and the value is checked after each digit, so "4294967296"
  // fails on its last digit; an empty text gives 0.
  for (char c : life) {
    if (c < '0' || c > '9') return TQERR_COMMON_WRONG_ARGUMENTS;
    lifeNum = lifeNum * 10 + static_cast<uint64_t>(c - '0');
    if (lifeNum > UINT32_MAX) return TQERR_COMMON_WRONG_ARGUMENTS;
  }

  TqDBScheme* scheme = IntCreateScheme(name.c_str());
  if (!scheme) return TQERR_COMMON_NO_MEMORY;
  NS_TqDB::EnumTextItemsFromTable reader(connection, h.table, storageName);
  RebuildWalk walk{&reader, scheme, name};
  // The scheme's own section "dbscheme:name" lists its tables and views, each rebuilt by
  // rebuildItem.
  rc = reader.Enum(("dbscheme:" + name).c_str(), &rebuildItem, &walk);
  if (rc == 0) rc = IntCheckScheme(scheme);
  if (rc == 0) rc = TqSchemeSetLifeNum(scheme, static_cast<uint32_t>(lifeNum));
  // A scheme that fails to read, to check or to take its life number is freed, and *out is set
  // only on success.
  if (rc != 0) {
    TqSchemeFreeScheme(scheme);
    return rc;
  }
  *out = scheme;
  return 0;
}

TQDB_API TqErr TqDBCreateSchemeFromDatabase(TqDBScheme** out, const char* connectString,
                                            const char* tableName, const char* storageName) {
  if (!out || !connectString || !tableName || !storageName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The connection is closed after the rebuild, so the scheme returned in *out does not depend on
  // it.
  return withConnection(connectString, tableName, [&](TqDBConnection* connection) {
    return TqDBCreateSchemeFromDatabase2(out, connection, tableName, storageName);
  });
}

}  // extern "C"
