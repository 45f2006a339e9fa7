/*
 * Implements the non-unique index over an ordered multiset of {key hash, record} descriptors.
 * CheckInsert stores the key hash and the insert position in hash_ and place_, and the Insert that
 * follows uses them; PrepareUpdate does the same for the new content before it removes the old
 * entry, and Update then calls Insert. Each change pushes its undo entry on the optional log
 * before it touches the tree, and the undo entries call back into Delete and Restore. Lookups and
 * walks compare whole descriptors; a walk's position is constructed in the caller's PosStorage and
 * advanced by GetNext or GetPrev.
 */
#include "tbl/isam/nonuniq_index.h"

namespace NS_TqISAM {

namespace {
// Shared state of both undo entries: the index to call back into, and the record slot and its
// extension area as they were when the change ran.
struct CTransOperCommon : CTranOper {
  CTransOperCommon(CIndex* index, void* record, void* ext) : index(index), record(record), ext(ext) {}
  CIndex* index;
  void* record;
  void* ext;
};
}  // namespace

class CIndex::CRollbackForInsert final : public CTransOperCommon {
 public:
  using CTransOperCommon::CTransOperCommon;
  // Passes no log, so undoing an insert does not log a new entry.
  TqErr Undo() override { return index->Delete(record, ext, nullptr); }
};

class CIndex::CRollbackForDelete final : public CTransOperCommon {
 public:
  using CTransOperCommon::CTransOperCommon;
  TqErr Undo() override { return index->Restore(record, ext); }
};

TqErr CIndex::CheckInsert(const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  // hash_ and place_ are read by the next Insert, so no other change of this tree may come between
  // the two calls.
  hash_ = hashOf(record);
  // The lower bound is the first entry not less than the record, so the hint places the new entry
  // before every equal key.
  place_ = tree_.lower_bound(CRecDescr{hash_, record});
  return 0;
}

TqErr CIndex::Insert(void* record, void* ext, TransactionLog* log) {
  // The undo entry is pushed before the tree changes; if the emplace then throws, DropHead removes
  // that entry again so that no undo is left for an insert that never happened.
  if (log && !log->Push<CRollbackForInsert>(this, record, ext)) return TQERR_COMMON_NO_MEMORY;
  Tree::const_iterator node;
  try {
    node = tree_.emplace_hint(place_, CRecDescr{hash_, record});
  } catch (const std::bad_alloc&) {
    if (log) log->DropHead();
    return TQERR_COMMON_NO_MEMORY;
  }
  // The node is kept in the slot's extension area so that Delete can erase it directly.
  if (ext) storeNode(ext, node);
  return 0;
}

TqErr CIndex::PrepareUpdate(void* ext, bool* changed, TransactionLog* log, void* record,
                            const void* newContent) {
  hash_ = hashOf(newContent);
  // An unchanged key means nothing to do: the tree is untouched and no undo is logged.
  if (newContent && compare(CRecDescr{hashOf(record), record}, CRecDescr{hash_, newContent}) == 0) {
    *changed = false;
    return 0;
  }
  *changed = true;
  if (!newContent) return TQERR_COMMON_WRONG_ARGUMENTS;
  place_ = tree_.lower_bound(CRecDescr{hash_, newContent});
  // When the hint is the record's own node, which Delete is about to erase, the hint moves to the
  // next node so that it stays valid for the Insert that Update makes.
  if (ext && place_ != tree_.end() && place_ == loadNode(ext)) ++place_;
  // The old entry is removed now; Update then inserts the slot at place_ with hash_.
  return Delete(record, ext, log);
}

TqErr CIndex::Delete(void* record, void* ext, TransactionLog* log) {
  // Without the stored node there is no way to find this record's entry among records with equal
  // keys.
  if (!ext) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (log && !log->Push<CRollbackForDelete>(this, record, ext)) return TQERR_COMMON_NO_MEMORY;
  tree_.erase(loadNode(ext));
  return 0;
}

TqErr CIndex::Restore(void* record, void* ext) {
  try {
    // A multiset's plain insert puts the entry after the equal keys already there.
    Tree::const_iterator node = tree_.insert(CRecDescr{hashOf(record), record});
    if (ext) storeNode(ext, node);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr CIndex::GetFirst(void** out, PosStorage* pos, const void* from, const void* to,
                       CRecDescr* bound) {
  auto it = from ? tree_.lower_bound(CRecDescr{hashOf(from), from}) : tree_.begin();
  if (it == tree_.end()) return TQERR_DB_EOF;
  // Only the first entry is checked against to here; later steps check the bound in GetNext.
  if (to && compare(*it, CRecDescr{hashOf(to), to}) > 0) return TQERR_DB_EOF;
  *out = const_cast<void*>(it->rec);
  // The position is placement-constructed in the caller's bytes, and the caller has to destroy it.
  if (pos) new (pos->bytes) PosC(it);
  // The caller has set bound->rec to the far end of the range; its hash is filled in here so that
  // GetNext and GetPrev can compare whole descriptors.
  if (bound) bound->hash = hashOf(bound->rec);
  return 0;
}

TqErr CIndex::GetLast(void** out, PosStorage* pos, const void* from, const void* to,
                      CRecDescr* bound) {
  // upper_bound skips every entry equal to to, so the range includes them.
  auto it = to ? tree_.upper_bound(CRecDescr{hashOf(to), to}) : tree_.end();
  if (it == tree_.begin()) return TQERR_DB_EOF;
  auto last = std::prev(it);
  if (from && compare(*last, CRecDescr{hashOf(from), from}) < 0) return TQERR_DB_EOF;
  *out = const_cast<void*>(last->rec);
  // A reverse iterator built on it refers to the entry before it, the last one of the range.
  if (pos) new (pos->bytes) PosRevC(Tree::const_reverse_iterator(it));
  if (bound) bound->hash = hashOf(bound->rec);
  return 0;
}

TqErr CIndex::GetNext(void** out, CRecDescr* bound, IPosC* pos) {
  // pos has to be the PosC that GetFirst constructed.
  auto& it = static_cast<PosC*>(pos)->it;
  ++it;
  if (it == tree_.end()) return TQERR_DB_EOF;
  // A bound with no record means that the range has no far end.
  if (bound && bound->rec && compare(*it, *bound) > 0) return TQERR_DB_EOF;
  *out = const_cast<void*>(it->rec);
  return 0;
}

TqErr CIndex::GetPrev(void** out, CRecDescr* bound, IPosRevC* pos) {
  auto& it = static_cast<PosRevC*>(pos)->it;
  // Incrementing a reverse iterator steps backward in key order.
  ++it;
  if (it == tree_.crend()) return TQERR_DB_EOF;
  if (bound && bound->rec && compare(*it, *bound) < 0) return TQERR_DB_EOF;
  *out = const_cast<void*>(it->rec);
  return 0;
}

TqErr CIndex::GetRecPtr(const void* keyRecord, void** out) {
  CRecDescr key{hashOf(keyRecord), keyRecord};
  auto it = tree_.lower_bound(key);
  // The lower bound is the first entry of an equal run, which is the record that was inserted most
  // recently.
  if (it == tree_.end() || compare(*it, key) != 0) return TQERR_DB_EOF;
  *out = const_cast<void*>(it->rec);
  return 0;
}

TqErr CIndex::GetRec(void* keyRecord) {
  void* rec = nullptr;
  TqErr rc = GetRecPtr(keyRecord, &rec);
  if (rc) return rc;
  // memmove is used because keyRecord may be the stored record itself.
  std::memmove(keyRecord, rec, structSize_);
  return 0;
}

}  // namespace NS_TqISAM
