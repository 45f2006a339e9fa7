// The state-blob exports over a name/value table (state_blob_db.h).
#include "repl/client/state_blob_db.h"

#include <cstring>
#include <string>

namespace nm_TqReplClientTools {

namespace {

// The name/value scheme of a table and its one table scheme, released at scope end.
struct StateTable {
  // Owned here and freed by the destructor, the table scheme before the scheme it was taken from.
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  ~StateTable() {
    TqSchemeFreeTableScheme(table);
    TqSchemeFreeScheme(scheme);
  }
  // The scheme and its table both take the name tableName, and table 0 is used. If building the
  // scheme fails, no table is fetched, and the destructor frees whatever was set.
  TqErr Build(const char* tableName) {
    TqErr err = TqSchemeGetSchemeSchemeV2(&scheme, tableName, tableName);
    if (err == 0) err = TqSchemeGetTableByIndex(scheme, 0, &table);
    return err;
  }
};

// What one operation opens, released in every case.
struct Handles {
  TqDBTable* table = nullptr;
  TqDBClausePart* where = nullptr;
  TqDBRecordset* rows = nullptr;
  TqDBRecord* record = nullptr;
  // Frees in the reverse order of opening, each handle only if set, so an operation that stopped
  // halfway releases just what it opened.
  ~Handles() {
    if (record) TqDBFreeRecord(record);
    if (rows) TqDBFreeRecordset(rows);
    if (where) TqDBFreeWhere(where);
    if (table) TqDBCloseTable(table);
  }
};

// Quotes text for SQL by doubling each embedded single quote, e.g. a'b becomes 'a''b'. text must
// be non-null.
std::string literal(const char* text) {
  std::string out = "'";
  for (const char* p = text; *p; ++p) {
    if (*p == '\'') out += '\'';
    out += *p;
  }
  out += '\'';
  return out;
}

// Runs op on a connection opened from a connection string for the call.
template <typename Op>
TqErr withConnection(TqDBScheme* scheme, const char* connectString, Op op) {
  // A null connection string is refused before any connection is opened.
  if (!connectString) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBConnection* conn = nullptr;
  // If opening fails, op never runs.
  if (TqErr err = TqDBOpenConnection(scheme, connectString, &conn)) return err;
  TqErr err = op(conn);
  // The close result is not reported; the error returned is op's. If the close fails, the
  // connection is freed instead.
  if (TqDBCloseConnection(conn) != 0) TqDBFreeConnection(conn);
  return err;
}

// *exists is set from found whatever err is, so the caller must check err first.
TqErr tableExists(TqDBConnection* conn, const char* table, bool* exists) {
  int32_t found = 0;
  TqErr err = TqDBCheckTableExistence(conn, table, &found);
  *exists = found != 0;
  return err;
}

TqErr deleteRows(TqDBConnection* conn, TqDBTable* table, const char* name, Handles* h) {
  // The where clause is kept in h->where so the caller's Handles frees it. Every row with this
  // name is deleted.
  std::string where = std::string("\"name\" = ") + literal(name);
  TqErr err = TqDBCreateWhere(where.c_str(), conn, &h->where);
  if (err == 0) err = TqDBDeleteRecords(table, h->where);
  return err;
}

TqErr readBlob(TqDBConnection* conn, const char* tableName, const char* name, void* buffer,
               size_t* size) {
  // buffer is not checked here; it and *size go unchanged to TqRecordGetField.
  if (!conn || !tableName || !name || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = checkStateName(name)) return err;
  bool exists = false;
  if (TqErr err = tableExists(conn, tableName, &exists)) return err;
  // A missing table reads as an empty blob (size 0), not as an error.
  if (!exists) {
    *size = 0;
    return 0;
  }
  // Declared before the first failing step, so every early return below releases what was opened.
  StateTable st;
  Handles h;
  if (TqErr err = st.Build(tableName)) return err;
  if (TqErr err = TqDBOpenTable(conn, st.table, &h.table)) return err;
  std::string where = std::string("\"name\"=") + literal(name);
  if (TqErr err = TqDBCreateWhere(where.c_str(), conn, &h.where)) return err;
  if (TqErr err = TqDBTableToRecordset(h.table, h.where, nullptr, &h.rows)) return err;
  // Only the first matching row is read; saving keeps at most one per name.
  TqErr err = TqDBRecordsetFetchNext(h.rows);
  // No row for the name also reads as size 0 with success.
  if (err == TQERR_DB_EOF) {
    *size = 0;
    return 0;
  }
  if (err) return err;
  if (TqErr err = TqDBGetRecordFromRecordset(h.rows, &h.record)) return err;
  return TqRecordGetField(h.record, "value", buffer, size);
}

TqErr deleteBlob(TqDBConnection* conn, const char* tableName, const char* name) {
  if (!conn || !tableName || !name) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = checkStateName(name)) return err;
  bool exists = false;
  if (TqErr err = tableExists(conn, tableName, &exists)) return err;
  // Nothing to delete, and no transaction is begun.
  if (!exists) return 0;
  StateTable st;
  // The scheme is built before the transaction begins, so a scheme failure leaves no transaction
  // open.
  if (TqErr err = st.Build(tableName)) return err;
  if (TqErr err = TqDBBeginTransaction(conn)) return err;
  TqErr err;
  {
    // Scoped so the table and where clause are released before the rollback or commit.
    Handles h;
    err = TqDBOpenTable(conn, st.table, &h.table);
    if (err == 0) err = deleteRows(conn, h.table, name, &h);
  }
  if (err) {
    TqDBRollback(conn);
    return err;
  }
  return TqDBCommit(conn);
}

}  // namespace

TqErr checkStateName(const char* name) {
  if (!name) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t n = std::strlen(name);
  if (n > kMaxStateName) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The cast keeps bytes from 0x80 up positive, so non-ASCII text passes; only bytes below 0x20
  // and 0x7F are refused. An empty name passes. A 64-character name fails the length test above.
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)
      return TQERR_COMMON_WRONG_ARGUMENTS;
  return 0;
}

}  // namespace nm_TqReplClientTools

using namespace nm_TqReplClientTools;

extern "C" TQREPLCLIENT_API TqErr TqReplReadStateBlobFromDB(TqDBConnection* connection,
                                                            const char* table,
                                                            const char* streamName,
                                                            void* buffer, size_t* size) {
  return readBlob(connection, table, streamName, buffer, size);
}

extern "C" TQREPLCLIENT_API TqErr TqReplReadStateBlobFromDB2(const char* connectString,
                                                             const char* table,
                                                             const char* streamName,
                                                             void* buffer, size_t* size) {
  // buffer is not required; a null connection string is refused inside withConnection.
  if (!table || !streamName || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  // No scheme is passed when opening the connection; readBlob builds its own.
  return withConnection(nullptr, connectString, [&](TqDBConnection* conn) {
    return readBlob(conn, table, streamName, buffer, size);
  });
}

extern "C" TQREPLCLIENT_API TqErr TqReplSaveStateBlobToDB(TqDBConnection* connection,
                                                          const char* table,
                                                          const char* streamName,
                                                          const void* blob, size_t size) {
  // blob must be non-null even when size is 0.
  if (!connection || !table || !streamName || !blob) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = checkStateName(streamName)) return err;
  StateTable st;
  if (TqErr err = st.Build(table)) return err;
  if (TqErr err = TqDBBeginTransaction(connection)) return err;
  TqErr err;
  {
    Handles h;
    bool exists = false;
    // The existence check and any table creation run inside the transaction, so a failed save also
    // rolls back a table it created.
    err = tableExists(connection, table, &exists);
    if (err == 0 && !exists) err = TqDBCreateTable(connection, st.table);
    if (err == 0) err = TqDBOpenTable(connection, st.table, &h.table);
    // The old rows of the name are removed before the insert, which keeps one row per name.
    if (err == 0) err = deleteRows(connection, h.table, streamName, &h);
    if (err == 0) err = TqDBNewRecord(h.table, &h.record);
    if (err == 0)
      err = TqRecordSetField(h.record, "name", streamName, std::strlen(streamName) + 1);
    if (err == 0) err = TqRecordSetField(h.record, "value", blob, size);
    if (err == 0) err = TqDBInsertRecord(h.record);
  }
  if (err == 0) err = TqDBCommit(connection);
  // Reached also when the commit itself fails, so that failure is rolled back too.
  if (err) TqDBRollback(connection);
  return err;
}

extern "C" TQREPLCLIENT_API TqErr TqReplDeleteStateBlobFromDB(TqDBConnection* connection,
                                                              const char* table,
                                                              const char* streamName) {
  return deleteBlob(connection, table, streamName);
}

extern "C" TQREPLCLIENT_API TqErr TqReplDeleteStateBlobFromDB2(const char* connectString,
                                                               const char* table,
                                                               const char* streamName) {
  if (!table || !streamName) return TQERR_COMMON_WRONG_ARGUMENTS;
  StateTable st;
  // The scheme opens the connection; deleteBlob builds a second one of its own for the table.
  if (TqErr err = st.Build(table)) return err;
  return withConnection(st.scheme, connectString, [&](TqDBConnection* conn) {
    return deleteBlob(conn, table, streamName);
  });
}
