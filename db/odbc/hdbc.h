// The ODBC connection handle of one connection and the statement handles allocated on it.
// The handle is allocated on the shared environment at the first open and freed at
// destruction; statements are counted so that the connection refuses to close while any is
// open. All members are guarded by lock_; callers that also hold the connection's lock take it
// first.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "TqSys.h"

namespace NS_TqDBODBC {

class CHDBC {
 public:
  CHDBC() = default;
  CHDBC(const CHDBC&) = delete;
  CHDBC& operator=(const CHDBC&) = delete;

  // Connects without prompting. 0x8001 when no handle can be had, 0x8000 DB:OPEN_ERROR when
  // the data source refuses. connectText reaches log lines with its passwords masked.
  TqErr OpenConnection(SQLHENV environment, const char* connectText);
  // 0x800D while statements are open; 0x8001 when SQLDisconnect fails; else 0.
  TqErr CloseConnection();
  TqErr AllocStmt(SQLHSTMT* out);
  TqErr FreeStmt(SQLHSTMT statement);
  // 3 COMMON:INTERNAL_ERROR (with a fatal line) when not connected.
  TqErr GetHDBC(SQLHDBC* out);
  uint32_t statementCount();

 protected:
  ~CHDBC();
  void setPacketSize(int32_t size) { packetSize_ = size; }

 private:
  int32_t packetSize_ = -1;      // -1: not set
  std::mutex lock_;
  SQLHDBC hdbc_ = SQL_NULL_HDBC;  // guarded by lock_
  uint32_t statements_ = 0;       // guarded by lock_
  bool connected_ = false;        // guarded by lock_
};

}  // namespace NS_TqDBODBC
