// The rollback log of an in-memory connection: a newest-first list of entries that can undo
// one change each, and the allocator the entries and their saved record copies come from.
//
// Only used inside the connection's lock (tbl/database.h); it has no lock of its own.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "core/include/TqSys.h"
#include "platform/arena.h"

namespace NS_TqISAM {

class IMemoryManager {
 public:
  virtual void* Alloc(size_t size) = 0;
  virtual void Free(void* memory) = 0;

 protected:
  ~IMemoryManager() = default;
};

// The log's own heap: an arena made on the first Alloc with room for 10000000 bytes and no lock
// of its own (the connection's lock covers it), named by its first allocation.
class CMemoryManager final : public IMemoryManager {
 public:
  CMemoryManager() = default;
  ~CMemoryManager();
  CMemoryManager(const CMemoryManager&) = delete;
  CMemoryManager& operator=(const CMemoryManager&) = delete;

  void* Alloc(size_t size) override;
  void Free(void* memory) override;

  static constexpr size_t kInitialCapacity = 10000000;

 private:
  platform::Arena* heap_ = nullptr;
};

// Base of every entry. Entries live in the log's allocator: made by TransactionLog::Push, freed
// by the log after their destructor ran.
class CTranOper {
 public:
  virtual ~CTranOper() = default;
  virtual TqErr Undo() = 0;

  IMemoryManager* copyAllocator = nullptr;  // frees the entry's saved copy, when it has one
  CTranOper* next = nullptr;                // the next older entry
};

class TransactionLog {
 public:
  // corrupted: the connection's flag, set when an undo fails.
  explicit TransactionLog(int32_t* corrupted) : corrupted_(corrupted), allocator_(&own_) {}
  ~TransactionLog() { Discard(nullptr); }
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  IMemoryManager* Allocator() { return allocator_; }
  // Replaces the allocator (null: the log's own heap). Entries go back to the allocator in
  // force when they are freed, so swap back before entries made under another one are freed.
  void SetAllocator(IMemoryManager* allocator) { allocator_ = allocator ? allocator : &own_; }

  // Allocates and constructs an entry and makes it the newest; null (nothing changed) when the
  // allocator has no memory.
  template <class T, class... Args>
  T* Push(Args&&... args) {
    void* memory = allocator_->Alloc(sizeof(T));
    if (!memory) return nullptr;
    T* entry = new (memory) T(std::forward<Args>(args)...);
    entry->next = head_;
    head_ = entry;
    return entry;
  }

  CTranOper* Head() const { return head_; }
  bool Empty() const { return head_ == nullptr; }

  // Undoes and frees, newest first, every entry above mark (null: all). An undo that fails
  // marks the connection corrupted, logs the fatal line, frees that entry and returns its code;
  // the older entries stay.
  TqErr UndoTo(CTranOper* mark);
  // Frees, newest first, every entry above mark without undoing it.
  void Discard(CTranOper* mark);
  // Takes the newest entry off the log and frees it without undoing it (a change that failed
  // right after logging itself).
  void DropHead();

 private:
  void destroy(CTranOper* entry);

  CTranOper* head_ = nullptr;
  int32_t* corrupted_;
  CMemoryManager own_;
  IMemoryManager* allocator_;
};

}  // namespace NS_TqISAM
