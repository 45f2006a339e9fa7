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

}  // namespace nm_TqReplShared
