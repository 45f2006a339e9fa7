// Loading a DB driver by name and making connections through it. Every created connection has
// its own host control record (the plug-in holder) and its own load of the driver library;
// the release of the connection's last reference unloads it.
#include <cstring>
#include <new>

#include "TqDB.h"
#include "common/db_driver.h"
#include "db_limits.h"

namespace NS_TqDB {
namespace {

// The host version the library offers its drivers and the driver version it wants.
constexpr tq::PluginVersion kHostVersion{1, 0};
constexpr tq::PluginVersion kDriverVersion{8, 0};

void dropRecord(TqDBHostControl* record) {
  record->Unload();
  delete record;
}

}  // namespace
}  // namespace NS_TqDB

extern "C" TQDB_API TqErr TqDBCreateConnection(const char* driver, TqDBConnection** out) {
  using namespace NS_TqDB;
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (std::strlen(driver) > kMaxDriverName) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* record = new (std::nothrow) TqDBHostControl;
  if (!record) return TQERR_COMMON_NO_MEMORY;
  if (!record->Load(driver)) {
    TQLOG_GATED(TqLogErrorEx, "db", "can't load DB driver %s", driver);
    dropRecord(record);
    return TQERR_DB_DRIVER_ERROR;
  }
  TqDBDriver* service = record->GetServiceAs<TqDBDriver>(nullptr, kHostVersion, kDriverVersion);
  if (!service) {
    TQLOG_GATED(TqLogErrorEx, "db", "can't get DB service from driver %s", driver);
    dropRecord(record);
    return TQERR_DB_DRIVER_ERROR;
  }
  TqDBConnection* connection = nullptr;
  TqErr rc = service->CreateConnection(&connection, record);
  if (rc != 0 || !connection) {
    TQLOG_GATED(TqLogErrorEx, "db", "can't open connection with driver %s", driver);
    dropRecord(record);
    return rc ? rc : TQERR_DB_DRIVER_ERROR;
  }
  TQLOG_GATED(TqLogInfoEx, "db", "connection with driver %s created", driver);
  *out = connection;
  return 0;
}

extern "C" TQDB_API TqErr TqDBFreeConnection(TqDBConnection* connection) {
  if (!connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBHostControl* record = nullptr;
  TqErr rc = connection->GetHostControl(&record);
  if (rc != 0) return rc;
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (connection->Release() > 0) return 0;
  // The connection's code is gone; now the driver may go too (unless it asked to stay).
  NS_TqDB::dropRecord(record);
  return 0;
}
