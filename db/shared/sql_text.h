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

}  // namespace db
}  // namespace tq
