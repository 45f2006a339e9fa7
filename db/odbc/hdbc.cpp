/*
 * Owns one ODBC connection handle. OpenConnection allocates it on the given environment the first
 * time, optionally sets the packet size, and connects without prompting. CloseConnection
 * disconnects, and the destructor closes and then frees the handle. AllocStmt and FreeStmt count
 * the statement handles, and CloseConnection refuses while that count is not zero. Each public
 * method holds lock_ for its whole body, so the handle, the count and the connected flag change
 * together.
 */
#include "hdbc.h"

#include "TqDB.h"
#include "diagnostics.h"

namespace NS_TqDBODBC {
namespace {
constexpr const char* kCategory = "tqdb-odbc";
}

CHDBC::~CHDBC() {
  // CloseConnection takes lock_ itself, so it must run before the guard is taken, since std::mutex
  // is not recursive.
  CloseConnection();
  std::lock_guard<std::mutex> guard(lock_);
  if (hdbc_) SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  hdbc_ = SQL_NULL_HDBC;
}

TqErr CHDBC::OpenConnection(SQLHENV environment, const char* connectText) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string masked = tq::db::maskPasswords(connectText);
  // The handle survives a failed connect or a disconnect and is reused by the next OpenConnection.
  if (!hdbc_) {
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, environment, &hdbc_);
    if (!sqlSucceeded(rc)) {
      // No connection handle exists yet, so the environment's diagnostics describe the failure.
      std::string descr = BuildSqlErrorDescr(SQL_HANDLE_ENV, environment, nullptr, nullptr);
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Couldn't allocate connection handle;sql-error %d;descr '%s'",
                  static_cast<int>(rc), descr.c_str());
      hdbc_ = SQL_NULL_HDBC;
      return TQERR_DB_DRIVER_ERROR;
    }
  }
  // A packet size that cannot be set is only logged, and the connect goes on.
  if (packetSize_ != -1) {
    SQLRETURN rc = SQLSetConnectAttr(hdbc_, SQL_ATTR_PACKET_SIZE,
                                     reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(packetSize_)),
                                     SQL_IS_INTEGER);
    if (!sqlSucceeded(rc)) {
      std::string descr = BuildSqlErrorDescr(SQL_HANDLE_DBC, hdbc_, nullptr, nullptr);
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Couldn't set network packet size;conn_str '%s';sql-error %d;descr '%s'",
                  masked.c_str(), static_cast<int>(rc), descr.c_str());
    } else {
      TQLOG_GATED(TqLogInfoEx, kCategory,
                  "Connection parameter Network Packet Size was set to %d;conn_str '%s';dbc 0x%p",
                  packetSize_, masked.c_str(), hdbc_);
    }
  }
  SQLCHAR out[1024] = {};
  SQLSMALLINT outLength = 0;
  SQLRETURN rc = SQLDriverConnect(hdbc_, nullptr,
                                  reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectText)),
                                  SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
  // connected_ stays false on failure, so a later CloseConnection does not call SQLDisconnect and
  // GetHDBC refuses.
  if (!sqlSucceeded(rc)) {
    std::string descr = BuildSqlErrorDescr(SQL_HANDLE_DBC, hdbc_, nullptr, nullptr);
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't establish connection;conn_str '%s';sql-error %d;descr '%s'",
                masked.c_str(), static_cast<int>(rc), descr.c_str());
    return TQERR_DB_OPEN_ERROR;
  }
  connected_ = true;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Connection established;conn_str '%s';dbc 0x%p",
              masked.c_str(), hdbc_);
  return 0;
}

TqErr CHDBC::CloseConnection() {
  std::lock_guard<std::mutex> guard(lock_);
  // The close is refused before SQLDisconnect is tried, so the connection stays connected and
  // usable.
  if (statements_ != 0) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't close connection because not all statements are closed yet;dbc 0x%p;"
                "count %d",
                hdbc_, static_cast<int>(statements_));
    return TQERR_DB_CANT_CLOSE_WITH_ACTIVE_OBJECTS;
  }
  if (connected_) {
    SQLRETURN rc = SQLDisconnect(hdbc_);
    if (!sqlSucceeded(rc)) {
      std::string descr = BuildSqlErrorDescr(SQL_HANDLE_DBC, hdbc_, nullptr, nullptr);
      TQLOG_GATED(TqLogErrorEx, kCategory, "Couldn't close connection;dbc 0x%p;sql-error %d;descr '%s'",
                  hdbc_, static_cast<int>(rc), descr.c_str());
      return TQERR_DB_DRIVER_ERROR;
    }
    TQLOG_GATED(TqLogInfoEx, kCategory, "Connection closed;dbc 0x%p", hdbc_);
    // The flag is cleared only after a successful disconnect; a failed one leaves the connection
    // marked as connected.
    connected_ = false;
  }
  return 0;
}

TqErr CHDBC::AllocStmt(SQLHSTMT* out) {
  std::lock_guard<std::mutex> guard(lock_);
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc_, out);
  if (!sqlSucceeded(rc)) {
    std::string descr = BuildSqlErrorDescr(SQL_HANDLE_DBC, hdbc_, nullptr, nullptr);
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't allocate statement handle;dbc 0x%p;sql-error %d;descr '%s'", hdbc_,
                static_cast<int>(rc), descr.c_str());
    *out = SQL_NULL_HSTMT;
    return TQERR_DB_DRIVER_ERROR;
  }
  // The count grows only when a handle was actually allocated; on failure *out is set to null.
  ++statements_;
  return 0;
}

TqErr CHDBC::FreeStmt(SQLHSTMT statement) {
  std::lock_guard<std::mutex> guard(lock_);
  SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (!sqlSucceeded(rc)) {
    std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, statement, nullptr, nullptr);
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't free statement handle;stmt 0x%p;dbc 0x%p;sql-error %d;descr '%s'",
                statement, hdbc_, static_cast<int>(rc), descr.c_str());
    return TQERR_DB_DRIVER_ERROR;
  }
  // A handle that the driver cannot free stays counted, which keeps CloseConnection refusing.
  --statements_;
  return 0;
}

TqErr CHDBC::GetHDBC(SQLHDBC* out) {
  std::lock_guard<std::mutex> guard(lock_);
  // Callers get no handle before a successful OpenConnection or after CloseConnection.
  if (!connected_) {
    TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  *out = hdbc_;
  return 0;
}

uint32_t CHDBC::statementCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return statements_;
}

}  // namespace NS_TqDBODBC
