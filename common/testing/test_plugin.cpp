// A plug-in library for the loader's tests. Built several times with different definitions:
// TEST_PLUGIN_MAJOR / TEST_PLUGIN_MINOR give the version it reports, TEST_PLUGIN_NO_FREE
// leaves out the "FreeService" export. "TestPluginLive" counts the service objects alive.
#include <atomic>

#include "common/router_module.h"

#define TEST_PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_live{0};

struct CTestPlugin final : IMQPluginImpl<TEST_PLUGIN_MAJOR, TEST_PLUGIN_MINOR, IModuleServices> {
  CTestPlugin() { ++g_live; }
  ~CTestPlugin() { --g_live; }
};

}  // namespace

TEST_PLUGIN_API int TestPluginLive() { return g_live.load(); }

TEST_PLUGIN_API bool GetService(IModuleServices*, void** service) {
  if (!service) return false;
  *service = static_cast<IMQPlugin*>(new CTestPlugin);
  return true;
}

#ifndef TEST_PLUGIN_NO_FREE
TEST_PLUGIN_API void FreeService(void* service) {
  delete dynamic_cast<CTestPlugin*>(static_cast<IMQPlugin*>(service));
}
#endif
