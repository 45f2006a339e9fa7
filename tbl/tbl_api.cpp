// The TqTBL exports: thin shells that check their handles and pointers, call one operation of
// the connection or table interface and return its code unchanged. Exceptions never leave.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/tbl_driver.h"
#include "tbl/driver_manager.h"
#include "TqDB.h"
#include "tbl/include/TqTbl.h"

namespace {

// The option bit that TqTBLConnect applies before the connection's Connect; every other bit of an
// option word is applied after it.
constexpr uint32_t kOptionBeforeConnect = 0x200;
// The driver part of a Tbl connection string fits 271 characters.
constexpr size_t kMaxDriverName = 271;

// Matches '{0x' or '{0X' at the start; a null string never matches.
bool startsWithOptionWord(const char* s) { return s && strncasecmp(s, "{0x", 3) == 0; }

// Splits "driver;rest": the driver into *driver, the text after the ';' into *rest.
TqErr splitConnect(const char* tblConnect, std::string* driver, const char** rest) {
  // Only the first ';' splits, so later semicolons stay in rest; a string without one, such as
  // ':TQISAM:', is refused.
  const char* semi = std::strchr(tblConnect, ';');
  if (!semi) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t len = static_cast<size_t>(semi - tblConnect);
  // A driver part of 271 characters passes and 272 is refused; the API test's ':' plus 271 letters
  // plus ':' is 273.
  if (len > kMaxDriverName) return TQERR_COMMON_WRONG_ARGUMENTS;
  driver->assign(tblConnect, len);
  *rest = semi + 1;
  return 0;
}

// Runs one operation on a temporary, never connected connection of the string's driver.
template <class Op>
TqErr onTemporaryConnection(const char* tblConnect, Op op) {
  // Serves the create, delete and scheme calls, which act on a database named by the string rather
  // than on an open connection.
  std::string driver;
  const char* rest = nullptr;
  TqErr rc = splitConnect(tblConnect, &driver, &rest);
  if (rc) return rc;
  TqTblConnection* conn = nullptr;
  rc = NS_TqTbl::CreateConnection(driver.c_str(), &conn);
  if (rc) return rc;
  // The option word is skipped, not parsed: only the text after '}' reaches op. An unclosed word
  // frees the connection and returns TQERR_COMMON_WRONG_ARGUMENTS. TqTBLConnect answers
  // TQERR_COMMON_INTERNAL_ERROR for the same text.
  if (startsWithOptionWord(rest)) {
    const char* close = std::strchr(rest, '}');
    if (!close) {
      // maskPasswords keeps password values out of the logged text.
      TQLOG_GATED(TqLogErrorEx, "tqtbl", "There is no close bracket in %s", tq::db::maskPasswords(rest).c_str());
      NS_TqTbl::FreeConnection(conn);
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    rest = close + 1;
  }
  // The connection is freed whatever op returns, and op's code is passed back unchanged.
  rc = op(conn, rest);
  NS_TqTbl::FreeConnection(conn);
  return rc;
}

}  // namespace

extern "C" {

// Startup and cleanup only write a log line and return 0.
TqErr TqTBLStartup(void) {
  TQLOG_GATED(TqLogInfoEx, "tqtbl", "TqTBLStartup");
  return 0;
}

TqErr TqTBLCleanup(void) {
  TQLOG_GATED(TqLogInfoEx, "tqtbl", "TqTBLCleanup");
  return 0;
}

// Codes from the driver manager are returned as they come; only std::bad_alloc becomes
// TQERR_COMMON_NO_MEMORY.
TqErr TqTBLCreateConnection(const char* driver, TqTblConnection** out) {
  if (!driver || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    return NS_TqTbl::CreateConnection(driver, out);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// driverString may start with an option word '{0x...}'. Its bits are applied around Connect, and
// only the text after '}' reaches the driver. Without a word the whole string goes to Connect and
// no option call is made.
TqErr TqTBLConnect(TqTblConnection* conn, TqDBScheme* scheme, const char* driverString) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  bool haveOptions = false;
  uint32_t options = 0;
  if (startsWithOptionWord(driverString)) {
    const char* close = std::strchr(driverString, '}');
    if (!close) {
      TQLOG_GATED(TqLogErrorEx, "tqtbl", "There is no close bracket in %s",
                  tq::db::maskPasswords(driverString).c_str());
      // An unclosed word is refused before Connect with TQERR_COMMON_INTERNAL_ERROR.
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    // A signed 32-bit parse that saturates like the C library's 32-bit strtol.
    char* end = nullptr;
    errno = 0;
    // strtoll reads base 16 from just after '{', so the '0x' prefix is accepted. end must stop
    // exactly at '}': in '{0x4G}' it stops at 'G' and the word is refused.
    long long v = std::strtoll(driverString + 1, &end, 16);
    // Clamping makes either bound mean overflow. '{0xFFFFFFFF}' parses as 4294967295, is clamped
    // to INT32_MAX and refused, and so is the exact word 0x7FFFFFFF.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    if (end != close || v == INT32_MAX || v == INT32_MIN) {
      TQLOG_GATED(TqLogErrorEx, "tqtbl", "Can not convert %s to UINT32",
                  tq::db::maskPasswords(driverString + 1).c_str());
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    haveOptions = true;
    options = static_cast<uint32_t>(static_cast<int32_t>(v));
    driverString = close + 1;
  }
  TqErr rc;
  // Only bit 0x200 is set here, and the mask keeps all other current bits. A word of {0x0} passes
  // neither this test nor the one after Connect, so no option call is made.
  if (haveOptions && (options & kOptionBeforeConnect)) {
    rc = TqTBLSetOptionsEx(conn, kOptionBeforeConnect, kOptionBeforeConnect);
    if (rc) return rc;
  }
  rc = conn->Connect(scheme, driverString);
  // When Connect fails, the bits meant for after it are not applied, while a 0x200 bit set above
  // stays set.
  if (rc) return rc;
  if (haveOptions && (options & ~kOptionBeforeConnect)) {
    // The mask ~0x200 keeps the connection's own 0x200 bit and replaces all others with the word's
    // bits. For {0x240} this writes 0x40 after 0x200 went in before the connect.
    rc = TqTBLSetOptionsEx(conn, options & ~kOptionBeforeConnect, ~kOptionBeforeConnect);
    if (rc) return rc;
  }
  return 0;
}

// Splits the driver name off, creates a connection for it and connects with the rest. *out is
// written only on success; a failed connect frees the new connection.
TqErr TqTBLOpenConnection(TqDBScheme* scheme, const char* tblConnect, TqTblConnection** out) {
  if (!tblConnect || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string driver;
  const char* rest = nullptr;
  TqErr rc = splitConnect(tblConnect, &driver, &rest);
  if (rc) return rc;
  TqTblConnection* conn = nullptr;
  rc = TqTBLCreateConnection(driver.c_str(), &conn);
  if (rc) return rc;
  rc = TqTBLConnect(conn, scheme, rest);
  if (rc) {
    TqTBLFreeConnection(conn);
    return rc;
  }
  *out = conn;
  return 0;
}

TqErr TqTBLDisconnect(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->Disconnect();
}

// If Disconnect fails, the handle is kept and its code returned.
TqErr TqTBLCloseConnection(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr rc = conn->Disconnect();
  if (rc) return rc;
  return TqTBLFreeConnection(conn);
}

// A null handle returns 0, as the API test shows.
TqErr TqTBLFreeConnection(TqTblConnection* conn) { return NS_TqTbl::FreeConnection(conn); }

// Hands back the same pointer with one more reference, so each copy is freed on its own.
TqErr TqTBLDuplicateConnectionHandle(TqTblConnection* conn, TqTblConnection** out) {
  if (!conn || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  conn->AddRef();
  *out = conn;
  return 0;
}

TqErr TqTBLSetOptions(TqTblConnection* conn, uint32_t options) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->SetOptions(options);
}

TqErr TqTBLGetOptions(TqTblConnection* conn, uint32_t* options) {
  if (!conn || !options) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->GetOptions(options);
}

// Bits inside mask come from value, and the rest keep their current state. With options 0xC0,
// value 0 and mask 0x80 give (0 & 0x80) | (0xC0 & ~0x80) = 0x40.
TqErr TqTBLSetOptionsEx(TqTblConnection* conn, uint32_t value, uint32_t mask) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t old = 0;
  TqErr rc = conn->GetOptions(&old);
  if (rc) return rc;
  return conn->SetOptions((value & mask) | (old & ~mask));
}

TqErr TqTBLBeginTransaction(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->BeginTransaction();
}

TqErr TqTBLCommit(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->Commit();
}

// Commit2 alone among the transaction calls refuses a null argument.
TqErr TqTBLCommit2(TqTblConnection* conn, void* argument) {
  if (!conn || !argument) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->Commit2(argument);
}

TqErr TqTBLRollback(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->Rollback();
}

TqErr TqTBLOpenTableByIndex(TqTblConnection* conn, size_t tableNumber, TqTblTable** out) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->OpenTableByIndex(out, tableNumber);
}

TqErr TqTBLGetSchemeFromConnection(TqTblConnection* conn, TqDBScheme** out) {
  if (!conn || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->GetScheme(out);
}

TqErr TqTBLLoadDatabase(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->LoadDatabase();
}

TqErr TqTBLSaveDatabase(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->SaveDatabase();
}

TqErr TqTBLGetDBConnection(TqTblConnection* conn, TqDBConnection** out) {
  if (!conn || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->GetDBConnection(out);
}

TqErr TqTBLFlushChanges(TqTblConnection* conn) {
  if (!conn) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->FlushChanges();
}

TqErr TqTBLGetReplDS(TqTblConnection* conn, ITqReplDS** out) {
  if (!conn || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return conn->GetReplDS(out);
}

TqErr TqTBLCreateDatabase(const char* tblConnect, TqDBScheme* scheme, uint32_t flags) {
  if (!tblConnect || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The database and scheme calls run on a temporary connection that is never connected. The
  // driver receives the text after the ';' and after any option word.
  return onTemporaryConnection(tblConnect, [&](TqTblConnection* c, const char* rest) {
    return c->CreateDatabase(rest, scheme, flags);
  });
}

TqErr TqTBLDeleteDatabase(const char* tblConnect, TqDBScheme* scheme) {
  if (!tblConnect || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  return onTemporaryConnection(tblConnect, [&](TqTblConnection* c, const char* rest) {
    return c->DeleteDatabase(rest, scheme);
  });
}

TqErr TqTBLCreateSchemeFromDatabase(TqDBScheme** out, const char* tblConnect,
                                    const char* schemesTable, const char* schemeName) {
  if (!out || !tblConnect || !schemesTable || !schemeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  return onTemporaryConnection(tblConnect, [&](TqTblConnection* c, const char* rest) {
    return c->CreateSchemeFromDatabase(out, rest, schemesTable, schemeName);
  });
}

TqErr TqTBLSaveSchemeToDatabase(TqDBScheme* scheme, const char* tblConnect,
                                const char* schemesTable, const char* schemeName) {
  if (!scheme || !tblConnect || !schemesTable || !schemeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  return onTemporaryConnection(tblConnect, [&](TqTblConnection* c, const char* rest) {
    return c->SaveSchemeToDatabase(scheme, rest, schemesTable, schemeName);
  });
}

TqErr TqTBLDeleteSchemeFromDatabase(const char* tblConnect, const char* schemesTable,
                                    const char* schemeName) {
  if (!tblConnect || !schemesTable || !schemeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  return onTemporaryConnection(tblConnect, [&](TqTblConnection* c, const char* rest) {
    return c->DeleteSchemeFromDatabase(rest, schemesTable, schemeName);
  });
}

// Closing gives back the table's reference and returns 0 for any non-null table.
TqErr TqTBLCloseTable(TqTblTable* table) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  table->Release();
  return 0;
}

TqErr TqTBLTruncateTable(TqTblTable* table) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Truncate();
}

TqErr TqTBLGetSchemeFromTable(TqTblTable* table, TqDBTableScheme** out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetScheme(out);
}

// The table interface takes its arguments in a different order from the export; GetRec, EnumRecs,
// GetRecMin and GetRecMax reorder them here.
TqErr TqTBLGetRec(TqTblTable* table, size_t indexNumber, void* record) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetRec(record, indexNumber);
}

TqErr TqTBLGetRecsCount(TqTblTable* table, uint64_t* count) {
  if (!table || !count) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetRecsCount(count);
}

TqErr TqTBLEnumRecs(TqTblTable* table, size_t indexNumber, uint32_t flags, const void* from,
                    const void* to, TqTblEnumProc callback, void* user) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->EnumRecs(indexNumber, flags, callback, user, from, to);
}

TqErr TqTBLGetRecMin(TqTblTable* table, size_t indexNumber, const void* from, const void* to,
                     void* out) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetRecMin(out, indexNumber, from, to);
}

TqErr TqTBLGetRecMax(TqTblTable* table, size_t indexNumber, const void* from, const void* to,
                     void* out) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetRecMax(out, indexNumber, from, to);
}

TqErr TqTBLInsertRecord(TqTblTable* table, const void* record) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Insert(record);
}

TqErr TqTBLUpdateRecord(TqTblTable* table, size_t indexNumber, const void* record) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Update(indexNumber, record);
}

TqErr TqTBLDeleteRecord(TqTblTable* table, size_t indexNumber, const void* keyRecord) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Delete(indexNumber, keyRecord);
}

// A null size is left to the table, which refuses it.
TqErr TqTBLGetTableRecSize(TqTblTable* table, uint64_t* size) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetRecSize(size);
}

TqErr TqTBLLoadTable(TqTblTable* table) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Load();
}

TqErr TqTBLSaveTable(TqTblTable* table) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->Save();
}

// Null outputs are left to the table, which accepts one null output but not both.
TqErr TqTBLGetTableInfo(TqTblTable* table, uint64_t* tableNumber, TqTblConnection** conn) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetTableInfo(tableNumber, conn);
}

// The prepared-post calls refuse a null record here, before the table answers.
TqErr TqTBLPostPrepared(TqTblTable* table, const void* record) {
  if (!table || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->PostPrepared(record);
}

TqErr TqTBLPostPreparedEx(TqTblTable* table, const void* record, uint32_t flags) {
  if (!table || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->PostPreparedEx(record, flags);
}

TqErr TqTBLClearOldRev(TqTblTable* table, uint64_t revision) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->ClearOldRev(revision);
}

TqErr TqTBLClearOldRev2(TqTblTable* table, uint64_t revision, uint32_t flags) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->ClearOldRev2(revision, flags);
}

TqErr TqTBLClearDeleted(TqTblTable* table) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->ClearDeleted();
}

TqErr TqTBLGetLatestTableIdRevision(TqTblTable* table, uint64_t* lastId, uint64_t* lastRevision) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return table->GetLatestTableIdRevision(lastId, lastRevision);
}

}  // extern "C"
