// The DB storages: a datastream's tables written into a database through the DB library, with
// the per-table revisions taken from the rows themselves so that a datastream resumes where the
// committed rows end.
//
//   CTqDBStorage      (abstract) record writing through the table writers of CReplHistDB, the
//                     DB transaction around each DATA, revisions loaded from the tables,
//                     CLEAR_OLD_REV, notifications to the program's callback
//   CTqDBStrStorage   ("DB policy on conn-str") its own connection from a DB connection string
//                     (TqReplOpenDatastreamDB, ...WithRevisions); keeps the datastream's resume
//                     state in the table "TqReplDbSchemeV2" of the same database, and drops and
//                     creates its tables when the scheme or the server changes
//   CTqDBConnStorage  ("DB policy on conn") a second handle on the program's connection
//                     (TqReplOpenDatastreamDBConn); keeps no resume state and only empties its
//                     tables
//
// The resume state's row is named after the datastream, cut before a final "_SNAPSHOT", so that
// a datastream and its snapshot-server twin share one state. Connection strings reach log lines
// with their passwords masked.
#pragma once

#include <string>
#include <vector>

#include "repl/client/storage_base.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplClientTools {

// The state name of a datastream name: the name cut before "_SNAPSHOT" when its first
// occurrence ends the name.
std::string stateNameOf(const std::string& streamName);

class CTqDBStorage : public CCommonReplClientStorage {
 public:
  TqErr OnServerScheme(TqDBScheme*) override { return 0; }
  TqErr OnOpenRejected(uint32_t) override { return 0; }
  TqErr OnSetSchemeRejected(uint32_t) override { return 0; }
  TqErr OnReconnect(TqDBScheme*, uint32_t) override { return 0; }
  TqErr OnError(uint32_t) override { return 0; }
  TqErr OnClose(uint32_t reason) override;
  bool IsPersistent() override { return true; }
  TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) override;
  TqErr ClearDeleted(TqDBScheme* client, uint32_t tableIndex, int64_t bound) override;
  TqErr Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
               uint64_t size, TqDBRecord* record, bool makeMessage,
               const char* redirect) override;
  TqErr GetDBConnection(TqDBConnection** connection) override;

  // The connection the storage works on (a reference is taken; the previous one is released).
  void SetConnection(TqDBConnection* connection);

 protected:
  CTqDBStorage(IStreamTools* stream, TqReplCallback callback, void* user, uint32_t flags,
               const char* name);
  ~CTqDBStorage() override;

  TqErr CheckReady() override;
  TqErr BeginStoreTransaction() override;
  TqErr WriteRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) override;
  TqErr CommitStoreTransaction() override;
  TqErr RollbackStoreTransaction() override;

  virtual TqErr ClearDb(TqDBScheme* scheme) = 0;
  virtual TqErr FreeTableRecords();

  // InitWithScheme's common steps on the storage's connection: the table records and the
  // writers (with history when asked).
  TqErr initTables(TqDBScheme* client, bool keepHistory);
  // The shared part of SetRevisions: the tables' next revisions, raised by those held before.
  TqErr loadRevisions(TqDBScheme* client);
  void releaseConnection();

  TqDBConnection* conn_ = nullptr;
  nm_TqReplShared::CReplHistDB hist_;
  TqReplCallback callback_;
  void* user_;
  bool physicalDelete_;
  std::vector<TqDBRecord*> records_;
  std::string name_;  // the datastream name
};

class CTqDBStrStorage final : public CTqDBStorage {
 public:
  CTqDBStrStorage(const char* connectString, IStreamTools* stream, TqReplCallback callback,
                  void* user, uint32_t flags, const char* name, const int64_t* revisions,
                  size_t count);
  ~CTqDBStrStorage() override;

  TqErr OnLifeNumChanged(TqDBScheme*, TqDBScheme*) override { return 0; }
  TqErr InitWithScheme(TqDBScheme* client) override;
  TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) override;
  TqErr ReadStateBlob(void* buffer, uint64_t* size) override;
  TqErr SaveStateBlob(const void* blob, uint64_t size) override;
  TqErr ClearStorage(TqDBScheme* scheme) override;
  TqErr CreateStorage(TqDBScheme* client) override;

 protected:
  TqErr ClearDb(TqDBScheme* scheme) override;

 private:
  TqErr deleteState(const char* failure);
  void dropHistoryTables();

  std::string connect_;
  std::string masked_;  // the connection string for log lines
  std::string stateName_;
};

class CTqDBConnStorage final : public CTqDBStorage {
 public:
  CTqDBConnStorage(IStreamTools* stream, TqReplCallback callback, void* user, uint32_t flags,
                   const char* name);
  ~CTqDBConnStorage() override;

  TqErr OnLifeNumChanged(TqDBScheme*, TqDBScheme*) override { return 0; }
  TqErr InitWithScheme(TqDBScheme* client) override;
  TqErr ReadStateBlob(void* buffer, uint64_t* size) override;
  TqErr SaveStateBlob(const void*, uint64_t) override { return 0; }
  TqErr ClearStorage(TqDBScheme* scheme) override;
  TqErr CreateStorage(TqDBScheme*) override { return 0; }

 protected:
  TqErr ClearDb(TqDBScheme* scheme) override;
};

}  // namespace nm_TqReplClientTools
