/*
 * Creates table connections by loading a named driver into a new host control and asking the
 * driver's service for a connection bound to that host. It unloads the driver and frees the host
 * when a connection's last reference goes. Every failure after the host exists passes through
 * freeHost, so no loaded driver or host control outlives a failed CreateConnection.
 */
#include "tbl/driver_manager.h"

#include <new>

namespace NS_TqTbl {

namespace {

void freeHost(TqTblHostControl* host) {
  host->driver.Unload();
  delete host;
}

}  // namespace

TqErr CreateConnection(const char* driver, TqTblConnection** out) {
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  // nothrow turns a failed allocation into a logged NO_MEMORY code instead of an exception.
  auto* host = new (std::nothrow) TqTblHostControl;
  if (!host) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, "tqtbl", "Cannot create connection with driver '%s'",
                driver);
    return TQERR_COMMON_NO_MEMORY;
  }
  if (!host->driver.Load(driver)) {
    TQLOG_GATED(TqLogErrorEx, "tqtbl", "can't load Tbl-driver '%s'", driver);
    freeHost(host);
    return TQERR_DB_DRIVER_ERROR;
  }
  // No host object for GetService; host interface 1.0, module 3.7 or a later minor wanted.
  auto* service = host->driver.GetServiceAs<TqTblDriver>(
      nullptr, {PluginHostVersion<TqTblHostControl>::kMajor, PluginHostVersion<TqTblHostControl>::kMinMinor},
      {kTblDriverMajor, kTblDriverMinMinor});
  if (!service) {
    TQLOG_GATED(TqLogErrorEx, "tqtbl", "can't get Tbl-service from driver '%s'", driver);
    freeHost(host);
    return TQERR_DB_DRIVER_ERROR;
  }
  TqTblConnection* connection = nullptr;
  TqErr rc = service->CreateConnection(&connection, host);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqtbl", "can't open connection with driver '%s'", driver);
    freeHost(host);
    return rc;
  }
  TQLOG_GATED(TqLogInfoEx, "tqtbl", "connection with driver '%s' created", driver);
  *out = connection;
  return 0;
}

TqErr FreeConnection(TqTblConnection* connection) {
  if (!connection) return 0;
  TqTblHostControl* host = nullptr;
  // The host is fetched before Release so that it is still known when this release is the last.
  TqErr rc = connection->GetHostControl(&host);
  if (rc) return rc;
  if (!host) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (connection->Release() > 0) return 0;
  freeHost(host);
  return 0;
}

}  // namespace NS_TqTbl
