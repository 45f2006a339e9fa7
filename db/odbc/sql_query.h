// Prepared queries (ODBCSqlQuery) and their parameter records (CUniRecordForPQ). A query is
// one SQL text prepared once on the parameter record's statement and executed any number of
// times with the values the caller sets in the record. Markers are either ODBC '?', which take
// the set fields in field order, or '@name', which take the field of that name and are
// rewritten to '?' before preparing (db/shared/sql_param_parser.h). A text the parser cannot
// finish (an open quote or comment) is prepared as it stands, with positional markers.
//
// Parameters are bound at the first run that binds successfully; later runs send the values
// the bound fields hold then, so a field set only after that run takes no parameter. The
// recordset that Execute returns shares the record's statement handle: its rows are read
// before the query runs again, which first ends whatever the previous run left pending.
#pragma once

#include <string>

#include "common/db_driver.h"
#include "common/rc.h"
#include "db/shared/sql_param_parser.h"
#include "uni_record.h"

namespace NS_TqDBODBC {

class CUniRecordForPQ final : public CUniRecordBase {
 public:
  // A parameter record writes nothing itself: Insert, Update, Delete and the Prepare slots
  // answer as the record adapter's do.
  using CUniRecordBase::CUniRecordBase;

  TqErr Prepare(const std::string& text);
  // noRows: a statement without rows (its further results are drained).
  TqErr Run(bool noRows);
  // Opens a recordset on the statement just run (under the record's lock).
  TqErr OpenResult(CRecordset* recordset);

 private:
  tq::db::SqlParamParser parser_{false};  // guarded by lock_
  bool named_ = false;                    // guarded by lock_
  bool bound_ = false;                    // guarded by lock_
};

class ODBCSqlQuery final : public tq::RefCounted<TqDBPreparedQuery> {
 public:
  // connection: referenced here; scheme: a reference the query takes over (may be null).
  ODBCSqlQuery(CConnection* connection, const char* sql, TqDBTableScheme* scheme);
  ~ODBCSqlQuery() override;

  TqErr CreateParamsRecord(TqDBRecord** out) override;
  TqErr Prepare() override;
  TqErr ExecuteNonQuery() override;
  TqErr Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) override;

 private:
  CConnection* connection_;
  CUniRecordForPQ* record_ = nullptr;
  const std::string sql_;
  TqDBTableScheme* scheme_;
};

}  // namespace NS_TqDBODBC
