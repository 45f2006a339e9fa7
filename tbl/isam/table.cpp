/*
 * Implements one table on a connection. Build turns the scheme into a field layout, creates one
 * index per index scheme and lays out the record storage from the indexes' extension sizes. Reads
 * find records through an index, and EnumRecs walks an index range and calls a callback for each
 * record. Insert, Update and Delete change the storage and the indexes under the connection lock,
 * inside an own transaction when the caller has none, and undo through the log on failure. The
 * shared connection state (the corrupted flag and the enumeration count) lives in CConnShared,
 * which this table keeps a reference to.
 */
#include "tbl/isam/table.h"

#include <cstring>
#include <new>

#include "tbl/isam/database.h"

namespace NS_TqISAM {

CTable::CTable(CDataBase* connection, CConnShared* shared, size_t tableNumber)
    : connection_(connection), shared_(shared), tableNumber_(tableNumber) {
  // This reference is released in the destructor.
  shared_->AddRef();
}

CTable::~CTable() {
  storage_.Clear(false);
  for (IIndex* index : indexes_) delete index;
  indexes_.clear();
  fields_.clear();
  TqSchemeFreeTableScheme(scheme_);
  shared_->Release();
}

TqErr CTable::Build(TqDBTableScheme* tableScheme) {
  try {
    TqErr rc = TqDBMakeNewPtrTableScheme(tableScheme, &scheme_);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get table scheme handle copy");
      return rc;
    }
    char name[65];
    size_t nameSize = sizeof name;
    if (TqSchemeGetTableName(scheme_, name, &nameSize) == 0) {
      name_ = name;
    } else {
      TQLOG_GATED(TqLogWarningEx, "tqisam", "Couldn't get table name from scheme");
      name_ = "???";
    }
    // tn stays valid only while name_ is not reassigned.
    const char* tn = name_.c_str();

    size_t fieldCount = 0;
    rc = TqSchemeGetFieldCount(scheme_, &fieldCount);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get table fields count from scheme;table '%s'", tn);
      return rc;
    }
    if (fieldCount == 0) {
      TQLOG_GATED(TqLogErrorEx, "tqisam", "Incorrect table scheme - no fields;table '%s'", tn);
      return TQERR_DB_EMPTY_SCHEME;
    }

    size_t offset = 0;
    maxAlign_ = 1;
    for (size_t i = 0; i < fieldCount; ++i) {
      FieldInfo info{};
      rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field info from table scheme;table '%s'", tn);
        return rc;
      }
      char letter = info.type[0];
      size_t size = 0, align = 1;
      // A negative scale is passed on as 0.
      rc = TqSysTypeGetSizeAndAlign(letter, info.size, static_cast<size_t>(info.scale < 0 ? 0 : info.scale),
                                    &size, &align);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field type info from table scheme;table '%s'",
                    tn);
        return rc;
      }
      if (align == 0) align = 1;
      // Aligns the offset up to the field's alignment, for example offset 5 with align 4 gives 8.
      offset = (offset + align - 1) / align * align;
      TableFieldInfo field;
      rc = GetKeyCmpFunc(letter, info.size, &field.cmp);
      if (rc == 0) rc = GetKeyHashFunc(letter, info.size, &field.hash, &field.intHash);
      if (rc) return rc;
      field.number = static_cast<uint32_t>(i);
      // Forces both fixed arrays to end in a terminator before they are copied into strings.
      info.name[sizeof info.name - 1] = 0;
      info.type[sizeof info.type - 1] = 0;
      field.name = info.name;
      field.align = align;
      field.size = size;
      field.offset = offset;
      field.isChar = letter == 'c';
      field.type = info.type;
      fields_.push_back(std::move(field));
      offset += size;
      if (align > maxAlign_) maxAlign_ = align;
    }
    // The structure size is rounded up to the largest alignment: an int32 at 0 and a char at 4 end
    // at 5, and with maxAlign_ 4 the size becomes 8.
    structSize_ = (offset + maxAlign_ - 1) / maxAlign_ * maxAlign_;

    size_t indexCount = 0;
    rc = TqSchemeGetIndexCount(scheme_, &indexCount);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get indices count from table scheme;table '%s'", tn);
      return rc;
    }
    if (indexCount == 0) TQLOG_GATED(TqLogWarningEx, "tqisam", "Table without indices;table '%s'", tn);
    for (size_t i = 0; i < indexCount; ++i) {
      TqDBIndex* indexScheme = nullptr;
      rc = TqSchemeGetIndexByIndex(scheme_, i, &indexScheme);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get index scheme from table scheme;table '%s';index %u",
                    tn, static_cast<unsigned>(i));
        return rc;
      }
      IIndex* index = nullptr;
      rc = CreateIndex(structSize_, static_cast<uint32_t>(i), indexScheme, name_, fields_, &index);
      // The index scheme is freed whether or not CreateIndex succeeded.
      TqSchemeFreeIndex(indexScheme);
      if (rc) return rc;
      indexes_.push_back(index);
    }

    std::vector<size_t> extSizes;
    // Sizes are collected in index order, so ExtOffset(i) belongs to indexes_[i]; extOf relies on
    // this.
    for (IIndex* index : indexes_) extSizes.push_back(index->GetExtSize(0));
    storage_.Layout(structSize_, extSizes, name_);
    TQLOG_GATED(TqLogInfoEx, "tqisam", "Table '%s',struct size %d,rec size %d,block size %d", tn,
                static_cast<int>(structSize_), static_cast<int>(storage_.RecSize()),
                static_cast<int>(storage_.BlockSize()));
    return 0;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

TqErr CTable::Truncate() {
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  // A truncate is never logged, so it cannot run inside a transaction.
  if (connection_->Depth() > 0) return TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION;
  if (enumDepth_ > 0) return TQERR_DB_CANT_CHANGE_UNDER_ENUM;
  // The indexes are emptied first, then the storage keeps only its first block, emptied.
  for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->Clear(storage_.ExtOffset(i));
  storage_.Clear(true);
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Table truncated;table '%s'", name_.c_str());
  return 0;
}

TqErr CTable::GetScheme(TqDBTableScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  return TqDBMakeNewPtrTableScheme(scheme_, out);
}

TqErr CTable::GetRecsCount(uint64_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  // The count comes from index 0, so a table without indexes cannot report one.
  if (indexes_.empty()) return TQERR_COMMON_NOT_IMPLEMENTED;
  return indexes_[0]->GetRecsCount(count);
}

TqErr CTable::GetRecSize(uint64_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  *size = structSize_;
  return 0;
}

TqErr CTable::GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) {
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  // At least one of the two outputs is required.
  if (!tableNumber && !connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tableNumber) *tableNumber = tableNumber_;
  if (connection) {
    // The caller gets a reference of its own to the connection.
    connection_->AddRef();
    *connection = connection_;
  }
  return 0;
}

namespace {

// A single insert, update or delete runs in a transaction of its own when the caller has none:
// begun right before the first change, committed on success, rolled back on failure.
class OwnTransaction {
 public:
  OwnTransaction(CDataBase* db, const std::string& table) : db_(db), table_(table) {}
  OwnTransaction(const OwnTransaction&) = delete;
  OwnTransaction& operator=(const OwnTransaction&) = delete;

  TqErr Begin() {
    // When a transaction is already open the change joins it: own_ stays false and End passes the
    // result through.
    if (db_->Depth() > 0) return 0;
    TqErr rc = db_->BeginTransaction();
    if (rc == 0) own_ = true;
    return rc;
  }
  bool Own() const { return own_; }
  // Ends the own transaction by the operation's result; the result is never changed.
  TqErr End(TqErr result) {
    if (!own_) return result;
    own_ = false;
    if (result == 0) {
      TqErr rc = db_->Commit();
      if (rc) TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't commit internal trans;table '%s'", table_.c_str());
    } else {
      TqErr rc = db_->Rollback();
      if (rc) TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't rollback internal trans;table '%s'", table_.c_str());
    }
    return result;
  }

 private:
  CDataBase* db_;
  const std::string& table_;
  bool own_ = false;
};

// The point an insert, update or delete can go back to: the log's newest entry when the change
// began. Firing undoes, newest first, what the change logged since. Without the log nothing
// can be undone: a change that fails after it altered the storage or an index leaves indexes
// and storage apart, so the connection is marked corrupted rather than left silently wrong.
class OperationUndoMark {
 public:
  OperationUndoMark(TransactionLog* log, CConnShared* shared, const std::string& table)
      : log_(log), mark_(log ? log->Head() : nullptr), shared_(shared), table_(table) {}
  OperationUndoMark(const OperationUndoMark&) = delete;
  OperationUndoMark& operator=(const OperationUndoMark&) = delete;

  // The change has altered the storage or an index.
  void Changed() { changed_ = true; }
  // Undoes the change; returns code (the operation's own failure) for convenience.
  TqErr Fire(TqErr code) {
    if (log_) {
      log_->UndoTo(mark_);  // a failed undo marks the connection corrupted itself
    } else if (changed_) {
      shared_->corrupted = 1;
      TqLogFatalWithCodeEx(code, "tqisam",
                           "Failed change cannot be undone without transaction log. Database corrupted.;table '%s'",
                           table_.c_str());
    }
    return code;
  }

 private:
  TransactionLog* log_;
  CTranOper* mark_;
  CConnShared* shared_;
  const std::string& table_;
  bool changed_ = false;
};

// Raises a table's enumeration depth, and the count of enumerations running on its
// connection, for a scope.
class EnumGuard {
 public:
  EnumGuard(uint32_t* depth, CConnShared* shared) : depth_(depth), shared_(shared) {
    // A nonzero enumDepth_ makes checkChange refuse changes, and the destructor lowers both counts
    // on every way out of the scope.
    ++*depth_;
    ++shared_->enumerations;
  }
  ~EnumGuard() {
    --*depth_;
    --shared_->enumerations;
  }
  EnumGuard(const EnumGuard&) = delete;
  EnumGuard& operator=(const EnumGuard&) = delete;

 private:
  uint32_t* depth_;
  CConnShared* shared_;
};

}  // namespace

void* CTable::extOf(void* slot, size_t index) const {
  // The index's extension area starts at its offset inside the slot.
  return static_cast<char*>(slot) + storage_.ExtOffset(index);
}

TqErr CTable::GetRec(void* record, size_t indexNumber) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (indexNumber >= indexes_.size()) return TQERR_DB_NO_SUCH_INDEX;
  if (!connection_) return TQERR_DB_EOF;  // a detached table finds nothing
  return indexes_[indexNumber]->GetRec(record);
}

TqErr CTable::GetRecPtr(size_t indexNumber, const void* keyRecord, void** out) {
  if (!keyRecord || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (indexNumber >= indexes_.size()) return TQERR_DB_NO_SUCH_INDEX;
  if (!connection_) return TQERR_DB_EOF;
  return indexes_[indexNumber]->GetRecPtr(keyRecord, out);
}

TqErr CTable::rangeEnd(void* out, size_t indexNumber, const void* from, const void* to, bool last) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (indexNumber >= indexes_.size()) return TQERR_DB_NO_SUCH_INDEX;
  if (!connection_) return TQERR_DB_EOF;
  IIndex* index = indexes_[indexNumber];
  void* rec = nullptr;
  // Only the end record is wanted, so no position or bound is passed.
  TqErr rc = last ? index->GetLast(&rec, nullptr, from, to, nullptr)
                  : index->GetFirst(&rec, nullptr, from, to, nullptr);
  if (rc) return rc;
  // Only the structure is copied, not the extension areas.
  std::memmove(out, rec, structSize_);
  return 0;
}

TqErr CTable::GetRecMin(void* out, size_t indexNumber, const void* from, const void* to) {
  return rangeEnd(out, indexNumber, from, to, false);
}

TqErr CTable::GetRecMax(void* out, size_t indexNumber, const void* from, const void* to) {
  return rangeEnd(out, indexNumber, from, to, true);
}

TqErr CTable::walk(IIndex* index, bool reverse, const void* from, const void* to,
                   TqTblEnumProc callback, void* user) {
  PosStorage pos;
  // The bound is the far end of the walk: to going forward, from going backward. Its hash is set
  // by GetFirst or GetLast.
  CRecDescr bound{0, reverse ? from : to};
  void* first = nullptr;
  TqErr rc = reverse ? index->GetLast(&first, &pos, from, to, &bound)
                     : index->GetFirst(&first, &pos, from, to, &bound);
  // An empty range is not an error.
  if (rc) return rc == TQERR_DB_EOF ? 0 : rc;

  // The walk steps a few records ahead of the callback and asks for them early, so that their
  // cache misses overlap instead of coming one after another. Nothing can change the index
  // meanwhile: changes of this table are refused during an enumeration, and a save holds the
  // lock.
  constexpr size_t kAhead = 8;
  void* ahead[kAhead];
  ahead[0] = first;
  // ahead is a ring buffer: head is the index of the oldest record not yet delivered and count is
  // the number buffered. After a fill, for example, head 0 and count 8.
  size_t head = 0, count = 1;
  TqErr end = 0;  // the step's code that ended the range, once it has
  auto fill = [&] {
    // Once a step has ended the range, fill stops stepping.
    while (end == 0 && count < kAhead) {
      void* rec = nullptr;
      end = reverse ? index->GetPrev(&rec, &bound, AsPosRevC(&pos))
                    : index->GetNext(&rec, &bound, AsPosC(&pos));
      if (end == 0) {
        __builtin_prefetch(rec);
        // The new record goes just past the buffered ones: with head 6 and count 3 it goes to
        // (6+3)%8 = 1.
        ahead[(head + count++) % kAhead] = rec;
      }
    }
  };
  TqErr result = 0;
  for (uint32_t ordinal = 0;; ++ordinal) {
    fill();
    // The buffer runs empty only after a step has returned a code; EOF counts as success and any
    // other code is returned.
    if (count == 0) {
      result = end == TQERR_DB_EOF ? 0 : end;
      break;
    }
    void* rec = ahead[head];
    head = (head + 1) % kAhead;
    --count;
    // ordinal numbers the delivered records from 0.
    uint32_t answer = callback(ordinal, rec, user);
    // A nonzero answer from the callback stops the walk and becomes the result.
    if (answer) {
      result = answer;
      break;
    }
  }
  // The position was placement-constructed in pos, so it is destroyed explicitly.
  if (reverse)
    AsPosRevC(&pos)->~IPosRevC();
  else
    AsPosC(&pos)->~IPosC();
  return result;
}

TqErr CTable::EnumRecs(size_t indexNumber, uint32_t flags, TqTblEnumProc callback, void* user,
                       const void* from, const void* to) {
  ConnLock lock(shared_);
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (indexNumber >= indexes_.size()) return TQERR_DB_NO_SUCH_INDEX;
  if (!callback) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A detached table enumerates nothing and succeeds.
  if (!connection_) return 0;
  EnumGuard guard(&enumDepth_, shared_);
  // Bit 0 of flags selects the backward walk.
  return walk(indexes_[indexNumber], (flags & 1) != 0, from, to, callback, user);
}

TqErr CTable::checkChange() const {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (enumDepth_ > 0) return TQERR_DB_CANT_CHANGE_UNDER_ENUM;
  return 0;
}

// One insert, update or delete after its checks: in a transaction of its own when the caller
// has none, with an undo mark taken before the first step. The body logs its failure and
// returns its code; the mark then undoes the steps already done.
template <class Body>
TqErr CTable::runChange(Body body) {
  OwnTransaction own(connection_, name_);
  // A failed begin returns before any mark or change.
  TqErr rc = own.Begin();
  if (rc) return rc;
  OperationUndoMark mark(connection_->ChangeLog(), shared_, name_);
  rc = body(connection_->ChangeLog(), mark, own.Own());
  // The mark undoes this change's steps first; End then commits or rolls back its own transaction
  // with rc unchanged.
  if (rc) mark.Fire(rc);
  return own.End(rc);
}

TqErr CTable::Insert(const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  TqErr rc = checkChange();
  if (rc) return rc;
  const char* tn = name_.c_str();
  // Each index is checked before anything changes, and each CheckInsert leaves the state that its
  // Insert below uses; the lock keeps other changes out in between.
  for (IIndex* index : indexes_) {
    rc = index->CheckInsert(record);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam",
                  "Couldn't insert record - index value not unique;table '%s';index '%s'; ", tn,
                  index->GetName());
      return rc;
    }
  }
  return runChange([&](TransactionLog* log, OperationUndoMark& mark, bool) -> TqErr {
    void* slot = nullptr;
    TqErr err = storage_.Take(record, log, &slot);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Couldn't insert record to the storage;table '%s'", tn);
      return err;
    }
    // From here on the storage has changed, so a failure without a log marks the connection
    // corrupted.
    mark.Changed();
    for (size_t i = 0; i < indexes_.size(); ++i) {
      try {
        // Index i stores its node in the slot's extension area i.
        err = indexes_[i]->Insert(slot, extOf(slot, i), log);
      } catch (const std::bad_alloc&) {
        err = TQERR_COMMON_NO_MEMORY;
      }
      // Running out of memory and other index failures are logged differently but both end the
      // change.
      if (err == TQERR_COMMON_NO_MEMORY) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Insert error on table '%s'", tn);
        return err;
      }
      if (err) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam",
                    "Couldn't update index after insert record;table '%s';index '%s'", tn, indexes_[i]->GetName());
        return err;
      }
    }
    return 0;
  });
}

TqErr CTable::findForChange(size_t indexNumber, const void* keyRecord, void** slot) {
  TqErr rc = checkChange();
  if (rc) return rc;
  if (indexNumber >= indexes_.size()) return TQERR_DB_NO_SUCH_INDEX;
  // A change has to single out one record, so only a unique index may find it.
  if (!indexes_[indexNumber]->IsUnique()) return TQERR_DB_UNIQUE_INDEX_REQUIRED;
  return indexes_[indexNumber]->GetRecPtr(keyRecord, slot);
}

TqErr CTable::Update(size_t indexNumber, const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  void* slot = nullptr;
  TqErr rc = findForChange(indexNumber, record, &slot);
  if (rc) return rc;
  const char* tn = name_.c_str();
  return runChange([&](TransactionLog* log, OperationUndoMark& mark, bool) -> TqErr {
    TqErr err = 0;
    try {
      // updateList_ is a member that is reused, so it is emptied for each update.
      updateList_.clear();
      for (size_t i = 0; i < indexes_.size(); ++i) {
        // The record was found by this index's key, so its key there stays the same.
        if (i == indexNumber) continue;
        bool changed = false;
        // Each index whose key changes reports changed and is entered again once the storage holds
        // the new content.
        err = indexes_[i]->PrepareUpdate(extOf(slot, i), &changed, log, slot, record);
        if (err) {
          TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Couldn't prepare index for update;table '%s';index '%s'",
                      tn, indexes_[i]->GetName());
          return err;
        }
        if (changed) {
          mark.Changed();
          updateList_.push_back(indexes_[i]);
        }
      }
      // The storage is replaced after every prepare and before the index updates, so the updates
      // see the new content.
      err = storage_.Replace(slot, record, log);
      if (err) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Couldn't update record in the storage;table '%s'", tn);
        return err;
      }
      mark.Changed();
      for (IIndex* index : updateList_) {
        err = index->Update(slot, extOf(slot, index->GetIndexNum()), log);
        // A failure other than running out of memory is logged per index; running out of memory
        // breaks out to the common log line below.
        if (err && err != TQERR_COMMON_NO_MEMORY) {
          TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam",
                      "Couldn't update index after update record;table '%s';index '%s'", tn, index->GetName());
          return err;
        }
        if (err) break;
      }
    } catch (const std::bad_alloc&) {
      err = TQERR_COMMON_NO_MEMORY;
    }
    if (err) TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Update error on table '%s'", tn);
    return err;
  });
}

TqErr CTable::Delete(size_t indexNumber, const void* keyRecord) {
  if (!keyRecord) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  void* slot = nullptr;
  TqErr rc = findForChange(indexNumber, keyRecord, &slot);
  if (rc) return rc;
  const char* tn = name_.c_str();
  return runChange([&](TransactionLog* log, OperationUndoMark& mark, bool ownTransaction) -> TqErr {
    for (size_t i = 0; i < indexes_.size(); ++i) {
      // Each index is cleared before the slot is freed; Changed marks the first delete done as one
      // that needs undoing.
      TqErr err = indexes_[i]->Delete(slot, extOf(slot, i), log);
      if (err) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Couldn't update index for delete record;table '%s';index '%s'",
                    tn, indexes_[i]->GetName());
        return err;
      }
      mark.Changed();
    }
    // In a transaction of its own nothing can fail after this step, so the slot's content need
    // not be saved: the commit would only discard the copy.
    TqErr err = storage_.Free(slot, ownTransaction ? nullptr : log);
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "tqisam", "Couldn't delete record from the storage;table '%s'", tn);
    return err;
  });
}

// These operations are not supported by this table and always return the same error.
TqErr CTable::PostPrepared(const void*) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearOldRev(uint64_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearDeleted() { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::GetLatestTableIdRevision(uint64_t*, uint64_t*) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::PostPreparedEx(const void*, uint32_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearOldRev2(uint64_t, uint32_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }

}  // namespace NS_TqISAM
