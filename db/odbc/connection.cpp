/*
 * Runs one ODBC connection. ConnectWith reads an optional INI file for the type map, error map,
 * cursor type, packet size and result-set checking, then opens the data source and creates the
 * hint and threshold handles. Tables, recordsets and prepared queries are created holding this
 * connection and their own scheme references. Execute and CheckTableExistence share one lazily
 * opened statement that is reset after each use. The recursive lock serialises these calls with
 * connect, disconnect and the transaction calls.
 */
#include "connection.h"

#include "recordset.h"
#include "sql_query.h"
#include "table.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/rc.h"
#include "db/shared/clause_part.h"
#include "db/shared/sql_text.h"

namespace NS_TqDBODBC {
namespace {

constexpr const char* kCategory = "tqdb-odbc";
constexpr const char* kDriverSection = "tqdbodbc:driver";
constexpr size_t kMaxSqlText = 4095;

// Context handed through the INI key enumeration to addErrorMapLine.
struct ErrorMapLoad {
  ErrorMap* map;
};

// Each key of the error map section is a decimal native code and its value a decimal TqErr; text
// that doesn't parse yields 0. A repeated native code keeps its first mapping and is only logged,
// and returning 0 lets the enumeration go on.
TqErr addErrorMapLine(const char*, const char* key, char* value, void* context) {
  ErrorMap* map = static_cast<ErrorMapLoad*>(context)->map;
  int32_t native = static_cast<int32_t>(std::strtol(key, nullptr, 10));
  TqErr code = static_cast<TqErr>(std::strtoul(value, nullptr, 10));
  if (!map->emplace(native, code).second)
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Duplicate native error code in the error map;key '%s';value '%s'", key, value);
  return 0;
}

}  // namespace

// The connection owns the scheme reference it is given, which may be null; the shared statement
// keeps a pointer to this connection's error map.
CConnection::CConnection(TqDBScheme* scheme) : scheme_(scheme), execute_(&errorMap_) {}

CConnection::~CConnection() {
  TqSchemeFreeScheme(scheme_);
  if (hints_) PrvFreeHintsHandle(hints_);
  if (thresholds_) PrvFreeThresholdsHandle(thresholds_);
  if (ini_) TqIniCustClose(ini_);
  execute_.Close();  // before the error map it uses goes
}

TqErr CConnection::loadErrorMap() {
  ErrorMapLoad load{&errorMap_};
  // The enumeration's result is ignored, so a missing section leaves the map empty and LookupError
  // falls back to the driver error.
  TqIniCustEnumKeys(ini_, "tqdbodbc:error_map", &addErrorMapLine, &load);
  return 0;
}

TqErr CConnection::ConnectWith(const char* text, SQLHENV environment) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The text is "INI path;ODBC connection string". For example, ";DSN=x" connects to DSN=x with
  // the default type map, and text without ';' is refused.
  const char* separator = text ? std::strchr(text, ';') : nullptr;
  if (!separator) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string path(text, static_cast<size_t>(separator - text));
  if (path.empty()) {
    TqErr rc = types_.LoadDefaults();
    if (rc != 0) return rc;
  } else {
    TqErr rc = TqIniCustOpen(&ini_, path.c_str());
    if (rc != 0) {
      // Cleared so the destructor does not close a handle that was never opened.
      ini_ = nullptr;
      return rc;
    }
    TQLOG_GATED(TqLogInfoEx, kCategory, "Additional settings INI-file used for connection '%s'",
                path.c_str());
    rc = types_.LoadFromIni(ini_);
    if (rc != 0) return rc;
    loadErrorMap();
    std::vector<char> cursor(1024, '\0');
    TqIniCustGetStr(ini_, cursor.data(), cursor.size(), kDriverSection, "select_cursor", "");
    static const struct {
      const char* name;
      int32_t type;
    } kCursors[] = {{"forward_only", SQL_CURSOR_FORWARD_ONLY},
                    {"keyset", SQL_CURSOR_KEYSET_DRIVEN},
                    {"dynamic", SQL_CURSOR_DYNAMIC},
                    {"static", SQL_CURSOR_STATIC}};
    // An empty value keeps the current cursor type. Names match without regard to case, and an
    // unknown name is logged and also keeps the current type.
    bool known = cursor[0] == '\0';
    for (const auto& c : kCursors) {
      if (strcasecmp(cursor.data(), c.name) == 0) {
        cursorType_ = c.type;
        known = true;
      }
    }
    if (!known)
      TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect INI parameter;section '%s';key '%s';value '%s'",
                  kDriverSection, "select_cursor", cursor.data());
    // -1 is what setPacketSize gets when the key is absent.
    setPacketSize(TqIniCustGetInt(ini_, kDriverSection, "network_packet_size", -1));
    // Only the value 1 turns on checking of all result sets.
    checkAllResultsets_ = TqIniCustGetInt(ini_, kDriverSection, "check_all_resultsets", 0) == 1;
  }
  TqErr rc = OpenConnection(environment, separator + 1);
  if (rc != 0) return rc;

  // Replication keeps 64-bit revisions: say so when the data source has no BIGINT.
  SQLHDBC hdbc = SQL_NULL_HDBC;
  // The BIGINT check only logs warnings; connecting goes on either way.
  if (GetHDBC(&hdbc) == 0) {
    SQLUINTEGER conversions = 0;
    SQLRETURN r = SQLGetInfo(hdbc, SQL_CONVERT_BIGINT, &conversions, sizeof conversions, nullptr);
    if (!sqlSucceeded(r))
      TQLOG_GATED(TqLogWarningEx, kCategory,
                  "Couldn't detect BIGINT type support by your ODBC-driver. If BIGINT not "
                  "supported Tq-replication will not work!");
    else if (!(conversions & SQL_CVT_BIGINT))
      TQLOG_GATED(TqLogWarningEx, kCategory,
                  "Type BIGINT not supported by your ODBC-driver. Without it Tq-replication will "
                  "not work!");
  }
  rc = PrvCreateHintsHandle(&hints_);
  if (rc != 0) return rc;
  return PrvCreateThresholdsHandle(&thresholds_);
}

// Native codes that are not in the map become TQERR_DB_DRIVER_ERROR.
TqErr CConnection::LookupError(int32_t native) const {
  auto found = errorMap_.find(native);
  return found == errorMap_.end() ? TQERR_DB_DRIVER_ERROR : found->second;
}

TqErr CConnection::Disconnect() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The shared statement is closed before the connection it runs on.
  execute_.Close();
  return CloseConnection();
}

TqErr CConnection::BeginTransaction() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The state passed as depth_ and rolledBack_ persists across BeginTransaction, Commit and
  // Rollback, and is touched only under the lock.
  return PrvBeginTransaction(this, &depth_, &rolledBack_);
}

TqErr CConnection::Commit() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return PrvCommit(this, &depth_, &rolledBack_);
}

TqErr CConnection::Rollback() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return PrvRollback(this, &depth_, &rolledBack_);
}

TqErr CConnection::CreateTable(TqDBTableScheme* table) {
  // The SQL is built into a 4096-byte buffer, with size passing that capacity in.
  std::vector<char> sql(kMaxSqlText + 1, '\0');
  size_t size = sql.size();
  TqErr rc = TqDBGetTableCreationSQL(table, sql.data(), &size, this);
  if (rc != 0) return rc;
  return Execute(sql.data());
}

TqErr CConnection::DeleteTable(TqDBTableScheme* table) {
  std::vector<char> sql(kMaxSqlText + 1, '\0');
  size_t size = sql.size();
  TqErr rc = TqDBGetTableDeleteSQL(table, sql.data(), &size, this);
  if (rc != 0) return rc;
  return Execute(sql.data());
}

TqErr CConnection::OpenTableByName(const char* name, TqDBTable** out) {
  TqDBTableScheme* table = nullptr;
  // The table takes over the reference that the lookup returned.
  TqErr rc = TqSchemeGetTableByName(scheme_, name, &table);
  if (rc != 0) return rc;
  // The table keeps the reference it was given.
  return openTable(table, name, out);
}

TqErr CConnection::OpenTable(TqDBTableScheme* table, TqDBTable** out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string name;
  TqErr rc = tq::db::TableNameOf(table, &name);
  if (rc != 0) return rc;
  TqDBTableScheme* reference = nullptr;
  // A new reference is made because the caller keeps its own; openTable takes it over.
  TqDBMakeNewPtrTableScheme(table, &reference);
  return openTable(reference, name, out);
}

TqErr CConnection::openTable(TqDBTableScheme* reference, const std::string& name,
                             TqDBTable** out) {
  // openTable owns the reference from here on and frees it on every failure.
  if (!out) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  auto* table = new (std::nothrow) CTable(this, reference, name, cursorType_);
  if (!table) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  *out = table;
  return 0;
}

TqErr CConnection::SQLStatementToRecordset(const char* sql, TqDBRecordset** out,
                                           TqDBTableScheme* resultScheme) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* scheme = nullptr;
  // A null result scheme gives the recordset a null scheme.
  if (resultScheme) TqDBMakeNewPtrTableScheme(resultScheme, &scheme);
  auto* recordset = new (std::nothrow) CRecordset(this, scheme);
  if (!recordset) {
    TqSchemeFreeTableScheme(scheme);
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr rc = recordset->OpenSql(sql);
  if (rc != 0) {
    // The recordset owns the scheme reference, so Release frees it as well.
    recordset->Release();
    return rc;
  }
  *out = recordset;
  return 0;
}

TqErr CConnection::SQLStatement2Enum(const char* sql, TqDBRecordEnumProc proc, void* user) {
  return tq::db::EnumStatementRows(this, sql, proc, user);
}

TqErr CConnection::CreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record,
                                       const char* sql, TqDBTableScheme* paramScheme) {
  if (!query) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* scheme = nullptr;
  if (paramScheme) TqDBMakeNewPtrTableScheme(paramScheme, &scheme);
  auto* created = new (std::nothrow) ODBCSqlQuery(this, sql, scheme);
  if (!created) {
    TqSchemeFreeTableScheme(scheme);
    return TQERR_COMMON_NO_MEMORY;
  }
  // The parameter record is created before Prepare. On either failure the query is released and
  // *record is cleared, so nothing is handed out.
  TqErr rc = created->CreateParamsRecord(record);
  if (rc == 0) rc = created->Prepare();
  if (rc != 0) {
    if (record) *record = nullptr;
    created->Release();
    return rc;
  }
  *query = created;
  return 0;
}

TqErr CConnection::createPart(const char* text, TqDBClausePart** out) {
  // WHERE, ORDER BY and SET parts are all built by the same shared call from their text.
  return tq::db::CreateClausePart(text, out);
}

TqErr CConnection::CreateWhere(const char* text, TqDBClausePart** out) { return createPart(text, out); }
TqErr CConnection::CreateOrderBy(const char* text, TqDBClausePart** out) { return createPart(text, out); }
TqErr CConnection::CreateSet(const char* text, TqDBClausePart** out) { return createPart(text, out); }

TqErr CConnection::Execute(const char* sql) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The shared statement opens on first use with the connection's cursor type, result-set setting
  // and thresholds.
  if (!execute_.open()) {
    TqErr rc = execute_.Open(this, nullptr, cursorType_, checkAllResultsets_, thresholds_);
    if (rc != 0) return rc;
  }
  TqErr rc = execute_.ExecDirect(sql, true);
  if (rc != 0) return rc;
  // Reset after each success leaves the statement ready for the next call; a failed ExecDirect
  // returns without it.
  return execute_.Reset();
}

TqErr CConnection::GetColumnType(const char* typeText, uint32_t size, int32_t scale, char* buffer,
                                 size_t* bufferSize) {
  return types_.GetColumnType(typeText, size, scale, buffer, bufferSize);
}

TqErr CConnection::GetScheme(TqDBScheme** out) {
  if (!scheme_) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  return TqDBMakeNewPtrScheme(scheme_, out);
}

TqErr CConnection::CheckTableExistence(const char* name, int32_t* exists) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!execute_.open()) {
    TqErr rc = execute_.Open(this, nullptr, cursorType_, checkAllResultsets_, thresholds_);
    if (rc != 0) return rc;
  }
  TqErr rc = execute_.CheckTableExistence(name, exists);
  // Reset runs even when the check failed, and the check's error takes precedence over the
  // reset's.
  TqErr reset = execute_.Reset();
  return rc != 0 ? rc : reset;
}

}  // namespace NS_TqDBODBC
