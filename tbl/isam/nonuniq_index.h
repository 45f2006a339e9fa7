// The non-unique index kind: one {key hash, record} descriptor per record in an ordered
// multiset whose nodes come from block_allocator. Each record slot keeps, in this index's 8-byte
// extension area, the position of its own tree node, so a delete needs no search among records
// with equal keys. Contract: tbl/index.h.
//
// Order of equal keys: an insert goes before every record already in the index with an equal
// key (the most recently inserted is met first going forward, and GetRecPtr finds it); an update
// that changes the key moves the record to the front of its new run; the undo of a delete puts
// the record back at the end of its run.
#pragma once

#include <cstring>
#include <set>
#include <type_traits>

#include "tbl/isam/block_allocator.h"
#include "tbl/isam/index.h"

namespace NS_TqISAM {

class CIndex final : public IIndex, public CIndexFieldInfo {
 public:
  struct CLess {
    const CIndex* index;
    bool operator()(const CRecDescr& a, const CRecDescr& b) const {
      return LessDescr(index->keys.data(), index->keys.size(), a, b);
    }
  };
  using Tree = std::multiset<CRecDescr, CLess, block_allocator<CRecDescr>>;
  using PosC = CPos_<IPosC, Tree::const_iterator>;
  using PosRevC = CPos_<IPosRevC, Tree::const_reverse_iterator>;
  static_assert(sizeof(PosC) <= sizeof(PosStorage) && sizeof(PosRevC) <= sizeof(PosStorage));

  // The extension area holds a node position; it may sit at any 4-aligned offset, so it is
  // read and written bytewise.
  static_assert(sizeof(Tree::const_iterator) == 8 &&
                std::is_trivially_copyable_v<Tree::const_iterator>);

  CIndex(uint32_t indexNumber, size_t structSize)
      : structSize_(structSize), tree_(CLess{this}, block_allocator<CRecDescr>(&pool_)) {
    this->indexNumber = indexNumber;
  }

  uint32_t GetIndexNum() const override { return indexNumber; }
  const char* GetName() const override { return name.c_str(); }
  bool IsUnique() const override { return unique; }
  TqErr GetRecsCount(uint64_t* count) override {
    *count = tree_.size();
    return 0;
  }
  uint64_t GetExtSize(uint64_t) override { return 8; }
  TqErr Init(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields) override {
    return ReadKeyFields(indexScheme, fields);
  }
  void Clear(uint64_t) override { tree_.clear(); }
  TqErr CheckInsert(const void* record) override;
  TqErr Insert(void* record, void* ext, TransactionLog* log) override;
  TqErr PrepareUpdate(void* ext, bool* changed, TransactionLog* log, void* record,
                      const void* newContent) override;
  TqErr Update(void* record, void* ext, TransactionLog* log) override {
    return Insert(record, ext, log);
  }
  TqErr Delete(void* record, void* ext, TransactionLog* log) override;
  TqErr GetLast(void** out, PosStorage* pos, const void* from, const void* to,
                CRecDescr* bound) override;
  TqErr GetFirst(void** out, PosStorage* pos, const void* from, const void* to,
                 CRecDescr* bound) override;
  TqErr GetPrev(void** out, CRecDescr* bound, IPosRevC* pos) override;
  TqErr GetNext(void** out, CRecDescr* bound, IPosC* pos) override;
  TqErr GetRec(void* keyRecord) override;
  TqErr GetRecPtr(const void* keyRecord, void** out) override;

  // Puts the record back by the container's plain insert and stores its node in ext (undo of a
  // delete).
  TqErr Restore(void* record, void* ext);
  const BlockPool& Pool() const { return pool_; }

 private:
  class CRollbackForInsert;
  class CRollbackForDelete;

  uint64_t hashOf(const void* record) const { return RecordKeyHash(keys.data(), record); }
  int32_t compare(const CRecDescr& a, const CRecDescr& b) const {
    return CompareDescr(keys.data(), keys.size(), a, b);
  }
  static Tree::const_iterator loadNode(const void* ext) {
    Tree::const_iterator it;
    std::memcpy(static_cast<void*>(&it), ext, sizeof it);
    return it;
  }
  static void storeNode(void* ext, Tree::const_iterator it) {
    std::memcpy(ext, static_cast<const void*>(&it), sizeof it);
  }

  size_t structSize_;
  BlockPool pool_;  // outlives tree_ (declared before it)
  Tree tree_;
  Tree::const_iterator place_;
  uint64_t hash_ = 0;
};

}  // namespace NS_TqISAM
