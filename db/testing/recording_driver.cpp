// A DB driver plug-in for the library's tests. Each connection appends every statement it
// executes, one per line, to the file named by TQTEST_DRIVER_LOG. TQTEST_DRIVER_VERSION
// ("major.minor", default "8.0") and TQTEST_DRIVER_BUILD (default 'r') set what its handshake
// reports; TQTEST_DRIVER_FAIL=n fails the n-th Execute of a connection with 0x8001. Connect
// logs its text as "CONNECT <text>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TqDB.h"
#include "common/db_driver.h"
#include "common/rc.h"


namespace {

// Opens the log in append mode and closes it again for each line, so lines from several
// connections interleave in call order; without TQTEST_DRIVER_LOG, or when the file cannot be
// opened, the line is dropped.
void record(const std::string& line) {
  const char* path = std::getenv("TQTEST_DRIVER_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

class CRecordingConnection final : public tq::RefCounted<TqDBConnection> {
 public:
  explicit CRecordingConnection(TqDBHostControl* host) : host_(host) {
    // Read once per connection. Because executed_ is incremented before the comparison, the first
    // call counts as 1, so a missing, non-numeric, zero or negative value never matches and no
    // Execute fails.
    const char* fail = std::getenv("TQTEST_DRIVER_FAIL");
    failAt_ = fail ? std::atoi(fail) : 0;
    PrvCreateHintsHandle(&hints_);
    PrvCreateThresholdsHandle(&thresholds_);
  }
  ~CRecordingConnection() override {
    TqSchemeFreeScheme(scheme_);
    PrvFreeHintsHandle(hints_);
    PrvFreeThresholdsHandle(thresholds_);
  }

  // A null text is logged as "(null)". The scheme is kept in scheme_, which is what lets GetScheme
  // answer afterwards.
  TqErr Connect(TqDBScheme* scheme, const char* text) override {
    record(std::string("CONNECT ") + (text ? text : "(null)"));
    TqDBMakeNewPtrScheme(scheme, &scheme_);
    return 0;
  }
  TqErr Disconnect() override { return 0; }
  TqErr GetHostControl(TqDBHostControl** out) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    *out = host_;
    return 0;
  }
  // Depth and rollback flag belong to this connection, so nesting is tracked separately for each
  // connection the driver creates.
  TqErr BeginTransaction() override { return PrvBeginTransaction(this, &depth_, &rolledBack_); }
  TqErr Commit() override { return PrvCommit(this, &depth_, &rolledBack_); }
  TqErr Rollback() override { return PrvRollback(this, &depth_, &rolledBack_); }
  // Every operation the recorder does not model answers 5 and touches no state.
  TqErr CreateTable(TqDBTableScheme*) override { return 5; }
  TqErr DeleteTable(TqDBTableScheme*) override { return 5; }
  TqErr OpenTableByName(const char*, TqDBTable**) override { return 5; }
  TqErr OpenTable(TqDBTableScheme*, TqDBTable**) override { return 5; }
  TqErr CreateWhere(const char*, TqDBClausePart**) override { return 5; }
  TqErr CreateOrderBy(const char*, TqDBClausePart**) override { return 5; }
  TqErr CreateSet(const char*, TqDBClausePart**) override { return 5; }
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override { return 5; }
  TqErr SQLStatementToRecordset(const char*, TqDBRecordset**, TqDBTableScheme*) override {
    return 5;
  }
  TqErr SQLStatement2Enum(const char*, TqDBRecordEnumProc, void*) override { return 5; }
  // The statement is logged even when this call fails. Only the n-th call fails. With
  // TQTEST_DRIVER_FAIL=3, calls 1 and 2 return 0, call 3 returns TQERR_DB_DRIVER_ERROR, and call 4
  // onward return 0 again.
  TqErr Execute(const char* sql) override {
    record(sql);
    return ++executed_ == failAt_ ? TQERR_DB_DRIVER_ERROR : 0;
  }
  TqErr GetColumnType(const char*, uint32_t, int32_t, char*, size_t*) override { return 5; }
  TqErr GetScheme(TqDBScheme** out) override {
    // Before Connect there is no scheme to hand out.
    if (!scheme_) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
    return TqDBMakeNewPtrScheme(scheme_, out);
  }
  TqErr CheckTableExistence(const char*, int32_t*) override { return 5; }
  TqErr LoadHintsFromIni(CIniImpl* ini) override { return PrvLoadHintsFromIni(hints_, ini); }
  TqErr GetHint(uint32_t n, char* buffer, size_t* size) override {
    return PrvGetHint(hints_, n, buffer, size);
  }
  TqErr SetHint(uint32_t n, const char* text) override { return PrvSetHint(hints_, n, text); }
  TqErr LoadThresholdsFromIni(CIniImpl* ini) override {
    return PrvLoadThresholdsFromIni(thresholds_, ini);
  }
  TqErr GetThresholdValue(uint32_t n, uint64_t* value) override {
    return PrvGetThresholdValue(thresholds_, n, value);
  }
  TqErr CreatePreparedQuery(TqDBPreparedQuery**, TqDBRecord**, const char*,
                            TqDBTableScheme*) override {
    return 5;
  }

 private:
  TqDBHostControl* host_;
  TqDBScheme* scheme_ = nullptr;
  TqDBHints* hints_ = nullptr;
  TqDBThresholds* thresholds_ = nullptr;
  uint32_t depth_ = 0;
  bool rolledBack_ = false;
  int executed_ = 0;
  int failAt_ = 0;
};

class CRecordingDriver final : public tq::RefCounted<TqDBDriver> {
 public:
  CRecordingDriver() {
    // With "%d.%d", "9" sets major_ to 9 and keeps minor_ at 0. Text that does not start with a
    // number leaves both defaults, 8.0.
    if (const char* v = std::getenv("TQTEST_DRIVER_VERSION")) std::sscanf(v, "%d.%d", &major_, &minor_);
    // Only the first character counts; an empty value makes build_ '\0', which CheckVersion then
    // rejects.
    if (const char* b = std::getenv("TQTEST_DRIVER_BUILD")) build_ = b[0];
  }
  // The outputs are filled before any check, so the host sees the driver's version and build even
  // when the handshake fails. The driver's own major and minor are never checked.
  TqErr CheckVersion(int32_t hostMajor, int32_t, int32_t* major, int32_t* minor, char hostBuild,
                     char* build) override {
    *major = major_;
    *minor = minor_;
    *build = build_;
    // Host major 1 is the only one accepted.
    if (hostMajor != 1) return TQERR_COMMON_INVALID_INTERFACE_VERSION;
    // The host build and this driver's build must both be 'r'.
    if (hostBuild != 'r' || build_ != 'r') return TQERR_COMMON_WRONG_BUILD;
    return 0;
  }
  TqErr CreateConnection(TqDBConnection** out, TqDBHostControl* host) override {
    *out = new CRecordingConnection(host);
    return 0;
  }

 private:
  int major_ = 8;
  int minor_ = 0;
  char build_ = 'r';
};

bool getService(IModuleServices*, void** service) {
  if (!service) return false;
  *service = static_cast<TqDBDriver*>(new CRecordingDriver);
  return true;
}

void freeService(void* service) {
  if (service) static_cast<TqDBDriver*>(service)->Release();
}

}  // namespace

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(getService, freeService);
