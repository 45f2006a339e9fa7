/*
 * Manages the fixed-size record slots of a table. Layout computes the slot and block sizes once.
 * Take gives out a slot, first from the free list, otherwise from the unused tail of the last
 * block, and adds a block when both are exhausted. Free pushes a slot onto the free list, and
 * Replace overwrites a slot in place. With a log, each change first pushes its undo entry (and,
 * for Free and Replace, a saved copy), so if an allocation fails nothing has changed. Blocks are
 * chained through the next pointer in their trailers, and Clear follows that chain.
 */
#include "tbl/isam/records.h"

#include <cstdio>
#include <cstring>

#include "platform/area.h"

namespace NS_TqISAM {

namespace {

// Rounds v up to a multiple of m, for example roundUp(36, 8) = 40.
size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

// Pointers are read and written bytewise, so nothing is assumed about the alignment of the bytes.
char* loadPtr(const char* p) {
  char* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void storePtr(char* p, char* v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// The slot was taken by an insert: its undo frees it again.
class CRecords::CRollbackForInsert final : public CTranOper {
 public:
  CRollbackForInsert(CRecords* storage, void* slot) : storage_(storage), slot_(slot) {}
  // Passes no log, so the undo does not log itself.
  TqErr Undo() override { return storage_->Free(slot_, nullptr); }

 private:
  CRecords* storage_;
  void* slot_;
};

// The slot's old structure, copied back by the undo.
class CRecords::CRollbackForUpdate final : public CTranOper {
 public:
  CRollbackForUpdate(void* slot, void* copy, size_t size) : slot_(slot), copy_(copy), size_(size) {}
  ~CRollbackForUpdate() override {
    // copyAllocator is set by the code that pushed the entry; if it is missing, the copy cannot be
    // given back and an error is logged instead.
    if (copyAllocator)
      copyAllocator->Free(copy_);
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OBJECT_NOT_INITED, "tqisam", "Cannot free rec copy");
  }
  TqErr Undo() override {
    std::memcpy(slot_, copy_, size_);
    return 0;
  }

 private:
  void* slot_;
  void* copy_;
  size_t size_;
};

// The freed record's structure, stored again by the undo; it lands in the very slot it came
// from, because every later take of that slot has been undone before (newest first).
class CRecords::CRollbackForDelete final : public CTranOper {
 public:
  CRollbackForDelete(CRecords* storage, void* copy) : storage_(storage), copy_(copy) {}
  ~CRollbackForDelete() override {
    if (copyAllocator)
      copyAllocator->Free(copy_);
    else
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OBJECT_NOT_INITED, "tqisam", "Cannot free rec copy");
  }
  TqErr Undo() override {
    void* slot = nullptr;
    // Passes no log, and the slot that comes back is not used.
    return storage_->Take(copy_, nullptr, &slot);
  }

 private:
  CRecords* storage_;
  void* copy_;
};

void CRecords::Layout(size_t structSize, const std::vector<size_t>& extSizes,
                      const std::string& tableName) {
  structSize_ = structSize;
  tableName_ = tableName;
  extOffsets_.clear();
  // Extension areas follow the structure in index order. For example, structSize 20 with extension
  // sizes {8, 8} gives offsets 20 and 28 and a running size of 36.
  size_t running = structSize;
  for (size_t ext : extSizes) {
    extOffsets_.push_back(running);
    running += ext;
  }
  // The minimum of 8 leaves room for the free-list link. Continuing the example: recSize 40,
  // recsPerBlock 1048576/40 = 26214, areaSize 1048560, blockSize 1048584.
  recSize_ = roundUp(running < 8 ? 8 : running, 8);
  recsPerBlock_ = kBlockTarget / recSize_;
  // A record larger than half the target still gets two slots per block.
  if (recsPerBlock_ < 2) recsPerBlock_ = 2;
  areaSize_ = roundUp(recSize_ * recsPerBlock_, kTrailerSize);
  blockSize_ = areaSize_ + kTrailerSize;
}

char* CRecords::trailerNext(char* block) const { return loadPtr(block + areaSize_ + 16); }

void CRecords::linkBlock(char* block) {
  char* trailer = block + areaSize_;
  static const char kFirstLabel[] = "DaTaBlOcK #-1";
  std::memcpy(trailer, kFirstLabel, sizeof kFirstLabel);
  storePtr(trailer + 16, nullptr);
  // The new block goes at the end of the chain; the first block also becomes the head.
  if (lastTrailer_)
    storePtr(lastTrailer_ + 16, block);
  else
    firstBlock_ = block;
  ++blockCount_;
  lastTrailer_ = trailer;
  // Fresh slots now come from the new block.
  freeInLast_ = recsPerBlock_;
  nextFresh_ = block;
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Added block number %d,tbl-name %s", static_cast<int>(blockCount_),
              tableName_.c_str());
  char label[16];
  int n = std::snprintf(label, sizeof label, "DaTa#%u", static_cast<unsigned>(blockCount_));
  // n + 1 copies the terminator; the longest label, "DaTa#" with ten digits, takes 16 bytes.
  std::memcpy(trailer, label, static_cast<size_t>(n) + 1);
}

TqErr CRecords::addBlock() {
  char* block = static_cast<char*>(platform::areaMalloc(blockSize_));
  if (!block) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, "tqisam",
                "Couldn't allocate memory for next table records block;block_size %u",
                static_cast<unsigned>(blockSize_));
    return TQERR_COMMON_NO_MEMORY;
  }
  linkBlock(block);
  return 0;
}

TqErr CRecords::Take(const void* record, TransactionLog* log, void** slot) {
  char* s;
  bool fromFreeList = freeHead_ != nullptr;
  // A block is added only when the free list is empty and the last block has no fresh slots left.
  if (!fromFreeList && freeInLast_ == 0) {
    TqErr rc = addBlock();
    if (rc) return rc;
  }
  s = fromFreeList ? freeHead_ : nextFresh_;
  // The undo is logged before the slot leaves the free list or the fresh tail, so a failed push
  // leaves both as they were.
  if (log && !log->Push<CRollbackForInsert>(this, s)) return TQERR_COMMON_NO_MEMORY;
  if (fromFreeList) {
    // The first 8 bytes of a free slot hold the next free slot.
    freeHead_ = loadPtr(s);
  } else {
    nextFresh_ += recSize_;
    --freeInLast_;
  }
  // Only the structure is copied; the extension areas are filled in by the indexes.
  std::memcpy(s, record, structSize_);
  *slot = s;
  return 0;
}

TqErr CRecords::Free(void* slot, TransactionLog* log) {
  if (log) {
    void* copy = log->Allocator()->Alloc(structSize_);
    if (!copy) return TQERR_COMMON_NO_MEMORY;
    // The copy is taken before the link below overwrites the first 8 bytes.
    std::memcpy(copy, slot, structSize_);
    CRollbackForDelete* entry = log->Push<CRollbackForDelete>(this, copy);
    if (!entry) {
      log->Allocator()->Free(copy);
      return TQERR_COMMON_NO_MEMORY;
    }
    // The allocator is set only once the push has succeeded, so the entry's destructor can free
    // the copy.
    entry->copyAllocator = log->Allocator();
  }
  char* s = static_cast<char*>(slot);
  storePtr(s, freeHead_);
  freeHead_ = s;
  return 0;
}

TqErr CRecords::Replace(void* slot, const void* record, TransactionLog* log) {
  if (log) {
    void* copy = log->Allocator()->Alloc(structSize_);
    if (!copy) return TQERR_COMMON_NO_MEMORY;
    std::memcpy(copy, slot, structSize_);
    CRollbackForUpdate* entry = log->Push<CRollbackForUpdate>(slot, copy, structSize_);
    if (!entry) {
      log->Allocator()->Free(copy);
      return TQERR_COMMON_NO_MEMORY;
    }
    entry->copyAllocator = log->Allocator();
  }
  // memmove is used because record may overlap the slot.
  std::memmove(slot, record, structSize_);
  return 0;
}

void CRecords::Clear(bool keepFirst) {
  TQLOG_GATED(TqLogInfoEx, "tqisam", "Clear table %s", tableName_.c_str());
  char* kept = keepFirst ? firstBlock_ : nullptr;
  char* block = firstBlock_;
  while (block) {
    // The next pointer is read before the block is freed, because it lives inside that block.
    char* next = trailerNext(block);
    if (block != kept) platform::areaFree(block);
    block = next;
  }
  firstBlock_ = nullptr;
  lastTrailer_ = nullptr;
  freeInLast_ = 0;
  nextFresh_ = nullptr;
  freeHead_ = nullptr;
  blockCount_ = 0;
  // The kept block is linked again as if it were new, so blockCount_ is 1 and all of its slots are
  // fresh.
  if (kept) linkBlock(kept);
}

}  // namespace NS_TqISAM
