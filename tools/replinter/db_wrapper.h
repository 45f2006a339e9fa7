// CDBWrapper: the store of an in-stream in a database reached through the DB library. The
// tables are written through the replication DB utilities' table writers (CReplHistDB, without
// history); the scheme of the store is kept in the store's own database under the in-stream's
// name in the table "TqReplDbScheme", so a restart opens the store as it was left.
//
// The DB connection string is "<driver>;<settings INI>;<driver text>". The settings INI (the
// process INI when that part is empty) holds the section "tqdb:execute_on_create", whose lines
// run once after the tables were created.
//
// Log lines name the in-stream and, where they show it, the connection string with its
// passwords masked. Worker thread only; no lock.
#pragma once

#include <string>
#include <vector>

#include "repl/shared/repl_db_utils.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

// The table that keeps every store's scheme.
constexpr const char* kSchemeTable = "TqReplDbScheme";

// The data source of an out-stream bound from section "repl:<section>" (both stores): its key
// "customDS" names a section "ds:<customDS>" whose "dllname" is a custom data-source plug-in.
// Without one (TQ_EMPTY) both outputs stay empty. The section names are limited to 127 bytes
// and the plug-in name to 260; a longer text is refused with 2 (logged), never cut.
TqErr ReadBindSection(const char* section, std::string* dsSection, std::string* dllName);
// Creates the plug-in's data source over the DB connection, binds the server to it from the
// section and releases it again, whether the bind succeeded or not.
TqErr BindCustomDS(TqReplServerHandle server, TQMQ_CONN_HANDLE mq, const char* section,
                   const std::string& dsSection, const std::string& dllName, TqDBConnection* db);

class CDBWrapper : public IWrapper {
 public:
  CDBWrapper(const char* name, const char* connectString, bool strictInsert, bool storeOnly,
             bool removeDeleted);
  ~CDBWrapper() override;
  CDBWrapper(const CDBWrapper&) = delete;
  CDBWrapper& operator=(const CDBWrapper&) = delete;

  TqErr SetStoreOnly(bool storeOnly) override;
  void SetSaveOnClose(bool) override {}
  void PreOpen() override {}
  TqErr OpenWithStoredScheme() override;
  TqErr OpenWithCurrentScheme() override;
  TqErr Recreate(TqDBScheme* scheme, bool truncate) override;
  void Close(bool rollback) override;
  bool ProcessRecord(TqDBRecord* record, uint32_t tableIndex) override;
  TqErr BeginTransaction() override;
  TqErr Commit(const char* context) override;
  TqErr Rollback(const char* context) override;
  TqErr ClearDeleted(uint32_t tableIndex, int64_t revision, uint32_t flags) override;
  TqDBScheme* GetScheme() override { return scheme_; }
  bool InTransaction() override { return inTransaction_; }
  TqErr GetNextRevisions(std::vector<int64_t>* revisions) override;
  bool IsOpen() override { return connection_ != nullptr; }
  TqErr CheckStoredScheme() override;
  TqErr BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                        const char* section) override;
  TqErr Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
             TqDBScheme* replScheme, TqDBScheme* filterScheme) override;
  TqErr OpenRevisionRecordset(int64_t revision, TqDBRecordset** recordset) override;

  // For tests and the filter stream.
  TqDBConnection* Connection() const { return connection_; }
  bool StoreOnly() const { return storeOnly_; }

 private:
  // The connection string with its passwords masked, for log lines.
  std::string maskedConnect() const;
  TqErr openTables();
  void closeTables();
  TqErr emptyStore(bool truncate);
  TqErr checkOrCreate(TqDBScheme* scheme, bool check);
  TqErr executeOnCreate();

  std::string name_;
  std::string connect_;
  bool strictInsert_;
  bool removeDeleted_;
  bool storeOnly_;
  bool inTransaction_ = false;
  TqDBConnection* connection_ = nullptr;
  TqDBScheme* scheme_ = nullptr;
  nm_TqReplShared::CReplHistDB tables_;
};

}  // namespace nm_TqReplInter
