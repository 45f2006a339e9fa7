// A prepared query of the SQLite3 driver (NS_TqDBSQLite3::CPreparedQuery): one statement,
// prepared once, run any number of times with the values of its parameter record.
//
// Parameters (the shared parser of db/shared/sql_param_parser.h reads the text): a text with
// @name markers (named mode) is prepared with '?' in their places and takes, marker by marker,
// the set field of that name; a text without names (positional mode) takes the fields that were
// set at its first run, in field order. The parameters are fixed at the first run; the values
// sent are those the fields hold at each run.
//
// The parameter record belongs to the query (the caller gets no reference of its own and does
// not release it); it lives as long as the query. Execute gives a recordset over a statement of
// its own, so the query may run again while that recordset is read; when the recordset is
// released its statement goes back to the query, which keeps one such statement for the next
// Execute instead of preparing the text again.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/db_driver.h"
#include "common/rc.h"

namespace NS_TqDBSQLite3 {

class CConnection;
class CFieldRecord;

class CPreparedQuery final : public tq::RefCounted<TqDBPreparedQuery> {
 public:
  // connection: referenced here; paramScheme: referenced here (may be null).
  CPreparedQuery(CConnection* connection, const char* sql, TqDBTableScheme* paramScheme);
  ~CPreparedQuery() override;

  TqErr CreateParamsRecord(TqDBRecord** out) override;
  TqErr Prepare() override;
  TqErr ExecuteNonQuery() override;
  TqErr Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) override;

  // A recordset's statement coming back: kept (reset, bindings cleared) when no other is,
  // else finalized.
  void recycle(sqlite3_stmt* stmt);

 private:
  TqErr bind(sqlite3_stmt* stmt);

  CConnection* connection_;
  std::string sql_;
  TqDBTableScheme* paramScheme_ = nullptr;
  std::mutex lock_;
  CFieldRecord* params_ = nullptr;    // guarded by lock_; owned by the query
  sqlite3_stmt* stmt_ = nullptr;      // guarded by lock_
  sqlite3_stmt* idle_ = nullptr;      // guarded by lock_: a recordset's statement kept for reuse
  bool named_ = false;                // set by Prepare
  std::string prepared_;              // set by Prepare: the text as prepared
  std::vector<std::string> names_;    // set by Prepare: the names of the markers, in order
  bool bound_ = false;                // guarded by lock_: the positional list is fixed
  std::vector<uint32_t> positional_;  // guarded by lock_
};

}  // namespace NS_TqDBSQLite3
