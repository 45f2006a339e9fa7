/*
 * Implements one table of the cache connection: an in-memory ISAM table paired with a DB table,
 * kept in step according to the table's cache type. Open copies the scheme, checks every name that
 * reaches SQL text, opens the DB writer and tables, and builds the index orderings and field
 * layout. LoadStep sets the id and revision counters one past the DB's greatest values and, for
 * types read from memory, copies every DB row in. The Begin, Commit, Rollback, Flush and Save
 * steps snapshot, restore and write out that state around a transaction. Insert, Update and Delete
 * hand out ids and revisions, a delete leaving a tombstone whose act holds its id; reads,
 * enumeration and the replication walk go to memory or to the DB through dbEnum.
 */
#include "repl/isamcache/table.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <new>

#include "TqTbl.h"
#include "repl/isamcache/connection.h"

namespace NS_TqReplISAMCache {

using nm_TqReplShared::checkSqlName;

namespace {

// Pairs a cache_type text with its type; REPLNOCACHESI and REPLNOCACHESTRICTINSERT both map to
// REPLNOCACHESI.
struct TypeName {
  const char* text;
  TCacheType type;
};
// The texts of the custom field "cache_type" (compared after upper-casing, whole text).
constexpr TypeName kTypeNames[] = {
    {"WRITETHROUGH", WRITETHROUGH}, {"WRITEBACK", WRITEBACK},
    {"NOCACHE", NOCACHE},           {"CACHEONLY", CACHEONLY},
    {"REPLNOCACHE", REPLNOCACHE},   {"REPLNOCACHESI", REPLNOCACHESI},
    {"REPLNOCACHESTRICTINSERT", REPLNOCACHESI},
};

// Text for log lines only: REPLNOCACHESI is logged under its long name, so a table configured as
// "REPLNOCACHESI" logs "REPLNOCACHESTRICTINSERT".
const char* typeName(TCacheType type) {
  switch (type) {
    case WRITETHROUGH: return "WRITETHROUGH";
    case WRITEBACK: return "WRITEBACK";
    case NOCACHE: return "NOCACHE";
    case CACHEONLY: return "CACHEONLY";
    case REPLNOCACHE: return "REPLNOCACHE";
    case REPLNOCACHESI: return "REPLNOCACHESTRICTINSERT";
  }
  return "?";
}

// A clause part released at the end of a scope.
struct WhereHold {
  TqDBClausePart* p = nullptr;
  ~WhereHold() {
    if (p) TqDBFreeWhere(p);
  }
};
struct OrderHold {
  TqDBClausePart* p = nullptr;
  ~OrderHold() {
    if (p) TqDBFreeOrderBy(p);
  }
};
struct RecordsetHold {
  TqDBRecordset* p = nullptr;
  ~RecordsetHold() {
    if (p) TqDBFreeRecordset(p);
  }
};

// A record buffer for DB rows: on the stack up to 1024 bytes, else allocated.
class RowBuffer {
 public:
  // Above 1024 bytes the buffer comes from nothrow new, so a failed allocation leaves get() null;
  // callers check get() before use. Example: recSize_ 40 uses small_, recSize_ 2000 allocates.
  explicit RowBuffer(size_t size) : size_(size) {
    if (size > sizeof small_) big_.reset(new (std::nothrow) char[size]);
  }
  char* get() { return size_ > sizeof small_ ? big_.get() : small_; }

 private:
  size_t size_;
  // Aligned to 8 so records with 8-byte fields such as id, rev and act can be read in place.
  alignas(8) char small_[1024];
  std::unique_ptr<char[]> big_;
};

}  // namespace

CTable::CTable(CConnection* connection, std::shared_ptr<CConnLock> lock, uint32_t index)
    : connection_(connection), lock_(std::move(lock)), index_(index) {}

// Detach frees records, orders, DB table and ISAM handle; the scheme copy is not touched there and
// is freed last.
CTable::~CTable() {
  Detach();
  if (scheme_) TqSchemeFreeTableScheme(scheme_);
}

// Builds a table step by step; any failure goes through fail(), which releases the half-built
// table, and *out is written only at the very end, on success.
TqErr CTable::Open(CConnection* connection, std::shared_ptr<CConnLock> lock, uint32_t index,
                   TqDBTableScheme* scheme, const char* name, const char* primaryName,
                   CTable** out) {
  auto* t = new (std::nothrow) CTable(connection, std::move(lock), index);
  if (!t) return TQERR_COMMON_NO_MEMORY;
  auto fail = [t](TqErr rc) {
    t->Release();
    return rc;
  };
  // The table works on its own copy of the scheme, freed in the destructor.
  TqErr rc = TqDBMakeNewPtrTableScheme(scheme, &t->scheme_);
  if (rc) return fail(rc);
  t->name_ = name;
  t->primaryName_ = primaryName;
  size_t fields = 0;
  rc = TqSchemeGetFieldCount(t->scheme_, &fields);
  if (rc) return fail(rc);
  // Every name that reaches the cache's SQL text is checked first.
  if (checkSqlName(name) || checkSqlName(primaryName)) return fail(TQERR_COMMON_WRONG_ARGUMENTS);
  // Field info is fetched for every field so that each field name is checked before any SQL is
  // built from it.
  std::vector<FieldInfo> info(fields);
  for (size_t i = 0; i < fields; ++i) {
    rc = TqSchemeGetFieldInfoByIndex(t->scheme_, i, &info[i]);
    if (rc) return fail(rc);
    if (checkSqlName(info[i].name)) return fail(TQERR_COMMON_WRONG_ARGUMENTS);
  }
  // Fields 0, 1 and 2 are taken as id, rev and act by position; deletedFilter_, dbCountLive,
  // dbEnum's ad hoc orders and the revision queries all use these names.
  t->idName_ = info[0].name;
  t->revName_ = info[1].name;
  t->actName_ = info[2].name;

  TqDBConnection* db = connection->Db();
  // writer_ stores single records through prepared statements, dbTable_ serves reads and
  // truncates, and isam_ is the matching table of the connection's inner table connection.
  rc = t->writer_.OpenTable(db, index, nullptr);
  if (rc) return fail(rc);
  t->writer_.SetUsePrepared(true);
  rc = TqDBOpenTableByIndex(db, index, &t->dbTable_);
  if (rc) return fail(rc);
  rc = connection->Inner()->OpenTableByIndex(&t->isam_, index);
  if (rc) return fail(rc);

  char text[256] = {};
  size_t size = sizeof text;
  // A missing cache_type means NOCACHE; any other read error fails the open. Example: "writeBack"
  // upper-cases to WRITEBACK and matches, while "WRITE_BACK" matches nothing and fails with an
  // internal error.
  rc = TqSchemeGetCustomField(t->scheme_, "cache_type", text, &size);
  if (rc == TQERR_DB_NO_SUCH_FIELD) {
    t->type_ = NOCACHE;
  } else if (rc) {
    return fail(rc);
  } else {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool matched = false;
    for (const TypeName& n : kTypeNames) {
      if (upper == n.text) {
        t->type_ = n.type;
        matched = true;
        break;
      }
    }
    if (!matched) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                  "Wrong table cache type '%s'", text);
      return fail(TQERR_COMMON_INTERNAL_ERROR);
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Opening table;idx %d,cache_type %s", static_cast<int>(index),
                typeName(t->type_));
  }

  // memRecord_ is pointed at caller buffers to move rows between memory and the DB, and its
  // creation also yields recSize_. keyLow_ and keyHigh_ carry range bounds into WHERE clauses;
  // dbRecord_ is the DB-side record used by flush and save.
  rc = TqRecordCreateInMemoryEx(&t->memRecord_, t->scheme_, nullptr, &t->recSize_, nullptr);
  if (rc) return fail(rc);
  for (TqDBRecord** key : {&t->keyLow_, &t->keyHigh_}) {
    rc = TqRecordCreateInMemory(key, t->scheme_);
    if (rc) return fail(rc);
  }
  rc = TqDBNewRecord(t->dbTable_, &t->dbRecord_);
  if (rc) return fail(rc);

  // Types not read from memory read through the DB, so every scheme index gets an ascending and a
  // descending ORDER BY built from its fields. Example: an index on (a, b) gives "a ASC,b ASC" and
  // "a DESC,b DESC".
  if (!t->isamType()) {
    size_t indexes = 0;
    rc = TqSchemeGetIndexCount(t->scheme_, &indexes);
    if (rc) return fail(rc);
    for (size_t i = 0; i < indexes; ++i) {
      IndexOrder order;
      rc = TqSchemeGetIndexByIndex(t->scheme_, i, &order.index);
      // Pushed before the result is checked so that a fetched index sits in orders_ and Detach
      // frees it if a later step fails.
      t->orders_.push_back(order);
      if (rc) return fail(rc);
      size_t count = 0;
      rc = TqSchemeGetIndexFieldCount(order.index, &count);
      if (rc) return fail(rc);
      std::string asc, desc;
      for (size_t f = 0; f < count; ++f) {
        IndexFieldInfo field{};
        rc = TqSchemeGetIndexFieldInfo(order.index, f, &field);
        if (rc) return fail(rc);
        if (checkSqlName(field.name)) return fail(TQERR_COMMON_WRONG_ARGUMENTS);
        if (f) {
          asc += ",";
          desc += ",";
        }
        asc += std::string(field.name) + " ASC";
        desc += std::string(field.name) + " DESC";
      }
      rc = TqDBCreateOrderBy(asc.c_str(), db, &t->orders_.back().asc);
      if (rc == 0) rc = TqDBCreateOrderBy(desc.c_str(), db, &t->orders_.back().desc);
      if (rc) return fail(rc);
    }
  }
  // Keeps live rows only: act 0 means live, while a tombstone holds its own id in act.
  t->deletedFilter_ = "\"" + t->actName_ + "\" = 0";

  // The place of each field in the record structure.
  size_t offset = 0;
  // Each field's offset is rounded up to the field's alignment; a negative scale is taken as 0.
  // Example: a 4-byte field at offset 0 followed by an 8-byte field aligned to 8 puts the second
  // at 8, not 4.
  for (size_t i = 0; i < fields; ++i) {
    uint32_t typeSize = 0;
    int32_t scale = 0;
    char letter = 0;
    rc = TqSchemeGetTypeSizeInfo(t->scheme_, i, &typeSize, &scale, &letter);
    size_t cSize = 0, align = 1;
    if (rc == 0)
      rc = TqSysTypeGetSizeAndAlign(letter, typeSize, static_cast<size_t>(scale < 0 ? 0 : scale),
                                    &cSize, &align);
    if (rc) return fail(rc);
    if (align > 1) offset = (offset + align - 1) / align * align;
    t->layout_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(cSize)});
    offset += cSize;
  }

  // history_limit makes the table an online-server table when its value is nonzero;
  // history_limit_delta is read only when history_limit exists and is optional.
  char limit[32] = {};
  size = sizeof limit;
  rc = TqSchemeGetCustomField(t->scheme_, "history_limit", limit, &size);
  if (rc == 0) {
    // atoi gives 0 for text that is not a number, which leaves the table not online.
    t->maxRecsCount_ = std::atoi(limit);
    t->onlineServer_ = t->maxRecsCount_ != 0;
    char delta[32] = {};
    size = sizeof delta;
    if (TqSchemeGetCustomField(t->scheme_, "history_limit_delta", delta, &size) == 0)
      t->maxRecsCountDelta_ = std::atoi(delta);
    // An online-server table is accepted only for the types read from memory.
    if (t->maxRecsCount_ != 0 && !t->isamType()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NOT_SUPPORTED, kLog,
                  "Online server table '%s' with max_recs_count %d does not support table type %s",
                  name, t->maxRecsCount_, typeName(t->type_));
      return fail(TQERR_COMMON_NOT_SUPPORTED);
    }
    TQLOG_GATED(TqLogInfoEx, kLog,
                "Online server table '%s' initialized with max_recs_count %d max_recs_count_delta %d",
                name, t->maxRecsCount_, t->maxRecsCountDelta_);
  } else if (rc != TQERR_DB_NO_SUCH_FIELD) {
    return fail(rc);
  }
  *out = t;
  return 0;
}

// Releases everything Open acquired, each under a null check so a half-opened table works too.
// connection_ becomes null, which the public slots answer with TQERR_DB_NOT_CONNECTED.
void CTable::Detach() {
  windowLow_ = windowHigh_ = 0;
  if (memRecord_) TqRecordFree(memRecord_);
  if (keyLow_) TqRecordFree(keyLow_);
  if (keyHigh_) TqRecordFree(keyHigh_);
  if (dbRecord_) TqDBFreeRecord(dbRecord_);
  memRecord_ = keyLow_ = keyHigh_ = dbRecord_ = nullptr;
  for (IndexOrder& o : orders_) {
    if (o.asc) TqDBFreeOrderBy(o.asc);
    if (o.desc) TqDBFreeOrderBy(o.desc);
    if (o.index) TqSchemeFreeIndex(o.index);
  }
  orders_.clear();
  writer_.Close();
  if (dbTable_) TqDBCloseTable(dbTable_);
  dbTable_ = nullptr;
  if (isam_) isam_->Release();
  isam_ = nullptr;
  connection_ = nullptr;
  // Zeroed counters make GetLatestTableIdRevision report 0 and BeginStep refuse with not-inited
  // until the counters are loaded again.
  nextId_ = nextRev_ = savedNextId_ = savedNextRev_ = lastIdRev_ = savedLastIdRev_ = 0;
  inTransaction_ = false;
  countersLoaded_ = false;
}

// ----------------------------------------------------------------------------- state

bool CTable::connectionInTransaction() const { return connection_->InTransaction(); }

// Refuses while the connection or this table carries an error state; format receives connection
// state, table state and the table pointer, in that order.
TqErr CTable::checkState(const char* format) {
  if (connection_->ErrorState() == 0 && errorState_ == 0) return 0;
  TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog, format,
              connection_->ErrorState(), errorState_, this);
  return TQERR_COMMON_INVALID_OBJECT_STATE;
}

// The table's own state is zeroed, and the connection is asked to recompute its state rather than
// having it cleared outright.
void CTable::clearErrorState() {
  errorState_ = 0;
  connection_->RecomputeErrorState();
}

void CTable::setErrorStates(int32_t state) {
  errorState_ = state;
  connection_->SetErrorState(state);
}

// Opens the DB transaction once per connection: the flag lets later tables in the same transaction
// skip the begin.
TqErr CTable::beginDbTransaction() {
  if (connection_->DbTransactionOpen()) return 0;
  if (TqErr rc = TqDBBeginTransaction(connection_->Db())) return rc;
  connection_->SetDbTransactionOpen(true);
  return 0;
}

// ----------------------------------------------------------------------------- store access

TqErr CTable::isamFind(int64_t id, void* buffer, bool* found) {
  // Looks up by id on index 0 with an otherwise zeroed key; a missing row answers 0 with *found
  // false, and other errors pass through.
  std::memset(buffer, 0, recSize_);
  setId(buffer, id);
  TqErr rc = isam_->GetRec(buffer, 0);
  *found = rc == 0;
  if (rc == TQERR_DB_EOF || rc == TQERR_DB_NO_RECORD) return 0;
  return rc;
}

namespace {
struct FirstRow {
  void* out;
  size_t size;
  bool found = false;
};
// Answering CANCEL_ENUM stops dbEnum after the first row; dbFind turns that answer back into 0.
TqErr takeFirst(const void* record, void* context) {
  auto* f = static_cast<FirstRow*>(context);
  std::memcpy(f->out, record, f->size);
  f->found = true;
  return TQERR_COMMON_CANCEL_ENUM;
}
}  // namespace

// Reads the row with this id from the DB, tombstones included, taking the first row in descending
// order of index 0.
TqErr CTable::dbFind(int64_t id, void* buffer, bool* found) {
  RowBuffer key(recSize_);
  if (!key.get()) return TQERR_COMMON_NO_MEMORY;
  std::memset(key.get(), 0, recSize_);
  setId(key.get(), id);
  FirstRow first{buffer, recSize_};
  TqErr rc = dbEnum(0, true, key.get(), key.get(), false, takeFirst, &first);
  *found = first.found;
  return rc == TQERR_COMMON_CANCEL_ENUM ? 0 : rc;
}

// Builds ORDER BY and WHERE for one index and gives each DB row, copied into a zeroed record
// buffer, to proc. A nonzero answer from proc stops the walk and is returned; reaching the end
// answers 0. from and to are whole records whose key fields bound the range, and liveOnly adds the
// act = 0 filter.
TqErr CTable::dbEnum(size_t indexNumber, bool desc, const void* from, const void* to,
                     bool liveOnly, RowProc proc, void* context) {
  if (indexNumber >= orders_.size()) {
    // The ISAM-read types keep no index orders; they read the DB only through id and revision.
    if (!isamType() || indexNumber > 1) return TQERR_DB_NO_SUCH_INDEX;
  }
  TqDBConnection* db = connection_->Db();
  OrderHold ownOrder;
  TqDBClausePart* order = nullptr;
  if (indexNumber < orders_.size()) {
    order = desc ? orders_[indexNumber].desc : orders_[indexNumber].asc;
  } else {
    // Ad hoc order for types without orders_: index 0 sorts by the id column, index 1 by the
    // revision column, e.g. "rev DESC".
    std::string text = (indexNumber == 0 ? idName_ : revName_) + (desc ? " DESC" : " ASC");
    if (TqErr rc = TqDBCreateOrderBy(text.c_str(), db, &ownOrder.p)) return rc;
    order = ownOrder.p;
  }
  WhereHold where;
  const char* extra = liveOnly ? deletedFilter_.c_str() : nullptr;
  if (from || to) {
    size_t size = recSize_;
    // The bounds are loaded into keyLow_ and keyHigh_ by pointing those in-memory records at the
    // caller's buffers.
    if (from) TqRecordReloadBufferInMemory(keyLow_, &size, const_cast<void*>(from));
    size = recSize_;
    if (to) TqRecordReloadBufferInMemory(keyHigh_, &size, const_cast<void*>(to));
    TqDBIndex* index = nullptr;
    TqErr rc = 0;
    if (indexNumber < orders_.size()) {
      index = orders_[indexNumber].index;
    } else {
      rc = TqSchemeGetIndexByIndex(scheme_, indexNumber, &index);
      if (rc) return rc;
    }
    // The WHERE builders take the upper bound before the lower one; a null bound leaves that side
    // open.
    rc = extra ? TqDBCreateWhereByIndexEx(index, to ? keyHigh_ : nullptr, from ? keyLow_ : nullptr,
                                          db, extra, &where.p)
               : TqDBCreateWhereByIndex(index, to ? keyHigh_ : nullptr, from ? keyLow_ : nullptr,
                                        db, &where.p);
    // An index fetched from the scheme just for this call is freed here; the ones in orders_
    // belong to the table.
    if (indexNumber >= orders_.size()) TqSchemeFreeIndex(index);
    if (rc) return rc;
  } else if (extra) {
    if (TqErr rc = TqDBCreateWhere(extra, db, &where.p)) return rc;
  }
  RecordsetHold rows;
  if (TqErr rc = TqDBTableToRecordset(dbTable_, where.p, order, &rows.p)) return rc;
  RowBuffer buffer(recSize_);
  if (!buffer.get()) return TQERR_COMMON_NO_MEMORY;
  for (;;) {
    TqErr rc = TqDBRecordsetFetchNext(rows.p);
    if (rc == TQERR_DB_EOF) return 0;
    if (rc) return rc;
    TqDBRecord* row = nullptr;
    rc = TqDBGetRecordFromRecordset(rows.p, &row);
    if (rc) return rc;
    // Zeroing first leaves at 0 any field the DB row does not set; memRecord_ is then pointed at
    // the buffer and the row copied into it.
    std::memset(buffer.get(), 0, recSize_);
    size_t size = recSize_;
    rc = TqRecordReloadBufferInMemory(memRecord_, &size, buffer.get());
    if (rc == 0) rc = TqRecordBlindCopyRecord(memRecord_, row);
    TqRecordFree(row);
    if (rc == 0) rc = proc(buffer.get(), context);
    if (rc) return rc;
  }
}

// The low two flag bits go to the writer as the store mode (0x1 from Insert, 0x2 from Update); bit
// 0x4 forces a whole-row write even when the record is a tombstone.
TqErr CTable::dbWrite(const void* record, uint32_t flags) {
  if (!(flags & 0x4) && !isLive(record)) return dbWriteTombstone(record, flags);
  // The writer copies the record into its own prepared insert or update record: the record in
  // memory over the buffer goes to it directly.
  size_t size = recSize_;
  TqErr rc = TqRecordReloadBufferInMemory(memRecord_, &size, const_cast<void*>(record));
  if (rc == 0) rc = writer_.StoreRecord(memRecord_, false, flags & 0x3);
  return rc;
}

TqErr CTable::dbWriteTombstone(const void* record, uint32_t flags) {
  // A tombstone inserted for a row stored nowhere has no columns to keep: it goes in whole
  // (three columns alone would leave the others unset, which the insert refuses).
  if ((flags & 0x3) == 0x1) return dbWrite(record, flags | 0x4);
  // Only id, rev and act change; the row's other columns keep their values.
  TqDBRecord* tomb = nullptr;
  TqErr rc = TqDBNewRecord(dbTable_, &tomb);
  if (rc) return rc;
  int64_t id = recId(record), rev = recRev(record), act = recAct(record);
  rc = TqDBSetFieldByIndex(tomb, 0, &id, 8);
  if (rc == 0) rc = TqDBSetFieldByIndex(tomb, 1, &rev, 8);
  if (rc == 0) rc = TqDBSetFieldByIndex(tomb, 2, &act, 8);
  // A mode of 0 is written as an update (0x2), as the row is expected to exist already.
  uint32_t mode = (flags & 0x3) ? (flags & 0x3) : 0x2;
  if (rc == 0) rc = writer_.StoreRecord(tomb, false, mode);
  TqDBFreeRecord(tomb);
  return rc;
}

// Counts live rows in SQL; name_ and actName_ passed checkSqlName in Open. A NULL result counts as
// 0.
TqErr CTable::dbCountLive(uint64_t* count) {
  std::string sql = "SELECT count(*) FROM \"" + name_ + "\" where \"" + actName_ + "\" = 0";
  int64_t v = 0;
  bool isNull = true;
  if (TqErr rc = nm_TqReplShared::replFetchInt64(connection_->Db(), sql.c_str(), &v, &isNull))
    return rc;
  *count = isNull ? 0 : static_cast<uint64_t>(v);
  return 0;
}

// ----------------------------------------------------------------------------- steps

namespace {

// replGetLastRevisionAndIdRev: the greatest id and revision (hint 2 applied) and the revision
// of the row holding the greatest id.
TqErr lastRevisionAndIdRev(TqDBConnection* db, TqDBTableScheme* scheme, int64_t* lastId,
                           int64_t* lastRev, int64_t* lastIdRev) {
  // Example: rows with id 5 at revisions 9 and 12, id 5 the greatest, give lastId 5 and lastIdRev
  // 12.
  if (TqErr rc = nm_TqReplShared::replGetLastRevisionAndId(db, scheme, lastId, lastRev)) return rc;
  *lastIdRev = 0;
  // No rows: the second query is skipped and lastIdRev stays 0.
  if (*lastId == 0) return 0;
  std::string t, idSource, revSource;
  if (TqErr rc = nm_TqReplShared::replGetFieldSource(scheme, 0, &t, &idSource)) return rc;
  if (TqErr rc = nm_TqReplShared::replGetFieldSource(scheme, 1, &t, &revSource)) return rc;
  // As an aggregate, so that every driver reports the value as the other revision queries.
  std::string sql = "SELECT MAX(" + revSource + ") FROM " + t + " WHERE " + idSource + " = " +
                    std::to_string(*lastId);
  bool isNull = true;
  int64_t v = 0;
  if (TqErr rc = nm_TqReplShared::replFetchInt64(db, sql.c_str(), &v, &isNull)) return rc;
  *lastIdRev = isNull ? 0 : v;
  return 0;
}

struct LoadWalk {
  TqTblTable* isam;
  int32_t live = 0;
};
// Copies each DB row, tombstones included, into memory and counts the live ones; an insert failure
// stops the walk.
TqErr loadRow(const void* record, void* context) {
  auto* w = static_cast<LoadWalk*>(context);
  if (TqErr rc = w->isam->Insert(record)) return rc;
  if (isLive(record)) ++w->live;
  return 0;
}

}  // namespace

// Empties the memory table, refuses a second load of the counters, then sets them one past the
// DB's greatest values. Example: greatest id 41 and greatest revision 97 give next id 42 and next
// revision 98.
TqErr CTable::LoadStep() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Load table '%s',type %d", name_.c_str(), static_cast<int>(type_));
  // The window describes what memory holds, so it is cleared with the memory.
  if (replNoCache()) windowLow_ = windowHigh_ = 0;
  if (TqErr rc = isam_->Truncate()) return rc;
  liveCount_ = 0;
  // countersLoaded_ is reset only by Detach, so the counters load once per attachment.
  if (countersLoaded_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_ALREADY_INITIALIZED, kLog,
                "Cannot init id/rev from DB;tbl-idx %P", static_cast<size_t>(index_));
    return TQERR_COMMON_ALREADY_INITIALIZED;
  }
  int64_t lastId = 0, lastRev = 0, lastIdRev = 0;
  TqErr rc = lastRevisionAndIdRev(connection_->Db(), scheme_, &lastId, &lastRev, &lastIdRev);
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kLog, "Cannot init id/rev from DB;tbl-idx %P",
                static_cast<size_t>(index_));
    return rc;
  }
  nextId_ = static_cast<uint64_t>(lastId) + 1;
  nextRev_ = static_cast<uint64_t>(lastRev) + 1;
  lastIdRev_ = static_cast<uint64_t>(lastIdRev);
  savedNextId_ = savedNextRev_ = savedLastIdRev_ = 0;
  countersLoaded_ = true;
  TQLOG_GATED(TqLogInfoEx, kLog, "Next id %I64d, rev %I64d", static_cast<int64_t>(nextId_),
              static_cast<int64_t>(nextRev_));
  // Types read through the DB stop here with the count marked invalid, so GetRecsCount fills it
  // from SQL on first use.
  if (!isamType()) {
    countValid_ = false;
    clearErrorState();
    return 0;
  }
  LoadWalk walk{isam_};
  // Memory-read types get every DB row in revision order.
  rc = dbEnum(1, false, nullptr, nullptr, false, loadRow, &walk);
  if (rc) return rc;
  liveCount_ = walk.live;
  countValid_ = true;
  clearErrorState();
  return 0;
}

// Opens the DB transaction first for every type but CACHEONLY, then snapshots counters, live count
// and online minimum so RollbackStep can restore them.
TqErr CTable::BeginStep() {
  if (type_ != CACHEONLY)
    if (TqErr rc = beginDbTransaction()) return rc;
  // For the replNoCache types memory holds only the current transaction's rows, so it is emptied
  // at each begin.
  if (replNoCache()) {
    windowLow_ = windowHigh_ = 0;
    if (TqErr rc = isam_->Truncate()) return rc;
  }
  // Checked after the DB transaction is open and memory emptied, so a refusal here leaves those
  // steps done.
  if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (inTransaction_) return TQERR_ISAMSM_NESTED_TRANSACTIONS;
  savedNextId_ = nextId_;
  savedNextRev_ = nextRev_;
  savedLastIdRev_ = lastIdRev_;
  inTransaction_ = true;
  savedLiveCount_ = liveCount_;
  if (onlineServer_) savedFirstOnlineRev_ = firstOnlineRev_;
  txFirstRev_ = 0;
  return 0;
}

// For replNoCache types, records the revision window the transaction wrote, which memory now
// holds. Example: savedNextRev_ 10 and nextRev_ 13 give window 10..12; a transaction with no
// writes gives 0..0, meaning no window.
void CTable::CommitStep() {
  if (replNoCache() && connection_) {
    if (nextRev_ > savedNextRev_) {
      windowLow_ = savedNextRev_;
      windowHigh_ = nextRev_ - 1;
    } else {
      windowLow_ = windowHigh_ = 0;
    }
  }
  if (countersLoaded_ && inTransaction_) {
    inTransaction_ = false;
  } else {
    TqErr code = countersLoaded_ ? TQERR_DB_COMMIT_WITHOUT_TRANSACTION : TQERR_COMMON_OBJECT_NOT_INITED;
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "Cannot process commit");
  }
  savedLiveCount_ = 0;
  txFirstRev_ = 0;
}

// Restores the counters to the BeginStep snapshot and drops the window, since memory no longer
// matches it.
void CTable::RollbackStep() {
  if (replNoCache() && connection_) windowLow_ = windowHigh_ = 0;
  if (countersLoaded_ && inTransaction_) {
    nextId_ = savedNextId_;
    nextRev_ = savedNextRev_;
    lastIdRev_ = savedLastIdRev_;
    inTransaction_ = false;
  } else {
    TqErr code =
        countersLoaded_ ? TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION : TQERR_COMMON_OBJECT_NOT_INITED;
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kLog, "Cannot process rollback");
  }
  liveCount_ = savedLiveCount_;
  txFirstRev_ = 0;
  if (onlineServer_) {
    firstOnlineRev_ = savedFirstOnlineRev_;
    TQLOG_GATED(TqLogInfoEx, kLog, "Online server table '%s' set mintblrev to %I64d due to rollback",
                name_.c_str(), static_cast<int64_t>(firstOnlineRev_));
  }
}

namespace {
struct FlushWalk {
  CTable* table;
  TqErr (*write)(CTable*, const void*);
};
}  // namespace

// WRITEBACK tables write out, inside the DB transaction, every memory row whose revision is at or
// above the transaction's first revision. Nothing is done outside a transaction or when no
// revision was handed out.
TqErr CTable::FlushStep() {
  if (type_ != WRITEBACK || !connectionInTransaction() || nextRev_ <= savedNextRev_) return 0;
  if (TqErr rc = beginDbTransaction()) return rc;
  RowBuffer from(recSize_);
  if (!from.get()) return TQERR_COMMON_NO_MEMORY;
  std::memset(from.get(), 0, recSize_);
  // The walk on index 1 starts at a key holding only the saved revision. Example: savedNextRev_ 10
  // writes rows of revisions 10 and up.
  setRev(from.get(), static_cast<int64_t>(savedNextRev_));
  struct Walk {
    CTable* t;
    TqErr failure = 0;
  } walk{this};
  TqErr rc = isam_->EnumRecs(
      1, 0,
      [](uint32_t, void* record, void* user) -> uint32_t {
        auto* w = static_cast<Walk*>(user);
        CTable* t = w->t;
        size_t size = t->recSize_;
        TqErr e = TqRecordReloadBufferInMemory(t->memRecord_, &size, record);
        if (e == 0) e = TqRecordBlindCopyRecord(t->dbRecord_, t->memRecord_);
        if (e == 0) e = t->writer_.StoreRecord(t->dbRecord_, false, 0);
        return e;
      },
      &walk, from.get(), nullptr);
  return rc;
}

TqErr CTable::SaveStep() {
  // Rewrites the DB table from memory: truncate, then insert every row, tombstones included, in
  // revision order. Save calls it only for CACHEONLY tables, inside the DB transaction it opened.
  if (TqErr rc = TqDBTruncateTable(dbTable_)) return rc;
  return isam_->EnumRecs(
      1, 0,
      [](uint32_t, void* record, void* user) -> uint32_t {
        CTable* t = static_cast<CTable*>(user);
        size_t size = t->recSize_;
        TqErr e = TqRecordReloadBufferInMemory(t->memRecord_, &size, record);
        if (e == 0) e = TqRecordBlindCopyRecord(t->dbRecord_, t->memRecord_);
        if (e == 0) e = TqDBInsertRecord(t->dbRecord_);
        return e;
      },
      this, nullptr, nullptr);
}

// ----------------------------------------------------------------------------- slots

TqErr CTable::Truncate() {
  // Allowed only outside a transaction; empties the DB table and memory, then restarts ids and
  // revisions at 1 and marks the counters loaded, so no Load is needed afterwards.
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't truncate not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION, kLog,
                "Couldn't truncate table in transaction;tbl 0x%p", this);
    return TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION;
  }
  TqErr rc = TqDBTruncateTable(dbTable_);
  // NOCACHE skips the memory truncate.
  if (rc == 0 && type_ != NOCACHE) rc = isam_->Truncate();
  // A failed truncate sets error state 1; success clears only an error state of 1, leaving any
  // other state in place.
  if (rc) {
    setErrorStates(1);
  } else if (errorState_ == 1) {
    clearErrorState();
  }
  nextId_ = nextRev_ = 1;
  savedNextId_ = savedNextRev_ = 0;
  lastIdRev_ = 0;
  inTransaction_ = false;
  countersLoaded_ = true;
  if (onlineServer_ && firstOnlineRev_ != 0) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Online server table '%s' set mintblrev to %I64d due to truncate",
                name_.c_str(), static_cast<int64_t>(firstOnlineRev_));
    firstOnlineRev_ = 0;
  }
  liveCount_ = 0;
  countValid_ = true;
  savedLiveCount_ = 0;
  return rc;
}

TqErr CTable::GetScheme(TqDBTableScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TqDBMakeNewPtrTableScheme(scheme_, out);
}

namespace {
struct RangeWalk {
  void* out;
  size_t size;
  bool found = false;
};
// Skips tombstones; the first live record met is copied out and the walk cancelled.
uint32_t firstLive(uint32_t, void* record, void* user) {
  auto* w = static_cast<RangeWalk*>(user);
  if (!isLive(record)) return 0;
  std::memcpy(w->out, record, w->size);
  w->found = true;
  return TQERR_COMMON_CANCEL_ENUM;
}
// Takes the first row dbEnum gives with no liveness test of its own; only callers that pass
// liveOnly get live rows.
TqErr firstLiveRow(const void* record, void* context) {
  auto* w = static_cast<RangeWalk*>(context);
  std::memcpy(w->out, record, w->size);
  w->found = true;
  return TQERR_COMMON_CANCEL_ENUM;
}
}  // namespace

// Reads one live record from memory; last walks backward (flag 1), so the first live record met is
// the greatest in range.
TqErr CTable::isamRead(void* out, size_t indexNumber, const void* from, const void* to,
                       bool last) {
  // One key of a unique index (id, revision) holds one record at most: no walk needed.
  if (indexNumber <= 1 && from && from == to) {
    // Example: from == to with revision 7 on index 1 does one direct lookup; if revision 7 is a
    // tombstone, out gets the key back and the answer is EOF.
    std::memcpy(out, from, recSize_);
    TqErr rc = isam_->GetRec(out, indexNumber);
    if (rc == 0 && !isLive(out)) {
      std::memcpy(out, from, recSize_);  // a tombstone is not found: the key stays
      rc = TQERR_DB_EOF;
    }
    return rc == TQERR_DB_NO_RECORD ? TQERR_DB_EOF : rc;
  }
  RangeWalk walk{out, recSize_};
  // A walk that ends without a live record answers EOF; the cancel that marks a find answers 0.
  TqErr rc = isam_->EnumRecs(indexNumber, last ? 1 : 0, firstLive, &walk, from, to);
  if (rc && rc != TQERR_COMMON_CANCEL_ENUM) return rc;
  return walk.found ? 0 : TQERR_DB_EOF;
}

// Reads the first live row of the range from the DB; desc makes that the greatest.
TqErr CTable::dbRead(void* out, size_t indexNumber, const void* from, const void* to,
                     bool desc) {
  if (indexNumber >= orders_.size()) return TQERR_DB_NO_SUCH_INDEX;
  RangeWalk walk{out, recSize_};
  TqErr rc = dbEnum(indexNumber, desc, from, to, true, firstLiveRow, &walk);
  if (rc && rc != TQERR_COMMON_CANCEL_ENUM) return rc;
  return walk.found ? 0 : TQERR_DB_EOF;
}

// The caller's record is both key and out value, so the key is copied aside first; DB reads take
// the greatest matching row.
TqErr CTable::GetRec(void* record, size_t indexNumber) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  RowBuffer key(recSize_);
  if (!key.get()) return TQERR_COMMON_NO_MEMORY;
  std::memcpy(key.get(), record, recSize_);
  if (isamType()) return isamRead(record, indexNumber, key.get(), key.get(), false);
  return dbRead(record, indexNumber, key.get(), key.get(), true);
}

TqErr CTable::GetRecMin(void* out, size_t indexNumber, const void* from, const void* to) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (isamType()) return isamRead(out, indexNumber, from, to, false);
  return dbRead(out, indexNumber, from, to, false);
}

TqErr CTable::GetRecMax(void* out, size_t indexNumber, const void* from, const void* to) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (isamType()) return isamRead(out, indexNumber, from, to, true);
  return dbRead(out, indexNumber, from, to, true);
}

// NOCACHE counts in SQL on every call; other types keep liveCount_, filled from SQL once while
// invalid. A negative count shows as 0.
TqErr CTable::GetRecsCount(uint64_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (type_ == NOCACHE) return dbCountLive(count);
  if (!countValid_) {
    uint64_t n = 0;
    if (TqErr rc = dbCountLive(&n)) return rc;
    liveCount_ = static_cast<int32_t>(n);
    countValid_ = true;
  }
  *count = static_cast<uint64_t>(liveCount_ < 0 ? 0 : liveCount_);
  return 0;
}

// True only for revision-index ranges that start at or above windowLow_ and reach at least
// windowHigh_. Example: window 10..12: from 11 with no upper bound is true; from 9 is false; from
// 11 to 11 is false.
bool CTable::windowCovers(size_t indexNumber, const void* from, const void* to) const {
  if (indexNumber != 1 || (windowLow_ == 0 && windowHigh_ == 0) || !from) return false;
  if (static_cast<uint64_t>(recRev(from)) < windowLow_) return false;
  uint64_t upper = to ? static_cast<uint64_t>(recRev(to)) : windowHigh_;
  return upper >= windowHigh_;
}

namespace {
struct UserWalk {
  TqTblEnumProc callback;
  void* user;
  uint32_t ordinal = 0;
};
// Hides tombstones from the caller; ordinals count only the records delivered.
uint32_t liveToUser(uint32_t, void* record, void* context) {
  auto* w = static_cast<UserWalk*>(context);
  if (!isLive(record)) return 0;
  return w->callback(w->ordinal++, record, w->user);
}
// DB rows arrive already filtered to live rows, so each one is delivered.
TqErr rowToUser(const void* record, void* context) {
  auto* w = static_cast<UserWalk*>(context);
  return w->callback(w->ordinal++, const_cast<void*>(record), w->user);
}
}  // namespace

// Walks live records for the caller: from memory for memory-read types or when the range lies
// within the replNoCache window, else from the DB, descending when flags bit 0 is set.
TqErr CTable::EnumRecs(size_t indexNumber, uint32_t flags, TqTblEnumProc callback, void* user,
                       const void* from, const void* to) {
  if (!callback) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't enum records of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState("Couldn't enum records;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  UserWalk walk{callback, user};
  if (isamType() || (replNoCache() && windowCovers(indexNumber, from, to)))
    return isam_->EnumRecs(indexNumber, flags, liveToUser, &walk, from, to);
  if (indexNumber >= orders_.size()) return TQERR_DB_NO_SUCH_INDEX;
  return dbEnum(indexNumber, (flags & 1) != 0, from, to, true, rowToUser, &walk);
}

TqErr CTable::Insert(const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't insert record of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (connection_->ErrorState() != 0 || errorState_ != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INVALID_OBJECT_STATE, kLog,
                "Couldn't insert record;conn error state %d;tbl error state %d;tbl-name '%s'",
                connection_->ErrorState(), errorState_, name_.c_str());
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  if (!connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_TRANSACTION_REQUIRED, kLog,
                "Couldn't insert record;tbl-name '%s'", name_.c_str());
    return TQERR_DB_TRANSACTION_REQUIRED;
  }
  // writeMode_ 1 marks a prepared post; a plain write is refused after it and sets mode 2.
  if (writeMode_ == 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Couldn't insert after post prepared record;tbl 0x%p", this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  writeMode_ = 2;
  if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
  // The caller's buffer is also the out value: it receives the id and revision.
  void* rec = const_cast<void*>(record);
  // Example: nextId_ 42 and nextRev_ 98 give the record id 42, rev 98, act 0; lastIdRev_ becomes
  // 98 and the counters move to 43 and 99.
  setId(rec, static_cast<int64_t>(nextId_));
  setRev(rec, static_cast<int64_t>(nextRev_));
  setAct(rec, 0);
  // The counters move before the store, so a failed store still uses up this id and revision until
  // RollbackStep restores the snapshot.
  uint64_t revision = nextRev_;
  lastIdRev_ = nextRev_;
  ++nextId_;
  ++nextRev_;
  TqErr rc = 0;
  // WRITEBACK and CACHEONLY write memory only; NOCACHE writes the DB only; the other types write
  // both.
  switch (type_) {
    case WRITETHROUGH:
    case REPLNOCACHE:
    case REPLNOCACHESI:
      rc = isam_->Insert(rec);
      if (rc == 0) rc = dbWrite(rec, 0x1);
      break;
    case WRITEBACK:
    case CACHEONLY:
      rc = isam_->Insert(rec);
      break;
    case NOCACHE:
      rc = dbWrite(rec, 0x1);
      break;
  }
  if (rc) return rc;
  ++liveCount_;
  advanceForChange(revision);
  return 0;
}

// Gives the record a new revision with act 0 and keeps its id; the caller's buffer receives the
// new revision.
TqErr CTable::Update(size_t indexNumber, const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't update record of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState("Couldn't update record;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  if (!connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_TRANSACTION_REQUIRED, kLog,
                "Couldn't update record;tbl-name '%s'", name_.c_str());
    return TQERR_DB_TRANSACTION_REQUIRED;
  }
  if (writeMode_ == 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Couldn't update after post prepared record;tbl 0x%p", this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  writeMode_ = 2;
  if (type_ == REPLNOCACHESI) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Wrong table type '%d' for UPDATE; tbl 0x%p", static_cast<int>(type_), this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  void* rec = const_cast<void*>(record);
  // Through an index other than 0 the stored record is found first, live rows only, and its id is
  // taken into the caller's record.
  if (indexNumber != 0) {
    RowBuffer stored(recSize_);
    if (!stored.get()) return TQERR_COMMON_NO_MEMORY;
    std::memcpy(stored.get(), record, recSize_);
    TqErr rc = isamType() ? isamRead(stored.get(), indexNumber, record, record, false)
                          : dbRead(stored.get(), indexNumber, record, record, true);
    if (rc) return rc;
    setId(rec, recId(stored.get()));
  }
  if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
  uint64_t revision = nextRev_;
  setRev(rec, static_cast<int64_t>(revision));
  setAct(rec, 0);
  // Example: nextId_ 43 means id 42 is the newest; updating id 42 moves lastIdRev_ to this
  // revision, any other id leaves it.
  if (static_cast<uint64_t>(recId(rec)) == nextId_ - 1) lastIdRev_ = revision;
  ++nextRev_;
  TqErr rc = 0;
  switch (type_) {
    case WRITETHROUGH:
      rc = isam_->Update(0, rec);
      if (rc == 0) rc = dbWrite(rec, 0x2);
      break;
    case WRITEBACK:
    case CACHEONLY:
      rc = isam_->Update(0, rec);
      break;
    case NOCACHE:
      rc = dbWrite(rec, 0x2);
      break;
    // Memory holds only this transaction's rows, so a row not yet there is inserted instead of
    // updated.
    case REPLNOCACHE: {
      RowBuffer held(recSize_);
      if (!held.get()) return TQERR_COMMON_NO_MEMORY;
      bool found = false;
      rc = isamFind(recId(rec), held.get(), &found);
      if (rc == 0) rc = found ? isam_->Update(0, rec) : isam_->Insert(rec);
      if (rc == 0) rc = dbWrite(rec, 0x2);
      break;
    }
    case REPLNOCACHESI:
      break;
  }
  if (rc) return rc;
  advanceForChange(revision);
  return 0;
}

TqErr CTable::Delete(size_t indexNumber, const void* keyRecord) {
  if (!keyRecord) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't delete record of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState("Couldn't delete record;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  if (!connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_TRANSACTION_REQUIRED, kLog,
                "Couldn't delete record;tbl-name '%s'", name_.c_str());
    return TQERR_DB_TRANSACTION_REQUIRED;
  }
  if (writeMode_ == 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Couldn't delete after post prepared record;tbl 0x%p", this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  writeMode_ = 2;
  if (type_ == REPLNOCACHESI) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Wrong table type '%d' for DELETE; tbl 0x%p", static_cast<int>(type_), this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  return tableDelete(indexNumber, keyRecord);
}

// The table's own Delete after its checks: the found record becomes a tombstone with a new
// revision.
TqErr CTable::tableDelete(size_t indexNumber, const void* keyRecord) {
  RowBuffer found(recSize_);
  if (!found.get()) return TQERR_COMMON_NO_MEMORY;
  // Index 0 looks up by id alone; other indexes use the caller's whole record as the key.
  if (indexNumber != 0) {
    std::memcpy(found.get(), keyRecord, recSize_);
  } else {
    std::memset(found.get(), 0, recSize_);
    setId(found.get(), recId(keyRecord));
  }
  bool inIsam = true;
  TqErr rc = isam_->GetRec(found.get(), indexNumber);
  // NOCACHE and REPLNOCACHE rows may be only in the DB; the row is then read from there,
  // tombstones included, greatest first.
  if (rc == TQERR_DB_EOF && (type_ == NOCACHE || type_ == REPLNOCACHE)) {
    inIsam = false;
    RowBuffer key(recSize_);
    if (!key.get()) return TQERR_COMMON_NO_MEMORY;
    std::memcpy(key.get(), found.get(), recSize_);
    RangeWalk walk{found.get(), recSize_};
    rc = dbEnum(indexNumber, true, key.get(), key.get(), false, firstLiveRow, &walk);
    if (rc == TQERR_COMMON_CANCEL_ENUM) rc = 0;
    if (rc == 0 && !walk.found) rc = TQERR_DB_EOF;
  }
  if (rc) return rc;
  if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (type_ == REPLNOCACHESI) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Wrong table type '%d' for DELETE; tbl 0x%p", static_cast<int>(type_), this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  char* rec = found.get();
  bool wasLive = isLive(rec);
  uint64_t revision = nextRev_;
  setRev(rec, static_cast<int64_t>(revision));
  // The tombstone keeps its id in act, so act != 0 reads as deleted. Deleting a tombstone again
  // gives it a new revision but leaves liveCount_ unchanged.
  setAct(rec, recId(rec));
  if (static_cast<uint64_t>(recId(rec)) == nextId_ - 1) lastIdRev_ = revision;
  ++nextRev_;
  switch (type_) {
    case WRITETHROUGH:
      rc = isam_->Update(0, rec);
      if (rc == 0) rc = dbWriteTombstone(rec, 0x2);
      break;
    case WRITEBACK:
    case CACHEONLY:
      rc = isam_->Update(0, rec);
      break;
    case NOCACHE:
      rc = dbWriteTombstone(rec, 0x2);
      break;
    case REPLNOCACHE:
      // A row read from the DB is new to memory and is inserted there.
      rc = inIsam ? isam_->Update(0, rec) : isam_->Insert(rec);
      if (rc == 0) rc = dbWriteTombstone(rec, 0x2);
      break;
    case REPLNOCACHESI:
      break;
  }
  if (rc) return rc;
  if (wasLive) --liveCount_;
  advanceForChange(revision);
  return 0;
}

TqErr CTable::GetRecSize(uint64_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = recSize_;
  return 0;
}

// Refused inside a transaction or once the counters are loaded. A failed LoadStep sets error state
// 1, which blocks writes and enumeration until it is cleared.
TqErr CTable::Load() {
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't load not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_CANT_LOAD_IN_TRANSACTION, kLog,
                "Couldn't load table in transaction;tbl 0x%p", this);
    return TQERR_DB_CANT_LOAD_IN_TRANSACTION;
  }
  writeMode_ = 0;
  // A loaded table keeps what it holds: the counters load once per Connect.
  if (countersLoaded_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_ALREADY_INITIALIZED, kLog,
                "Cannot init id/rev from DB;tbl-idx %P", static_cast<size_t>(index_));
    return TQERR_COMMON_ALREADY_INITIALIZED;
  }
  TqErr rc = LoadStep();
  if (rc) setErrorStates(1);
  return rc;
}

// Outside a transaction only: CACHEONLY tables first rewrite the DB from memory, every type then
// commits the open DB transaction. On failure the DB transaction is marked closed and rolled back.
TqErr CTable::Save() {
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't save not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_CANT_SAVE_IN_TRANSACTION, kLog,
                "Couldn't save table in transaction;tbl 0x%p", this);
    return TQERR_DB_CANT_SAVE_IN_TRANSACTION;
  }
  if (TqErr rc = beginDbTransaction()) return rc;
  TqErr rc = type_ == CACHEONLY ? SaveStep() : 0;
  if (rc == 0 && connection_->DbTransactionOpen()) {
    rc = TqDBCommit(connection_->Db());
    if (rc == 0) connection_->SetDbTransactionOpen(false);
  }
  if (rc) {
    connection_->SetDbTransactionOpen(false);
    if (TqErr back = TqDBRollback(connection_->Db()))
      TQLOG_GATED(TqLogErrorWithCodeEx, back, kLog,
                  "Couldn't rollback after save table to DB failed;tbl 0x%p", this);
  }
  return rc;
}

// The connection comes back with a reference added, which the caller releases; asking for neither
// value is an internal error.
TqErr CTable::GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) {
  if (!tableNumber && !connection) return TQERR_COMMON_INTERNAL_ERROR;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't get info of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (tableNumber) *tableNumber = index_;
  if (connection) {
    static_cast<TqTblConnection*>(connection_)->AddRef();
    *connection = static_cast<TqTblConnection*>(connection_);
  }
  return 0;
}

TqErr CTable::GetLatestTableIdRevision(uint64_t* lastId, uint64_t* lastRevision) {
  // Counters not loaded yet (or a detached table) show an empty table, not 2^64 - 1.
  if (lastId) *lastId = nextId_ ? nextId_ - 1 : 0;
  // Example: nextRev_ 99 reports last revision 98.
  if (lastRevision) *lastRevision = nextRev_ ? nextRev_ - 1 : 0;
  return 0;
}

// ----------------------------------------------------------------------------- data source

TqErr CTable::MinRevision(int64_t* out) {
  // Memory-read types answer the smallest revision held, tombstones included. An empty memory
  // table answers INT64_MAX, except an online-server table that has handed out revisions, which
  // answers nextRev_; e.g. an emptied online table with nextRev_ 50 answers 50.
  if (!isamType()) return nm_TqReplShared::replGetMinRevision(connection_->Db(), scheme_, out);
  RowBuffer first(recSize_);
  if (!first.get()) return TQERR_COMMON_NO_MEMORY;
  TqErr rc = isam_->GetRecMin(first.get(), 1, nullptr, nullptr);
  if (rc == 0) {
    *out = recRev(first.get());
    return 0;
  }
  if (rc != TQERR_DB_EOF) return rc;
  *out = (onlineServer_ && nextRev_ != 1) ? static_cast<int64_t>(nextRev_) : INT64_MAX;
  return 0;
}

TqErr CTable::FirstLiveRevision(int64_t* out) {
  // Like MinRevision but skipping tombstones; no live row in memory answers INT64_MAX.
  if (!isamType()) return nm_TqReplShared::replGetMinRevision(connection_->Db(), scheme_, out);
  RowBuffer first(recSize_);
  if (!first.get()) return TQERR_COMMON_NO_MEMORY;
  TqErr rc = isamRead(first.get(), 1, nullptr, nullptr, false);
  if (rc == TQERR_DB_EOF) {
    *out = INT64_MAX;
    return 0;
  }
  if (rc) return rc;
  *out = recRev(first.get());
  return 0;
}

// Revision 0 is taken as 1, so the next revision handed out is never 0.
TqErr CTable::SetNextRevision(int64_t revision) {
  if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
  // The next id and the last-id revision stay: a next id of 0 would give the next Insert an
  // id-0 row, which reads as deleted, and then ids that collide.
  nextRev_ = revision == 0 ? 1 : static_cast<uint64_t>(revision);
  return 0;
}

namespace {
struct ReplWalk {
  CTable::ReplEnumProc proc;
  void* context;
};
uint32_t isamToRepl(uint32_t, void* record, void* context) {
  auto* w = static_cast<ReplWalk*>(context);
  return w->proc(record, w->context);
}
}  // namespace

TqErr CTable::ReplEnum(int64_t from, const int64_t* to, ReplEnumProc proc, void* context) {
  // Walks all records, tombstones included, by revision from `from` up to *to, or to the end when
  // to is null; proc's nonzero answer stops the walk and is returned.
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't enum records of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState("Couldn't enum records;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  RowBuffer low(recSize_), high(recSize_);
  if (!low.get() || !high.get()) return TQERR_COMMON_NO_MEMORY;
  std::memset(low.get(), 0, recSize_);
  setRev(low.get(), from);
  const void* upper = nullptr;
  if (to) {
    std::memset(high.get(), 0, recSize_);
    setRev(high.get(), *to);
    upper = high.get();
  }
  // Memory serves memory-read types and ranges covering the replNoCache window; every other range
  // is read from the DB.
  if (isamType() || windowCovers(1, low.get(), upper)) {
    ReplWalk walk{proc, context};
    return isam_->EnumRecs(1, 0, isamToRepl, &walk, low.get(), upper);
  }
  return dbEnum(1, false, low.get(), upper, false, proc, context);
}

}  // namespace NS_TqReplISAMCache
