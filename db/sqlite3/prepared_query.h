// A prepared query of the SQLite3 driver (NS_TqDBSQLite3::CPreparedQuery): one statement
// whose parameters are named @name in its text. The parameter record (on the parameter
// scheme) gives each field's value to the parameter "@<field name>" at every execution; a
// parameter without a field of its name, or of an unset field, is NULL. SQLite parses the
// @name markers itself, so a name inside a string literal or a comment is not a parameter.
// Execute gives a recordset over the statement (typed by the result scheme when given); the
// statement is reused after that recordset is released.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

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

 private:
  TqErr bind();

  CConnection* connection_;
  std::string sql_;
  TqDBTableScheme* paramScheme_ = nullptr;
  std::mutex lock_;
  CFieldRecord* params_ = nullptr;  // guarded by lock_
  sqlite3_stmt* stmt_ = nullptr;    // guarded by lock_
};

}  // namespace NS_TqDBSQLite3
