// The cache connection as a replication data source (ITqReplDS): a server bound to the cache
// attaches its stream scheme, reads records by revision and asks each table's revisions. A
// stream table names its cache table by its primary table name and may carry a subset of the
// cache table's fields in another order, each stream field naming its cache field by source.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "repl/isamcache/connection.h"

namespace NS_TqReplISAMCache {

namespace {

// One stream table of an attached server: its record (made at the first row, reused) and,
// when its fields differ from the cache table's, where each stream field lies in a cache
// record. The server uses a context from one thread at a time.
struct StreamEntry {
  // Stays null until deliver builds the first row for this stream table; ServerContext's
  // destructor frees it with TqRecordFree, so it must be owned by exactly one entry.
  TqDBRecord* record = nullptr;
  std::vector<FieldPlace> plan;  // empty: the cache record is passed as it is
};

// The cookie handed to the server is this context's address; entries are keyed by the stream
// table's own name, and DetachServer deletes the context together with every record the entries
// hold.
struct ServerContext {
  std::map<std::string, StreamEntry> tables;
  ~ServerContext() {
    for (auto& t : tables)
      if (t.second.record) TqRecordFree(t.second.record);
  }
};

// The copy plan of a stream table against its cache table.
TqErr buildPlan(TqDBTableScheme* stream, CTable* cache, std::vector<FieldPlace>* plan) {
  // `same` starts true only when both tables have equal field counts, and any field that maps to
  // another position clears it. A three-field stream over a four-field cache table keeps its plan
  // even if each field stays in place.
  size_t streamCount = 0, cacheCount = 0;
  if (TqErr rc = TqSchemeGetFieldCount(stream, &streamCount)) return rc;
  if (TqErr rc = TqSchemeGetFieldCount(cache->Scheme(), &cacheCount)) return rc;
  bool same = streamCount == cacheCount;
  for (size_t i = 0; i < streamCount; ++i) {
    // A source reads as "table.field", e.g. "t.val"; the text after the first dot names the cache
    // field, and the part before the dot is not checked here.
    char source[148] = {};
    size_t size = sizeof source;
    if (TqErr rc = TqSchemeGetFieldSource(stream, i, source, &size, 0)) return rc;
    const char* dot = std::strchr(source, '.');
    // A source with no dot names no cache field, so the stream scheme is refused.
    if (!dot) return TQERR_DB_WRONG_DB_SCHEME;
    size_t field = 0;
    if (TqErr rc = TqSchemeGetFieldIndexByName(cache->Scheme(), dot + 1, &field)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Failed to get source field index by name %s",
                  dot + 1);
      return rc;
    }
    // A stream field must hold what its cache field holds: the copy moves the cache field's
    // bytes into it.
    FieldInfo a{}, b{};
    if (TqErr rc = TqSchemeGetFieldInfoByIndex(stream, i, &a)) return rc;
    if (TqErr rc = TqSchemeGetFieldInfoByIndex(cache->Scheme(), field, &b)) return rc;
    // Type strings and sizes must match exactly: a c8 stream field over the c20 cache field is
    // refused, as the test's second refusal case expects.
    if (std::strcmp(a.type, b.type) != 0 || a.size != b.size) return TQERR_DB_WRONG_DB_SCHEME;
    if (field != i) same = false;
    // Entry k of the plan is the cache field's place (offset and size) for stream field k; deliver
    // copies from those places.
    plan->push_back(cache->Layout()[field]);
  }
  // An empty plan tells deliver to build the stream record straight over the cache record's image.
  if (same) plan->clear();
  return 0;
}

}  // namespace

// Builds one StreamEntry per stream table, under the connection lock, and writes the cookie only
// on success. On any failure the partly built context is deleted and the cookie is left as the
// caller set it.
TqErr CConnection::AttachServer(TqDBScheme* streamScheme, uintptr_t* cookie) {
  if (!streamScheme || !cookie) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  auto* context = new (std::nothrow) ServerContext;
  if (!context) return TQERR_COMMON_NO_MEMORY;
  // The context's entries hold no records yet, so deleting it here frees only the map.
  auto fail = [context](TqErr rc) {
    delete context;
    return rc;
  };
  size_t count = 0;
  if (TqErr rc = TqSchemeGetItemCount(streamScheme, &count, static_cast<SchemeItemKind>(0))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Cannot get item count while initing server");
    return fail(rc);
  }
  for (size_t i = 0; i < count; ++i) {
    TqDBTableScheme* table = nullptr;
    TqErr rc = TqSchemeGetItemByIndex(streamScheme, i, &table, static_cast<SchemeItemKind>(0));
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Cannot get item while initing server;tbl-idx %P", i);
      return fail(rc);
    }
    char name[64] = {};
    size_t size = sizeof name;
    // A name that cannot be read is logged; rc is kept and fails the attach after the table scheme
    // is freed.
    rc = TqSchemeGetTableName(table, name, &size);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Cannot get tbl-name while initing server;tbl-idx %P", i);
    } else {
      CTable* cache = nullptr;
      rc = TableOfStream(table, &cache);
      // A stream table with no cache table is not logged, but its code still fails the whole
      // attach, as the primary_table=nowhere test case shows.
      if (rc && rc != TQERR_DB_NO_SUCH_TABLE)
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog,
                    "Cannot get primary tbl-name while initing server;tbl-idx %P", i);
      StreamEntry entry;
      if (rc == 0) rc = buildPlan(table, cache, &entry.plan);
      // The entry is stored under the stream table's name; a second stream table with the same
      // name replaces the first entry.
      if (rc == 0) context->tables[name] = std::move(entry);
    }
    // Freed on every path, before the error check, so a failing table does not leak its scheme.
    TqSchemeFreeTableScheme(table);
    if (rc) return fail(rc);
  }
  *cookie = reinterpret_cast<uintptr_t>(context);
  return 0;
}

// Takes no lock and does no lookup: the cookie must come from AttachServer and must not be used
// afterwards. A cookie of 0 deletes nothing.
TqErr CConnection::DetachServer(uintptr_t cookie) {
  delete reinterpret_cast<ServerContext*>(cookie);
  return 0;
}

// Only this connection's TqTblConnection address matches; null and the ITqReplDS address of the
// same object do not.
bool CConnection::IsSameSource(const void* key) { return key && key == SourceKey(); }

namespace {

// Carries one EnumRecords call's state through ReplEnum's void* to deliver; it lives on
// EnumRecords' stack.
struct EnumStep {
  StreamEntry* entry;
  TqDBTableScheme* stream;
  size_t recordSize;
  TqReplDSEnumProc proc;
  void* context;
};

// Each row takes one of three routes. With a plan, the stream record is made once and field k is
// set from the cache bytes at plan[k]. With no plan and a record already made, the record's buffer
// is reloaded with the image. Otherwise the record is first made over the image. The server's proc
// then gets the record, and its code goes back to ReplEnum.
TqErr deliver(const void* cacheRecord, void* context) {
  auto* s = static_cast<EnumStep*>(context);
  StreamEntry* e = s->entry;
  void* image = const_cast<void*>(cacheRecord);
  if (!e->plan.empty()) {
    if (!e->record) {
      if (TqErr rc = TqRecordCreateInMemory(&e->record, s->stream)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "TqRecordCreateInMemory failed");
        return rc;
      }
    }
    for (size_t k = 0; k < e->plan.size(); ++k) {
      TqErr rc = TqRecordSetFieldByIndex(e->record, static_cast<uint32_t>(k),
                                         static_cast<char*>(image) + e->plan[k].offset,
                                         e->plan[k].size);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "CopyRecordFields failed");
        return rc;
      }
    }
  } else if (e->record) {
    size_t size = s->recordSize;
    if (TqErr rc = TqRecordReloadBufferInMemory(e->record, &size, image)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "TqRecordReloadBufferInMemory failed");
      return rc;
    }
  } else {
    size_t size = s->recordSize;
    if (TqErr rc = TqRecordCreateInMemoryEx(&e->record, s->stream, nullptr, &size, image)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "TqRecordCreateInMemoryEx failed");
      return rc;
    }
  }
  return s->proc(e->record, s->context);
}

}  // namespace

// The ACL and client node are not used. The live-only flag is refused even before the connection
// check.
TqErr CConnection::EnumRecords(uintptr_t cookie, TqACL*, const char*, TqDBTableScheme* table,
                               int64_t low, int64_t high, uint32_t flags, TqReplDSEnumProc proc,
                               void* context) {
  if (!table || !proc || !cookie) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (flags & kReplDSEnumLiveOnly) return TQERR_COMMON_NOT_IMPLEMENTED;
  if (!db_) return TQERR_DB_NOT_CONNECTED;
  auto* server = reinterpret_cast<ServerContext*>(cookie);
  CTable* cache = nullptr;
  if (TqErr rc = TableOfStream(table, &cache)) return rc;
  char name[64] = {};
  size_t size = sizeof name;
  if (TqErr rc = TqSchemeGetTableName(table, name, &size)) return rc;
  // The server must have attached this stream table; a table it did not attach gives
  // TQERR_DB_NO_SUCH_TABLE.
  auto found = server->tables.find(name);
  if (found == server->tables.end()) return TQERR_DB_NO_SUCH_TABLE;
  EnumStep step{&found->second, table, cache->RecordSize(), proc, context};
  // The upper bound applies only with kReplDSEnumToHigh. In the test, low 2 with no flag yields
  // revisions 3 and 4, while low 1, high 3 with the flag yields revisions 1 and 3.
  TqErr rc = cache->ReplEnum(low, (flags & kReplDSEnumToHigh) ? &high : nullptr, deliver, &step);
  // Reaching the end counts as success; a cancel from the server's proc is passed back without a
  // log line.
  if (rc == 0 || rc == TQERR_DB_EOF) return 0;
  if (rc != TQERR_COMMON_CANCEL_ENUM) TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Failed to enum recs");
  return rc;
}

// The slots that ask one table's revisions.
#define TQ_CACHE_TABLE_QUERY(table, body)          \
  ConnGuard guard(lock_.get());                    \
  if (!db_) return TQERR_DB_NOT_CONNECTED;         \
  CTable* cache = nullptr;                         \
  if (TqErr rc = TableOfStream(table, &cache)) return rc; \
  body

// Each of these queries ignores the cookie, so callers such as the post exports pass 0. The macro
// locks the connection, checks that it is connected and finds the cache table by the stream's
// primary name.
TqErr CConnection::GetMinRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, return cache->MinRevision(out);)
}

TqErr CConnection::GetFirstLiveRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, return cache->FirstLiveRevision(out);)
}

TqErr CConnection::IsOnlineServerTable(uintptr_t, TqDBTableScheme* table, uint8_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, *out = cache->OnlineServer() ? 1 : 0; return 0;)
}

TqErr CConnection::GetFirstOnlineRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, *out = cache->FirstOnlineRevision(); return 0;)
}

TqErr CConnection::GetNextRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) {
  if (!table || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, *out = cache->NextRevision(); return 0;)
}

// The revision goes to the cache table unchecked here; SourceIdentityAndNextRevision shows what 0
// and 40 do.
TqErr CConnection::SetNextRevision(uintptr_t, TqDBTableScheme* table, int64_t revision) {
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQ_CACHE_TABLE_QUERY(table, return cache->SetNextRevision(revision);)
}

#undef TQ_CACHE_TABLE_QUERY

}  // namespace NS_TqReplISAMCache
