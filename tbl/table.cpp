/*
 * Turns one table scheme into an in-memory record layout and answers table-level queries on it.
 * Build copies the scheme and places every field at an offset rounded up to its alignment. It pads
 * the whole structure to the largest alignment, creates one index object per index in the scheme,
 * and finally lays out record storage with each index's extension size, in index order. Truncate
 * relies on that order when it clears index i with storage_.ExtOffset(i). Truncate, GetScheme,
 * GetRecSize and GetTableInfo run under a lock on the shared connection state, whose reference the
 * table holds from construction to destruction.
 */
#include "tbl/table.h"

#include <cstring>

#include "tbl/database.h"

namespace NS_TqISAM {

CTable::CTable(CDataBase* connection, CConnShared* shared, size_t tableNumber)
    : connection_(connection), shared_(shared), tableNumber_(tableNumber) {
  // The reference taken on the shared connection state is dropped by the destructor's Release, so
  // that state stays alive for the whole life of the table.
  shared_->AddRef();
}

CTable::~CTable() {
  // Teardown runs in the reverse of Build's order: storage, then the index objects this table
  // owns, the field list and the scheme copy; the shared reference goes last. Storage is cleared
  // with false here, while Truncate passes true.
  storage_.Clear(false);
  for (IIndex* index : indexes_) delete index;
  indexes_.clear();
  fields_.clear();
  TqSchemeFreeTableScheme(scheme_);
  shared_->Release();
}

// Fills scheme_, name_, fields_, maxAlign_, structSize_, indexes_ and the storage layout in that
// order. It returns the code of the first failing step and leaves what was already built in place.
// Only std::bad_alloc is turned into TQERR_COMMON_NO_MEMORY.
TqErr CTable::Build(TqDBTableScheme* tableScheme) {
  try {
    // Works on a private copy of the scheme; the destructor frees it, and GetScheme hands out
    // further copies of it.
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
    // tn points into name_, which Build doesn't change after this, so it stays valid for every log
    // message below.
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

    // offset runs past the end of the last placed field; maxAlign_ collects the largest field
    // alignment for the final padding.
    size_t offset = 0;
    maxAlign_ = 1;
    for (size_t i = 0; i < fieldCount; ++i) {
      FieldInfo info{};
      rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field info from table scheme;table '%s'", tn);
        return rc;
      }
      // Only the first type letter selects size, alignment, comparison and hashing; 'c' also marks
      // the field as character data below.
      char letter = info.type[0];
      size_t size = 0, align = 1;
      // A negative scale is passed as 0.
      rc = TqSysTypeGetSizeAndAlign(letter, info.size, static_cast<size_t>(info.scale < 0 ? 0 : info.scale),
                                    &size, &align);
      if (rc) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get field type info from table scheme;table '%s'",
                    tn);
        return rc;
      }
      // An alignment of 0 is taken as 1 so the rounding below never divides by zero.
      if (align == 0) align = 1;
      // Rounds up to a multiple of align. In the table test x (i1) ends at 1, then y with
      // alignment 4 lands at (1 + 3) / 4 * 4 = 4. Later, d of 11 bytes at 13 ends at 24, which
      // already suits t's alignment of 2.
      offset = (offset + align - 1) / align * align;
      TableFieldInfo field;
      // Comparison and hash functions are chosen from type letter and size; a failure here returns
      // its code without a log line.
      rc = GetKeyCmpFunc(letter, info.size, &field.cmp);
      if (rc == 0) rc = GetKeyHashFunc(letter, info.size, &field.hash, &field.intHash);
      if (rc) return rc;
      field.number = static_cast<uint32_t>(i);
      // Forces a terminator into the fixed name and type buffers before they are copied into
      // strings.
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
    // The structure is padded to the largest alignment: the table test's fields end at 34 with
    // maximum alignment 4, giving 36; a lone i4 field gives 4.
    structSize_ = (offset + maxAlign_ - 1) / maxAlign_ * maxAlign_;

    size_t indexCount = 0;
    rc = TqSchemeGetIndexCount(scheme_, &indexCount);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqisam", "Couldn't get indices count from table scheme;table '%s'", tn);
      return rc;
    }
    // A table without indexes still builds, but GetRecsCount then answers
    // TQERR_COMMON_NOT_IMPLEMENTED because it asks the first index.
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
      // Each index gets the final structure size and the complete field list, so indexes are
      // created only after every field is placed. The index scheme is freed whether or not
      // creation succeeded.
      rc = CreateIndex(structSize_, static_cast<uint32_t>(i), indexScheme, name_, fields_, &index);
      TqSchemeFreeIndex(indexScheme);
      if (rc) return rc;
      indexes_.push_back(index);
    }

    // Extension sizes are gathered in index order, so storage places index i's extension at
    // ExtOffset(i). The table test finds a non-unique index's 8 bytes at offset 36, right behind a
    // 36-byte structure.
    std::vector<size_t> extSizes;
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

// Checks run under the shared lock in this order: connected, not corrupted, no open transaction,
// no enumeration in progress. Any of them refuses with its own code and changes nothing.
TqErr CTable::Truncate() {
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (shared_->corrupted) return TQERR_DB_DATABASE_IS_CORRUPTED;
  if (connection_->Depth() > 0) return TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION;
  if (enumDepth_ > 0) return TQERR_DB_CANT_CHANGE_UNDER_ENUM;
  // Each index is cleared with its own extension offset before the storage, which the storage test
  // then finds reduced to a single block.
  for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->Clear(storage_.ExtOffset(i));
  storage_.Clear(true);
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Table truncated;table '%s'", name_.c_str());
  return 0;
}

// A null out is refused before the lock is taken; the caller gets its own copy of the scheme.
TqErr CTable::GetScheme(TqDBTableScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  return TqDBMakeNewPtrTableScheme(scheme_, out);
}

// The count comes from the first index only.
TqErr CTable::GetRecsCount(uint64_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (indexes_.empty()) return TQERR_COMMON_NOT_IMPLEMENTED;
  return indexes_[0]->GetRecsCount(count);
}

// Reports the field structure size, not the storage record size: a lone i4 field reads 4 although
// its storage record is 8 bytes.
TqErr CTable::GetRecSize(uint64_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  ConnLock lock(shared_);
  *size = structSize_;
  return 0;
}

// Either output may be null, but not both. The connection is handed out with an added reference,
// which the caller must give back; the API test frees it with TqTBLFreeConnection.
TqErr CTable::GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) {
  ConnLock lock(shared_);
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  if (!tableNumber && !connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tableNumber) *tableNumber = tableNumber_;
  if (connection) {
    connection_->AddRef();
    *connection = connection_;
  }
  return 0;
}

// The record operations, enumeration and load/save of the in-memory table come with the table
// operations; until then they answer COMMON:NOT_IMPLEMENTED.
TqErr CTable::GetRec(void*, size_t) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::EnumRecs(size_t, uint32_t, TqTblEnumProc, void*, const void*, const void*) {
  return TQERR_COMMON_NOT_IMPLEMENTED;
}
TqErr CTable::GetRecMin(void*, size_t, const void*, const void*) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::GetRecMax(void*, size_t, const void*, const void*) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::Insert(const void*) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::Update(size_t, const void*) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::Delete(size_t, const void*) { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::Load() { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::Save() { return TQERR_COMMON_NOT_IMPLEMENTED; }
TqErr CTable::GetRecPtr(size_t, const void*, void**) { return TQERR_COMMON_NOT_IMPLEMENTED; }

// The prepared-post and revision operations answer TQERR_DB_NOT_SUPPORTED_BY_DRIVER rather than
// NOT_IMPLEMENTED.
TqErr CTable::PostPrepared(const void*) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearOldRev(uint64_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearDeleted() { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::GetLatestTableIdRevision(uint64_t*, uint64_t*) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::PostPreparedEx(const void*, uint32_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }
TqErr CTable::ClearOldRev2(uint64_t, uint32_t) { return TQERR_DB_NOT_SUPPORTED_BY_DRIVER; }

}  // namespace NS_TqISAM
