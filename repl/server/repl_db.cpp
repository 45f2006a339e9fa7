/*
 * Implements the data-source slots over one DB connection that the object took over at
 * construction and frees in its destructor. The revision queries pass the connection to shared
 * helpers, and several slots return fixed answers. EnumRecords builds a WHERE and an ORDER BY on
 * the table's second and third fields, then walks the recordset in revision order. It hands each
 * row to the caller's callback through one reused in-memory record.
 */
#include "repl/server/repl_db.h"

#include <cstring>

#include "repl/shared/db_holders.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplUtils {
namespace {

using nm_TqReplShared::OrderByHolder;
using nm_TqReplShared::RecordHolder;
using nm_TqReplShared::RecordsetHolder;
using nm_TqReplShared::WhereHolder;

// The quoted database source of a field: "table"."column".
TqErr quotedSource(TqDBTableScheme* table, size_t field, char (&buffer)[129]) {
  // The size goes in as the buffer's capacity and may come back changed, so it is a local and not
  // the constant itself.
  size_t size = sizeof buffer;
  return TqSchemeGetFieldSource(table, field, buffer, &size, 1);
}

}  // namespace

// The connection reference taken in the constructor is freed here; a null connection is skipped.
TqReplDB::~TqReplDB() {
  if (connection_) TqDBFreeConnection(connection_);
}

// No cookie of its own: *cookie is left as the caller set it, and the test sees 77 come back
// unchanged.
TqErr TqReplDB::AttachServer(TqDBScheme*, uintptr_t*) { return 0; }

TqErr TqReplDB::DetachServer(uintptr_t) { return 0; }

TqErr TqReplDB::GetServiceDriver(tq::CServiceDriver**) { return TQERR_COMMON_NOT_SUPPORTED; }

TqErr TqReplDB::GetScheme(TqDBScheme** scheme) {
  if (!scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The test frees the scheme it gets from here with TqSchemeFreeScheme.
  return TqDBGetSchemeFromConnection(connection_, scheme);
}

// Pointer identity only, so a duplicated handle of the same connection matches; null never
// matches, even when connection_ is null.
bool TqReplDB::IsSameSource(const void* key) { return key && key == connection_; }

TqErr TqReplDB::EnumRecords(uintptr_t, TqACL*, const char*, TqDBTableScheme* table, int64_t low,
                            int64_t high, uint32_t flags, TqReplDSEnumProc proc, void* context) {
  if (!table || !proc) return TQERR_COMMON_WRONG_ARGUMENTS;
  char rev[129];
  // Field 1 is the rev column, because replicated tables start with id, rev, act.
  TqErr e = quotedSource(table, 1, rev);
  if (e != 0) return e;
  char where[2048];
  // With kReplDSEnumToHigh both bounds are inclusive, e.g. low 20, high 30 keeps revisions 20..30;
  // without it high is ignored and only rev >= low applies.
  if (flags & kReplDSEnumToHigh) {
    TqSysSNPrintf(where, sizeof where, "( %s >= %I64d) AND ( %s <= %I64d)", rev, low, rev, high);
  } else {
    TqSysSNPrintf(where, sizeof where, "(%s >= %I64d)", rev, low);
  }
  // The live-only condition uses field 2 (act): only rows whose act is 0 pass.
  if (flags & kReplDSEnumLiveOnly) {
    char act[129];
    e = quotedSource(table, 2, act);
    if (e != 0) return e;
    // The clause is appended after the text already written; the size passed is the room left, so
    // the snprintf stays inside the buffer.
    size_t used = std::strlen(where);
    TqSysSNPrintf(where + used, static_cast<int>(sizeof where - used), " AND (%s = 0)", act);
  }
  WhereHolder condition;
  e = TqDBCreateWhere(where, connection_, &condition.part);
  if (e != 0) return e;
  OrderByHolder order;
  // Ordering by the rev column gives the ascending revisions the callback sees.
  e = TqDBCreateOrderBy(rev, connection_, &order.part);
  if (e != 0) return e;
  RecordsetHolder rows;
  e = TqDBCreateRecordsetWithRecordsetScheme(&rows.recordset, table, connection_, condition.part,
                                             order.part);
  if (e != 0) return e;
  // One record for every row: each row costs a field-by-field copy, no allocation.
  RecordHolder copy;
  e = TqRecordCreateInMemory(&copy.record, table);
  if (e != 0) return e;
  for (;;) {
    e = TqDBRecordsetFetchNext(rows.recordset);
    // EOF is the normal end of the walk and counts as success.
    if (e == TQERR_DB_EOF) return 0;
    if (e != 0) return e;
    RecordHolder row;
    e = TqDBGetRecordFromRecordset(rows.recordset, &row.record);
    if (e != 0) return e;
    e = TqRecordBlindCopyRecord(copy.record, row.record);
    if (e != 0) return e;
    // The fetched row is released before the callback, which always receives the same copy record,
    // overwritten for the next row.
    row.reset();
    e = proc(copy.record, context);
    // Any nonzero result from the callback stops the walk and is returned unchanged.
    if (e != 0) return e;
  }
}

TqErr TqReplDB::GetMinRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return nm_TqReplShared::replGetMinRevision(connection_, table, out);
}

TqErr TqReplDB::GetFirstLiveRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return nm_TqReplShared::replGetFirstLiveRevision(connection_, table, out);
}

TqErr TqReplDB::IsOnlineServerTable(uintptr_t, TqDBTableScheme*, uint8_t* out) {
  // Reports "not online" when out is given; a null out still succeeds.
  if (out) *out = 0;
  return 0;
}

TqErr TqReplDB::GetFirstOnlineRevision(uintptr_t, TqDBTableScheme*, int64_t*) {
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

TqErr TqReplDB::GetNextRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return nm_TqReplShared::replGetNextRevision(connection_, table, out);
}

TqErr TqReplDB::SetNextRevision(uintptr_t, TqDBTableScheme*, int64_t) {
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

}  // namespace nm_TqReplUtils
