// Pieces of the SQL texts that DB drivers build from table schemes and clause parts. Every
// table and field name is enclosed: written between double quotes with each '"' inside
// doubled, so that any name a scheme holds stays one identifier.
#pragma once

#include <string>
#include <vector>

#include "TqSys.h"
#include "common/db_driver.h"

namespace tq {
namespace db {

// "name" with every '"' of the name doubled.
std::string EncloseName(const std::string& name);

// The text of a clause part: GetText into 4096 bytes, or, when it answers 7 with the needed
// size, into a buffer of that size. Any other error is returned (1 when memory runs out).
TqErr ClausePartText(TqDBClausePart* part, std::string* out);

// The enclosed names of the scheme's fields in field order with ',' between them; 0x8007
// DB:EMPTY_SCHEME for a scheme without fields, a field-info error as it is.
TqErr FieldListText(TqDBTableScheme* scheme, std::string* out);

// The scheme's table name (at most 63 characters).
TqErr TableNameOf(TqDBTableScheme* scheme, std::string* out);

// Texts of a table handle:
//   SELECT "f1","f2" FROM "table"[ <hint 3> ]     the base SELECT; the connection's hint 3
//                                                 (when set and under 64 characters) follows
//                                                 the table name between single blanks
//   <text>[ WHERE <where>][ ORDER BY <order>]     a SELECT of the base text
//   DELETE FROM "table"[ WHERE <where>]
//   UPDATE "table" SET <set>[ WHERE <where>]
// Parts may be null; a part's error is returned and nothing is built.
TqErr BaseSelectText(TqDBTableScheme* scheme, const std::string& table,
                     TqDBConnection* connection, std::string* out);
TqErr SelectText(const std::string& base, TqDBClausePart* where, TqDBClausePart* orderBy,
                 std::string* out);
TqErr DeleteRowsText(const std::string& table, TqDBClausePart* where, std::string* out);
TqErr UpdateRowsText(const std::string& table, TqDBClausePart* set, TqDBClausePart* where,
                     std::string* out);

// Texts of a table record over enclosed field names:
//   INSERT INTO "table" ("a","b") VALUES (?,?)
//   UPDATE "table" SET "a"=?,"b"=?                (the caller appends its WHERE)
std::string InsertRowText(const std::string& table, const std::vector<std::string>& names);
std::string UpdateRowText(const std::string& table, const std::vector<std::string>& names);

// SQLStatement2Enum over any connection: the rows of the statement (a recordset without
// result scheme) handed to proc one by one; 0 at the end of the rows, else the first error
// or the first non-zero answer of proc.
TqErr EnumStatementRows(TqDBConnection* connection, const char* sql, TqDBRecordEnumProc proc,
                        void* user);

}  // namespace db
}  // namespace tq
