/*
 * Implements the unique index over one signed 64-bit key: a B+ tree maps the key, read from each
 * record at keyOffset_, to the record pointer. Insert and Delete push an undo entry onto the
 * transaction log before they touch the tree. On rollback the entry either deletes what was
 * inserted or puts a deleted entry back through Restore. Range reads build a forward or reverse
 * position in the caller's PosStorage. GetNext and GetPrev then move that position and stop at the
 * tree's end or past the bound record's key.
 */
#include "tbl/isam/uniq_index.h"

namespace NS_TqISAM {

namespace {
struct CTransOperCommon : CTranOper {
  CTransOperCommon(CUniqI64Index* index, void* record) : index(index), record(record) {}
  CUniqI64Index* index;
  void* record;
};
}  // namespace

class CUniqI64Index::CRollbackForInsert final : public CTransOperCommon {
 public:
  using CTransOperCommon::CTransOperCommon;
  TqErr Undo() override {
    // Delete gets no log here, so undoing an insert logs nothing new; its result is ignored and
    // this undo always reports success.
    index->Delete(record, nullptr, nullptr);
    return 0;
  }
};

class CUniqI64Index::CRollbackForDelete final : public CTransOperCommon {
 public:
  using CTransOperCommon::CTransOperCommon;
  // Fails only when the tree cannot allocate, and UndoTo then marks the connection corrupted.
  TqErr Undo() override { return index->Restore(record); }
};

TqErr CUniqI64Index::Init(TqDBIndex* indexScheme, const std::vector<TableFieldInfo>& fields) {
  CIndexFieldInfo list;
  list.indexNumber = indexNumber_;
  TqErr rc = list.ReadKeyFields(indexScheme, fields);
  if (rc) return rc;
  if (!list.unique) return TQERR_COMMON_INTERNAL_ERROR;
  name_ = list.name;
  // Only the first key field is read, and its offset alone locates the key in every record.
  keyOffset_ = list.keys[0].field->offset;
  return 0;
}

TqErr CUniqI64Index::CheckInsert(const void* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tree_.find(KeyOf(record)) != tree_.end()) return TQERR_DB_NON_UNIQUE_INDEX_VALUE;
  return 0;
}

TqErr CUniqI64Index::Insert(void* record, void*, TransactionLog* log) {
  // The undo entry goes in first; if the tree insert throws, DropHead removes it again so the log
  // holds no undo for a change that never happened.
  if (log && !log->Push<CRollbackForInsert>(this, record)) return TQERR_COMMON_NO_MEMORY;
  try {
    tree_.insert({KeyOf(record), record});
  } catch (const std::bad_alloc&) {
    if (log) log->DropHead();
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr CUniqI64Index::Restore(void* record) {
  try {
    tree_.insert({KeyOf(record), record});
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr CUniqI64Index::PrepareUpdate(void*, bool* changed, TransactionLog* log, void* record,
                                   const void* newContent) {
  // Example: key 5 in both the stored record and newContent means this index is unchanged and
  // nothing is logged.
  if (newContent && KeyOf(record) == KeyOf(newContent)) {
    *changed = false;
    return 0;
  }
  *changed = true;
  if (!newContent) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tree_.find(KeyOf(newContent)) != tree_.end()) return TQERR_DB_NON_UNIQUE_INDEX_VALUE;
  // Only the old entry is removed (and logged) here; Update later inserts the record under its new
  // key.
  return Delete(record, nullptr, log);
}

TqErr CUniqI64Index::Delete(void* record, void*, TransactionLog* log) {
  if (log && !log->Push<CRollbackForDelete>(this, record)) return TQERR_COMMON_NO_MEMORY;
  // Erasing by key removes whichever entry holds that key.
  if (!tree_.empty()) tree_.erase(KeyOf(record));
  return 0;
}

TqErr CUniqI64Index::GetFirst(void** out, PosStorage* pos, const void* from, const void* to,
                              CRecDescr*) {
  auto it = from ? tree_.lower_bound(KeyOf(from)) : tree_.begin();
  if (it == tree_.end()) return TQERR_DB_EOF;
  if (to && it->first > KeyOf(to)) return TQERR_DB_EOF;
  *out = it->second;
  if (pos) new (pos->bytes) PosC(it);
  return 0;
}

TqErr CUniqI64Index::GetLast(void** out, PosStorage* pos, const void* from, const void* to,
                             CRecDescr*) {
  // Both ends are inclusive: upper_bound then one step back gives the last key not above to, e.g.
  // keys 3, 7, 9 with to = 8 give 7.
  auto it = to ? tree_.upper_bound(KeyOf(to)) : tree_.end();
  if (it == tree_.begin()) return TQERR_DB_EOF;
  --it;
  if (from && it->first < KeyOf(from)) return TQERR_DB_EOF;
  *out = it->second;
  if (pos) new (pos->bytes) PosRevC(it);
  return 0;
}

TqErr CUniqI64Index::GetNext(void** out, CRecDescr* bound, IPosC* pos) {
  auto& it = static_cast<PosC*>(pos)->it;
  ++it;
  if (it == tree_.end()) return TQERR_DB_EOF;
  // The bound record's key is inclusive; a key above it ends the forward scan.
  if (bound && bound->rec && it->first > KeyOf(bound->rec)) return TQERR_DB_EOF;
  *out = it->second;
  return 0;
}

TqErr CUniqI64Index::GetPrev(void** out, CRecDescr* bound, IPosRevC* pos) {
  auto& it = static_cast<PosRevC*>(pos)->it;
  // The reverse position sits on the last returned entry, so it steps back before reading and
  // stops at the first entry.
  if (it == tree_.begin()) return TQERR_DB_EOF;
  --it;
  if (bound && bound->rec && it->first < KeyOf(bound->rec)) return TQERR_DB_EOF;
  *out = it->second;
  return 0;
}

TqErr CUniqI64Index::GetRecPtr(const void* keyRecord, void** out) {
  auto it = tree_.find(KeyOf(keyRecord));
  if (it == tree_.end()) return TQERR_DB_EOF;
  *out = it->second;
  return 0;
}

TqErr CUniqI64Index::GetRec(void* keyRecord) {
  void* rec = nullptr;
  TqErr rc = GetRecPtr(keyRecord, &rec);
  if (rc) return rc;
  // Copies the whole stored record, structSize_ bytes, over the caller's key record.
  std::memmove(keyRecord, rec, structSize_);
  return 0;
}

}  // namespace NS_TqISAM
