// The plug-in entry of the ODBC driver: the service object CDriver (module version 8.0 for
// host 1.0, build 'r'), the exports "GetService" and "FreeService", the module identity
// ("TqDBODBC" load-once guard, version note, "BinaryModule" statistics) and the C exports.
#include <algorithm>
#include <cstring>
#include <new>

#include "TqDBODBC.h"
#include "common/db_driver.h"
#include "common/module_identity.h"
#include "common/rc.h"
#include "conn_proxy.h"
#include "environment.h"
#include "recordset.h"

TQ_MODULE_IDENTITY("TqDBODBC");

namespace NS_TqDBODBC {
namespace {

using CDriver = tq::DBDriverOf<CConnProxy>;

// The proxy behind a connection handle of this driver, or null.
CConnProxy* proxyOf(TqDBConnection* connection) { return dynamic_cast<CConnProxy*>(connection); }

// Each service holds one environment user, so the environment lives while any service exists; on
// failure the new driver is released and no service is handed out.
bool getService(IModuleServices*, void** service) {
  if (!service) return false;
  auto* driver = new (std::nothrow) CDriver;
  if (!driver) return false;
  if (acquireEnvironment() != 0) {
    driver->Release();
    return false;
  }
  *service = static_cast<TqDBDriver*>(driver);
  return true;
}

// Releases the environment user that getService took, then drops the driver's reference.
void freeService(void* service) {
  if (!service) return;
  releaseEnvironment();
  static_cast<TqDBDriver*>(service)->Release();
}

}  // namespace
}  // namespace NS_TqDBODBC

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(NS_TqDBODBC::getService, NS_TqDBODBC::freeService);

extern "C" TQDBODBC_API SQLHENV TqODBCGetHENV(void) { return NS_TqDBODBC::currentEnvironment(); }

extern "C" TQDBODBC_API TqErr TqODBCGetSqlErrDescr(int16_t handleType, SQLHANDLE handle,
                                                   TqDBConnection* connection, TqErr* code,
                                                   char* buffer, size_t bufferSize) {
  using namespace NS_TqDBODBC;
  // Sizes below 2 are refused, so the buffer always has room for at least one character and the
  // terminator.
  if (!buffer || bufferSize < 2 || !connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  CConnProxy* proxy = proxyOf(connection);
  if (!proxy) return TQERR_COMMON_WRONG_ARGUMENTS;
  // acquireInner gives a referenced inner connection, or null when the proxy is not connected. The
  // reference is dropped as soon as the text is built, because the text is a local std::string.
  CConnection* inner = proxy->acquireInner();
  if (!inner) return TQERR_DB_NOT_CONNECTED;
  std::string text = BuildSqlErrorDescr(handleType, handle, &inner->errorMap(), code);
  inner->Release();
  // Cuts the text to bufferSize - 1 characters: a 40-character text in a 16-byte buffer keeps 15
  // characters and the terminator.
  size_t length = std::min(text.size(), bufferSize - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  buffer[bufferSize - 1] = '\0';
  return 0;
}

extern "C" TQDBODBC_API TqErr TqODBCSqlTypeToTqType(TqDBConnection* connection, int16_t sqlType,
                                                    uint32_t columnSize, int32_t digits,
                                                    char* buffer, size_t* length, uint32_t* n,
                                                    int32_t* m) {
  using namespace NS_TqDBODBC;
  if (!connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  CConnProxy* proxy = proxyOf(connection);
  if (!proxy) return TQERR_COMMON_WRONG_ARGUMENTS;
  CConnection* inner = proxy->acquireInner();
  if (!inner) return TQERR_DB_NOT_CONNECTED;
  MappedType mapped;
  // The mapping runs before any output argument is checked, so an unmapped SQL type reports its
  // error even when length is null.
  TqErr rc = inner->types().MapSqlType(&mapped, sqlType, columnSize, digits);
  inner->Release();
  if (rc != 0) return rc;
  if (!length) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Copy-out protocol: *length is read as the buffer size and always overwritten with the needed
  // size. A type text of "NVARCHAR" needs 9, so a null buffer returns 0xF and a buffer of 8
  // returns 0x7, both leaving *length at 9.
  size_t needed = mapped.typeText.size() + 1;
  size_t given = *length;
  *length = needed;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, mapped.typeText.c_str(), needed);
  // n and m are checked only after the text was copied, so a caller that omits them still gets the
  // text but a result of 2.
  if (!n || !m) return TQERR_COMMON_WRONG_ARGUMENTS;
  *n = mapped.n;
  *m = mapped.m;
  return 0;
}

namespace {

// A catalog call as a recordset of the connection: 2 for null arguments, 0x801B unconnected.
template <class Open>
TqErr catalogRecordset(TqDBConnection* connection, TqDBRecordset** out, Open open) {
  using namespace NS_TqDBODBC;
  // Shared body of the four catalog exports: it checks the arguments, borrows the inner connection
  // while the open runs, and hands out the recordset only when open returns 0.
  if (!connection || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  CConnProxy* proxy = proxyOf(connection);
  if (!proxy) return TQERR_COMMON_WRONG_ARGUMENTS;
  CConnection* inner = proxy->acquireInner();
  if (!inner) return TQERR_DB_NOT_CONNECTED;
  // The recordset is built on the inner connection without a result scheme; a failed open releases
  // it, so *out is written only on success.
  auto* recordset = new (std::nothrow) CRecordset(inner, nullptr);
  TqErr rc = recordset ? open(recordset) : TQERR_COMMON_NO_MEMORY;
  if (rc == 0) {
    *out = recordset;
  } else if (recordset) {
    recordset->Release();
  }
  inner->Release();
  return rc;
}

}  // namespace

extern "C" TQDBODBC_API TqErr TqODBCSchemaTables(TqDBConnection* connection, TqDBRecordset** out,
                                                 const char* catalog, const char* schema,
                                                 const char* table, const char* tableType) {
  // The lambda captures the name arguments by reference, and it runs inside catalogRecordset
  // before this call returns, so they stay valid.
  return catalogRecordset(connection, out, [&](NS_TqDBODBC::CRecordset* r) {
    return r->OpenCatalogTables(catalog, schema, table, tableType);
  });
}

extern "C" TQDBODBC_API TqErr TqODBCSchemaColumns(TqDBConnection* connection, TqDBRecordset** out,
                                                  const char* catalog, const char* schema,
                                                  const char* table, const char* column) {
  return catalogRecordset(connection, out, [&](NS_TqDBODBC::CRecordset* r) {
    return r->OpenCatalogColumns(catalog, schema, table, column);
  });
}

extern "C" TQDBODBC_API TqErr TqODBCSchemaStatistics(TqDBConnection* connection,
                                                     TqDBRecordset** out, const char* catalog,
                                                     const char* schema, const char* table,
                                                     uint32_t unique, uint32_t reserved) {
  return catalogRecordset(connection, out, [&](NS_TqDBODBC::CRecordset* r) {
    // unique and reserved are narrowed to 16 bits, so only their low 16 bits reach the catalog
    // call.
    return r->OpenCatalogStatistics(catalog, schema, table, static_cast<uint16_t>(unique),
                                    static_cast<uint16_t>(reserved));
  });
}

extern "C" TQDBODBC_API TqErr TqODBCGetTypeInfo(TqDBConnection* connection, TqDBRecordset** out,
                                                int32_t dataType) {
  return catalogRecordset(connection, out, [&](NS_TqDBODBC::CRecordset* r) {
    return r->OpenCatalogTypeInfo(static_cast<int16_t>(dataType));
  });
}
