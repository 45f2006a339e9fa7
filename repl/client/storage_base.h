// The common base of the built-in storages (nm_TqReplClientTools::CCommonReplClientStorage):
// the per-table revisions with their transaction, the revision lists of the protocol, the
// revision check of each received record and the busy-retry counter. A storage derived from it
// supplies its store's side through the operations after the interface slots.
//
// Revisions: element i is the next revision expected for table i of the client scheme (the last
// applied one plus 1; 0: from the beginning). Inside a transaction the revisions as they were at
// its begin are kept, so that a rollback restores them and GetRevisions shows the committed
// state. Called only by the datastream, on its thread; only the reference count is atomic. Log
// lines go to "TqReplStorage".
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "TqReplClient.h"
#include "common/plugin.h"

// The handshake every storage answers: major 8 (any minor), build 'r'.
template <>
struct PluginHostVersion<IReplClientStorage> {
  static constexpr int32_t kMajor = 8;
  static constexpr int32_t kMinMinor = INT32_MIN;
};

namespace nm_TqReplClientTools {

constexpr char kStorageLog[] = "TqReplStorage";

// The revision logic both callback storages share (the variadic one has no store side).
class RevisionBook {
 public:
  std::vector<int64_t> current;
  std::vector<int64_t> saved;
  bool inTransaction = false;

  // One 0 per table of the scheme; logs the table-count failure.
  TqErr resetFromScheme(TqDBScheme* scheme, const void* stream);
  TqErr compose(TqMessage* msg) const;
  TqErr update(const void* entries, uint64_t size, uint32_t dataFlags, const void* stream);
  TqErr begin();
  TqErr commitDone(const void* stream, bool log);
  TqErr rollbackDone(bool log, const void* stream);
  TqErr clearDeleted(uint32_t table, int64_t bound, bool log, const void* stream);
  uint64_t get(const int64_t** out) const;
  // A received record: its revision checked against the table's (below it: 0xA011 skipped when
  // online, 0xA004 in the snapshot), notification 18 with flag 0x4000, write (null: nothing to
  // write), then the table's revision advanced past it.
  using WriteFn = TqErr (*)(void* self, uint32_t tableIndex, TqDBRecord* record, bool deleted);
  TqErr process(IStreamTools* stream, uint32_t flags, uint32_t tableIndex, TqDBRecord* record,
                bool deleted, WriteFn write, void* self);
  // "%s; stream 0x%p; cnt %P" and a line per table (only the marked one when mark is given).
  void dump(const char* caption, const void* stream, const size_t* mark = nullptr) const;
};

class CCommonReplClientStorage : public IReplClientStorage,
                                 public virtual IMQPluginImpl<8, 0, IReplClientStorage> {
 public:
  int32_t AddRef() override;
  int32_t Release() override;

  TqErr ComposeRevisions(TqMessage* message) override;
  TqErr UpdateRevisions(const void* entries, uint64_t size, uint32_t dataFlags) override;
  TqErr BeginTransaction() override;
  TqErr Commit() override;
  TqErr Rollback(bool rollbackStore) override;
  TqErr ProcessRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) override;
  int32_t DecBusyRetries() override;
  void ResetBusyRetries() override;
  void AttachStream(IStreamTools* stream) override;
  uint64_t GetRevisions(const int64_t** revisions) override;

 protected:
  explicit CCommonReplClientStorage(uint32_t flags) : flags_(flags) {}
  virtual ~CCommonReplClientStorage() = default;

  // Behind the interface slots.
  virtual TqErr Reserved() { return 0; }
  virtual TqErr CheckReady() = 0;
  virtual TqErr BeginStoreTransaction() = 0;
  virtual TqErr WriteRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) = 0;
  virtual TqErr CommitStoreTransaction() = 0;
  virtual TqErr RollbackStoreTransaction() = 0;

  // The clearing after CLEAR_DELETED, once the storage's own clearing succeeded.
  TqErr ClearDeletedRevisions(uint32_t tableIndex, int64_t bound);

  bool userTransaction() const { return (flags_ & TQREPL_OPEN_USER_TRANSACTION) != 0; }

  IStreamTools* stream_ = nullptr;
  uint32_t flags_;
  RevisionBook revs_;
  int32_t busyRetries_ = 0;

 private:
  std::atomic<int32_t> refs_{1};
};

}  // namespace nm_TqReplClientTools
