/*
 * Handles the proxy's lifetime. Connect builds and connects a CConnection under the lock,
 * Disconnect drops it only once it has disconnected, and acquireInner hands out references for the
 * forwarded calls.
 */
#include "conn_proxy.h"

#include <new>

#include "environment.h"

namespace NS_TqDBODBC {

CConnProxy::~CConnProxy() {
  if (inner_) {
    TqErr rc = inner_->Disconnect();
    if (rc != 0 && host_) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqdb-odbc",
                  "Connection can't be disconnected on destruction. Library remains in memory.");
      // The ODBC connection may still be open: the driver's code must stay loaded.
      host_->AddLoad();
    }
    // The inner reference is released whatever Disconnect returned.
    inner_->Release();
    inner_ = nullptr;
  }
}

CConnection* CConnProxy::acquireInner() {
  std::lock_guard<std::mutex> guard(lock_);
  // The reference is taken under the lock, so a concurrent Disconnect can't free the connection
  // before the caller holds it.
  if (inner_) inner_->AddRef();
  return inner_;
}

TqErr CConnProxy::Connect(TqDBScheme* scheme, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (inner_) return TQERR_DB_ALREADY_CONNECTED;
  TqDBScheme* reference = nullptr;
  TqDBMakeNewPtrScheme(scheme, &reference);
  auto* connection = new (std::nothrow) CConnection(reference);
  if (!connection) {
    TqSchemeFreeScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr rc = connection->ConnectWith(text, currentEnvironment());
  if (rc != 0) {
    // The connection owns the scheme reference, so this Release frees it too; only the allocation
    // failure above frees it directly.
    connection->Release();
    return rc;
  }
  inner_ = connection;
  return 0;
}

TqErr CConnProxy::Disconnect() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!inner_) return TQERR_DB_NOT_CONNECTED;
  TqErr rc = inner_->Disconnect();
  // A failed Disconnect keeps the inner connection, so the proxy still counts as connected.
  if (rc != 0) return rc;
  inner_->Release();
  inner_ = nullptr;
  return 0;
}

TqErr CConnProxy::GetHostControl(TqDBHostControl** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = host_;
  return 0;
}

}  // namespace NS_TqDBODBC
