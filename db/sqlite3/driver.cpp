// The plug-in entry of the SQLite3 driver: the service object CDriver (module version 8.0
// for host 1.0, build 'r'), the exports "GetService" and "FreeService" and the module identity
// ("TqDBSQLite3" load-once guard, version note, "BinaryModule" statistics).
#include <new>

#include "common/db_driver.h"
#include "common/module_identity.h"
#include "common/rc.h"
#include "connection.h"

TQ_MODULE_IDENTITY("TqDBSQLite3");

namespace NS_TqDBSQLite3 {
namespace {

using CDriver = tq::DBDriverOf<CConnection>;

bool getService(IModuleServices*, void** service) {
  if (!service) return false;
  auto* driver = new (std::nothrow) CDriver;
  if (!driver) return false;
  *service = static_cast<TqDBDriver*>(driver);
  return true;
}

void freeService(void* service) {
  if (service) static_cast<TqDBDriver*>(service)->Release();
}

}  // namespace
}  // namespace NS_TqDBSQLite3

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(NS_TqDBSQLite3::getService, NS_TqDBSQLite3::freeService);
