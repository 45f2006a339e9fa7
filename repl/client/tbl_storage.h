// The table-library storage (nm_TqReplClientTools::CTqTblStorage, logged as the "ISAM policy"):
// a datastream's rows go into the tables of a table-library connection that the program holds,
// normally one of the replicated ISAM cache, as prepared replicated records (the row image
// carries id, revision and action). Each DATA is one table-library transaction; the revisions
// of a data request are read back from the tables (latest revision + 1, or 0 for an empty
// table), so the storage keeps no resume state of its own.
//
// Client tables are matched to the connection's tables by name: the connection's scheme may
// hold more tables, or hold them in another order. The callback receives each record's row
// image (a C structure laid out by the table scheme) in place of the record object.
//
// Called only by the datastream on its thread. The connection is a duplicate handle of the
// program's own, released when the storage goes.
#pragma once

#include <vector>

#include "TqTbl.h"
#include "repl/client/storage_base.h"

namespace nm_TqReplClientTools {

class CTqTblStorage final : public CCommonReplClientStorage {
 public:
  // Takes over one reference of the table connection.
  CTqTblStorage(TqReplCallback callback, void* user, uint32_t flags, TqTblConnection* connection);
  ~CTqTblStorage() override;

  TqErr OnServerScheme(TqDBScheme*) override { return 0; }
  TqErr OnOpenRejected(uint32_t) override { return 0; }
  TqErr OnLifeNumChanged(TqDBScheme* server, TqDBScheme* client) override;
  TqErr InitWithScheme(TqDBScheme* client) override;
  TqErr OnSetSchemeRejected(uint32_t) override { return 0; }
  TqErr OnClose(uint32_t) override;
  TqErr OnReconnect(TqDBScheme*, uint32_t) override { return 0; }
  TqErr OnError(uint32_t) override { return 0; }
  bool IsPersistent() override { return true; }
  TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) override;
  TqErr ClearDeleted(TqDBScheme* client, uint32_t tableIndex, int64_t bound) override;
  TqErr Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
               uint64_t size, TqDBRecord* record, bool makeMessage,
               const char* redirect) override;
  TqErr GetDBConnection(TqDBConnection**) override { return TQERR_COMMON_NOT_IMPLEMENTED; }
  TqErr ReadStateBlob(void*, uint64_t* size) override;
  TqErr SaveStateBlob(const void*, uint64_t) override { return 0; }
  TqErr ClearStorage(TqDBScheme*) override { return 0; }
  TqErr CreateStorage(TqDBScheme*) override { return 0; }

 protected:
  TqErr CheckReady() override;
  TqErr BeginStoreTransaction() override;
  TqErr WriteRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) override;
  TqErr CommitStoreTransaction() override;
  TqErr RollbackStoreTransaction() override;

 private:
  void closeTables();

  TqReplCallback callback_;
  void* user_;
  TqTblConnection* connection_;
  std::vector<TqTblTable*> tables_;  // one per client table, in the client scheme's order
};

}  // namespace nm_TqReplClientTools
