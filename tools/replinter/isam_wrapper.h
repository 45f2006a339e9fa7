// CISAMWrapper: the store of an "istream" in-stream in the tables of a table-library
// connection, normally to the replicated ISAM cache, which keeps the tables in memory, mirrors
// them into a database and serves them to replication servers as a data source.
// COnlineServerISAMWrapper: the same store for an "ostream" in-stream, which feeds an online
// server: the in-stream also sets the tables' next revisions from its upstream (QuickStart)
// and empties every table before the clearings of a snapshot (TruncateAll).
//
// The connection string is a table-library string ("TqReplIsamCache.dll;<DB string>"). The
// scheme of the store is kept in the store's database under the in-stream's name in the table
// "TqReplDbScheme" (the table library's stored-scheme calls).
//
// Two connections: the working one (the wrapper is open exactly while it is held) and a
// pre-opened one, made and loaded before the upstream is opened (PreOpen) so that the store is
// ready as soon as the scheme is confirmed. Opening with the same scheme takes a second
// reference to the pre-opened connection; Close keeps it, so a close and an open of the same
// scheme reuse the loaded tables. OpenWithStoredScheme and Recreate drop it.
//
// Operations that need the store answer 0x801B (DB:NOT_CONNECTED) when it is closed
// (ProcessRecord false, BeginTransaction 6); those that must not run on an open store 0x801C
// (DB:ALREADY_CONNECTED). Log lines show the connection string with its passwords masked.
// Worker thread only; no lock (the cache connection has its own).
#pragma once

#include <string>
#include <vector>

#include "TqReplClient.h"
#include "TqTbl.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

class CISAMWrapper : public IWrapper {
 public:
  CISAMWrapper(const char* name, const char* connectString, bool strictInsert, bool storeOnly,
               bool removeDeleted);
  ~CISAMWrapper() override;
  CISAMWrapper(const CISAMWrapper&) = delete;
  CISAMWrapper& operator=(const CISAMWrapper&) = delete;

  TqErr SetStoreOnly(bool storeOnly) override;
  void SetSaveOnClose(bool save) override { saveOnClose_ = save; }
  // The pre-open's result does not matter to the caller: an open without it pre-opens again.
  void PreOpen() override { PreOpenConnection(); }
  TqErr OpenWithStoredScheme() override;
  TqErr OpenWithCurrentScheme() override;
  // Deletes the store's tables and stored scheme whatever truncate says, then creates them
  // for the scheme.
  TqErr Recreate(TqDBScheme* scheme, bool truncate) override;
  void Close(bool rollback) override;
  bool ProcessRecord(TqDBRecord* record, uint32_t tableIndex) override;
  TqErr BeginTransaction() override;
  TqErr Commit(const char* context) override;
  TqErr Rollback(const char* context) override;
  // The table's rows below the revision, without keeping its last id (the upstream's clearing
  // is applied as it is); flags 0x2 also sets an online-server table's first revision.
  TqErr ClearDeleted(uint32_t tableIndex, int64_t revision, uint32_t flags) override;
  TqDBScheme* GetScheme() override { return scheme_; }
  bool InTransaction() override { return inTransaction_; }
  // The latest revision + 1 of every table; 2 when closed or when the list is not empty.
  TqErr GetNextRevisions(std::vector<int64_t>* revisions) override;
  bool IsOpen() override { return connection_ != nullptr; }
  TqErr CheckStoredScheme() override;
  TqErr BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                        const char* section) override;
  TqErr Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
             TqDBScheme* replScheme, TqDBScheme* filterScheme) override;
  // An ISAM store cannot be read back as a recordset: 5 (COMMON:NOT_IMPLEMENTED).
  TqErr OpenRevisionRecordset(int64_t revision, TqDBRecordset** recordset) override;

  // 21: opens and loads a connection with the current scheme ahead of the open. 0 when one is
  // held already (warned about); 24 without a current scheme.
  virtual TqErr PreOpenConnection();

  // For tests.
  TqTblConnection* Connection() const { return connection_; }
  TqTblConnection* PreOpenedConnection() const { return preConnection_; }
  bool SaveOnClose() const { return saveOnClose_; }

 protected:
  std::string maskedConnect() const;
  void releasePreOpened();
  // One table handle per table of the current scheme, in index order, checked against the
  // scheme's record layout. The tables listed before a failure stay listed.
  TqErr openTables();

  std::string name_;
  std::string connect_;
  bool strictInsert_;
  bool removeDeleted_;
  bool storeOnly_;
  bool inTransaction_ = false;
  TqDBScheme* scheme_ = nullptr;
  TqTblConnection* connection_ = nullptr;
  std::vector<TqTblTable*> tables_;
  bool saveOnClose_ = false;
  TqDBScheme* preScheme_ = nullptr;
  TqTblConnection* preConnection_ = nullptr;
};

class COnlineServerISAMWrapper final : public CISAMWrapper {
 public:
  using CISAMWrapper::CISAMWrapper;
  ~COnlineServerISAMWrapper() override = default;

  // Sets the next revision of every table of the store's data source to the upstream
  // datastream's next revision of that table (an ISAM cache takes 0 as 1). 0x801B closed; 2
  // when the connection has no data source; else the first failing code.
  TqErr QuickStart(TqReplStream* stream);
  // Empties every table and marks the connection's tables as online-server tables (option
  // 0x400, which stays set). 0x801B closed; else the first failing code.
  TqErr TruncateAll();
};

}  // namespace nm_TqReplInter
