// The one plug-in loader of the system: the holder CServiceDriver and the in-process registry
// StaticServiceRegistry, used by the router for its modules and by the DB library, the table
// library and the replication server for their drivers and data sources (common/plugin.h
// holds the contract the plug-ins implement).
//
// Names. A name that begins with ':' is a registry name: the text between the first
// character and the last ':' (1 to 259 characters) is looked up in this binary's registry, so
// ":RouterRoute:" and ":RouterRoute:tail" both find "RouterRoute"; nothing found fails without
// a log line (the caller's line names it). Any other name is a plug-in library loaded through
// platform/dynlib.h ("X.dll" or "X" is libX.so, then X.so) whose exports "GetService" and
// "FreeService" are taken; failures go to the system log under "servicedriver".
//
// Each binary has its own registry: everything here is inline with hidden visibility, so the
// router's linked-in modules, the table library's ":TQISAM:" and the DB library's (empty)
// registry never see one another. Registration happens in static initialisers; lookups after
// main starts only read it.
//
// Handshake. GetService is called once per load with the caller's host object; the service's
// IMQPlugin base is then asked CheckVersion with the caller's host version and build 'r'. The
// service is accepted when the check answers 0 with the wanted major and at least the wanted
// minor; otherwise one error line ("Version mismatch: ...", "Build mismatch: ..." or "Unknown
// load error: ...") and the holder unloads itself.
//
// Load count. A holder starts with count 1; a holder shared by several owners (a DB driver
// record kept by a connection and the driver that must stay in memory) gets AddLoad from each
// further owner. Unload drops one count; the last one calls FreeService and frees the library.
// Loading and unloading one holder happen on one thread at a time; the count is atomic so that
// owners on other threads may add and drop theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "TqSys.h"
#include "common/plugin.h"
#include "platform/dynlib.h"

namespace tq {

// Interface versions on either side of the handshake.
struct PluginVersion {
  int32_t major = 0;
  int32_t minor = 0;
};

class CServiceDriver {
 public:
  static constexpr size_t kMaxRegistryName = 259;

  CServiceDriver() = default;
  // A holder is unloaded by its owner; destroying a loaded holder leaves the plug-in loaded.
  ~CServiceDriver() = default;
  CServiceDriver(const CServiceDriver&) = delete;
  CServiceDriver& operator=(const CServiceDriver&) = delete;

  // Loads the plug-in of that name (see the header comment); whatever the holder held before
  // is released first, the load count stays as it is. False on any failure; a library that
  // lacks an export stays loaded until Unload.
  bool Load(const char* name) {
    releaseHeld();
    if (!name) return false;
    if (name[0] == ':') {
      const char* last = std::strrchr(name, ':');
      size_t length = static_cast<size_t>(last - name);
      if (length < 2 || length - 1 > kMaxRegistryName) return false;
      auto& registry = StaticServiceRegistry();
      auto found = registry.find(std::string(name + 1, length - 1));
      if (found == registry.end()) return false;
      registry_ = true;
      getService_ = found->second.getService;
      freeService_ = found->second.freeService;
      return true;
    }
    std::string error;
    library_ = platform::dynlibLoad(name, &error);
    if (!library_) {
      TqSystemLogEx(1, "servicedriver", 1, "Couldn't load library '%s' : '%s'", name,
                    systemText(error).c_str());
      return false;
    }
    getService_ = reinterpret_cast<TqPluginGetService>(
        platform::dynlibSymbol(library_, "GetService", &error));
    if (!getService_) {
      TqSystemLogEx(1, "servicedriver", 1,
                    "Couldn't get 'GetService' address in dynamic library '%s' : '%s'", name,
                    systemText(error).c_str());
      return false;
    }
    freeService_ = reinterpret_cast<TqPluginFreeService>(
        platform::dynlibSymbol(library_, "FreeService", &error));
    if (!freeService_) {
      TqSystemLogEx(1, "servicedriver", 1,
                    "Couldn't get 'FreeService' address in dynamic library '%s': %s", name,
                    systemText(error).c_str());
      return false;
    }
    return true;
  }

  // The service object (as GetService stored it), obtained once per load and accepted by the
  // handshake; null when nothing is loaded, GetService fails or the handshake refuses it (the
  // holder is then unloaded). pluginOf turns the stored pointer into its IMQPlugin base.
  void* GetService(IModuleServices* host, PluginVersion hostVersion, PluginVersion wanted,
                   IMQPlugin* (*pluginOf)(void*)) {
    if ((!library_ && !registry_) || !getService_ || !freeService_ || !pluginOf) return nullptr;
    if (service_) return service_;
    void* service = nullptr;
    if (!getService_(host, &service) || !service) return nullptr;
    service_ = service;
    int32_t major = 0;
    int32_t minor = 0;
    char build = 0;
    TqErr rc = pluginOf(service)->CheckVersion(hostVersion.major, hostVersion.minor, &major,
                                                &minor, kPluginBuild, &build);
    if (rc == 0 && major == wanted.major && minor >= wanted.minor) return service_;
    if (rc == 0 || rc == TQERR_COMMON_INVALID_INTERFACE_VERSION) {
      TQLOG_GATED(TqLogError, "Version mismatch: we want module v.%02d.%02d, was loaded v.%02d.%02d",
                  wanted.major, wanted.minor, major, minor);
    } else if (rc == TQERR_COMMON_WRONG_BUILD) {
      TQLOG_GATED(TqLogError, "Build mismatch: we want core build '%c', was loaded '%c'",
                  kPluginBuild, build);
    } else {
      TQLOG_GATED(TqLogError, "Unknown load error: 0x%08X", rc);
    }
    Unload();
    return nullptr;
  }

  // The typed form: Service is the interface type that the plug-in stored.
  template <class Service>
  Service* GetServiceAs(IModuleServices* host, PluginVersion hostVersion, PluginVersion wanted) {
    return static_cast<Service*>(GetService(host, hostVersion, wanted, &pluginBaseOf<Service>));
  }

  // Drops one load count; the last one frees the service and the library and empties the
  // holder. A holder that still has other owners stays loaded. An empty holder does nothing.
  void Unload() {
    if (!library_ && !registry_) return;
    if (loadCount_.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
    releaseHeld();
  }

  // Another owner shares the holder: one more Unload is needed before it unloads.
  void AddLoad() { loadCount_.fetch_add(1, std::memory_order_relaxed); }

  int32_t loadCount() const { return loadCount_.load(std::memory_order_relaxed); }
  bool loaded() const { return library_ || registry_; }
  bool inProcess() const { return registry_; }
  void* service() const { return service_; }

 private:
  template <class Service>
  static IMQPlugin* pluginBaseOf(void* service) {
    return static_cast<IMQPlugin*>(static_cast<Service*>(service));
  }

  // The system error text as the loader's log lines show it, at most 63 characters.
  static std::string systemText(const std::string& error) { return error.substr(0, 63); }

  // Frees whatever is held, without looking at the load count.
  void releaseHeld() {
    if (service_ && freeService_) freeService_(service_);
    if (library_) platform::dynlibFree(library_);
    library_ = nullptr;
    getService_ = nullptr;
    freeService_ = nullptr;
    service_ = nullptr;
    registry_ = false;
  }

  void* library_ = nullptr;                 // null for a registry entry
  TqPluginGetService getService_ = nullptr;
  TqPluginFreeService freeService_ = nullptr;
  void* service_ = nullptr;                 // null until obtained
  std::atomic<int32_t> loadCount_{1};
  bool registry_ = false;                   // the entries came from StaticServiceRegistry
};

}  // namespace tq
