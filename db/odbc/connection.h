// One open ODBC connection of the driver (NS_TqDBODBC::CConnection): made by the proxy's
// Connect, dropped by its Disconnect. It reads the ODBC settings of the settings INI
// ("tqdbodbc:driver", the error map, the type map), opens the ODBC connection, and answers the
// connection operations the proxy forwards. Its recursive lock serialises Connect, Disconnect,
// transactions, Execute and the table-existence check; the other operations read fields that
// do not change after Connect or make objects that lock themselves.
#pragma once

#include <mutex>
#include <string>

#include "TqDB.h"
#include "common/db_driver.h"
#include "common/rc.h"
#include "diagnostics.h"
#include "hdbc.h"
#include "stmt.h"
#include "types_mapper.h"

namespace NS_TqDBODBC {

class CConnection final : public tq::RefCounted<TqDBConnection>, public CHDBC {
 public:
  // scheme: a reference the connection takes over (may be null).
  explicit CConnection(TqDBScheme* scheme);
  ~CConnection() override;

  // "<settings INI path>;<ODBC connection string>" on the shared environment.
  TqErr ConnectWith(const char* text, SQLHENV environment);

  // The code for a native error of the data source (0x8001 when unmapped).
  TqErr LookupError(int32_t native) const;
  const ErrorMap& errorMap() const { return errorMap_; }
  const TypesMapper& types() const { return types_; }
  int32_t cursorType() const { return cursorType_; }
  bool checkAllResultsets() const { return checkAllResultsets_; }
  TqDBThresholds* thresholds() const { return thresholds_; }

  // TqDBConnection
  TqErr Connect(TqDBScheme*, const char*) override { return TQERR_DB_ALREADY_CONNECTED; }
  TqErr Disconnect() override;
  TqErr GetHostControl(TqDBHostControl**) override { return TQERR_COMMON_INTERNAL_ERROR; }
  TqErr BeginTransaction() override;
  TqErr Commit() override;
  TqErr Rollback() override;
  TqErr CreateTable(TqDBTableScheme* table) override;
  TqErr DeleteTable(TqDBTableScheme* table) override;
  TqErr OpenTableByName(const char* name, TqDBTable** out) override;
  TqErr OpenTable(TqDBTableScheme* table, TqDBTable** out) override;
  TqErr CreateWhere(const char* text, TqDBClausePart** out) override;
  TqErr CreateOrderBy(const char* text, TqDBClausePart** out) override;
  TqErr CreateSet(const char* text, TqDBClausePart** out) override;
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr SQLStatementToRecordset(const char* sql, TqDBRecordset** out,
                                TqDBTableScheme* resultScheme) override;
  TqErr SQLStatement2Enum(const char* sql, TqDBRecordEnumProc proc, void* user) override;
  TqErr Execute(const char* sql) override;
  TqErr GetColumnType(const char* typeText, uint32_t size, int32_t scale, char* buffer,
                      size_t* bufferSize) override;
  TqErr GetScheme(TqDBScheme** out) override;
  TqErr CheckTableExistence(const char* name, int32_t* exists) override;
  TqErr LoadHintsFromIni(CIniImpl* ini) override { return PrvLoadHintsFromIni(hints_, ini); }
  TqErr GetHint(uint32_t number, char* buffer, size_t* size) override {
    return PrvGetHint(hints_, number, buffer, size);
  }
  TqErr SetHint(uint32_t number, const char* text) override {
    return PrvSetHint(hints_, number, text);
  }
  TqErr LoadThresholdsFromIni(CIniImpl* ini) override {
    return PrvLoadThresholdsFromIni(thresholds_, ini);
  }
  TqErr GetThresholdValue(uint32_t number, uint64_t* value) override {
    return PrvGetThresholdValue(thresholds_, number, value);
  }
  TqErr CreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record, const char* sql,
                            TqDBTableScheme* paramScheme) override;

 private:
  TqErr loadErrorMap();
  TqErr createPart(const char* text, TqDBClausePart** out);
  // A new table over the scheme reference (taken over, also on failure).
  TqErr openTable(TqDBTableScheme* reference, const std::string& name, TqDBTable** out);

  TqDBScheme* scheme_;
  std::recursive_mutex lock_;
  CStmt execute_;                   // guarded by lock_; opened on first use
  CIniImpl* ini_ = nullptr;         // settings INI, kept for the connection's life
  int32_t cursorType_ = 0;          // SQL_ATTR_CURSOR_TYPE value; set during Connect
  TypesMapper types_;               // set during Connect
  ErrorMap errorMap_;               // set during Connect
  bool checkAllResultsets_ = false; // set during Connect
  uint32_t depth_ = 0;              // guarded by lock_
  bool rolledBack_ = false;         // guarded by lock_
  TqDBHints* hints_ = nullptr;
  TqDBThresholds* thresholds_ = nullptr;
};

}  // namespace NS_TqDBODBC
