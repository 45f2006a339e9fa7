// The plug-in entry of the SQLite3 driver: the service object CDriver (module version 8.0
// for host 1.0, build 'r'), the exports "GetService" and "FreeService" and the module identity
// ("TqDBSQLite3" load-once guard, version note, "BinaryModule" statistics).
#include <new>

#include "common/db_driver.h"
#include "common/module_identity.h"
#include "common/rc.h"
#include "connection.h"
#include "platform/version_note.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace NS_TqDBSQLite3 {
namespace {

__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqDBSQLite3"};
__attribute__((init_priority(102))) tq::BinaryModuleRegistration g_registration;

class CDriver final : public tq::RefCounted<TqDBDriver>,
                      public IMQPluginImpl<8, 0, TqDBHostControl> {
 public:
  TqErr CheckVersion(int32_t hostMajor, int32_t hostMinor, int32_t* major, int32_t* minor,
                     char hostBuild, char* build) override {
    return IMQPluginImpl<8, 0, TqDBHostControl>::CheckVersion(hostMajor, hostMinor, major, minor,
                                                              hostBuild, build);
  }
  TqErr CreateConnection(TqDBConnection** out, TqDBHostControl* host) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    *out = new (std::nothrow) CConnection(host);
    return *out ? 0 : TQERR_COMMON_NO_MEMORY;
  }
};

}  // namespace
}  // namespace NS_TqDBSQLite3

#define TQDBSQLITE3_PLUGIN_API extern "C" __attribute__((visibility("default")))

TQDBSQLITE3_PLUGIN_API bool GetService(IModuleServices*, void** service) {
  if (!service) return false;
  auto* driver = new (std::nothrow) NS_TqDBSQLite3::CDriver;
  if (!driver) return false;
  *service = static_cast<TqDBDriver*>(driver);
  return true;
}

TQDBSQLITE3_PLUGIN_API void FreeService(void* service) {
  if (service) static_cast<TqDBDriver*>(service)->Release();
}
