// The connection the DB library receives from the ODBC driver (NS_TqDBODBC::CConnProxy): a
// thread-safe shell that exists before Connect, makes the real connection when Connect
// succeeds and drops it on Disconnect. Its lock guards only the inner pointer: Connect and
// Disconnect hold it throughout; forwarded calls hold it while they take a reference to the
// inner connection, which then keeps that connection alive for the call even when another
// thread disconnects meanwhile.
#pragma once

#include <mutex>

#include "common/db_driver.h"
#include "common/rc.h"
#include "connection.h"

namespace NS_TqDBODBC {

class CConnProxy final : public tq::RefCounted<TqDBConnection> {
 public:
  explicit CConnProxy(TqDBHostControl* host) : host_(host) {}
  ~CConnProxy() override;

  // A new reference to the inner connection, or null when not connected.
  CConnection* acquireInner();

  TqErr Connect(TqDBScheme* scheme, const char* text) override;
  TqErr Disconnect() override;
  TqErr GetHostControl(TqDBHostControl** out) override;
  TqErr BeginTransaction() override { return forward(&TqDBConnection::BeginTransaction); }
  TqErr Commit() override { return forward(&TqDBConnection::Commit); }
  TqErr Rollback() override { return forward(&TqDBConnection::Rollback); }
  TqErr CreateTable(TqDBTableScheme* t) override { return forward(&TqDBConnection::CreateTable, t); }
  TqErr DeleteTable(TqDBTableScheme* t) override { return forward(&TqDBConnection::DeleteTable, t); }
  TqErr OpenTableByName(const char* n, TqDBTable** o) override {
    return forward(&TqDBConnection::OpenTableByName, n, o);
  }
  TqErr OpenTable(TqDBTableScheme* t, TqDBTable** o) override {
    return forward(&TqDBConnection::OpenTable, t, o);
  }
  TqErr CreateWhere(const char* x, TqDBClausePart** o) override {
    return forward(&TqDBConnection::CreateWhere, x, o);
  }
  TqErr CreateOrderBy(const char* x, TqDBClausePart** o) override {
    return forward(&TqDBConnection::CreateOrderBy, x, o);
  }
  TqErr CreateSet(const char* x, TqDBClausePart** o) override {
    return forward(&TqDBConnection::CreateSet, x, o);
  }
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr SQLStatementToRecordset(const char* s, TqDBRecordset** o, TqDBTableScheme* t) override {
    return forward(&TqDBConnection::SQLStatementToRecordset, s, o, t);
  }
  TqErr SQLStatement2Enum(const char* s, TqDBRecordEnumProc p, void* u) override {
    return forward(&TqDBConnection::SQLStatement2Enum, s, p, u);
  }
  TqErr Execute(const char* s) override { return forward(&TqDBConnection::Execute, s); }
  TqErr GetColumnType(const char* t, uint32_t n, int32_t m, char* b, size_t* l) override {
    return forward(&TqDBConnection::GetColumnType, t, n, m, b, l);
  }
  TqErr GetScheme(TqDBScheme** o) override { return forward(&TqDBConnection::GetScheme, o); }
  TqErr CheckTableExistence(const char* n, int32_t* e) override {
    return forward(&TqDBConnection::CheckTableExistence, n, e);
  }
  TqErr LoadHintsFromIni(CIniImpl* i) override { return forward(&TqDBConnection::LoadHintsFromIni, i); }
  TqErr GetHint(uint32_t n, char* b, size_t* s) override {
    return forward(&TqDBConnection::GetHint, n, b, s);
  }
  TqErr SetHint(uint32_t n, const char* t) override { return forward(&TqDBConnection::SetHint, n, t); }
  TqErr LoadThresholdsFromIni(CIniImpl* i) override {
    return forward(&TqDBConnection::LoadThresholdsFromIni, i);
  }
  TqErr GetThresholdValue(uint32_t n, uint64_t* v) override {
    return forward(&TqDBConnection::GetThresholdValue, n, v);
  }
  TqErr CreatePreparedQuery(TqDBPreparedQuery** q, TqDBRecord** r, const char* s,
                            TqDBTableScheme* t) override {
    return forward(&TqDBConnection::CreatePreparedQuery, q, r, s, t);
  }

 private:
  template <class... Params, class... Args>
  TqErr forward(TqErr (TqDBConnection::*slot)(Params...), Args... args) {
    CConnection* inner = acquireInner();
    if (!inner) return TQERR_DB_NOT_CONNECTED;
    TqErr rc = (inner->*slot)(args...);
    inner->Release();
    return rc;
  }

  TqDBHostControl* host_;  // the library's record; not owned
  std::mutex lock_;
  CConnection* inner_ = nullptr;  // guarded by lock_; one reference held
};

}  // namespace NS_TqDBODBC
