/*
 * Loads a data-source plug-in by name, asks its driver service for a data source, and unloads the
 * plug-in again when the last reference to that source is released. The loader object is passed to
 * the plug-in's CreateDS and read back from the data source in releaseDataSource. Ownership of the
 * loader therefore passes from createCustomDataSource to the data source on success. It comes back
 * to releaseDataSource only when Release reports the final reference.
 */
#include "repl/server/custom_ds.h"

#include <memory>

#include "repl/server/server_library.h"

namespace nm_TqReplServer {

TqErr createCustomDataSource(const char* driver, const char* section, TqDBConnection* connection,
                             ITqReplDS** out) {
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto holder = std::make_unique<tq::CServiceDriver>();
  if (!holder->Load(driver)) {
    TQLOG_GATED(TqLogErrorEx, kLogUtils, "can't load DS dll %s", driver);
    holder->Unload();
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  auto* service = holder->GetServiceAs<ITqReplDSDriver>(
      nullptr, tq::PluginVersion{PluginHostVersion<TqReplDSHost>::kMajor,
                                 PluginHostVersion<TqReplDSHost>::kMinMinor},
      tq::PluginVersion{kReplDSDriverMajor, 0});
  if (!service) {
    TQLOG_GATED(TqLogErrorEx, kLogUtils, "can't get DS driver %s", driver);
    holder->Unload();
    return TQERR_DB_DRIVER_ERROR;
  }
  ITqReplDS* ds = nullptr;
  TqErr e = service->CreateDS(&ds, connection, holder.get(), section ? section : "");
  // A driver that reports success but yields no data source still fails, with an internal error,
  // so the caller never receives a null out on a zero result.
  if (e != 0 || !ds) {
    if (e == 0) e = TQERR_COMMON_INTERNAL_ERROR;
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogUtils,
                "Cannot create custom DS;out-stream section '%s'", section ? section : "");
    holder->Unload();
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kLogUtils, "ds from driver %s created", driver);
  // Release rather than let the unique_ptr delete: from here the data source carries the loader,
  // and releaseDataSource deletes it.
  holder.release();  // the data source's now
  *out = ds;
  return 0;
}

TqErr releaseDataSource(ITqReplDS* ds) {
  if (!ds) return TQERR_COMMON_WRONG_ARGUMENTS;
  tq::CServiceDriver* holder = nullptr;
  TqErr e = ds->GetServiceDriver(&holder);
  if (e == TQERR_COMMON_NOT_SUPPORTED) {
    ds->Release();
    return 0;
  }
  if (e != 0) return e;
  if (!holder) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A nonzero count means other holders remain, so the plug-in stays loaded until their release.
  if (ds->Release() != 0) return 0;
  // The last reference: the plug-in's code is no longer running, so it may go.
  holder->Unload();
  delete holder;
  return 0;
}

}  // namespace nm_TqReplServer
