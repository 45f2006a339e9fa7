/* The table library TqTbl: one C API over table drivers.
   A program creates a table connection for a named driver, connects it with a scheme and a
   driver string, opens one table handle per table of the scheme and reads and changes records
   through the table handles, with transactions on the connection. The built-in driver
   ":TQISAM:" keeps the tables in memory; other drivers are plug-in libraries loaded by name.

   Every function returns a TqErr (0 success). A null handle or required pointer gives 2
   (COMMON:WRONG_ARGUMENTS) without any call; every other code comes from the driver unchanged.
   Handles are reference counted: a connection handle from TqTBLCreateConnection or
   TqTBLOpenConnection holds one reference (TqTBLDuplicateConnectionHandle adds one,
   TqTBLFreeConnection releases one, the last one unloads the driver); a table handle from
   TqTBLOpenTableByIndex holds one (TqTBLCloseTable releases it).

   Tbl connection string: driver ';' [option word] driver string, e.g.
     ":TQISAM:;"                    in-memory tables, no database, default options
     ":TQISAM:;{0x80}<DB string>"   in-memory tables without the lock, loaded from and saved
                                    to that database
   The driver is ":NAME:" (built in) or a plug-in file name, at most 271 characters. The option
   word is "{0x" (any case) hexadecimal digits "}"; bit 0x200 is applied before Connect, the
   other bits after it. Options of the in-memory driver: 0x40 no rollback log, 0x80 no lock.

   Records are the caller's buffers laid out as the C structure of the table scheme
   (TqTBLGetTableRecSize gives the size); index numbers are positions in the table scheme. */
#ifndef TQTBL_H
#define TQTBL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "TqSys.h"

#if defined(TQTBL_BUILD)
#define TQTBL_API __attribute__((visibility("default")))
#else
#define TQTBL_API
#endif

#ifdef __cplusplus
struct TqTblConnection;
struct TqTblTable;
struct ITqReplDS;
struct IModuleServices;
extern "C" {
#else
typedef struct TqTblConnection TqTblConnection;
typedef struct TqTblTable TqTblTable;
typedef struct ITqReplDS ITqReplDS;
struct IModuleServices;
#endif

#define TBL_OPTION_NO_TRANSACTION_LOG 0x40u
#define TBL_OPTION_NO_CS 0x80u

/* Enumeration callback: ordinal from 0, the stored record (not a copy), the user value. A
   non-zero result stops the enumeration and becomes its result. */
typedef uint32_t (*TqTblEnumProc)(uint32_t ordinal, void* record, void* user);

/* Connections. */
TQTBL_API TqErr TqTBLStartup(void);
TQTBL_API TqErr TqTBLCleanup(void);
TQTBL_API TqErr TqTBLCreateConnection(const char* driver, TqTblConnection** out);
TQTBL_API TqErr TqTBLConnect(TqTblConnection* conn, TqDBScheme* scheme, const char* driverString);
TQTBL_API TqErr TqTBLOpenConnection(TqDBScheme* scheme, const char* tblConnect,
                                    TqTblConnection** out);
TQTBL_API TqErr TqTBLDisconnect(TqTblConnection* conn);
/* Disconnect, then free on success; a Disconnect error is returned and the handle stays. */
TQTBL_API TqErr TqTBLCloseConnection(TqTblConnection* conn);
/* Null gives 0. */
TQTBL_API TqErr TqTBLFreeConnection(TqTblConnection* conn);
TQTBL_API TqErr TqTBLDuplicateConnectionHandle(TqTblConnection* conn, TqTblConnection** out);
TQTBL_API TqErr TqTBLSetOptions(TqTblConnection* conn, uint32_t options);
TQTBL_API TqErr TqTBLGetOptions(TqTblConnection* conn, uint32_t* options);
/* Read, then write value AND mask OR old AND NOT mask (not atomic against other threads). */
TQTBL_API TqErr TqTBLSetOptionsEx(TqTblConnection* conn, uint32_t value, uint32_t mask);
TQTBL_API TqErr TqTBLBeginTransaction(TqTblConnection* conn);
TQTBL_API TqErr TqTBLCommit(TqTblConnection* conn);
TQTBL_API TqErr TqTBLCommit2(TqTblConnection* conn, void* argument);
TQTBL_API TqErr TqTBLRollback(TqTblConnection* conn);
TQTBL_API TqErr TqTBLOpenTableByIndex(TqTblConnection* conn, size_t tableNumber,
                                      TqTblTable** out);
TQTBL_API TqErr TqTBLGetSchemeFromConnection(TqTblConnection* conn, TqDBScheme** out);
TQTBL_API TqErr TqTBLLoadDatabase(TqTblConnection* conn);
TQTBL_API TqErr TqTBLSaveDatabase(TqTblConnection* conn);
TQTBL_API TqErr TqTBLGetDBConnection(TqTblConnection* conn, TqDBConnection** out);
TQTBL_API TqErr TqTBLFlushChanges(TqTblConnection* conn);
TQTBL_API TqErr TqTBLGetReplDS(TqTblConnection* conn, ITqReplDS** out);

/* On a temporary connection of the string's driver, never connected; the option word is
   skipped, not applied. */
TQTBL_API TqErr TqTBLCreateDatabase(const char* tblConnect, TqDBScheme* scheme, uint32_t flags);
TQTBL_API TqErr TqTBLDeleteDatabase(const char* tblConnect, TqDBScheme* scheme);
TQTBL_API TqErr TqTBLCreateSchemeFromDatabase(TqDBScheme** out, const char* tblConnect,
                                              const char* schemesTable, const char* schemeName);
TQTBL_API TqErr TqTBLSaveSchemeToDatabase(TqDBScheme* scheme, const char* tblConnect,
                                          const char* schemesTable, const char* schemeName);
TQTBL_API TqErr TqTBLDeleteSchemeFromDatabase(const char* tblConnect, const char* schemesTable,
                                              const char* schemeName);

/* Tables. */
TQTBL_API TqErr TqTBLCloseTable(TqTblTable* table);
TQTBL_API TqErr TqTBLTruncateTable(TqTblTable* table);
TQTBL_API TqErr TqTBLGetSchemeFromTable(TqTblTable* table, TqDBTableScheme** out);
TQTBL_API TqErr TqTBLGetRec(TqTblTable* table, size_t indexNumber, void* record);
TQTBL_API TqErr TqTBLGetRecsCount(TqTblTable* table, uint64_t* count);
/* flags bit 0: reverse order; from and to may be null. */
TQTBL_API TqErr TqTBLEnumRecs(TqTblTable* table, size_t indexNumber, uint32_t flags,
                              const void* from, const void* to, TqTblEnumProc callback,
                              void* user);
TQTBL_API TqErr TqTBLGetRecMin(TqTblTable* table, size_t indexNumber, const void* from,
                               const void* to, void* out);
TQTBL_API TqErr TqTBLGetRecMax(TqTblTable* table, size_t indexNumber, const void* from,
                               const void* to, void* out);
TQTBL_API TqErr TqTBLInsertRecord(TqTblTable* table, const void* record);
TQTBL_API TqErr TqTBLUpdateRecord(TqTblTable* table, size_t indexNumber, const void* record);
TQTBL_API TqErr TqTBLDeleteRecord(TqTblTable* table, size_t indexNumber, const void* keyRecord);
TQTBL_API TqErr TqTBLGetTableRecSize(TqTblTable* table, uint64_t* size);
TQTBL_API TqErr TqTBLLoadTable(TqTblTable* table);
TQTBL_API TqErr TqTBLSaveTable(TqTblTable* table);
/* Both outputs optional; the connection comes with a reference added. */
TQTBL_API TqErr TqTBLGetTableInfo(TqTblTable* table, uint64_t* tableNumber,
                                  TqTblConnection** conn);
TQTBL_API TqErr TqTBLPostPrepared(TqTblTable* table, const void* record);
TQTBL_API TqErr TqTBLPostPreparedEx(TqTblTable* table, const void* record, uint32_t flags);
TQTBL_API TqErr TqTBLClearOldRev(TqTblTable* table, uint64_t revision);
TQTBL_API TqErr TqTBLClearOldRev2(TqTblTable* table, uint64_t revision, uint32_t flags);
TQTBL_API TqErr TqTBLClearDeleted(TqTblTable* table);
TQTBL_API TqErr TqTBLGetLatestTableIdRevision(TqTblTable* table, uint64_t* lastId,
                                              uint64_t* lastRevision);

/* The in-process service entry of the built-in driver: GetISAMService ignores host, makes the
   driver object and stores it in *service (false without memory); FreeISAMService destroys it. */
TQTBL_API bool GetISAMService(struct IModuleServices* host, void** service);
TQTBL_API void FreeISAMService(void* service);

#ifdef __cplusplus
}
#endif

#endif /* TQTBL_H */
