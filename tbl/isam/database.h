// The connection of the built-in in-memory driver ":TQISAM:" (NS_TqISAM::CDataBase): the
// connected scheme, one CTable per table of the scheme, the transaction state with its rollback
// log, the options and the lock shared with the tables. Log category "tqisam".
//
// Every operation but SetOptions, GetOptions, GetHostControl and the unsupported ones runs
// inside the lock when the lock option is on. Option word: 0x40 no rollback log, 0x80 no lock;
// no other bit is kept.
#pragma once

#include <string>
#include <vector>

#include "common/rc.h"
#include "common/tbl_driver.h"
#include "tbl/isam/conn_shared.h"
#include "tbl/include/TqTbl.h"
#include "tbl/isam/table.h"
#include "tbl/isam/transaction_log.h"

namespace NS_TqISAM {

class CDataBase final : public tq::RefCounted<TqTblConnection>, public AreaObject {
 public:
  // Takes one count of the host control, given back when the connection is destroyed.
  explicit CDataBase(TqTblHostControl* host);
  ~CDataBase() override;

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
  TqErr Commit2(void* argument) override;

  // For the tables (under the lock): the log their changes go to, null when it is off.
  TransactionLog* ChangeLog() { return logOn_ ? &log_ : nullptr; }
  TransactionLog& Log() { return log_; }
  uint32_t Depth() const { return depth_; }
  bool Corrupted() const { return shared_->corrupted != 0; }
  CConnShared* Shared() { return shared_; }
  const std::string& DbConnect() const { return dbConnect_; }
  TqDBScheme* Scheme() const { return scheme_; }

 private:
  // LoadDatabase and SaveDatabase: one DB connection for the call, the step on every table in
  // order until one fails (a failed load leaves the connection corrupted).
  TqErr eachTable(TqErr (CTable::*step)(TqDBConnection*), const char* openFailure,
                  bool failureCorrupts);
  // The Disconnect steps without the lock (also undoes a failed Connect).
  void disconnectLocked();

  TqTblHostControl* host_;
  CConnShared* shared_;            // one reference
  TqDBScheme* scheme_ = nullptr;   // connected exactly when not null
  std::string dbConnect_;
  std::vector<CTable*> tables_;    // one reference each
  TransactionLog log_;
  uint32_t depth_ = 0;
  bool rolledBack_ = false;
  bool logOn_ = true;
};

}  // namespace NS_TqISAM
