// Resume-state blobs kept in a DB table: one row per stream name in a table laid out by the
// built-in name/value scheme (TqSchemeGetSchemeSchemeV2: "name" c64, "value" b65535), named
// after the table. The DB storage keeps its datastream's state in "TqReplDbSchemeV2".
//
// A stream name reaches SQL only as a quoted literal with its single quotes doubled; a name over
// 63 characters (it would not fit "name") or holding a control character answers 2.
#pragma once

#include <cstddef>

#include "TqReplClient.h"

namespace nm_TqReplClientTools {

// The table of the DB storage's resume states.
constexpr char kStateTable[] = "TqReplDbSchemeV2";
constexpr size_t kMaxStateName = 63;

// 0 for a name that may go into the state table, else 2.
TqErr checkStateName(const char* name);

}  // namespace nm_TqReplClientTools
