// A table of an ODBC connection (CTable), described by a table scheme: SELECT, DELETE and
// UPDATE texts built from the scheme and clause parts and run through the connection, and the
// table records that write single rows. Table and field names are enclosed in double quotes
// with any '"' inside doubled. The base SELECT text (field list, table name and the
// connection's hint 3) is built on first use under the table's lock and kept.
#pragma once

#include <mutex>
#include <string>

#include "common/db_driver.h"
#include "common/rc.h"

namespace NS_TqDBODBC {

class CConnection;

class CTable final : public tq::RefCounted<TqDBTable> {
 public:
  // connection: referenced here; scheme: a reference the table takes over.
  CTable(CConnection* connection, TqDBTableScheme* scheme, std::string name, int32_t cursorType);
  ~CTable() override;

  TqErr DeleteTable() override;
  TqErr Truncate() override { return DeleteRecords(nullptr); }
  TqErr DeleteRecords(TqDBClausePart* where) override;
  TqErr UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) override;
  TqErr ToRecordset(TqDBRecordset** out, TqDBClausePart* where, TqDBClausePart* orderBy) override;
  TqErr NewRecord(TqDBRecord** out) override;
  TqErr GetScheme(TqDBTableScheme** out) override;
  TqErr GetRecordForUpdate(TqDBRecord** out, TqDBClausePart* where) override;

 private:
  TqErr selectText(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* out);
  TqErr makeRecord(TqDBClausePart* where, const std::string& select, TqDBRecord** out);

  CConnection* connection_;
  TqDBTableScheme* scheme_;
  const std::string name_;
  const int32_t cursorType_;
  std::mutex lock_;
  std::string select_;  // guarded by lock_; empty until first built
};

}  // namespace NS_TqDBODBC
