#include "environment.h"

#include <sqlext.h>

#include <mutex>
#include <string>

#include "diagnostics.h"
#include "platform/dynlib.h"

namespace NS_TqDBODBC {
namespace {

std::mutex g_lock;
SQLHENV g_environment = SQL_NULL_HENV;  // guarded by g_lock
int32_t g_users = 0;                    // guarded by g_lock

}  // namespace

TqErr acquireEnvironment() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_environment) {
    // The driver manager keeps blocks for the life of the process (its configuration cache,
    // what drivers leave at connect) that only its own globals point to. It is not made to
    // be unloaded: once this plug-in has used it, it stays loaded whatever becomes of the
    // plug-in, so those blocks stay owned rather than orphaned in unmapped memory.
    static const bool pinned = [] {
      std::string error;
      if (platform::dynlibPinOwner(reinterpret_cast<const void*>(&SQLAllocHandle), &error))
        return true;
      TQLOG_GATED(TqLogWarningEx, "tqdb-odbc", "Couldn't keep the ODBC driver manager loaded; %s",
                  error.c_str());
      return false;
    }();
    (void)pinned;
    SQLHENV env = SQL_NULL_HENV;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    if (!sqlSucceeded(rc)) {
      TQLOG_GATED(TqLogErrorEx, "tqdb-odbc", "Couldn't allocate environment handle;sql-error %d",
                  static_cast<int>(rc));
      return TQERR_DB_DRIVER_ERROR;
    }
    rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!sqlSucceeded(rc)) {
      std::string descr = BuildSqlErrorDescr(SQL_HANDLE_ENV, env, nullptr, nullptr);
      TQLOG_GATED(TqLogErrorEx, "tqdb-odbc",
                  "Couldn't set ODBC version attribute;sql-error %d;descr '%s'",
                  static_cast<int>(rc), descr.c_str());
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return TQERR_DB_DRIVER_ERROR;
    }
    g_environment = env;
  }
  ++g_users;
  return 0;
}

void releaseEnvironment() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_users <= 0) return;
  if (--g_users == 0 && g_environment) {
    SQLFreeHandle(SQL_HANDLE_ENV, g_environment);
    g_environment = SQL_NULL_HENV;
  }
}

SQLHENV currentEnvironment() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_environment;
}

}  // namespace NS_TqDBODBC
