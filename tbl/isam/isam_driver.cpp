// The built-in in-memory driver ":TQISAM:": its service object and in-process entry functions.
#include <new>

#include "common/tbl_driver.h"
#include "tbl/isam/area_alloc.h"
#include "tbl/isam/database.h"
#include "tbl/include/TqTbl.h"

namespace NS_TqISAM {

class CDriver final : public TqTblDriver, public AreaObject {
 public:
  TqErr CreateConnection(TqTblConnection** out, TqTblHostControl* host) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    try {
      *out = new CDataBase(host);
    } catch (const std::bad_alloc&) {
      return TQERR_COMMON_NO_MEMORY;
    }
    return 0;
  }
  ~CDriver() = default;
};

}  // namespace NS_TqISAM

extern "C" {

bool GetISAMService(IModuleServices*, void** service) {
  if (!service) return false;
  try {
    *service = static_cast<TqTblDriver*>(new NS_TqISAM::CDriver);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void FreeISAMService(void* service) {
  if (service) delete static_cast<NS_TqISAM::CDriver*>(static_cast<TqTblDriver*>(service));
}

}  // extern "C"

// ":TQISAM:" is linked in: it is in this library's registry before any lookup.
TQ_PLUGIN_ENTRY_PAIR("TQISAM", GetISAMService, FreeISAMService);
