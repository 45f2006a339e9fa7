// Online posting and transactions: the pending sets of the transaction keys, the hand-over of
// changed ranges to every bound server, the online composition through the channel groups, the
// CLEAR_DELETED notices and the exports that write replicated rows and post them.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "common/sql_names.h"
#include "repl/server/channel.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplServer {

namespace {

// Logs the code and text through the gated error log first, then throws them as a tq_common_error,
// so callers never return normally from here.
[[noreturn]] void fail(TqErr code, const char* text) {
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "%s", text);
  throw tq_common_error(code, text);
}

// Every server lookup and every pending transaction set in this file goes through the library
// singleton's registry.
ReplServerRegistry& registry() { return ReplServerLibrary::instance().registry(); }

// What the online record callback needs.
struct OnlineContext {
  // Server whose groups or native filter compose each enumerated record.
  CReplServer* server = nullptr;
  // Stream table index being enumerated; it selects the native filter and is passed to every
  // Compose call.
  int32_t streamTable = 0;
  bool lrpcq = false;  // a fast-link failure, raised after the enumeration
  // Code and text of the caught lrpcq_error, kept so that ComposeOnline can rethrow it once
  // EnumRecords has returned.
  TqErr code = 0;
  std::string text;
};

// Enumeration callback: exceptions must not leave it, so an lrpcq_error is stored in the context
// and its code is returned, and bad_alloc turns into the no-memory code.
TqErr onlineRecord(TqDBRecord* record, void* context) {
  OnlineContext* ctx = static_cast<OnlineContext*>(context);
  try {
    // An enumerative native filter picks the channels of the record itself.
    const NativeFilter* native = ctx->server->nativeFilter(static_cast<uint32_t>(ctx->streamTable));
    // An enumerative native filter takes the whole record itself; the groups' representatives are
    // then not used for this table.
    if (native && (native->properties & kNativePropEnumerative) && native->enumerate) {
      native->enumerate(record, static_cast<uint32_t>(ctx->streamTable), 0);
      return 0;
    }
    // Groups whose representative ComposeOnline left null (no online member, or not being retried)
    // are skipped.
    for (auto& entry : ctx->server->groups().groups()) {
      if (ReplChannel* rep = entry.second.representative)
        rep->Compose(record, static_cast<uint32_t>(ctx->streamTable));
    }
    return 0;
  } catch (const lrpcq_error& e) {
    ctx->lrpcq = true;
    ctx->code = e.code();
    ctx->text = e.what();
    return e.code();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Walks a copy of the server pointers, so the posts run over a fixed list even if the registry map
// changes while a server posts.
void postOnlineToServers(const void* key, const PendingSet& set) {
  std::vector<CReplServer*> servers;
  for (auto& entry : registry().servers) servers.push_back(entry.second);
  for (CReplServer* server : servers) server->PostOnline(key, set);
}

// Same snapshot pattern as postOnlineToServers, for CLEAR_DELETED notices.
void postClearToServers(const void* key, const std::string& table, int64_t revision) {
  std::vector<CReplServer*> servers;
  for (auto& entry : registry().servers) servers.push_back(entry.second);
  for (CReplServer* server : servers) server->PostClear(key, table, revision);
}

// Every posting ends here: at once, or into the key's pending set.
void postOnlineRange(const void* key, const std::string& table, ReplRevisionRange range) {
  // Only closed ranges are checked; an open range (hasHigh 0) has no high to compare.
  if (range.hasHigh && range.low > range.high) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_PROTOCOL_ERROR, kLog,
                "can't post online with swapped low and high revisions; table %s low %I64d high %I64d",
                table.c_str(), range.low, range.high);
    throw tq_common_error(TQERR_REPL_PROTOCOL_ERROR, "swapped low and high revisions");
  }
  // A key with no entry in the transactions map is not inside a replication transaction, so the
  // range goes out to every server at once as a one-table set.
  auto pending = registry().transactions.find(key);
  if (pending == registry().transactions.end()) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Sending Online from %s, rev: %I64d-%I64d conn 0x%X",
                table.c_str(), range.low, range.high, static_cast<unsigned>(reinterpret_cast<uintptr_t>(key)));
    postOnlineToServers(key, PendingSet{{table, range}});
    return;
  }
  auto entry = pending->second.find(table);
  // First post of this table inside the transaction: the range is kept unchanged until commit.
  if (entry == pending->second.end()) {
    pending->second.emplace(table, range);
    TQLOG_GATED(TqLogInfoEx, kLog, "delayed sending %s %I64d conn 0x%X", table.c_str(), range.low,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(key)));
    return;
  }
  ReplRevisionRange& saved = entry->second;
  // A later post must start strictly above the saved low; with 5..7 pending, posting 5..6 fails
  // here, while 8..9 passes.
  if (saved.low >= range.low) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_PROTOCOL_ERROR, kLog,
                "can't post online with swapped low revisions; table %s saved %I64d low %I64d",
                table.c_str(), saved.low, range.low);
    throw tq_common_error(TQERR_REPL_PROTOCOL_ERROR, "swapped low revisions");
  }
  // A later post of the table widens the pending range, so that every change of the
  // transaction reaches the clients at commit.
  if (!saved.hasHigh || !range.hasHigh) {
    saved.hasHigh = 0;
    saved.high = 0;
  } else if (range.high > saved.high) {
    saved.high = range.high;
  }
}

// A key with no pending entry posts nothing. The set is moved out and its entry erased before
// posting, so the key is no longer in a transaction while servers compose.
void commitKey(const void* key) {
  auto pending = registry().transactions.find(key);
  if (pending == registry().transactions.end()) return;
  PendingSet set;
  set.swap(pending->second);
  registry().transactions.erase(pending);
  postOnlineToServers(key, set);
}

// The name must fit the 65-byte buffer; any failure of the scheme call throws via fail.
std::string tableName(TqDBTableScheme* table, bool primary) {
  char name[65];
  size_t size = sizeof name;
  TqErr e = primary ? TqSchemeGetPrimaryTableName(table, name, &size)
                    : TqSchemeGetTableName(table, name, &size);
  if (e != 0) fail(e, "can't get table name");
  return name;
}

// Narrows the key pointer to an unsigned value for the "conn 0x%X" log lines only.
unsigned keyText(const void* key) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(key));
}

// The name is read before the clear, so a name failure throws before any row is touched; the
// notice is posted with the connection as key.
TqErr clearPrepared(TqDBConnection* db, TqDBTableScheme* table, int64_t revision) {
  std::string name = tableName(table, true);
  if (TqErr e = nm_TqReplShared::replClearOldRevisions(db, table, revision)) return e;
  postClearToServers(db, name, revision);
  return 0;
}

TqErr writeRecord(TqDBConnection* db, TqDBRecord* record, bool insert) {
  // Each failing step throws through fail instead of returning, which the Hold guard relies on.
  auto check = [](TqErr e) {
    if (e != 0) fail(e, "can't insert or update DB record");
  };
  TqDBTableScheme* table = nullptr;
  check(TqDBGetSchemeFromRecord(record, &table));
  // Frees the table scheme obtained from the record on every exit path, including the throws from
  // check.
  struct Hold {
    TqDBTableScheme* t;
    ~Hold() { TqSchemeFreeTableScheme(t); }
  } hold{table};
  std::string name = tableName(table, false);
  int64_t lastId = 0, lastRevision = 0;
  // The last id is fetched only for an insert; an update keeps the record's own id.
  check(nm_TqReplShared::replGetLastRevisionAndId(db, table, insert ? &lastId : nullptr,
                                                  &lastRevision));
  // Field 0 takes the new id, e.g. last id 1 gives id 2.
  if (insert) {
    int64_t id = lastId + 1;
    check(TqDBSetFieldByIndex(record, 0, &id, sizeof id));
  }
  // Field 1 takes the next revision and field 2 (act) is reset to 0; with last revision 1 the row
  // gets revision 2.
  int64_t revision = lastRevision + 1, act = 0;
  check(TqDBSetFieldByIndex(record, 1, &revision, sizeof revision));
  check(TqDBSetFieldByIndex(record, 2, &act, sizeof act));
  int64_t written = 0;
  // Mode 1 inserts and mode 2 updates; the revision reported back is not used, the one set above
  // is posted.
  check(nm_TqReplShared::replInsertOrUpdateRecord(db, record, nullptr, nullptr, &written, nullptr,
                                                  insert ? 1 : 2));
  // Open range from the new revision, pending if the connection is inside a transaction.
  postOnlineRange(db, name, {revision, 0, 0});
  return 0;
}

}  // namespace

bool CReplServer::HasOnlineChannel() const {
  for (ReplChannel* channel : channels_)
    if (channel->state() == kChannelOnline) return true;
  return false;
}

// Ignored unless the data source matches the key and at least one channel is online. Changed
// tables are mapped by name to their bound stream tables; names with no binding are skipped.
void CReplServer::PostOnline(const void* key, const PendingSet& set) {
  if (!ds_ || !ds_->IsSameSource(key) || !HasOnlineChannel()) return;
  std::map<int32_t, WorkEntry> work;
  for (const auto& changed : set) {
    auto bound = streamTablesByName_.find(changed.first);
    if (bound == streamTablesByName_.end()) continue;
    // Work is keyed by stream table index, so a later table bound to the same index replaces the
    // earlier entry, and the std::map enumerates in index order.
    for (const StreamTable& st : bound->second) work[st.index] = {changed.second, st.table};
  }
  if (!work.empty()) ComposeOnline(work);
}

void CReplServer::PostOnlineByIndex(const void* key, const ReplChangedTableByIndex* tables,
                                    uint32_t count) {
  if (!ds_ || !ds_->IsSameSource(key) || !HasOnlineChannel()) return;
  std::map<int32_t, WorkEntry> work;
  for (uint32_t i = 0; i < count; ++i) {
    // Indexes outside the source's table list are skipped silently.
    if (tables[i].tableIndex >= streamTablesByIndex_.size()) continue;
    for (const StreamTable& st : streamTablesByIndex_[tables[i].tableIndex])
      work[st.index] = {{tables[i].revision, 0, 0}, st.table};
  }
  if (!work.empty()) ComposeOnline(work);
}

void CReplServer::PostClear(const void* key, const std::string& table, int64_t revision) {
  // Unlike PostOnline, no online channel is required: the notice goes to every channel of the
  // server.
  if (!ds_ || !ds_->IsSameSource(key)) return;
  auto bound = streamTablesByName_.find(table);
  if (bound == streamTablesByName_.end()) return;
  for (const StreamTable& st : bound->second) {
    // The channel list is copied for each stream table so that the loop walks a fixed list even if
    // a failing channel changes channels_.
    std::vector<ReplChannel*> all(channels_.begin(), channels_.end());
    for (ReplChannel* channel : all) {
      try {
        channel->ClearDeletedNotice(static_cast<uint32_t>(st.index), revision);
      } catch (const tq_common_error&) {
        // One channel's failure does not keep the notice from the others.
      }
    }
  }
}

// Composes in rounds: the first round covers every group, and each later round covers only the
// groups that FinishAll reported as failed, until none fail. An lrpcq_error at any point ends the
// whole composition with a fast-link failure.
void CReplServer::ComposeOnline(std::map<int32_t, WorkEntry>& work) {
  std::vector<int32_t> retry;
  bool first = true;
  try {
    for (;;) {
      for (auto& entry : groups_.groups()) {
        Group& g = entry.second;
        // Each round resets every representative, so groups outside the retry list stay null and
        // onlineRecord skips them.
        g.representative = nullptr;
        if (!first && std::find(retry.begin(), retry.end(), g.id) == retry.end()) continue;
        // The first online member represents its group; a group with no online member gets nothing
        // in this round.
        for (ReplChannel* m : g.members) {
          if (m->state() == kChannelOnline) {
            g.representative = m;
            break;
          }
        }
      }
      std::vector<int32_t> failed;
      for (auto& entry : work) {
        OnlineContext ctx;
        ctx.server = this;
        ctx.streamTable = entry.first;
        const ReplRevisionRange& range = entry.second.range;
        TqErr e = ds_->EnumRecords(dsCookie_, nullptr, nullptr, entry.second.table, range.low,
                                   range.high, range.hasHigh ? kReplDSEnumToHigh : 0,
                                   &onlineRecord, &ctx);
        // Rethrows the fast-link error stored by onlineRecord, even if EnumRecords returned a code
        // for it, so the catch below handles it.
        if (ctx.lrpcq) throw lrpcq_error(ctx.code, ctx.text.c_str());
        if (e != 0) {
          // Representatives are cleared before throwing, so no stale pointer is left in the
          // groups.
          groups_.ClearRepresentatives();
          fail(e, "can't enum records for online");
        }
      }
      groups_.FinishAll(&failed);
      // Channels whose buffered output could not be sent are logged and dropped if they still
      // exist.
      const auto lostChannels = output_.FlushAll();
      if (!lostChannels.empty())
        TQLOG_GATED(TqLogErrorWithCodeEx, lostChannels.front().second, kLog,
                    "Flushing buffer when FinishComposeOnline failed");
      for (const auto& lost : lostChannels) {
        TQLOG_GATED(TqLogErrorWithCodeEx, lost.second, kLog,
                    "The error has been occurred while sending data. Channel %I64x closed.",
                    lost.first);
        if (ReplChannel* channel = ReplChannel::Find(lost.first)) ReplChannel::Drop(channel);
      }
      // Representatives are cleared after each round.
      groups_.ClearRepresentatives();
      if (failed.empty()) return;
      retry.swap(failed);
      first = false;
    }
  } catch (const lrpcq_error& e) {
    // On a fast-link error, representatives are cleared and buffers flushed before FastLinkFailure
    // handles the channels.
    groups_.ClearRepresentatives();
    output_.FlushAll();
    ReplChannel::FastLinkFailure(this, e.code(), e.what());
  }
}

}  // namespace nm_TqReplServer

using nm_TqReplServer::ReplRevisionRange;
using nm_TqReplServer::runLocked;

extern "C" {

TQREPLSERVER_API TqErr TqReplPostOnline2(TqDBConnection* db, TqDBTableScheme* table,
                                         int64_t* fromRevision) {
  // Argument checks run before the lock is taken.
  if (!db || !table || !fromRevision) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    int64_t last = 0;
    if (TqErr e = nm_TqReplShared::replGetLastRevisionAndId(db, table, nullptr, &last)) return e;
    // A start above the last revision posts nothing and leaves *fromRevision unchanged.
    if (*fromRevision > last) return 0;
    // Posts the closed range from the start to the last revision and moves the start past it; with
    // start 2 and last 2 it posts 2..2 and sets the start to 3.
    nm_TqReplServer::postOnlineRange(db, nm_TqReplServer::tableName(table, true),
                                     {*fromRevision, last, 1});
    *fromRevision = last + 1;
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplPostOnline(TqDBConnection* db, const char* table,
                                        int64_t* fromRevision) {
  return runLocked([&]() -> TqErr {
    if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
    TqDBScheme* scheme = nullptr;
    if (TqErr e = TqDBGetSchemeFromConnection(db, &scheme)) return e;
    TqDBTableScheme* item = nullptr;
    TqErr e = TqSchemeGetTableByName(scheme, table, &item);
    // The whole scheme is freed before the lookup result is checked; only the table scheme is kept
    // until TqReplPostOnline2 returns.
    TqSchemeFreeScheme(scheme);
    if (e != 0) return e;
    // Calls the exported TqReplPostOnline2, which also runs under runLocked, while this call holds
    // it.
    e = TqReplPostOnline2(db, item, fromRevision);
    TqSchemeFreeTableScheme(item);
    return e;
  });
}

TQREPLSERVER_API TqErr TqReplServerPostOnlineFromRevInt(const void* key, const char* table,
                                                        int64_t fromRevision) {
  return runLocked([&]() -> TqErr {
    // Open range from the revision, through the same pending-or-at-once rule as every other post.
    nm_TqReplServer::postOnlineRange(key, table, {fromRevision, 0, 0});
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerPostOnlineFromRevRangeInt(const void* key, const char* table,
                                                             int64_t low, int64_t high) {
  return runLocked([&]() -> TqErr {
    // Closed range; a swapped pair or a low not above a pending low comes back as a protocol
    // error.
    nm_TqReplServer::postOnlineRange(key, table, {low, high, 1});
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerRegTransactionTmp(const void* key,
                                                     const ReplChangedTableByName* tables,
                                                     uint32_t count) {
  return runLocked([&]() -> TqErr {
    nm_TqReplServer::PendingSet set;
    // Builds the set by name, so a repeated name keeps its last revision. Each entry is an open
    // range, and the set skips the pending transaction sets and goes straight to the servers.
    for (uint32_t i = 0; i < count; ++i) set[tables[i].table] = {tables[i].revision, 0, 0};
    nm_TqReplServer::postOnlineToServers(key, set);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerRegTransactionTmp2(const void* key,
                                                      const ReplChangedTableByIndex* tables,
                                                      uint32_t count) {
  return runLocked([&]() -> TqErr {
    std::vector<nm_TqReplServer::CReplServer*> servers;
    for (auto& entry : nm_TqReplServer::registry().servers) servers.push_back(entry.second);
    // Each server maps the indexes through its own stream tables in PostOnlineByIndex.
    for (auto* server : servers) server->PostOnlineByIndex(key, tables, count);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerPostClearDeletedInt(const void* key, const char* table,
                                                       int64_t revision) {
  return runLocked([&]() -> TqErr {
    // Goes straight to the servers; it is never held in a pending set.
    nm_TqReplServer::postClearToServers(key, table, revision);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplBeginTransaction(TqDBConnection* db) {
  if (!db) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    TQLOG_GATED(TqLogInfoEx, nm_TqReplServer::kLog, "BeginTransaction; conn 0x%X",
                nm_TqReplServer::keyText(db));
    // The DB transaction is opened first; only on success does the connection get an empty pending
    // set, replacing any left from before.
    if (TqErr e = TqDBBeginTransaction(db)) return e;
    nm_TqReplServer::registry().transactions[db].clear();
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplCommit(TqDBConnection* db) {
  if (!db) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    // If the DB commit fails, commitKey is not reached and the pending set stays until a rollback
    // erases it.
    if (TqErr e = TqDBCommit(db)) return e;
    nm_TqReplServer::commitKey(db);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplRollback(TqDBConnection* db) {
  if (!db) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    // The pending set is dropped whatever the DB rollback returns; that code is what the caller
    // receives.
    TqErr e = TqDBRollback(db);
    TQLOG_GATED(TqLogInfoEx, nm_TqReplServer::kLog, "Rollback; conn 0x%X",
                nm_TqReplServer::keyText(db));
    nm_TqReplServer::registry().transactions.erase(db);
    return e;
  });
}

TQREPLSERVER_API TqErr TqReplServerBeginReplTransactionInt(const void* key) {
  return runLocked([&]() -> TqErr {
    // Creates or empties the key's pending set with no DB work, for callers that manage their own
    // transaction.
    nm_TqReplServer::registry().transactions[key].clear();
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerCommitInt(const void* key) {
  return runLocked([&]() -> TqErr {
    nm_TqReplServer::commitKey(key);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerRollbackInt(const void* key) {
  return runLocked([&]() -> TqErr {
    TQLOG_GATED(TqLogInfoEx, nm_TqReplServer::kLog, "Rollback; conn 0x%X",
                nm_TqReplServer::keyText(key));
    nm_TqReplServer::registry().transactions.erase(key);
    return 0;
  });
}

// Here, unlike the record writers, null arguments are checked inside the lock.
TQREPLSERVER_API TqErr TqReplServerClearPrepared(TqDBConnection* db, TqDBTableScheme* table,
                                                 int64_t revision) {
  return runLocked([&]() -> TqErr {
    if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
    return nm_TqReplServer::clearPrepared(db, table, revision);
  });
}

TQREPLSERVER_API TqErr TqReplServerPostCleared(TqDBConnection* db, TqDBTableScheme* table) {
  return runLocked([&]() -> TqErr {
    if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
    int64_t min = 0;
    if (TqErr e = nm_TqReplShared::replGetMinRevision(db, table, &min)) return e;
    // Posts the table's current minimum revision; for an empty table the tests expect this to be
    // INT64_MAX.
    nm_TqReplServer::postClearToServers(db, nm_TqReplServer::tableName(table, true), min);
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerClearDeleted(TqDBConnection* db, TqDBTableScheme* table) {
  if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() -> TqErr {
    // Clearing runs in its own DB transaction: a failing code or a throw rolls it back, otherwise
    // it is committed.
    if (TqErr e = TqDBBeginTransaction(db)) return e;
    TqErr e = 0;
    try {
      int64_t before = 0, after = 0;
      // The result is dropped; the call only makes a name failure throw, and therefore roll back,
      // before any row is cleared.
      nm_TqReplServer::tableName(table, true);
      e = nm_TqReplShared::replGetMinRevision(db, table, &before);
      if (e == 0) e = nm_TqReplShared::replClearDeletedRows(db, table);
      if (e == 0) e = nm_TqReplShared::replGetMinRevision(db, table, &after);
      // Only a rise of the minimum revision clears old revisions and sends a notice at the new
      // minimum; a second run with nothing to clear sends nothing.
      if (e == 0 && after > before) e = nm_TqReplServer::clearPrepared(db, table, after);
    } catch (...) {
      TqDBRollback(db);
      throw;
    }
    if (e != 0) {
      TqDBRollback(db);
      return e;
    }
    return TqDBCommit(db);
  });
}

TQREPLSERVER_API TqErr TqReplServerDeleteRecord(TqDBConnection* db, TqDBTableScheme* table,
                                                int64_t id) {
  return runLocked([&]() -> TqErr {
    if (!db || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
    int64_t revision = 0;
    // Deletion is an update with a fresh revision, not a DELETE, so online clients receive the row
    // as a change.
    if (TqErr e = nm_TqReplShared::replGetNextRevision(db, table, &revision)) return e;
    FieldInfo fields[3];
    // The first three fields are taken as id, revision and act, in that order.
    for (size_t i = 0; i < 3; ++i)
      if (TqErr e = TqSchemeGetFieldInfoByIndex(table, i, &fields[i])) return e;
    char name[65];
    size_t size = sizeof name;
    if (TqErr e = TqSchemeGetTableName(table, name, &size)) return e;
    char sql[4096];
    // Sets the revision field to the new revision and the act field to the row's id, for the row
    // whose id matches; every name is quoted through sqlIdentifier.
    int n = std::snprintf(sql, sizeof sql, "UPDATE %s SET %s = %lld, %s = %lld WHERE %s = %lld",
                          tq::sqlIdentifier(name).c_str(), tq::sqlIdentifier(fields[1].name).c_str(),
                          static_cast<long long>(revision), tq::sqlIdentifier(fields[2].name).c_str(),
                          static_cast<long long>(id), tq::sqlIdentifier(fields[0].name).c_str(),
                          static_cast<long long>(id));
    // A failed or truncated format returns buffer-too-small instead of running a partial
    // statement.
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql) return TQERR_COMMON_BUFFER_TOO_SMALL;
    if (TqErr e = TqDBExecute(db, sql)) return e;
    // The name posted is the table's own name, not the primary name used by TqReplPostOnline2.
    nm_TqReplServer::postOnlineRange(db, name, {revision, 0, 0});
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerInsertRecord(TqDBConnection* db, TqDBRecord* record) {
  if (!db || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::writeRecord(db, record, true); });
}

TQREPLSERVER_API TqErr TqReplServerUpdateRecord(TqDBConnection* db, TqDBRecord* record) {
  if (!db || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return nm_TqReplServer::writeRecord(db, record, false); });
}

TQREPLSERVER_API TqErr TqReplServerPostPreparedOnlineEx2(TqDBConnection* db, TqDBRecord* record,
                                                         TqDBRecord* insertRecord,
                                                         TqDBRecord* updateRecord, uint32_t mode) {
  return runLocked([&]() -> TqErr {
    if (!db || !record) return TQERR_COMMON_WRONG_ARGUMENTS;
    // The insert and update records must be given together or both left null.
    if ((insertRecord == nullptr) != (updateRecord == nullptr)) return TQERR_COMMON_WRONG_ARGUMENTS;
    int64_t revision = 0;
    char name[65] = "";
    // The call fills in the revision written and the table name, which are then posted as an open
    // range.
    if (TqErr e = nm_TqReplShared::replInsertOrUpdateRecord(db, record, insertRecord, updateRecord,
                                                            &revision, name, mode))
      return e;
    nm_TqReplServer::postOnlineRange(db, name, {revision, 0, 0});
    return 0;
  });
}

TQREPLSERVER_API TqErr TqReplServerPostPreparedOnline(TqDBConnection* db, TqDBRecord* record) {
  return TqReplServerPostPreparedOnlineEx2(db, record, nullptr, nullptr, 0);
}

TQREPLSERVER_API TqErr TqReplServerPostPreparedOnlineEx(TqDBConnection* db, TqDBRecord* record,
                                                        TqDBRecord* insertRecord,
                                                        TqDBRecord* updateRecord) {
  return TqReplServerPostPreparedOnlineEx2(db, record, insertRecord, updateRecord, 0);
}

}  // extern "C"
