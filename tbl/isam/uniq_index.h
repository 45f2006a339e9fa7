// The two unique index kinds over B+ trees (absl::btree_map / absl::btree_set): CUniqI64Index
// for one ascending "i8" key kept as a bare signed 64-bit number, CUniqIndex for every other
// unique index, keeping {key hash of the first key field, record} ordered by the two-stage
// comparison of tbl/key_functions.h. Contract: tbl/index.h.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <cstring>
#include <functional>

#include "tbl/isam/index.h"

namespace NS_TqISAM {

// The tree maps each key value to one record pointer, so a second record with an equal key is
// refused by CheckInsert and PrepareUpdate.
class CUniqI64Index final : public IIndex {
 public:
  CUniqI64Index(uint32_t indexNumber, size_t structSize)
      : indexNumber_(indexNumber), structSize_(structSize) {}

  uint32_t GetIndexNum() const override { return indexNumber_; }
  const char* GetName() const override { return name_.c_str(); }
  bool IsUnique() const override { return true; }
  TqErr GetRecsCount(uint64_t* count) override {
    *count = tree_.size();
    return 0;
  }
  uint64_t GetExtSize(uint64_t) override { return 0; }
  TqErr Init(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields) override;
  void Clear(uint64_t) override { tree_.clear(); }
  TqErr CheckInsert(const void* record) override;
  TqErr Insert(void* record, void* ext, TransactionLog* log) override;
  TqErr PrepareUpdate(void* ext, bool* changed, TransactionLog* log, void* record,
                      const void* newContent) override;
  // After PrepareUpdate has removed the old entry, re-inserting the same record pointer files it
  // under its new key.
  TqErr Update(void* record, void* ext, TransactionLog* log) override {
    return Insert(record, nullptr, log);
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

  using Tree = absl::btree_map<int64_t, void*, std::less<int64_t>,
                               AreaAllocator<std::pair<const int64_t, void*>>>;
  using PosC = CPos_<IPosC, Tree::const_iterator>;
  using PosRevC = CPos_<IPosRevC, Tree::const_iterator>;
  // Positions are built with placement new inside PosStorage's bytes, so each iterator wrapper
  // must fit there.
  static_assert(sizeof(PosC) <= sizeof(PosStorage) && sizeof(PosRevC) <= sizeof(PosStorage));

  // memcpy reads the key even when it is not 8-byte aligned within the record.
  int64_t KeyOf(const void* record) const {
    int64_t k;
    std::memcpy(&k, static_cast<const char*>(record) + keyOffset_, sizeof k);
    return k;
  }
  // Puts the record's entry back straight into the tree (undo of a delete).
  TqErr Restore(void* record);

 private:
  class CRollbackForInsert;
  class CRollbackForDelete;

  // Set by Init from the first key field; every KeyOf call depends on it.
  uint64_t keyOffset_ = 0;
  uint32_t indexNumber_;
  size_t structSize_;
  Tree tree_;
  std::string name_;
};

// The comparator of the composite kinds: the two-stage comparison over the index's key fields.
template <class FieldInfo>
struct CLessOf {
  // Points back at the owning index, whose keys the comparison reads, so the index must outlive
  // its tree.
  const FieldInfo* index = nullptr;
  bool operator()(const CRecDescr& a, const CRecDescr& b) const {
    return LessDescr(index->keys.data(), index->keys.size(), a, b);
  }
};

// FieldInfo supplies the key fields, name and number; Descr pairs a hash with a record pointer,
// and the tree orders Descrs through CLessOf over this object's keys.
template <class FieldInfo, class Descr>
class CUniqIndex final : public IIndex, public FieldInfo {
 public:
  using CLess = CLessOf<FieldInfo>;
  using Tree = absl::btree_set<Descr, CLess, AreaAllocator<Descr>>;
  using PosC = CPos_<IPosC, typename Tree::const_iterator>;
  using PosRevC = CPos_<IPosRevC, typename Tree::const_iterator>;
  static_assert(sizeof(PosC) <= sizeof(PosStorage) && sizeof(PosRevC) <= sizeof(PosStorage));

  // The comparator keeps this object's address, so the index has to stay where it was constructed
  // while the tree is in use.
  CUniqIndex(uint32_t indexNumber, size_t structSize)
      : structSize_(structSize), tree_(CLess{this}) {
    this->indexNumber = indexNumber;
  }

  uint32_t GetIndexNum() const override { return this->indexNumber; }
  const char* GetName() const override { return this->name.c_str(); }
  bool IsUnique() const override { return true; }
  TqErr GetRecsCount(uint64_t* count) override {
    *count = tree_.size();
    return 0;
  }
  uint64_t GetExtSize(uint64_t) override { return 0; }
  TqErr Init(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields) override {
    TqErr rc = this->ReadKeyFields(indexScheme, fields);
    if (rc) return rc;
    return this->unique ? 0 : TQERR_COMMON_INTERNAL_ERROR;
  }
  void Clear(uint64_t) override { tree_.clear(); }

  TqErr CheckInsert(const void* record) override {
    // hash_ is kept for the following Insert, which does not hash again; so CheckInsert for the
    // same record must come right before Insert.
    hash_ = hashOf(record);
    if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
    if (tree_.find(Descr{hash_, record}) != tree_.end()) return TQERR_DB_NON_UNIQUE_INDEX_VALUE;
    return 0;
  }

  TqErr Insert(void* record, void*, TransactionLog* log) override {
    if (log && !log->Push<CRollbackForInsert>(this, record)) return TQERR_COMMON_NO_MEMORY;
    try {
      // Uses the hash saved by the last CheckInsert or PrepareUpdate, not one computed from
      // record.
      tree_.insert(Descr{hash_, record});
    } catch (const std::bad_alloc&) {
      // Takes back the undo entry pushed above, since the tree never got the record.
      if (log) log->DropHead();
      return TQERR_COMMON_NO_MEMORY;
    }
    return 0;
  }

  TqErr PrepareUpdate(void*, bool* changed, TransactionLog* log, void* record,
                      const void* newContent) override {
    // Saved for the later Update, which inserts the record with this hash.
    hash_ = hashOf(newContent);
    // The stored entry is rebuilt from the current record, so the two can be compared under the
    // tree's own ordering.
    Descr current{hashOf(record), record};
    // A zero result means the key fields match, so the entry would keep its place and nothing is
    // logged.
    if (newContent && compare(current, Descr{hash_, newContent}) == 0) {
      *changed = false;
      return 0;
    }
    *changed = true;
    if (!newContent) return TQERR_COMMON_WRONG_ARGUMENTS;
    if (tree_.find(Descr{hash_, newContent}) != tree_.end()) return TQERR_DB_NON_UNIQUE_INDEX_VALUE;
    // Removes and logs the old entry; Update then inserts the record with hash_ from newContent.
    return Delete(record, nullptr, log);
  }

  TqErr Update(void* record, void*, TransactionLog* log) override {
    return Insert(record, nullptr, log);
  }

  TqErr Delete(void* record, void*, TransactionLog* log) override {
    if (log && !log->Push<CRollbackForDelete>(this, record)) return TQERR_COMMON_NO_MEMORY;
    // The hash is recomputed from the record, so its key fields must still hold the values it was
    // inserted with, or erase finds nothing.
    tree_.erase(Descr{hashOf(record), record});
    return 0;
  }

  TqErr GetFirst(void** out, PosStorage* pos, const void* from, const void* to,
                 CRecDescr* bound) override {
    // from is inclusive through lower_bound; to is inclusive too, since only an entry comparing
    // greater than it ends the range.
    auto it = from ? tree_.lower_bound(Descr{hashOf(from), from}) : tree_.begin();
    if (it == tree_.end()) return TQERR_DB_EOF;
    if (to && compare(*it, Descr{hashOf(to), to}) > 0) return TQERR_DB_EOF;
    *out = const_cast<void*>(it->rec);
    if (pos) new (pos->bytes) PosC(it);
    // The bound gets its hash here so that GetNext and GetPrev can compare against it with the
    // tree's ordering.
    if (bound) bound->hash = hashOf(bound->rec);
    return 0;
  }

  TqErr GetLast(void** out, PosStorage* pos, const void* from, const void* to,
                CRecDescr* bound) override {
    // upper_bound then one step back gives the last entry not above to.
    auto it = to ? tree_.upper_bound(Descr{hashOf(to), to}) : tree_.end();
    if (it == tree_.begin()) return TQERR_DB_EOF;
    --it;
    if (from && compare(*it, Descr{hashOf(from), from}) < 0) return TQERR_DB_EOF;
    *out = const_cast<void*>(it->rec);
    if (pos) new (pos->bytes) PosRevC(it);
    if (bound) bound->hash = hashOf(bound->rec);
    return 0;
  }

  TqErr GetNext(void** out, CRecDescr* bound, IPosC* pos) override {
    auto& it = static_cast<PosC*>(pos)->it;
    ++it;
    if (it == tree_.end()) return TQERR_DB_EOF;
    // Unlike the 64-bit kind, this compares whole Descrs, so the bound must carry the hash that
    // GetFirst or GetLast filled in.
    if (bound && bound->rec && compare(*it, *bound) > 0) return TQERR_DB_EOF;
    *out = const_cast<void*>(it->rec);
    return 0;
  }

  TqErr GetPrev(void** out, CRecDescr* bound, IPosRevC* pos) override {
    auto& it = static_cast<PosRevC*>(pos)->it;
    // The reverse position sits on the last returned entry, so it steps back before reading and
    // stops at the first entry.
    if (it == tree_.begin()) return TQERR_DB_EOF;
    --it;
    if (bound && bound->rec && compare(*it, *bound) < 0) return TQERR_DB_EOF;
    *out = const_cast<void*>(it->rec);
    return 0;
  }

  TqErr GetRecPtr(const void* keyRecord, void** out) override {
    auto it = tree_.find(Descr{hashOf(keyRecord), keyRecord});
    if (it == tree_.end()) return TQERR_DB_EOF;
    *out = const_cast<void*>(it->rec);
    return 0;
  }

  TqErr GetRec(void* keyRecord) override {
    void* rec = nullptr;
    TqErr rc = GetRecPtr(keyRecord, &rec);
    if (rc) return rc;
    // Copies structSize_ bytes; memmove also copes with keyRecord being the stored record itself.
    std::memmove(keyRecord, rec, structSize_);
    return 0;
  }

  // Puts the record's entry back straight into the tree (undo of a delete).
  TqErr Restore(void* record) {
    try {
      // Rehashes the record instead of using hash_, so an undo does not depend on which record was
      // checked last.
      tree_.insert(Descr{hashOf(record), record});
    } catch (const std::bad_alloc&) {
      return TQERR_COMMON_NO_MEMORY;
    }
    return 0;
  }

 private:
  // Declared inside the template, so each instantiation's undo entries call back into their own
  // index type.
  struct CTransOperCommon : CTranOper {
    CTransOperCommon(CUniqIndex* index, void* record) : index(index), record(record) {}
    CUniqIndex* index;
    void* record;
  };
  struct CRollbackForInsert final : CTransOperCommon {
    using CTransOperCommon::CTransOperCommon;
    TqErr Undo() override {
      // Called with no log, so undoing an insert logs nothing; its result is ignored.
      this->index->Delete(this->record, nullptr, nullptr);
      return 0;
    }
  };
  struct CRollbackForDelete final : CTransOperCommon {
    using CTransOperCommon::CTransOperCommon;
    // A failed Restore makes UndoTo mark the connection corrupted.
    TqErr Undo() override { return this->index->Restore(this->record); }
  };

  uint64_t hashOf(const void* record) const { return RecordKeyHash(this->keys.data(), record); }
  // Three-way result: negative, zero or positive, which the range ends and bounds test against
  // zero.
  int32_t compare(const Descr& a, const Descr& b) const {
    return CompareDescr(this->keys.data(), this->keys.size(), a, b);
  }

  // Bytes that GetRec copies out of a stored record.
  size_t structSize_;
  Tree tree_;
  // Shared between calls: written by CheckInsert and PrepareUpdate, read by Insert, so those calls
  // must come in that order for one record.
  uint64_t hash_ = 0;
};

}  // namespace NS_TqISAM
