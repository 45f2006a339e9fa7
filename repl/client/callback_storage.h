// The callback storages: every received record and every notification of the datastream goes
// to a function of the program; the only state kept is the per-table revisions, which live as
// long as the open datastream.
//
//   CBaselessStorage         (logged as the "Basic policy") the callback of TqReplOpenDatastream:
//                            (record, table index, notification message, user)
//   CBaselessStorageVarArgs  the variadic callback of TqReplOpenDatastreamVA: (code, user, ...)
//
// The notification message (a TqMessage made for one callback and freed when it returns):
//   Tq_Category            "Tq_Replication_C2S"
//   Tq_Type                the notification code
//   Tq_Body                the data the stream passed (the CLEAR_DELETED body for code 15), else
//                          the u32 reason (0 when none)
//   "Tq_Redirect_Address"  text, only when the stream passed a non-empty one (code 7, 0xA00F)
//   "TqReplRevs"           codes 5 and 7 only: the current revisions, one i64 per table in table
//                          order, little endian (empty when there are none)
#pragma once

#include <vector>

#include "repl/client/storage_base.h"

namespace nm_TqReplClientTools {

// Calls a TqReplCallback with the notification message above, made for the call when
// makeMessage is set (codes 5 and 7 carry the given revisions); the DB storages notify the same
// way. 1 when the message cannot be made (nothing is called).
TqErr notifyCallback(TqReplCallback callback, void* user, uint32_t code, uint32_t reason,
                     uint64_t tableIndex, const void* body, uint64_t size, TqDBRecord* record,
                     bool makeMessage, const char* redirect,
                     const std::vector<int64_t>& revisions);

class CBaselessStorage final : public CCommonReplClientStorage {
 public:
  // revisions/count: the caller's initial revisions, taken only when flag 0x100 is clear, a
  // client scheme was given and the array is not empty.
  CBaselessStorage(TqReplCallback callback, void* user, uint32_t flags, bool haveScheme,
                   const int64_t* revisions, size_t count);
  ~CBaselessStorage() override;

  TqErr OnServerScheme(TqDBScheme*) override { return 0; }
  TqErr OnOpenRejected(uint32_t) override { return 0; }
  TqErr OnLifeNumChanged(TqDBScheme* server, TqDBScheme* client) override;
  TqErr InitWithScheme(TqDBScheme* client) override;
  TqErr OnSetSchemeRejected(uint32_t) override { return 0; }
  TqErr OnClose(uint32_t) override { return 0; }
  TqErr OnReconnect(TqDBScheme*, uint32_t) override { return 0; }
  TqErr OnError(uint32_t) override { return 0; }
  bool IsPersistent() override { return false; }
  TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) override;
  TqErr ClearDeleted(TqDBScheme* client, uint32_t tableIndex, int64_t bound) override;
  TqErr Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
               uint64_t size, TqDBRecord* record, bool makeMessage,
               const char* redirect) override;
  TqErr GetDBConnection(TqDBConnection**) override { return TQERR_COMMON_NOT_SUPPORTED; }
  int32_t DecBusyRetries() override { return 0; }
  void ResetBusyRetries() override {}
  TqErr ReadStateBlob(void*, uint64_t*) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr SaveStateBlob(const void*, uint64_t) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr ClearStorage(TqDBScheme*) override { return 0; }
  TqErr CreateStorage(TqDBScheme*) override { return 0; }

 protected:
  TqErr CheckReady() override { return 0; }
  TqErr BeginStoreTransaction() override { return 0; }
  TqErr WriteRecord(uint32_t, TqDBRecord*, bool) override { return 0; }
  TqErr CommitStoreTransaction() override { return 0; }
  TqErr RollbackStoreTransaction() override { return 0; }

 private:
  TqReplCallback callback_;
  void* user_;
};

class CBaselessStorageVarArgs final : public IReplClientStorage,
                                      public virtual IMQPluginImpl<8, 0, IReplClientStorage> {
 public:
  CBaselessStorageVarArgs(TqReplCallbackVA callback, void* user, uint32_t flags, bool haveScheme,
                          const int64_t* revisions, size_t count);
  ~CBaselessStorageVarArgs() override;

  int32_t AddRef() override;
  int32_t Release() override;
  TqErr OnServerScheme(TqDBScheme*) override { return 0; }
  TqErr OnOpenRejected(uint32_t) override { return 0; }
  TqErr OnLifeNumChanged(TqDBScheme* server, TqDBScheme* client) override;
  TqErr InitWithScheme(TqDBScheme* client) override;
  TqErr OnSetSchemeRejected(uint32_t) override { return 0; }
  TqErr OnClose(uint32_t) override { return 0; }
  TqErr OnReconnect(TqDBScheme*, uint32_t) override { return 0; }
  TqErr OnError(uint32_t) override { return 0; }
  bool IsPersistent() override { return false; }
  TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) override;
  TqErr ComposeRevisions(TqMessage* message) override { return revs_.compose(message); }
  TqErr UpdateRevisions(const void* entries, uint64_t size, uint32_t dataFlags) override {
    return revs_.update(entries, size, dataFlags, stream_);
  }
  TqErr BeginTransaction() override { return revs_.begin(); }
  TqErr Commit() override;
  TqErr Rollback(bool) override;
  TqErr ProcessRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) override;
  TqErr ClearDeleted(TqDBScheme*, uint32_t tableIndex, int64_t bound) override {
    return revs_.clearDeleted(tableIndex, bound, false, stream_);
  }
  TqErr Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
               uint64_t size, TqDBRecord* record, bool makeMessage,
               const char* redirect) override;
  TqErr GetDBConnection(TqDBConnection**) override { return TQERR_COMMON_NOT_SUPPORTED; }
  int32_t DecBusyRetries() override { return 0; }
  void ResetBusyRetries() override {}
  void AttachStream(IStreamTools* stream) override { stream_ = stream; }
  TqErr ReadStateBlob(void*, uint64_t*) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr SaveStateBlob(const void*, uint64_t) override { return TQERR_COMMON_NOT_SUPPORTED; }
  uint64_t GetRevisions(const int64_t** revisions) override { return revs_.get(revisions); }
  TqErr ClearStorage(TqDBScheme*) override { return 0; }
  TqErr CreateStorage(TqDBScheme*) override { return 0; }

 private:
  std::atomic<int32_t> refs_{1};
  TqReplCallbackVA callback_;
  void* user_;
  IStreamTools* stream_ = nullptr;
  uint32_t flags_;
  RevisionBook revs_;
};

}  // namespace nm_TqReplClientTools
