// A table-driver plug-in for the driver-manager tests. It reports the version it was built
// with and makes no connection: CreateConnection fails with 1 or hands out a connection that
// answers 5 (COMMON:NOT_IMPLEMENTED) to everything.
#include "common/tbl_driver.h"

namespace {

struct TestDriver final : TqTblDriver {
  TqErr CheckVersion(int32_t hostMajor, int32_t hostMinor, int32_t* major, int32_t* minor,
                     char hostBuild, char* build) override {
    if (major) *major = TEST_DRIVER_MAJOR;
    if (minor) *minor = TEST_DRIVER_MINOR;
    if (build) *build = 'r';
    if (hostMajor != 1) return TQERR_COMMON_INVALID_INTERFACE_VERSION;
    if (hostBuild != 'r') return TQERR_COMMON_WRONG_BUILD;
    return 0;
  }
  TqErr CreateConnection(TqTblConnection** out, TqTblHostControl*) override {
    if (TEST_DRIVER_FAIL) return TQERR_COMMON_NO_MEMORY;
    *out = nullptr;
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  ~TestDriver() = default;
};

bool getService(IModuleServices*, void** service) {
  *service = static_cast<TqTblDriver*>(new TestDriver);
  return true;
}

void freeService(void* service) { delete static_cast<TestDriver*>(static_cast<TqTblDriver*>(service)); }

}  // namespace

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(getService, freeService);
