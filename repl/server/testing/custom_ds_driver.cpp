// A custom data-source plug-in for the server library's tests, built once per variant with the
// version it reports and whether it refuses to create. Its data source serves the scheme of the
// DB connection it is given and holds the loader it received. It counts into the test
// program's memory: the environment variable TQ_REPLDS_TEST_COUNTERS holds the address of a
// CustomDSCounters (testing/custom_ds_counters.h) of the same process.
#include <cstdlib>
#include <cstring>

#include "TqDB.h"
#include "common/rc.h"
#include "common/repl_ds.h"
#include "repl/server/testing/custom_ds_counters.h"

namespace {

CustomDSCounters* counters() {
  const char* text = std::getenv("TQ_REPLDS_TEST_COUNTERS");
  return text ? reinterpret_cast<CustomDSCounters*>(std::strtoull(text, nullptr, 10)) : nullptr;
}

class TestDS final : public tq::RefCounted<ITqReplDS>, public ITqReplDSVersion {
 public:
  TestDS(TqDBConnection* db, tq::CServiceDriver* holder) : holder_(holder) {
    if (db) TqDBDuplicateConnectionHandle(db, &db_);
    if (counters()) ++counters()->liveDataSources;
  }
  ~TestDS() override {
    if (db_) TqDBFreeConnection(db_);
    if (counters()) --counters()->liveDataSources;
  }
  TqErr AttachServer(TqDBScheme*, uintptr_t* cookie) override {
    *cookie = reinterpret_cast<uintptr_t>(this);
    if (counters()) ++counters()->attached;
    return 0;
  }
  TqErr DetachServer(uintptr_t cookie) override {
    if (counters() && cookie == reinterpret_cast<uintptr_t>(this)) --counters()->attached;
    return 0;
  }
  TqErr GetServiceDriver(tq::CServiceDriver** holder) override {
    *holder = holder_;
    return 0;
  }
  TqErr GetScheme(TqDBScheme** scheme) override {
    if (!db_) return TQERR_COMMON_NOT_SUPPORTED;
    return TqDBGetSchemeFromConnection(db_, scheme);
  }
  bool IsSameSource(const void* key) override { return key && key == db_; }
  TqErr EnumRecords(uintptr_t, TqACL*, const char*, TqDBTableScheme*, int64_t, int64_t, uint32_t,
                    TqReplDSEnumProc, void*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr GetMinRevision(uintptr_t, TqDBTableScheme*, int64_t*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr GetFirstLiveRevision(uintptr_t, TqDBTableScheme*, int64_t*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr IsOnlineServerTable(uintptr_t, TqDBTableScheme*, uint8_t* out) override {
    *out = 0;
    return 0;
  }
  TqErr GetFirstOnlineRevision(uintptr_t, TqDBTableScheme*, int64_t*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr GetNextRevision(uintptr_t, TqDBTableScheme*, int64_t*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr SetNextRevision(uintptr_t, TqDBTableScheme*, int64_t) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }

 private:
  tq::CServiceDriver* holder_;
  TqDBConnection* db_ = nullptr;
};

struct TestDriver final : ITqReplDSDriver,
                          IMQPluginImpl<TEST_DS_MAJOR, TEST_DS_MINOR, TqReplDSHost> {
  TqErr CreateDS(ITqReplDS** out, TqDBConnection* db, tq::CServiceDriver* holder,
                 const char*) override {
    if (TEST_DS_FAIL) return TQERR_DB_NOT_CONNECTED;
    *out = new TestDS(db, holder);
    return 0;
  }
  ~TestDriver() = default;
};

bool getService(IModuleServices*, void** service) {
  *service = static_cast<ITqReplDSDriver*>(new TestDriver);
  return true;
}

void freeService(void* service) {
  if (counters()) ++counters()->freeService;
  delete static_cast<TestDriver*>(static_cast<ITqReplDSDriver*>(service));
}

}  // namespace

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(getService, freeService);
