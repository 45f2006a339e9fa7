/* libTqDBODBC.so: the DB driver plug-in over the ODBC 3 driver manager (unixODBC), loaded by
   libTqDB.so as "TqDBODBC". Its driver connection text is "<settings INI path>;<ODBC
   connection string>". Besides the plug-in exports "GetService" and "FreeService" it exports
   these C functions for programs that need ODBC directly; a connection argument is a
   TqDBConnection made through this driver. */
#ifndef TQDBODBC_H
#define TQDBODBC_H

#include <sql.h>

#include "TqSys.h"

#if defined(__GNUC__)
#define TQDBODBC_API __attribute__((visibility("default")))
#else
#define TQDBODBC_API
#endif

#ifdef __cplusplus
struct TqDBRecordset;
extern "C" {
#else
typedef struct TqDBRecordset TqDBRecordset;
#endif

/* The process-wide ODBC environment of the driver (null while no service exists). */
TQDBODBC_API SQLHENV TqODBCGetHENV(void);

/* The diagnostic text of any ODBC handle ("state:<SQLSTATE> native_error:<n><message>", records
   separated by " / "), cut to bufferSize - 1 characters; *code (optional) receives the code of
   the connection's native-error map for the last record. 0x2 for a null buffer or connection or
   a size below 2, 0x801B DB:NOT_CONNECTED when the connection is not connected. */
TQDBODBC_API TqErr TqODBCGetSqlErrDescr(int16_t handleType, SQLHANDLE handle,
                                        TqDBConnection* connection, TqErr* code, char* buffer,
                                        size_t bufferSize);

/* The field type (text, N, M) that the connection's type map gives a result column of that SQL
   type, size and digits. Copy-out of the text: *length required (2 otherwise), set to the
   length + 1; 0xF without buffer, 0x7 when short. n and m must both be given (else 2 after the
   text was copied). 0x800A for an SQL type without mapping, 0x801B when not connected. */
TQDBODBC_API TqErr TqODBCSqlTypeToTqType(TqDBConnection* connection, int16_t sqlType,
                                         uint32_t columnSize, int32_t digits, char* buffer,
                                         size_t* length, uint32_t* n, int32_t* m);

/* The catalog functions (SQLTables, SQLColumns, SQLStatistics, SQLGetTypeInfo) as recordsets
   without result scheme: the columns are those ODBC defines, typed through the connection's
   reverse type map and read with TqDBGetFieldByIndexWithoutScheme and a requested type. A null
   name is passed as none. 0x2 for a null connection or out, 0x801B when not connected. */
TQDBODBC_API TqErr TqODBCSchemaTables(TqDBConnection* connection, TqDBRecordset** out,
                                      const char* catalog, const char* schema, const char* table,
                                      const char* tableType);
TQDBODBC_API TqErr TqODBCSchemaColumns(TqDBConnection* connection, TqDBRecordset** out,
                                       const char* catalog, const char* schema, const char* table,
                                       const char* column);
TQDBODBC_API TqErr TqODBCSchemaStatistics(TqDBConnection* connection, TqDBRecordset** out,
                                          const char* catalog, const char* schema,
                                          const char* table, uint32_t unique, uint32_t reserved);
TQDBODBC_API TqErr TqODBCGetTypeInfo(TqDBConnection* connection, TqDBRecordset** out,
                                     int32_t dataType);

#ifdef __cplusplus
}
#endif

#endif /* TQDBODBC_H */
