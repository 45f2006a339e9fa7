// The rows of a table-library table of a replicated scheme, newest first: the walk goes through
// the table's second index (rev) in reverse and hands each row as an in-memory record of the
// table's scheme over the row's image (valid during the call only).
#pragma once

#include <functional>

#include "TqSys.h"
#include "TqTbl.h"

namespace nm_TqReplServer {

// visit answers 0 to go on, TQERR_COMMON_CANCEL_ENUM to stop with 0, any other code to stop
// with that code. The table library's and the record's codes are returned as they are.
TqErr walkNewestFirst(TqTblTable* table, const std::function<TqErr(TqDBRecord*)>& visit);

}  // namespace nm_TqReplServer
