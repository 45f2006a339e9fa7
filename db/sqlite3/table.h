// One table of a SQLite3 connection (NS_TqDBSQLite3::CTable), described by a table scheme:
// DELETE and UPDATE through the connection's Execute, SELECT as a recordset typed by the
// scheme, and table records for single-row writes. Names are enclosed in double quotes (an
// embedded '"' doubled). The base SELECT ("SELECT" the fields "FROM" the table, then hint 3
// between blanks when set) is built on first use and kept.
#pragma once

#include <mutex>
#include <string>

#include "common/db_driver.h"
#include "common/rc.h"

namespace NS_TqDBSQLite3 {

class CConnection;

class CTable final : public tq::RefCounted<TqDBTable> {
 public:
  // connection: referenced here; scheme: a reference the table takes over.
  CTable(CConnection* connection, TqDBTableScheme* scheme, const char* name);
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
  TqErr baseSelect(std::string* out);
  TqErr selectText(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* out);

  CConnection* connection_;
  TqDBTableScheme* scheme_;
  std::string name_;
  std::mutex lock_;
  std::string select_;  // guarded by lock_; empty until first built
};

}  // namespace NS_TqDBSQLite3
