// Pieces of the SQL texts that DB drivers build from table schemes and clause parts. Every
// table and field name is enclosed: written between double quotes with each '"' inside
// doubled, so that any name a scheme holds stays one identifier.
#pragma once

#include <string>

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

// The statements of a table handle (table is the table's name as it stands):
//   DELETE FROM "t"[ WHERE <where>]
//   UPDATE "t" SET <set>[ WHERE <where>]
//   SELECT "f1",...,"fn" FROM "t"[ <hint 3> ]     the base of every SELECT of the table; the
//                                                  hint (at most 63 characters) between blanks
// and the tail of a SELECT: [ WHERE <where>][ ORDER BY <order by>]. A part's error is
// returned and nothing is written.
TqErr DeleteText(const std::string& table, TqDBClausePart* where, std::string* out);
TqErr UpdateText(const std::string& table, TqDBClausePart* set, TqDBClausePart* where,
                 std::string* out);
TqErr BaseSelectText(TqDBTableScheme* scheme, const std::string& table,
                     TqDBConnection* connection, std::string* out);
TqErr AppendSelectTail(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* sql);

// SQLStatement2Enum over any connection: the rows of the statement (a recordset without
// result scheme) handed to proc one by one; 0 at the end of the rows, else the first error
// or the first non-zero answer of proc.
TqErr EnumStatementRows(TqDBConnection* connection, const char* sql, TqDBRecordEnumProc proc,
                        void* user);

}  // namespace db
}  // namespace tq
