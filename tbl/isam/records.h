// Record storage of one in-memory table: fixed-size slots inside blocks of about 1 MiB.
// A record never moves while it exists, so indexes and callers hold plain pointers to it.
//
// Record slot: the record structure, then one extension area per index (in index order), then
// padding; the slot size is at least 8 and a multiple of 8. While a slot is free, its first 8
// bytes hold the link of the free list.
//
// Record block (blockSize bytes, from the library's heap):
//
//   offset            size  content
//   0                 areaSize  slots (recordsPerBlock x recSize, padded to a multiple of 24)
//   areaSize + 0      16    label: "DaTaBlOcK #-1\0" is written first, then "DaTa#<n>\0" over it
//                           (n = the block count once this block was added); bytes 14 and 15
//                           are never written and nothing reads the label
//   areaSize + 16     8     pointer to the next block, 0 in the last block
//
// Every change takes an optional rollback log (tbl/transaction_log.h); an entry or saved copy
// that cannot be allocated makes the change fail with 1 before anything changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/include/TqSys.h"
#include "tbl/isam/transaction_log.h"

namespace NS_TqISAM {

class CRecords {
 public:
  static constexpr size_t kBlockTarget = 1048576;
  static constexpr size_t kTrailerSize = 24;

  CRecords() = default;
  ~CRecords() { Clear(false); }
  CRecords(const CRecords&) = delete;
  CRecords& operator=(const CRecords&) = delete;

  // Lays the storage out: structure size and the extension sizes of the indexes in order.
  void Layout(size_t structSize, const std::vector<size_t>& extSizes, const std::string& tableName);

  size_t StructSize() const { return structSize_; }
  size_t RecSize() const { return recSize_; }
  size_t BlockSize() const { return blockSize_; }
  size_t AreaSize() const { return areaSize_; }
  size_t RecsPerBlock() const { return recsPerBlock_; }
  size_t BlockCount() const { return blockCount_; }
  size_t ExtOffset(size_t index) const { return extOffsets_[index]; }
  char* FirstBlock() const { return firstBlock_; }

  // A slot for a new record, holding a copy of the record's structure; 1 when no block can be
  // had or the log entry cannot be allocated (nothing changed).
  TqErr Take(const void* record, TransactionLog* log, void** slot);
  // Frees a slot (it becomes the head of the free list); with a log the structure is saved.
  TqErr Free(void* slot, TransactionLog* log);
  // Copies a new structure over the slot in place; with a log the old one is saved.
  TqErr Replace(void* slot, const void* record, TransactionLog* log);
  // Frees the blocks, keeping the first one (emptied) when keepFirst is set.
  void Clear(bool keepFirst);

 private:
  class CRollbackForInsert;
  class CRollbackForUpdate;
  class CRollbackForDelete;

  TqErr addBlock();
  void linkBlock(char* block);
  char* trailerNext(char* block) const;

  size_t structSize_ = 0;
  std::vector<size_t> extOffsets_;
  size_t recSize_ = 0;
  size_t blockSize_ = 0;
  size_t areaSize_ = 0;
  size_t recsPerBlock_ = 0;
  char* firstBlock_ = nullptr;
  char* lastTrailer_ = nullptr;  // trailer of the last block
  size_t freeInLast_ = 0;
  char* nextFresh_ = nullptr;    // next never-used slot of the last block
  char* freeHead_ = nullptr;
  size_t blockCount_ = 0;
  std::string tableName_;
};

}  // namespace NS_TqISAM
