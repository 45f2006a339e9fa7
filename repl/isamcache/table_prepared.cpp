// Records prepared elsewhere (a replication client storing what it receives), the clearings of
// old revisions and tombstones with their notice to the replication servers, and the bounded
// history of online-server tables.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "TqTbl.h"
#include "repl/isamcache/connection.h"
#include "repl/isamcache/server_hand_on.h"
#include "repl/isamcache/table.h"

namespace NS_TqReplISAMCache {

namespace {

// Returns a zero-filled buffer, or null when the allocation fails; every caller turns a null into
// TQERR_COMMON_NO_MEMORY before touching it.
std::unique_ptr<char[]> recordBuffer(size_t size) {
  std::unique_ptr<char[]> p(new (std::nothrow) char[size]);
  if (p) std::memset(p.get(), 0, size);
  return p;
}

}  // namespace

// Only sets the lowest revision an online-server table still holds. The log line names the
// clearing revision when rev is given, and otherwise the reason text in why.
void CTable::setFirstOnline(uint64_t value, const char* why, const int64_t* rev) {
  firstOnlineRev_ = value;
  if (rev)
    TQLOG_GATED(TqLogInfoEx, kLog, "Online server table '%s' set mintblrev to %I64d due to clear old rev with rev %I64d",
                name_.c_str(), static_cast<int64_t>(value), *rev);
  else
    TQLOG_GATED(TqLogInfoEx, kLog, "Online server table '%s' set mintblrev to %I64d due to %s",
                name_.c_str(), static_cast<int64_t>(value), why);
}

// The record applied to the ISAM table (WRITETHROUGH, WRITEBACK, CACHEONLY, REPLNOCACHE).
TqErr CTable::isamApply(const void* record, uint32_t flags) {
  // Scratch buffer that receives the stored row, from the ISAM lookup or, for REPLNOCACHE, from
  // the DB lookup below.
  auto stored = recordBuffer(recSize_);
  if (!stored) return TQERR_COMMON_NO_MEMORY;
  bool found = false;
  if (TqErr rc = isamFind(recId(record), stored.get(), &found)) return rc;
  // A tombstone for a row already in ISAM keeps the stored fields and takes only the new revision
  // and action, so the row's data stays readable. The live count drops only when the stored row
  // was live.
  if (found) {
    if (!isLive(record)) {
      bool wasLive = isLive(stored.get());
      setRev(stored.get(), recRev(record));
      setAct(stored.get(), recAct(record));
      if (TqErr rc = isam_->Update(0, stored.get())) return rc;
      if (wasLive) --liveCount_;
      return 0;
    }
    // A live record replaces the stored ISAM row in full by id.
    return isam_->Update(0, record);
  }
  // Only REPLNOCACHE looks in the DB here, since its ISAM table holds just the last committed
  // transaction's rows. For the other ISAM types the ISAM lookup alone decides.
  bool inDb = false;
  if (type_ == REPLNOCACHE)
    if (TqErr rc = dbFind(recId(record), stored.get(), &inDb)) return rc;
  if (!isLive(record)) {
    // A tombstone for a row that exists only in the DB is copied into ISAM with the DB row's
    // fields, its revision and action replaced.
    if (inDb) {
      bool wasLive = isLive(stored.get());
      setRev(stored.get(), recRev(record));
      setAct(stored.get(), recAct(record));
      if (TqErr rc = isam_->Insert(stored.get())) return rc;
      if (wasLive) --liveCount_;
      return 0;
    }
    // Flag 0x4 lets a tombstone with no stored row anywhere go in as it stands; without it the
    // delete is refused with DB_NO_RECORD.
    if (flags & 0x4) return isam_->Insert(record);
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NO_RECORD, kLog,
                "Delete of non-existent record;id %I64d,rev %I64d", recId(record), recRev(record));
    return TQERR_DB_NO_RECORD;
  }
  if (TqErr rc = isam_->Insert(record)) return rc;
  // A record whose id the DB already holds is not added to the live count.
  if (!inDb) ++liveCount_;
  return 0;
}

// The record applied to the ISAM table of a REPLNOCACHESI table; *found tells whether a
// tombstone's record was stored anywhere.
TqErr CTable::strictIsamApply(const void* record, bool* found) {
  *found = false;
  // A live record goes straight in without a lookup, so an id already in ISAM is left to the ISAM
  // Insert to answer.
  if (isLive(record)) {
    if (TqErr rc = isam_->Insert(record)) return rc;
    ++liveCount_;
    return 0;
  }
  auto stored = recordBuffer(recSize_);
  if (!stored) return TQERR_COMMON_NO_MEMORY;
  bool inIsam = false, inDb = false;
  if (TqErr rc = isamFind(recId(record), stored.get(), &inIsam)) return rc;
  // The DB is consulted only when ISAM lacks the id.
  if (!inIsam)
    if (TqErr rc = dbFind(recId(record), stored.get(), &inDb)) return rc;
  // With no stored row anywhere, the tombstone itself is inserted and *found stays false.
  if (!inIsam && !inDb) return isam_->Insert(record);
  *found = true;
  bool wasLive = isLive(stored.get());
  setRev(stored.get(), recRev(record));
  setAct(stored.get(), recAct(record));
  // The stored row is updated in place when it came from ISAM, or inserted into ISAM as a copy
  // when it came from the DB.
  TqErr rc = inIsam ? isam_->Update(0, stored.get()) : isam_->Insert(stored.get());
  if (rc) return rc;
  if (wasLive) --liveCount_;
  return 0;
}

TqErr CTable::PostPreparedEx(const void* record, uint32_t flags) {
  // The null check comes before the lock is taken.
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't post prepared record of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState(
          "Couldn't post prepared record;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  if (!connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_TRANSACTION_REQUIRED, kLog,
                "Couldn't post prepared record;tbl-name '%s'", name_.c_str());
    return TQERR_DB_TRANSACTION_REQUIRED;
  }
  // writeMode_ 2 is set by ClearOldRev2 when it deletes through tableDelete; once that has
  // happened, prepared records are refused.
  if (writeMode_ == 2) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Couldn't post prepared after apply record;tbl 0x%p", this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // Puts the table in prepared-record mode, which ClearOldRev2 checks before its own delete.
  writeMode_ = 1;
  uint64_t revision = static_cast<uint64_t>(recRev(record));
  // Revisions only grow; a gap is allowed.
  if (revision < nextRev_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_INCORRECT_REVISION, kLog,
                "Incorrect revision;tbl-name %s,last rev+1 %I64u,rec rev %I64u", name_.c_str(),
                nextRev_, revision);
    return TQERR_REPL_INCORRECT_REVISION;
  }
  TqErr rc = 0;
  switch (type_) {
    case WRITETHROUGH:
      rc = isamApply(record, flags);
      if (rc == 0) rc = dbWrite(record, flags);
      break;
    case WRITEBACK:
    case CACHEONLY:
      rc = isamApply(record, flags);
      break;
    case NOCACHE:
      rc = dbWrite(record, flags);
      break;
    case REPLNOCACHE:
      rc = isamApply(record, flags);
      if (rc == 0) rc = dbWrite(record, flags);
      break;
    case REPLNOCACHESI: {
      bool found = false;
      rc = strictIsamApply(record, &found);
      // The DB write mode for REPLNOCACHESI is 0x2 only for a tombstone whose row was stored
      // somewhere; live records and unknown tombstones use 0x1. Caller flag 0x4 is passed through.
      uint32_t mode = isLive(record) ? 0x1 : (found ? 0x2 : 0x1);
      if (rc == 0) rc = dbWrite(record, mode | (flags & 0x4));
      break;
    }
    default:
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                  "Wrong table type '%d' for POST PREPARED;tbl 0x%p", static_cast<int>(type_), this);
      return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (rc) return rc;
  // nextRev_ still 1 means no revision was taken yet, so this record's revision becomes the lowest
  // revision the online-server table holds.
  if (onlineServer_ && nextRev_ == 1)
    setFirstOnline(revision, "postprepared on the empty tbl", nullptr);
  uint64_t id = static_cast<uint64_t>(recId(record));
  // Example: with nextId_ 8, id 5 changes nothing; id 7 keeps nextId_ at 8 but records this
  // revision as the last id's; id 9 sets nextId_ to 10.
  if (id + 1 >= nextId_) {
    nextId_ = id + 1;
    lastIdRev_ = revision;
  }
  // A gap carries over: revision 15 makes nextRev_ 16.
  nextRev_ = revision + 1;
  advanceForChange(revision);
  return 0;
}

// Removes the ISAM records whose revision lies below the bound, sparing the newest revision and
// the last id unless spareNone.
TqErr CTable::clearIsamBelow(uint64_t bound, bool spareNone) {
  // Works on copies of the counters. It stops at the first row whose revision reaches the bound,
  // so it relies on index 1 enumerating in ascending revision.
  struct Walk {
    uint64_t bound;
    bool spareNone;
    uint64_t nextId, nextRev;
    std::vector<int64_t> ids;
  } walk{bound, spareNone, nextId_, nextRev_, {}};
  TqErr rc = isam_->EnumRecs(
      1, 0,
      [](uint32_t, void* record, void* user) -> uint32_t {
        auto* w = static_cast<Walk*>(user);
        uint64_t rev = static_cast<uint64_t>(recRev(record));
        if (rev >= w->bound) return TQERR_COMMON_CANCEL_ENUM;
        // Unless spareNone, the row holding the newest revision (nextRev-1) and the row of the
        // last id (nextId-1) are kept.
        if (!w->spareNone && (rev == w->nextRev - 1 ||
                              static_cast<uint64_t>(recId(record)) == w->nextId - 1))
          return 0;
        // Ids are collected first and deleted after the enumeration ends, so ISAM is not changed
        // while it is being walked.
        w->ids.push_back(recId(record));
        return 0;
      },
      &walk, nullptr, nullptr);
  if (rc && rc != TQERR_COMMON_CANCEL_ENUM) return rc;
  // A zeroed key with only its id set is enough for Delete on index 0.
  auto key = recordBuffer(recSize_);
  if (!key) return TQERR_COMMON_NO_MEMORY;
  for (int64_t id : walk.ids) {
    setId(key.get(), id);
    if ((rc = isam_->Delete(0, key.get()))) return rc;
  }
  return 0;
}

// Walks every ISAM row, then replaces liveCount_ and marks it valid. On a failed walk both are
// left unchanged.
TqErr CTable::countIsamLive() {
  int32_t live = 0;
  TqErr rc = isam_->EnumRecs(
      1, 0,
      [](uint32_t, void* record, void* user) -> uint32_t {
        if (isLive(record)) ++*static_cast<int32_t*>(user);
        return 0;
      },
      &live, nullptr, nullptr);
  if (rc) return rc;
  liveCount_ = live;
  countValid_ = true;
  return 0;
}

TqErr CTable::ClearOldRev2(uint64_t revision, uint32_t flags) {
  ServerGuard server;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't clear old revisions of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState(
          "Couldn't clear old revisions;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  if (type_ > REPLNOCACHESI) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Wrong table type; table 0x%p; type %d", this, static_cast<int>(type_));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  uint64_t bound = revision;
  // Unless flag 0x1 is set, a last id whose revision lies below the bound gets a fresh revision
  // first, so the clearing cannot remove it.
  bool keepLastId = !(flags & 0x1) && lastIdRev_ != 0 && lastIdRev_ < bound;
  // Keeping the last id goes through the table's own Delete, which the prepared-record mode
  // refuses: refuse before anything begins or changes.
  if (keepLastId && writeMode_ == 1 && type_ != REPLNOCACHESI) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Couldn't delete after post prepared record;tbl 0x%p", this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // Without a caller's transaction the table opens its own, commits it at the end, or rolls it
  // back on failure.
  bool own = !connectionInTransaction();
  if (own)
    if (TqErr rc = connection_->BeginLocked()) return rc;

  auto run = [&]() -> TqErr {
    if (keepLastId) {
      if (type_ == REPLNOCACHESI) {
        auto rec = recordBuffer(recSize_);
        if (!rec) return TQERR_COMMON_NO_MEMORY;
        // Example: with lastIdRev_ 5, bound 20 and nextRev_ 12, the last id's row becomes a
        // tombstone at revision 12 in ISAM and the DB. lastIdRev_ becomes 12, and the bound below
        // is capped to 12.
        int64_t lastId = static_cast<int64_t>(nextId_ - 1);
        bool inIsam = false, inDb = false;
        if (TqErr rc = isamFind(lastId, rec.get(), &inIsam)) return rc;
        if (!inIsam)
          if (TqErr rc = dbFind(lastId, rec.get(), &inDb)) return rc;
        if (inIsam || inDb) {
          if (inIsam)
            if (TqErr rc = isam_->Delete(0, rec.get())) return rc;
          bool wasLive = isLive(rec.get());
          setRev(rec.get(), static_cast<int64_t>(nextRev_));
          setAct(rec.get(), recId(rec.get()));
          lastIdRev_ = nextRev_;
          advanceForChange(nextRev_);
          ++nextRev_;
          if (TqErr rc = isam_->Insert(rec.get())) return rc;
          if (TqErr rc = dbWriteTombstone(rec.get(), 0x2)) return rc;
          if (wasLive) --liveCount_;
        }
      } else {
        auto key = recordBuffer(recSize_);
        if (!key) return TQERR_COMMON_NO_MEMORY;
        setId(key.get(), static_cast<int64_t>(nextId_ - 1));
        // Marks the delete-after-apply mode that makes PostPreparedEx refuse later records.
        writeMode_ = 2;
        if (TqErr rc = tableDelete(0, key.get())) return rc;
      }
      // Capping the bound at the last id's revision keeps the row just re-stamped from being
      // cleared.
      if (bound > lastIdRev_) bound = lastIdRev_;
    }
    TqErr rc = 0;
    switch (type_) {
      case WRITETHROUGH:
      case WRITEBACK:
        rc = clearIsamBelow(bound, (flags & 0x1) != 0);
        if (rc == 0)
          rc = nm_TqReplShared::replClearOldRevisions(connection_->Db(), scheme_,
                                                      static_cast<int64_t>(bound));
        break;
      case CACHEONLY:
        rc = clearIsamBelow(bound, (flags & 0x1) != 0);
        break;
      case NOCACHE:
        rc = nm_TqReplShared::replClearOldRevisions(connection_->Db(), scheme_,
                                                    static_cast<int64_t>(bound));
        break;
      case REPLNOCACHE:
      case REPLNOCACHESI:
        // The cached revision window is emptied, since the ISAM rows it described may no longer
        // match the DB.
        windowLow_ = windowHigh_ = 0;
        rc = nm_TqReplShared::replClearOldRevisions(connection_->Db(), scheme_,
                                                    static_cast<int64_t>(bound));
        break;
    }
    if (rc) return rc;
    // When the bound reaches nextRev_, every revision is gone, so both counters restart at 1 and
    // lastIdRev_ at 0. This needs the counters loaded from the database.
    auto resetCounters = [&]() -> TqErr {
      if (!countersLoaded_) return TQERR_COMMON_OBJECT_NOT_INITED;
      if (bound >= nextRev_) {
        nextId_ = 1;
        nextRev_ = 1;
        lastIdRev_ = 0;
      }
      return 0;
    };
    if ((rc = resetCounters())) return rc;
    // ISAM types are recounted at once; the others only mark the count invalid.
    if (isamType()) {
      if ((rc = countIsamLive())) return rc;
    } else {
      countValid_ = false;
    }
    // Flag 0x2 forces the new lowest revision. Otherwise it moves only to a bound within
    // [firstOnlineRev_, nextRev_). Example: with nextRev_ 12 and firstOnlineRev_ 4, bound 8 sets 8
    // and bound 2 leaves 4. Bound 20 resets the counters above, so the lowest revision becomes
    // INT64_MAX.
    if (onlineServer_) {
      int64_t shown = static_cast<int64_t>(bound);
      if (flags & 0x2) {
        setFirstOnline(bound, nullptr, &shown);
      } else if (bound < nextRev_ && bound >= firstOnlineRev_) {
        setFirstOnline(bound, nullptr, &shown);
      } else if (bound >= nextRev_) {
        setFirstOnline(static_cast<uint64_t>(INT64_MAX), nullptr, &shown);
      }
    }
    return resetCounters();
  };

  // On failure, an own transaction is rolled back. Inside the caller's transaction the tables are
  // put in error state 3 instead.
  TqErr rc = run();
  if (rc) {
    if (own) {
      if (TqErr back = connection_->RollbackLocked())
        TQLOG_GATED(TqLogErrorWithCodeEx, back, kLog, "Couldn't rollback;table 0x%p", this);
    } else {
      setErrorStates(3);
    }
    return rc;
  }
  if (own)
    if ((rc = connection_->CommitLocked())) return rc;
  // Only after the commit are the replication servers told the bound below which revisions were
  // cleared.
  return handOnClearDeleted(connection_->SourceKey(), primaryName_.c_str(),
                            static_cast<int64_t>(bound), false);
}

TqErr CTable::ClearDeleted() {
  ServerGuard server;
  ConnGuard guard(lock_.get());
  if (!connection_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NOT_CONNECTED, kLog,
                "Couldn't clear deleted records of not connected table;tbl 0x%p", this);
    return TQERR_DB_NOT_CONNECTED;
  }
  if (TqErr rc = checkState("Couldn't clear deleted;conn error state %d;tbl error state %d;tbl 0x%p"))
    return rc;
  // Clearing tombstones is refused inside a transaction and on online-server tables.
  if (connectionInTransaction()) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't clear deleted records in transaction;table 0x%p",
                this);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (onlineServer_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NOT_SUPPORTED, kLog,
                "Couldn't clear deleted because online server with table  '%s' doesn't support this operationa",
                name_.c_str());
    return TQERR_COMMON_NOT_SUPPORTED;
  }
  // The oldest record, tombstones included: nothing to clear when it is live.
  struct First {
    size_t size;
    std::unique_ptr<char[]> rec;
    bool found = false;
  } first{recSize_, recordBuffer(recSize_)};
  if (!first.rec) return TQERR_COMMON_NO_MEMORY;
  // Takes only the first row in revision order, tombstones included, then cancels the enumeration.
  TqErr rc = ReplEnum(
      0, nullptr,
      [](const void* record, void* context) -> TqErr {
        auto* f = static_cast<First*>(context);
        std::memcpy(f->rec.get(), record, f->size);
        f->found = true;
        return TQERR_COMMON_CANCEL_ENUM;
      },
      &first);
  if (rc && rc != TQERR_COMMON_CANCEL_ENUM) return rc;
  if (!first.found || isLive(first.rec.get())) return 0;
  auto live = recordBuffer(recSize_);
  if (!live) return TQERR_COMMON_NO_MEMORY;
  // The first live row on index 1 gives the bound. With none (DB_EOF), nothing is cleared.
  rc = isamType() ? isamRead(live.get(), 1, nullptr, nullptr, false)
                  : dbRead(live.get(), 1, nullptr, nullptr, false);
  if (rc == TQERR_DB_EOF) return 0;
  if (rc) return rc;
  // Example: oldest row a tombstone at revision 3, first live row at revision 7: ISAM rows below
  // revision 7 are removed, none spared.
  uint64_t bound = static_cast<uint64_t>(recRev(live.get()));
  switch (type_) {
    case WRITETHROUGH:
    case WRITEBACK:
      rc = clearIsamBelow(bound, false);
      if (rc == 0) rc = nm_TqReplShared::replClearDeletedRows(connection_->Db(), scheme_);
      break;
    case CACHEONLY:
      rc = clearIsamBelow(bound, false);
      break;
    default:
      rc = nm_TqReplShared::replClearDeletedRows(connection_->Db(), scheme_);
      break;
  }
  if (rc) return rc;
  return handOnClearDeleted(connection_->SourceKey(), primaryName_.c_str(),
                            static_cast<int64_t>(bound), false);
}

TqErr CTable::TrimStep(TrimContext* context) {
  // Only online-server tables with a record limit are trimmed.
  if (!onlineServer_ || maxRecsCount_ == 0) return 0;
  uint64_t count = 0;
  if (TqErr rc = isam_->GetRecsCount(&count)) return rc;
  // Example: with limit 100 and delta 10, 109 rows are left alone, while 110 rows drop the 10
  // oldest and keep 100.
  if (count < static_cast<uint64_t>(maxRecsCount_) + static_cast<uint64_t>(maxRecsCountDelta_))
    return 0;
  // One inner transaction is opened for the first table that trims and shared by the others. The
  // touched list lets the connection restore their counts afterwards.
  if (!context->innerOpen) {
    if (TqErr rc = TqTBLBeginTransaction(context->inner)) return rc;
    context->innerOpen = true;
  }
  context->touched.push_back(this);
  struct Walk {
    uint64_t drop;
    std::vector<int64_t> ids;
    int64_t bound = 0;
    bool stopped = false;
  } walk{count - static_cast<uint64_t>(maxRecsCount_), {}};
  TqErr rc = isam_->EnumRecs(
      1, 0,
      [](uint32_t, void* record, void* user) -> uint32_t {
        auto* w = static_cast<Walk*>(user);
        // The first drop rows on index 1 are collected. The next row's revision becomes the bound
        // for the DB clearing.
        if (w->ids.size() < w->drop) {
          w->ids.push_back(recId(record));
          return 0;
        }
        w->bound = recRev(record);
        w->stopped = true;
        return TQERR_COMMON_CANCEL_ENUM;
      },
      &walk, nullptr, nullptr);
  if (rc && rc != TQERR_COMMON_CANCEL_ENUM) return rc;
  // Not stopping means the enumeration ended before reaching the first kept row, which does not
  // match the count read above.
  if (!walk.stopped) return TQERR_COMMON_INTERNAL_ERROR;
  auto key = recordBuffer(recSize_);
  if (!key) return TQERR_COMMON_NO_MEMORY;
  for (int64_t id : walk.ids) {
    setId(key.get(), id);
    if ((rc = isam_->Delete(0, key.get()))) return rc;
  }
  // CACHEONLY tables have no DB rows to trim.
  if (type_ != CACHEONLY)
    if ((rc = nm_TqReplShared::replClearOldRevisions(connection_->Db(), scheme_, walk.bound)))
      return rc;
  TQLOG_GATED(TqLogInfoEx, kLog, "Online server table '%s' cleared due to oversized with sz %d",
              name_.c_str(), static_cast<int>(count));
  countValid_ = false;
  return 0;
}

}  // namespace NS_TqReplISAMCache
