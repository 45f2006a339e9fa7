// Scoped releases of the DB handles the server's DB code makes; each frees only what was set.
#pragma once

#include "TqDB.h"

namespace nm_TqReplServer {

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

}  // namespace nm_TqReplServer
