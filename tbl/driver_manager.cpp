#include "tbl/driver_manager.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/dynlib.h"
#include "tbl/include/TqTbl.h"

namespace NS_TqTbl {

namespace {

// The drivers linked into this library, by the name between the colons.
struct BuiltinDriver {
  const char* name;
  TqPluginGetService getService;
  TqPluginFreeService freeService;
};
const BuiltinDriver kBuiltin[] = {
    {"TQISAM", GetISAMService, FreeISAMService},
};

void unload(TqTblHostControl* host) {
  if (host->inProcess || host->module) {
    if (host->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (host->service && host->freeService) host->freeService(host->service);
      if (host->module) platform::dynlibFree(host->module);
    }
  }
  host->module = nullptr;
  host->getService = nullptr;
  host->freeService = nullptr;
  host->service = nullptr;
  host->inProcess = false;
}

void freeHost(TqTblHostControl* host) {
  unload(host);
  delete host;
}

bool loadByName(TqTblHostControl* host, const char* name) {
  unload(host);
  host->refs.store(1, std::memory_order_relaxed);
  if (name[0] == ':') {
    host->inProcess = true;
    const char* last = std::strrchr(name, ':');
    size_t len = static_cast<size_t>(last - name) - (last > name ? 1 : 0);
    if (last == name || len < 1 || len > 259) return false;
    std::string inner(name + 1, len);
    for (const BuiltinDriver& d : kBuiltin) {
      if (inner == d.name) {
        host->getService = d.getService;
        host->freeService = d.freeService;
        return true;
      }
    }
    return false;
  }
  std::string error;
  void* module = platform::dynlibLoad(name, &error);
  if (!module) {
    TqSystemLogEx(3, "servicedriver", 0, "Couldn't load library '%s' : '%s'", name, error.c_str());
    return false;
  }
  auto getService = reinterpret_cast<TqPluginGetService>(platform::dynlibSymbol(module, "GetService", &error));
  if (!getService) {
    TqSystemLogEx(3, "servicedriver", 0, "Couldn't get 'GetService' address in dynamic library '%s' : '%s'", name,
                  error.c_str());
    platform::dynlibFree(module);
    return false;
  }
  auto freeService = reinterpret_cast<TqPluginFreeService>(platform::dynlibSymbol(module, "FreeService", &error));
  if (!freeService) {
    TqSystemLogEx(3, "servicedriver", 0, "Couldn't get 'FreeService' address in dynamic library '%s': %s", name,
                  error.c_str());
    platform::dynlibFree(module);
    return false;
  }
  host->module = module;
  host->getService = getService;
  host->freeService = freeService;
  return true;
}

TqTblDriver* getService(TqTblHostControl* host) {
  if (host->service) return host->service;
  void* raw = nullptr;
  if (!host->getService || !host->getService(nullptr, &raw) || !raw) return nullptr;
  auto* driver = static_cast<TqTblDriver*>(raw);
  host->service = driver;  // so that unloading frees it
  int32_t major = 0, minor = 0;
  char build = 0;
  IMQPlugin* plugin = driver;
  TqErr rc = plugin->CheckVersion(PluginHostVersion<TqTblHostControl>::kMajor,
                                  PluginHostVersion<TqTblHostControl>::kMinMinor, &major, &minor,
                                  kPluginBuild, &build);
  if (rc == 0 && major == kTblDriverMajor && minor >= kTblDriverMinMinor) return driver;
  if (rc == 0 || rc == TQERR_COMMON_INVALID_INTERFACE_VERSION)
    TqLogError("Version mismatch: we want module v.%02d.%02d, was loaded v.%02d.%02d", kTblDriverMajor,
               kTblDriverMinMinor, major, minor);
  else if (rc == TQERR_COMMON_WRONG_BUILD)
    TqLogError("Build mismatch: we want core build '%c', was loaded '%c'", kPluginBuild, build);
  else
    TqLogError("Unknown load error: 0x%08X", rc);
  unload(host);
  return nullptr;
}

}  // namespace

TqErr CreateConnection(const char* driver, TqTblConnection** out) {
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* host = new (std::nothrow) TqTblHostControl;
  if (!host) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, "tqtbl", "Cannot create connection with driver '%s'",
                driver);
    return TQERR_COMMON_NO_MEMORY;
  }
  if (!loadByName(host, driver)) {
    TQLOG_GATED(TqLogErrorEx, "tqtbl", "can't load Tbl-driver '%s'", driver);
    freeHost(host);
    return TQERR_DB_DRIVER_ERROR;
  }
  TqTblDriver* service = getService(host);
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
  TqErr rc = connection->GetHostControl(&host);
  if (rc) return rc;
  if (!host) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (connection->Release() > 0) return 0;
  freeHost(host);
  return 0;
}

}  // namespace NS_TqTbl
