// A cache connection (NS_TqReplISAMCache::CConnection): a TqTblConnection of the table library
// whose tables are cached tables (table.h), and at the same time the replication data source
// (ITqReplDS) through which replication servers publish those tables.
//
// Connect takes a replicated scheme and a DB connection string ("TqDBSQLite3.dll;;file.db"): the
// inner ":TQISAM:" connection and the DB connection are both made from that string. Then:
// LoadDatabase (error state 0: ready) → transactions → Disconnect. Error states: 0 ready, 1 load
// required (Connect, a failed begin, load or truncate), 3 a clearing failed inside the caller's
// transaction (only a new Connect leaves it).
//
// Locks (cache_lock.h): the connection lock guards every member below and every table's state;
// Commit, the clearings and the post exports take the replication server's lock first.
//
// The connection holds one load count of the driver's host control from its creation to its
// destruction, so the table library unloads the library only after the last connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/repl_ds.h"
#include "common/tbl_driver.h"
#include "repl/isamcache/cache_lock.h"
#include "repl/isamcache/table.h"

namespace NS_TqReplISAMCache {

class CConnection final : public TqTblConnection, public ITqReplDS {
 public:
  explicit CConnection(TqTblHostControl* host);

  // IRc of both interfaces.
  int32_t AddRef() override;
  int32_t Release() override;

  // TqTblConnection
  TqErr Connect(TqDBScheme* scheme, const char* driverString) override;
  TqErr Disconnect() override;
  TqErr GetHostControl(TqTblHostControl** out) override;
  TqErr BeginTransaction() override;
  TqErr Commit() override;
  TqErr Rollback() override;
  TqErr OpenTableByIndex(TqTblTable** out, size_t tableNumber) override;
  TqErr GetScheme(TqDBScheme** out) override;
  TqErr LoadDatabase() override;
  TqErr SaveDatabase() override;
  TqErr GetDBConnection(TqDBConnection** out) override;
  TqErr FlushChanges() override;
  TqErr SetOptions(uint32_t options) override;
  TqErr GetOptions(uint32_t* options) override;
  TqErr GetReplDS(ITqReplDS** out) override;
  TqErr CreateDatabase(const char* driverString, TqDBScheme* scheme, uint32_t flags) override;
  TqErr DeleteDatabase(const char* driverString, TqDBScheme* scheme) override;
  TqErr CreateSchemeFromDatabase(TqDBScheme** out, const char* driverString,
                                 const char* schemesTable, const char* schemeName) override;
  TqErr SaveSchemeToDatabase(TqDBScheme* scheme, const char* driverString,
                             const char* schemesTable, const char* schemeName) override;
  TqErr DeleteSchemeFromDatabase(const char* driverString, const char* schemesTable,
                                 const char* schemeName) override;
  TqErr Commit2(void*) override { return TQERR_COMMON_NOT_SUPPORTED; }

  // ITqReplDS (data_source.cpp)
  TqErr AttachServer(TqDBScheme* streamScheme, uintptr_t* cookie) override;
  TqErr DetachServer(uintptr_t cookie) override;
  TqErr GetServiceDriver(tq::CServiceDriver**) override { return TQERR_COMMON_NOT_SUPPORTED; }
  // GetScheme: the one override above serves both interfaces (a new reference to the scheme).
  bool IsSameSource(const void* key) override;
  TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* clientNode,
                    TqDBTableScheme* table, int64_t low, int64_t high, uint32_t flags,
                    TqReplDSEnumProc proc, void* context) override;
  TqErr GetMinRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) override;
  TqErr GetFirstLiveRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) override;
  TqErr IsOnlineServerTable(uintptr_t, TqDBTableScheme* table, uint8_t* out) override;
  TqErr GetFirstOnlineRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) override;
  TqErr GetNextRevision(uintptr_t, TqDBTableScheme* table, int64_t* out) override;
  TqErr SetNextRevision(uintptr_t, TqDBTableScheme* table, int64_t revision) override;

  // What the tables read of their connection (its lock held).
  TqDBConnection* Db() const { return db_; }
  TqTblConnection* Inner() const { return inner_; }
  int32_t ErrorState() const { return errorState_; }
  void SetErrorState(int32_t state) { errorState_ = state; }
  // 0 once no table is left in error state 1 (a state 3 stays).
  void RecomputeErrorState();
  bool InTransaction() const { return inTransaction_; }
  bool DbTransactionOpen() const { return dbTransactionOpen_; }
  void SetDbTransactionOpen(bool open) { dbTransactionOpen_ = open; }
  CConnLock* Lock() const { return lock_.get(); }
  // The source pointer of every hand-on: this connection as a TqTblConnection.
  const void* SourceKey() const { return static_cast<const TqTblConnection*>(this); }
  // Begin and Commit for a clearing that runs in a transaction of its own.
  TqErr BeginLocked();
  TqErr CommitLocked();
  TqErr RollbackLocked();
  // The table of a stream table scheme, by its primary table name; 0x8003 when none.
  TqErr TableOfStream(TqDBTableScheme* stream, CTable** out);

 private:
  ~CConnection();
  void disconnectLocked();
  TqErr flushLocked();

  tq::RefCount refs_;
  std::shared_ptr<CConnLock> lock_;
  TqTblHostControl* host_;
  TqTblConnection* inner_ = nullptr;  // owned; null while disconnected
  TqDBConnection* db_ = nullptr;      // owned; set exactly while connected
  TqDBScheme* scheme_ = nullptr;      // owned
  std::vector<CTable*> tables_;       // one reference each, in the scheme's order
  bool inTransaction_ = false;
  bool dbTransactionOpen_ = false;
  bool posting_ = false;  // the commit trims online-server tables; Rollback does nothing
  uint32_t options_ = 0;
  int32_t errorState_ = 1;
  std::map<std::string, uint32_t> byName_;  // table name → index
};

}  // namespace NS_TqReplISAMCache
