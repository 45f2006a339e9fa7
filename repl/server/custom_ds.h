// Custom data sources: plug-ins loaded by name on the one plug-in loader (tq::CServiceDriver),
// whose service (ITqReplDSDriver, common/repl_ds.h) creates a data source that keeps the
// loader and gives it back through GetServiceDriver. Every holder of any data source releases
// its reference through releaseDataSource, so that the release that drops a custom data
// source's last reference also unloads its plug-in.
#pragma once

#include "common/repl_ds.h"
#include "TqDB.h"

namespace nm_TqReplServer {

// TqReplServerCreateCustomDS and TqReplServerFreeCustomDS without the start check.
TqErr createCustomDataSource(const char* driver, const char* section, TqDBConnection* connection,
                             ITqReplDS** out);
TqErr releaseDataSource(ITqReplDS* ds);

// One reference of a data source, released through releaseDataSource when it goes.
class ScopedDataSource {
 public:
  ScopedDataSource() = default;
  explicit ScopedDataSource(ITqReplDS* ds) : ds_(ds) {}
  ~ScopedDataSource() { reset(); }
  ScopedDataSource(const ScopedDataSource&) = delete;
  ScopedDataSource& operator=(const ScopedDataSource&) = delete;

  ITqReplDS* get() const { return ds_; }
  ITqReplDS* release() {
    ITqReplDS* ds = ds_;
    ds_ = nullptr;
    return ds;
  }
  TqErr reset(ITqReplDS* ds = nullptr) {
    TqErr e = ds_ ? releaseDataSource(ds_) : 0;
    ds_ = ds;
    return e;
  }

 private:
  ITqReplDS* ds_ = nullptr;
};

}  // namespace nm_TqReplServer
