/*
 * Gives the rollback log its lazily made arena heap and the three ways entries leave the
 * newest-first list: undone then freed (UndoTo), freed without undoing (Discard), or only the
 * newest one dropped (DropHead). Each of them moves head_ past an entry before undoing or freeing
 * it, so the list never points at freed memory.
 */
#include "tbl/isam/transaction_log.h"

#include <cstring>

namespace NS_TqISAM {

CMemoryManager::~CMemoryManager() { platform::arenaDestroy(heap_); }

void* CMemoryManager::Alloc(size_t size) {
  if (!heap_) {
    // The arena is made only on the first Alloc; if creation fails, heap_ stays null and the next
    // Alloc tries again.
    heap_ = platform::arenaCreate(kInitialCapacity, false);
    if (!heap_) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OBJECT_NOT_INITED, "tqisam", "mspace creation failed");
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OBJECT_NOT_INITED, "tqisam", "Heap was not created");
      return nullptr;
    }
    static const char kLabel[] = "TQISAM Transaction log heap";
    void* label = platform::arenaAlloc(heap_, sizeof kLabel);
    if (label) std::memcpy(label, kLabel, sizeof kLabel);
  }
  return platform::arenaAlloc(heap_, size);
}

void CMemoryManager::Free(void* memory) {
  if (!heap_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OBJECT_NOT_INITED, "tqisam", "Heap was not created");
    return;
  }
  platform::arenaFree(heap_, memory);
}

void TransactionLog::destroy(CTranOper* entry) {
  // Push built the entry with placement new, so its destructor is called by hand before the memory
  // goes back to the allocator in force now.
  entry->~CTranOper();
  allocator_->Free(entry);
}

TqErr TransactionLog::UndoTo(CTranOper* mark) {
  while (head_ && head_ != mark) {
    CTranOper* entry = head_;
    head_ = entry->next;
    TqErr rc = entry->Undo();
    destroy(entry);
    // The failed entry is already unlinked and freed, so the log resumes at the next older entry.
    if (rc != 0) {
      if (corrupted_) *corrupted_ = 1;
      TqLogFatalWithCodeEx(rc, "tqisam", "Error in rollback operation. Database corrupted.");
      return rc;
    }
  }
  return 0;
}

void TransactionLog::Discard(CTranOper* mark) {
  while (head_ && head_ != mark) {
    CTranOper* entry = head_;
    head_ = entry->next;
    destroy(entry);
  }
}

void TransactionLog::DropHead() {
  if (!head_) return;
  CTranOper* entry = head_;
  head_ = entry->next;
  destroy(entry);
}

}  // namespace NS_TqISAM
