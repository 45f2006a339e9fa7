// A cached table (NS_TqReplISAMCache::CTable): a replicated table of a cache connection over two
// stores, an in-memory table of the connection's inner ":TQISAM:" connection and the table of
// the same index in the connection's database. The cache type, read from the table scheme's
// custom field "cache_type", decides which store each operation reads and writes:
//
//   WRITETHROUGH   reads ISAM; writes ISAM and at once the DB
//   WRITEBACK      reads ISAM; writes ISAM, the DB at flush and commit
//   NOCACHE        reads and writes the DB only (also when the field is absent)
//   CACHEONLY      reads and writes ISAM; the DB only by Save
//   REPLNOCACHE    reads the DB, the ISAM table holding the last committed transaction's rows
//                  (served from there when a revision range falls inside them); writes both
//   REPLNOCACHESI  as REPLNOCACHE, inserts and prepared records only ("REPLNOCACHESTRICTINSERT")
//
// Records are the C structure of the table scheme, beginning with id, revision and action
// (cache_lock.h). New records get ids and revisions from counters read from the database at
// load; a deleted record stays as a tombstone (action = its id, a new revision). Live means
// action 0 everywhere: the ISAM reads, the live count and the DB condition "act" = 0.
//
// Every operation runs under the connection lock; the connection's steps (load, begin, commit,
// rollback, flush, save, trim) are called by the connection with the lock held. A table
// detached by Disconnect answers DB:NOT_CONNECTED (0x801B) to everything that needs a store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/rc.h"
#include "common/tbl_driver.h"
#include "repl/isamcache/cache_lock.h"
#include "repl/shared/repl_db_utils.h"

namespace NS_TqReplISAMCache {

enum TCacheType : int32_t {
  WRITETHROUGH = 0,
  WRITEBACK = 1,
  NOCACHE = 2,
  CACHEONLY = 3,
  REPLNOCACHE = 4,
  REPLNOCACHESI = 5,
};

class CConnection;
class CTable;

// What the commit's trim of online-server tables shares across the tables.
struct TrimContext {
  bool innerOpen = false;
  TqTblConnection* inner = nullptr;
  std::vector<CTable*> touched;
};

// The place of one field in the record structure.
struct FieldPlace {
  uint32_t offset;
  uint32_t size;
};

class CTable final : public tq::RefCounted<TqTblTable> {
 public:
  // Opens the table of this index for Connect: the DB writer, the ISAM table, the cache type,
  // the records, the index orders of the DB-read types, the field layout and the online-server
  // settings. 3 for an unknown cache type, 16 for a history limit on a DB-read type.
  static TqErr Open(CConnection* connection, std::shared_ptr<CConnLock> lock, uint32_t index,
                    TqDBTableScheme* scheme, const char* name, const char* primaryName,
                    CTable** out);
  ~CTable() override;

  // TqTblTable
  TqErr Truncate() override;
  TqErr GetScheme(TqDBTableScheme** out) override;
  TqErr GetRec(void* record, size_t indexNumber) override;
  TqErr GetRecsCount(uint64_t* count) override;
  TqErr EnumRecs(size_t indexNumber, uint32_t flags, TqTblEnumProc callback, void* user,
                 const void* from, const void* to) override;
  TqErr GetRecMin(void* out, size_t indexNumber, const void* from, const void* to) override;
  TqErr GetRecMax(void* out, size_t indexNumber, const void* from, const void* to) override;
  TqErr Insert(const void* record) override;
  TqErr Update(size_t indexNumber, const void* record) override;
  TqErr Delete(size_t indexNumber, const void* keyRecord) override;
  TqErr GetRecSize(uint64_t* size) override;
  TqErr Load() override;
  TqErr Save() override;
  TqErr PostPrepared(const void* record) override { return PostPreparedEx(record, 0); }
  TqErr GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) override;
  TqErr ClearOldRev(uint64_t revision) override { return ClearOldRev2(revision, 0); }
  TqErr ClearDeleted() override;
  TqErr GetLatestTableIdRevision(uint64_t* lastId, uint64_t* lastRevision) override;
  TqErr PostPreparedEx(const void* record, uint32_t flags) override;
  TqErr ClearOldRev2(uint64_t revision, uint32_t flags) override;

  // Steps of the connection (its lock held).
  void Detach();
  TqErr LoadStep();
  TqErr BeginStep();
  void CommitStep();
  void RollbackStep();
  TqErr FlushStep();
  TqErr SaveStep();
  TqErr TrimStep(TrimContext* context);
  void RestoreCountAfterTrim() { liveCount_ = savedLiveCount_; }
  void MarkOnlineServer() { onlineServer_ = true; }

  // Queries of the data source (its lock held).
  TqErr MinRevision(int64_t* out);
  TqErr FirstLiveRevision(int64_t* out);
  int64_t FirstOnlineRevision() const { return static_cast<int64_t>(firstOnlineRev_); }
  int64_t NextRevision() const { return static_cast<int64_t>(nextRev_); }
  TqErr SetNextRevision(int64_t revision);
  bool OnlineServer() const { return onlineServer_; }
  // Rows of revision from..to (to: none without an upper end) in revision order, tombstones
  // included; the callback gets the record structure.
  using ReplEnumProc = TqErr (*)(const void* record, void* context);
  TqErr ReplEnum(int64_t from, const int64_t* to, ReplEnumProc proc, void* context);
  const std::vector<FieldPlace>& Layout() const { return layout_; }
  TqDBTableScheme* Scheme() const { return scheme_; }
  size_t RecordSize() const { return recSize_; }

  int32_t ErrorState() const { return errorState_; }
  void SetErrorState(int32_t state) { errorState_ = state; }
  uint64_t TransactionFirstRevision() const { return txFirstRev_; }
  TCacheType Type() const { return type_; }
  const std::string& Name() const { return name_; }
  const std::string& PrimaryName() const { return primaryName_; }

 private:
  CTable(CConnection* connection, std::shared_ptr<CConnLock> lock, uint32_t index);

  struct IndexOrder {
    TqDBClausePart* asc = nullptr;
    TqDBClausePart* desc = nullptr;
    TqDBIndex* index = nullptr;
  };

  bool isamType() const { return type_ == WRITETHROUGH || type_ == WRITEBACK || type_ == CACHEONLY; }
  bool replNoCache() const { return type_ == REPLNOCACHE || type_ == REPLNOCACHESI; }
  // The state checks of the changing operations and the enumerations: 27 with the line when the
  // connection or the table is not ready.
  TqErr checkState(const char* format);
  bool connectionInTransaction() const;
  // The connection's error state recomputed after this table's state was cleared.
  void clearErrorState();
  void setErrorStates(int32_t state);
  TqErr beginDbTransaction();

  // ISAM by id; *found false (and 0) when the ISAM table lacks it.
  TqErr isamFind(int64_t id, void* buffer, bool* found);
  // DB row by id into the buffer, tombstones included; *found false when there is none.
  TqErr dbFind(int64_t id, void* buffer, bool* found);
  // DB rows of an index range (descending with desc) with or without the deleted filter; the
  // callback gets each row as a record structure. Stops at a non-zero answer.
  using RowProc = TqErr (*)(const void* record, void* context);
  TqErr dbEnum(size_t indexNumber, bool desc, const void* from, const void* to, bool liveOnly,
               RowProc proc, void* context);
  // The DB writes: a record by StoreRecord with the write mode, a tombstone by id, rev, act.
  TqErr dbWrite(const void* record, uint32_t flags);
  TqErr dbWriteTombstone(const void* record, uint32_t flags);
  TqErr dbCountLive(uint64_t* count);
  TqErr isamRead(void* out, size_t indexNumber, const void* from, const void* to, bool last);
  TqErr dbRead(void* out, size_t indexNumber, const void* from, const void* to, bool desc);
  bool windowCovers(size_t indexNumber, const void* from, const void* to) const;
  void advanceForChange(uint64_t revision) {
    if (txFirstRev_ == 0) txFirstRev_ = revision;
  }
  TqErr tableDelete(size_t indexNumber, const void* keyRecord);
  // Applying a prepared record to the ISAM table (the strict form for REPLNOCACHESI tables,
  // which also looks for a tombstone's row in the database), clearing old revisions from it,
  // recounting its live rows, and moving the lowest revision an online-server table still holds.
  TqErr isamApply(const void* record, uint32_t flags);
  TqErr strictIsamApply(const void* record, bool* found);
  TqErr clearIsamBelow(uint64_t bound, bool spareNone);
  TqErr countIsamLive();
  void setFirstOnline(uint64_t value, const char* why, const int64_t* rev);

  CConnection* connection_;  // null once detached
  std::shared_ptr<CConnLock> lock_;
  TCacheType type_ = NOCACHE;
  std::vector<IndexOrder> orders_;
  nm_TqReplShared::CReplHistTable writer_;
  TqTblTable* isam_ = nullptr;
  TqDBTableScheme* scheme_ = nullptr;
  size_t recSize_ = 0;
  TqDBRecord* memRecord_ = nullptr;  // in memory over a scratch image
  TqDBRecord* dbRecord_ = nullptr;   // of the DB table, for writes
  TqDBRecord* keyLow_ = nullptr;     // in memory, pointed at the lower key of a DB range
  TqDBRecord* keyHigh_ = nullptr;    // in memory, pointed at the upper key of a DB range
  TqDBTable* dbTable_ = nullptr;     // the DB table of this index
  uint32_t index_;
  int32_t writeMode_ = 0;
  int32_t errorState_ = 1;
  std::vector<FieldPlace> layout_;
  uint64_t windowLow_ = 0;
  uint64_t windowHigh_ = 0;
  bool onlineServer_ = false;
  uint64_t firstOnlineRev_ = 0;
  uint64_t savedFirstOnlineRev_ = 0;
  int32_t maxRecsCount_ = 0;
  int32_t maxRecsCountDelta_ = 0;
  int32_t liveCount_ = 0;
  int32_t savedLiveCount_ = 0;
  bool countValid_ = true;
  std::string name_;
  std::string deletedFilter_;  // "<act>" = 0: the condition of a live row
  std::string idName_, revName_, actName_;
  uint64_t nextId_ = 0, nextRev_ = 0, savedNextId_ = 0, savedNextRev_ = 0;
  bool inTransaction_ = false;
  bool countersLoaded_ = false;
  uint64_t lastIdRev_ = 0, savedLastIdRev_ = 0;
  std::string primaryName_;
  uint64_t txFirstRev_ = 0;

  friend class CConnection;
};

}  // namespace NS_TqReplISAMCache
