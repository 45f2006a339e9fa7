// The plug-in contract shared by every host and plug-in of the system: the router and its
// modules, the DB library and its drivers, the table library and its drivers, and the core
// library's statistics plug-in.
//
// A plug-in is a service object obtained through a pair of entry functions, "GetService" and
// "FreeService" (exported under these plain names by a plug-in library, or held in a host's
// registry of linked-in plug-ins), and accepted by its host only after the version handshake
// IMQPlugin::CheckVersion. Every module interface derives from the IMQPluginImpl instance of
// its own version, so the version belongs to the interface type; IMQPlugin is a virtual base,
// and a host reaches it from the typed service pointer that GetService handed out.
//
// This header holds the handshake and the entry pair only; each host declares its own
// interfaces in a contract of its own (common/router_module.h for the router and its modules,
// common/db_driver.h for the DB library and its drivers), and common/service_driver.h loads.
//
// A plug-in writes its two entry functions (the service's making and release are its own) and
// publishes them once, the way its kind is found:
//
//   TQ_PLUGIN_ENTRY_PAIR("RouterPM", getService, freeService);  // linked into its host's binary:
//                                                                // entered in the binary's
//                                                                // registry, loaded as ":RouterPM:"
//   TQ_PLUGIN_EXPORTED_ENTRY_PAIR(getService, freeService);      // a plug-in library: exported as
//                                                                // "GetService" and "FreeService"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "TqSys.h"

// ----------------------------------------------------------------------------- handshake

// The build letter of this system's release builds; a plug-in refuses any other host build.
constexpr char kPluginBuild = 'r';

struct IMQPlugin {
  // Always stores the plug-in's own version and build letter in the out arguments (each may
  // be null). 0: the host is accepted; 0xA COMMON:INVALID_INTERFACE_VERSION: the host's version
  // does not fit; 0x12 COMMON:WRONG_BUILD: the version fits but hostBuild is not 'r'.
  virtual TqErr CheckVersion(int32_t hostMajor, int32_t hostMinor, int32_t* major,
                             int32_t* minor, char hostBuild, char* build) = 0;

 protected:
  ~IMQPlugin() = default;
};

// Which host versions a plug-in written for Host accepts: the host's major must equal kMajor
// and its minor be at least kMinMinor. Each host interface specialises it.
template <class Host>
struct PluginHostVersion;

template <int32_t Major, int32_t Minor, class Host>
struct IMQPluginImpl : virtual IMQPlugin {
  static constexpr int32_t kVersionMajor = Major;
  static constexpr int32_t kVersionMinor = Minor;

  TqErr CheckVersion(int32_t hostMajor, int32_t hostMinor, int32_t* major, int32_t* minor,
                     char hostBuild, char* build) override {
    if (major) *major = Major;
    if (minor) *minor = Minor;
    if (build) *build = kPluginBuild;
    if (hostMajor != PluginHostVersion<Host>::kMajor ||
        hostMinor < PluginHostVersion<Host>::kMinMinor)
      return TQERR_COMMON_INVALID_INTERFACE_VERSION;
    if (hostBuild != kPluginBuild) return TQERR_COMMON_WRONG_BUILD;
    return 0;
  }

 protected:
  ~IMQPluginImpl() = default;
};

struct IModuleServices;  // the router's host interface (common/router_module.h)

// Entry functions of a plug-in. GetService makes the service for this host and stores it in
// *service (typed as the plug-in's module interface, e.g. IStat*); false when nothing was made
// (a null argument, a service that already exists, no memory). FreeService releases what
// GetService made; null does nothing.
extern "C" {
typedef bool (*TqPluginGetService)(IModuleServices* host, void** service);
typedef void (*TqPluginFreeService)(void* service);
}

namespace tq {

// The two entry functions of a plug-in.
struct ServiceEntries {
  TqPluginGetService getService = nullptr;
  TqPluginFreeService freeService = nullptr;
};

// The process-wide (per binary) registry of linked-in plug-ins, keyed by exact name. Filled by
// static initialisers (one thread), only read after main starts.
inline std::map<std::string, ServiceEntries>& StaticServiceRegistry() {
  static std::map<std::string, ServiceEntries> registry;
  return registry;
}

// Enters a pair under a name; an entry of the same name already there stays.
inline void registerStaticService(ServiceEntries entries, const char* name) {
  if (!name) return;
  StaticServiceRegistry().emplace(name, entries);
}

}  // namespace tq

// A linked-in plug-in's pair, entered under registryName during static initialisation.
#define TQ_PLUGIN_ENTRY_PAIR(registryName, getService, freeService)                         \
  namespace {                                                                                \
  [[maybe_unused]] const bool tqPluginEntryPair =                                            \
      (tq::registerStaticService({&(getService), &(freeService)}, registryName), true);      \
  }                                                                                          \
  static_assert(true, "")

// A plug-in library's pair, exported under the names its loader asks for. At global namespace
// scope.
#define TQ_PLUGIN_EXPORTED_ENTRY_PAIR(getService, freeService)                              \
  extern "C" __attribute__((visibility("default"))) bool GetService(IModuleServices* host,  \
                                                                     void** service) {      \
    return (getService)(host, service);                                                      \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) void FreeService(void* service) {        \
    (freeService)(service);                                                                  \
  }                                                                                          \
  static_assert(true, "")
