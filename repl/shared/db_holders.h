// Scoped releases of DB handles for the replication deliverables' DB code; each frees only what
// was set.
#pragma once

#include "TqDB.h"

namespace nm_TqReplShared {

struct WhereHolder {
  TqDBClausePart* part = nullptr;
  ~WhereHolder() {
    if (part) TqDBFreeWhere(part);
  }
};
struct OrderByHolder {
  TqDBClausePart* part = nullptr;
  ~OrderByHolder() {
    if (part) TqDBFreeOrderBy(part);
  }
};
struct RecordsetHolder {
  TqDBRecordset* recordset = nullptr;
  ~RecordsetHolder() {
    if (recordset) TqDBFreeRecordset(recordset);
  }
};
struct TableHolder {
  TqDBTable* table = nullptr;
  ~TableHolder() {
    if (table) TqDBCloseTable(table);
  }
};
struct ConnectionHolder {
  TqDBConnection* connection = nullptr;
  ~ConnectionHolder() {
    if (connection) TqDBFreeConnection(connection);
  }
};
struct RecordHolder {
  TqDBRecord* record = nullptr;
  ~RecordHolder() {
    if (record) TqRecordFree(record);
  }
  void reset() {
    if (record) TqRecordFree(record);
    record = nullptr;
  }
};

// The rows of a table that a condition selects, in an order: the clause parts live as long as
// the recordset that reads through them.
struct SelectedRows {
  WhereHolder where;
  OrderByHolder order;
  RecordsetHolder rows;
  // The DB library's code of the first step that fails.
  TqErr open(TqDBConnection* db, TqDBTable* table, const char* condition, const char* orderBy) {
    if (TqErr e = TqDBCreateWhere(condition, db, &where.part)) return e;
    if (TqErr e = TqDBCreateOrderBy(orderBy, db, &order.part)) return e;
    return TqDBTableToRecordset(table, where.part, order.part, &rows.recordset);
  }
  // The next row: true with the recordset as the row's record; false at the end (*error 0) or
  // on a failed fetch (*error its code).
  bool next(TqDBRecord** row, TqErr* error) {
    TqErr e = TqDBRecordsetFetchNext(rows.recordset);
    *error = e == TQERR_DB_EOF ? 0 : e;
    if (e != 0) return false;
    *row = reinterpret_cast<TqDBRecord*>(rows.recordset);
    return true;
  }
};

}  // namespace nm_TqReplShared
