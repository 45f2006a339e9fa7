// The server's table filters: set one table's filter directly, or replace them all from the
// rows of a replicated svr_filters table of the server's stream (in a database or a
// table-library table). A filter is VM byte code (a block of TqVMSaveToBlock) or a native filter
// description (native_filter.h). Filters are built aside and swapped in only on success, the old
// ones released afterwards: a failure keeps every filter and the channel groups as they were.
// After every change the channels are regrouped and the native filters hear of the ACL.
#include <cstring>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "common/sql_names.h"
#include "TqSysExt.h"
#include "TqTbl.h"
#include "repl/server/channel.h"
#include "repl/shared/db_holders.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"
#include "repl/server/tbl_rows.h"
#include "repl/shared/repl_db_utils.h"

using nm_TqReplServer::CReplServer;
using nm_TqReplServer::FilterSet;
using nm_TqReplServer::kLog;
using nm_TqReplServer::runLocked;

namespace nm_TqReplServer {

namespace {


// Replaces a server's table filters, either one table at a time or all of them from svr_filters
// rows read through a DB connection or a table-library table. Both loaders choose, for each table
// index, the newest row with act 0 of the server's stream, and installRows feeds each choice to
// SetFilterIn on a fresh FilterSet. Only when every choice succeeds does InstallFilters swap that
// set into filters_ and release the old one, after which every channel is regrouped. SetFilterIn
// picks removal, a native description or VM byte code for each block. The code limit matches the
// b7000 code field of the scheme below.
constexpr size_t kMaxFilterCodeSize = 7000;   // TQREPL_MAX_FILTER_CODE_SIZE
// Checked with >= in loadFromDb, so the condition may hold at most 259 characters. The prefix
// "svr_name" = takes 13 of them, which leaves at most 246 for the quoted literal.
constexpr size_t kFilterConditionSize = 260;  // the row condition's buffer, NUL included
// The 64 characters of a c64 name field plus the NUL.
constexpr size_t kTableNameSize = 65;

// Gate for every filter operation: both a filter scheme and a bound stream are needed. Callers
// test it before their other arguments, so an unbound server answers REPL:WRONG_STATE even with
// null tables.
bool filterBound(CReplServer* server) { return server->filterScheme() && server->bound(); }

// Scheme svr_filters in its INI form.
TqErr filterScheme(TqDBScheme** out) {
  // A null out is refused before anything is built; otherwise *out is cleared first, so it stays
  // null unless the creation sets it.
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  static const SchemeTextPair kScheme[] = {{"table", "filter"}, {nullptr, nullptr}};
  static const SchemeTextPair kTable[] = {{"field", "id,i8"},
                                          {"field", "rev,i8"},
                                          {"field", "act,i8"},
                                          {"field", "svr_name,c64"},
                                          {"field", "tbl_name,c64"},
                                          {"field", "code,b7000"},
                                          {"index", "IDX_id_svr_filter,unique,id"},
                                          {"index", "IDX_rev_svr_filter,unique,rev"},
                                          {"index", "IDX_svr_name_svr_filter,svr_name"},
                                          {nullptr, nullptr}};
  // Each list ends with a null pair; the table section is named table:<scheme>:<table> after the
  // table named in kScheme.
  static const SchemeTextSection kSections[] = {{"dbscheme:svr_filters", kScheme},
                                                {"table:svr_filters:filter", kTable},
                                                {nullptr, nullptr}};
  const SchemeTextSection* first = kSections;
  *out = nullptr;
  return TqSchemeCreateSchemeFromStruct(out, &first, "svr_filters");
}

// The rows of one load: the newest live row of each table, by table index.
struct FilterRow {
  // The name as read from the row, passed to SetFilterIn for its log lines.
  std::string table;
  // Trimmed to the length the row holds; a live row with empty code makes SetFilterIn remove that
  // table's filter instead of setting one.
  std::vector<uint8_t> code;
};

// Builds the set from the chosen rows and installs it.
TqErr installRows(CReplServer* server, std::map<int32_t, FilterRow>& rows) {
  // Built aside from filters_: SetFilterIn frees or unloads only what this set holds, so the
  // filters in force stay untouched until InstallFilters.
  FilterSet set;
  for (auto& row : rows) {
    // The map iterates in ascending table index, and the first failure stops the loop.
    TqErr e = server->SetFilterIn(set, row.first, row.second.table, row.second.code.data(),
                                  row.second.code.size());
    if (e != 0) {
      // Releases whatever earlier indexes already built; there is no regrouping, since nothing in
      // force changed.
      server->ReleaseFilters(set);
      return e;
    }
  }
  // Tables without a chosen row end up with no filter, because the whole set is replaced.
  server->InstallFilters(set);
  // Groups depend on the filters in force, so every open channel is regrouped after the swap.
  server->groups().RegroupAll();
  return 0;
}

// Rows come in ascending rev order, so for each table the last live row seen wins. For example, rt
// rows rev 1 code A and rev 2 code B leave B, while a rev 2 row with act 2 is skipped and leaves
// A.
TqErr loadFromDb(CReplServer* server, TqDBConnection* db, TqDBTable* table) {
  if (!filterBound(server)) return TQERR_REPL_WRONG_STATE;
  if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string condition =
      "\"svr_name\" = " + tq::sqlLiteral(server->streamName());
  // A condition that would not fit is refused, never truncated, so a cut name can never select
  // another stream's rows.
  if (condition.size() >= kFilterConditionSize) {
    TQLOG_GATED(TqLogErrorEx, kLog, "filter row condition too long; svr_name %s",
                server->streamName().c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  nm_TqReplShared::SelectedRows rows;
  if (TqErr e = rows.open(db, table, condition.c_str(), "rev")) return e;
  std::map<int32_t, FilterRow> chosen;  // ascending revisions: a later row replaces
  TqDBRecord* row = nullptr;
  TqErr e = 0;
  // next returns false both at the end and on a failure, leaving that failure in e for the check
  // after the loop.
  while (rows.next(&row, &e)) {
    int64_t act = 0;
    size_t size = sizeof act;
    // act is read as a full int64. Any non-zero value marks a deleted row, which is skipped
    // without removing an older live row of the same table.
    if ((e = TqDBGetField(row, "act", &act, &size))) return e;
    if (act != 0) continue;
    char name[kTableNameSize] = {0};
    size = sizeof name;
    if ((e = TqDBGetField(row, "tbl_name", name, &size))) return e;
    auto index = server->tableIndexByName().find(name);
    // A table name the filter scheme lacks is skipped rather than failing the load.
    if (index == server->tableIndexByName().end()) continue;
    FilterRow filter;
    filter.table = name;
    // The buffer starts at the field's maximum size; the read takes that size in and returns the
    // length read, to which the buffer is trimmed.
    filter.code.resize(kMaxFilterCodeSize);
    size = filter.code.size();
    if ((e = TqDBGetField(row, "code", filter.code.data(), &size))) return e;
    filter.code.resize(size);
    // Replaces any earlier row of the same table.
    chosen[index->second] = std::move(filter);
  }
  if (e != 0) return e;
  return installRows(server, chosen);
}

// Walks the rows newest first and keeps the first live row per table, which gives the same choice
// as the DB loader. No condition is passed, so the stream is matched inside the callback.
TqErr loadFromIsam(CReplServer* server, TqTblTable* table) {
  if (!filterBound(server)) return TQERR_REPL_WRONG_STATE;
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::map<int32_t, FilterRow> chosen;
  TqErr e = walkNewestFirst(table, [&](TqDBRecord* row) -> TqErr {
    char stream[kTableNameSize] = {0};
    char name[kTableNameSize] = {0};
    int64_t act = 0;
    size_t size = sizeof stream;
    // The three fields are read in turn, each only while the previous one succeeded; a read
    // failure returns its code from the callback.
    TqErr e = TqRecordGetField(row, "svr_name", stream, &size);
    if (e == 0) {
      size = sizeof name;
      e = TqRecordGetField(row, "tbl_name", name, &size);
    }
    if (e == 0) {
      size = sizeof act;
      e = TqRecordGetField(row, "act", &act, &size);
    }
    if (e != 0) return e;
    // Deleted rows and rows of other streams are passed over; the stream name must match exactly.
    if (act != 0 || server->streamName() != stream) return 0;
    auto index = server->tableIndexByName().find(name);
    if (index == server->tableIndexByName().end()) return 0;
    // Newest first: the first live row of a table is the one that stays.
    if (chosen.count(index->second)) return 0;
    FilterRow filter;
    filter.table = name;
    filter.code.resize(kMaxFilterCodeSize);
    size = filter.code.size();
    if ((e = TqRecordGetField(row, "code", filter.code.data(), &size))) return e;
    filter.code.resize(size);
    chosen[index->second] = std::move(filter);
    return 0;
  });
  if (e != 0) return e;
  return installRows(server, chosen);
}

}  // namespace

TqErr CReplServer::SetFilterIn(FilterSet& set, int32_t index, const std::string& table,
                               const void* code, size_t size) {
  // The set is keyed by the table index taken as unsigned.
  const uint32_t t = static_cast<uint32_t>(index);
  const char* name = table.c_str();
  const char* stream = streamName_.c_str();
  // Frees and erases the table's VM program if there is one; a free error is only logged.
  auto freeProgram = [&]() {
    auto old = set.vm.find(t);
    if (old == set.vm.end()) return;
    if (TqErr e = TqVMFree(old->second))
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "can't free table filter");
    set.vm.erase(old);
  };
  if (size == 0) {
    freeProgram();
    // Removal frees both kinds of filter. A native unload failure is returned, but only after the
    // program was already freed.
    if (TqErr e = natives_.Unload(set.native, t)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "can't remove native table filter");
      return e;
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Filters were removed;tbl-name %s,svr_name %s", name, stream);
    return 0;
  }
  // A four-byte block of just NFLT is not taken as a description and goes on to the VM path.
  if (isNativeDescription(code, size)) {
    NativeFilterDescription d;
    if (TqErr e = parseNativeDescription(code, size, &d)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "can't parse native filter;tbl-name %s", name);
      return e;
    }
    // Only the category TqRepl_0 is accepted; any other is refused with NOT_SUPPORTED before a
    // library is loaded.
    if (d.category != "TqRepl_0") {
      TQLOG_GATED(TqLogErrorEx, kLog, "Native filter invalid category ('%s');tbl-name %s;svr_name %s",
                  d.category.c_str(), name, stream);
      return TQERR_COMMON_NOT_SUPPORTED;
    }
    bool newChannelAware = false;
    // Load reports whether the library came in newly and is channel-aware. Such modules are queued
    // so that the caller can announce the open channels to them.
    if (TqErr e = natives_.Load(set.native, t, d, &newChannelAware)) return e;
    if (newChannelAware) set.newLibraries.push_back(set.native[t].module);
    // The VM program is freed only after the native load succeeded, so a failed parse or load
    // keeps it in force.
    freeProgram();
    TQLOG_GATED(TqLogInfoEx, kLog, "Native filter was set;tbl-name %s,svr_name %s; props 0x%04X",
                name, stream, d.properties);
    return 0;
  }
  CVmProgram* program = nullptr;
  // A block that is not a VM block fails here and leaves the table's previous filter in place.
  if (TqErr e = TqVMCreateFromBlock(&program, code, size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Can't insert table filter");
    return e;
  }
  freeProgram();
  set.vm[t] = program;
  if (TqErr e = natives_.Unload(set.native, t)) {
    // The library is released all the same; the new program stays in force.
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "can't remove native table filter");
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "VM-filter was set;tbl-name %s,svr_name %s", name, stream);
  return 0;
}

// Changes filters_ in place; the order of steps inside SetFilterIn keeps the old filter on its
// failures. Channel announcements to new libraries and the ACL announcement run whatever the
// result, and regrouping is left to the caller.
TqErr CReplServer::SetTableFilter(int32_t index, const std::string& table, const void* code,
                                  size_t size) {
  TqErr e = SetFilterIn(filters_, index, table, code, size);
  // Libraries that came with the change learn of the open channels.
  for (void* module : filters_.newLibraries)
    if (natives_.IsLoaded(module))
      for (ReplChannel* channel : channels_) natives_.AnnounceChannelTo(module, channel);
  // Cleared so that later changes do not announce the channels to the same libraries again.
  filters_.newLibraries.clear();
  natives_.AnnounceACL(acl_);
  return e;
}

void CReplServer::InstallFilters(FilterSet& set) {
  // After the swap, set holds the filters that were in force and is released below, once the new
  // set's libraries have learned of every open channel.
  std::swap(filters_, set);
  for (void* module : filters_.newLibraries)
    if (natives_.IsLoaded(module))
      for (ReplChannel* channel : channels_) natives_.AnnounceChannelTo(module, channel);
  filters_.newLibraries.clear();
  ReleaseFilters(set);
  natives_.AnnounceACL(acl_);
}

void CReplServer::ReleaseFilters(FilterSet& set) {
  // Empties a set: each VM program is freed (errors are only logged), the native filters are
  // unloaded and the queue is cleared, so the set can be reused or dropped.
  for (auto& entry : set.vm)
    if (TqErr e = TqVMFree(entry.second))
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Error free byte code");
  set.vm.clear();
  natives_.UnloadAll(set.native);
  set.newLibraries.clear();
}

// Channel life-cycle hooks, forwarded to the native filter libraries.
void CReplServer::ChannelOpened(ReplChannel* channel) { natives_.AnnounceChannel(channel); }

void CReplServer::ChannelDropped(ReplChannel* channel) { natives_.WithdrawChannel(channel); }

}  // namespace nm_TqReplServer

extern "C" {

// Needs neither a server nor the library start.
TQREPLSERVER_API TqErr TqReplServerGetFilterTableScheme(TqDBScheme** out) {
  return nm_TqReplServer::filterScheme(out);
}

TQREPLSERVER_API TqErr TqReplServerSetFilter(TqReplServerHandle server, const char* table,
                                             const void* code, uint32_t size) {
  // A null server or table is refused outside the lock. Code/size agreement and the empty name are
  // checked inside it, for example a null code with size 5, or code with size 0, both answer 2.
  if (!server || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    if ((code == nullptr) != (size == 0) || !*table) return TQERR_COMMON_WRONG_ARGUMENTS;
    if (!nm_TqReplServer::filterBound(server)) return TQERR_REPL_WRONG_STATE;
    // The lookup is exact: RT does not find rt.
    auto index = server->tableIndexByName().find(table);
    if (index == server->tableIndexByName().end()) return TQERR_DB_NO_SUCH_ITEM;
    if (TqErr e = server->SetTableFilter(index->second, table, code, size)) return e;
    // Regrouping happens only after a successful change.
    server->groups().RegroupAll();
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerSetFilterFromTable(TqReplServerHandle server,
                                                      TqDBConnection* db, TqDBTable* table) {
  // Only the server is checked here; db and table are checked by loadFromDb after its state check.
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    return nm_TqReplServer::loadFromDb(server, db, table);
  });
}

TQREPLSERVER_API TqErr TqReplServerSetFilterTable(TqReplServerHandle server, TqDBConnection* db,
                                                  TqDBTable* table) {
  // The same operation as TqReplServerSetFilterFromTable.
  return TqReplServerSetFilterFromTable(server, db, table);
}

TQREPLSERVER_API TqErr TqReplServerSetFilterFromTableISAM(TqReplServerHandle server,
                                                          TqTblTable* table) {
  // The table is checked by loadFromIsam, after the state check.
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    return nm_TqReplServer::loadFromIsam(server, table);
  });
}

}  // extern "C"
