/*
 * Builds two in-memory output datastreams, one of volatilities and theoretical prices and one of
 * variation margin (VM), and writes rows into them. COutputBase sets an output up on first use: it
 * builds the scheme from the INI-text tables below, sets its life number from the INI, opens a
 * cached table connection on an in-memory SQLite database, creates and empties the tables, and
 * makes a replication server handle. bind() then attaches that server to the table connection
 * under the configured stream name. CVolatOutput and CVmOutput look up rows by the key index, skip
 * writes whose values have not changed, and otherwise insert or update. A volatility write whose
 * prices changed hands the series on to the host's VM calculator.
 */
#include "tools/commonvolat/outputs.h"

#include <cstring>
#include <vector>

#include "TqDB.h"
#include "TqReplISAMCache.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/formulas.h"

namespace volat {
namespace {

// Log category of every line written here.
constexpr const char* kLog = "volat";
// Decimal type of every output field below; values are converted to it before they are stored.
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);
// Option word of the server: the datastream is registered on this node only.
constexpr int32_t kServerLocal = 1;

// ------------------------------------------------------------------ the output schemes
//
// Each output scheme in its INI form, as TqSchemeCreateSchemeFromStruct reads it. Index 2 of
// every table is the writers' key; every table is cache-only (kept in memory, never written
// through to the database under the cache).

// replvolat
const SchemeTextPair kDbschemeReplvolat[] = {
    {"table", "volat"},
    {nullptr, nullptr}};
// Field order here sets the record layout of the volat table. The third index (isin_id, sess_id,
// replAct) is the one the writers search by.
const SchemeTextPair kTableReplvolatVolat[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "sess_id,i4"},
    {"field", "volat,d16.5"},
    {"field", "theor_price,d16.5"},
    {"field", "theor_price_limit,d16.5"},
    {"index", "out_common_opt_row_id_is_un,UNIQUE,replID"},
    {"index", "out_common_opt_row_rev_is_un,UNIQUE,replRev"},
    {"index", "out_common_opt_isin_sess_id_replAct_is_un,UNIQUE,isin_id,sess_id,replAct"},
    {"cache_type", "CacheOnly"},
    {nullptr, nullptr}};
// Sections are named "dbscheme:<scheme>" and "table:<scheme>:<table>". Each list ends with a pair
// of nulls.
const SchemeTextSection kReplvolatSections[] = {
    {"dbscheme:replvolat", kDbschemeReplvolat},
    {"table:replvolat:volat", kTableReplvolatVolat},
    {nullptr, nullptr}};

// vm_out_db
const SchemeTextPair kDbschemeVmOutDb[] = {
    {"table", "fut_vm"},
    {"table", "opt_vm"},
    {nullptr, nullptr}};
// fut_vm carries vm_opt beyond the fields opt_vm has; addOptVmSum and writeFutVm add increments to
// it.
const SchemeTextPair kTableVmOutDbFutVm[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "sess_id,i4"},
    {"field", "client_code,c7"},
    {"field", "vm,d16.5"},
    {"field", "vm_real,d16.5"},
    {"field", "vm_opt,d16.5"},
    {"index", "IDX_futvm_ID_U,UNIQUE,replID"},
    {"index", "IDX_futvm_REV_U,UNIQUE,replRev"},
    {"index", "IDX_FIELDS_FUTVM,UNIQUE,isin_id,sess_id,client_code,replAct"},
    {"cache_type", "CacheOnly"},
    {nullptr, nullptr}};
const SchemeTextPair kTableVmOutDbOptVm[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "sess_id,i4"},
    {"field", "client_code,c7"},
    {"field", "vm,d16.5"},
    {"field", "vm_real,d16.5"},
    {"index", "IDX_optvm_ID_U,UNIQUE,replID"},
    {"index", "IDX_optvm_REV_U,UNIQUE,replRev"},
    {"index", "IDX_FIELDS_OPTVM,UNIQUE,isin_id,sess_id,client_code,replAct"},
    {"cache_type", "CacheOnly"},
    {nullptr, nullptr}};
// The table order here is the index order that initialise and TqTBLOpenTableByIndex rely on:
// fut_vm is 0 and opt_vm is 1.
const SchemeTextSection kVmOutDbSections[] = {
    {"dbscheme:vm_out_db", kDbschemeVmOutDb},
    {"table:vm_out_db:fut_vm", kTableVmOutDbFutVm},
    {"table:vm_out_db:opt_vm", kTableVmOutDbOptVm},
    {nullptr, nullptr}};

// The writers' key: index 2 of every output table.
constexpr size_t kKeyIndex = 2;

// value converted into a d16.5 field (the BCD status rule).
TqErr copyInto(Dec<16, 5>* field, const TqBCDII& value) {
  // The value is converted in a local copy and stored only when the conversion succeeds, so a
  // failing conversion leaves the field as it was.
  TqBCDII v;
  TqBCDIIInit(&v, kD16_5);
  TqErr err = bcdResultToError(TqBCDIICopy(&v, &value));
  if (err == 0) field->set(v);
  return err;
}

// field + value into the field (the BCD status rule).
TqErr addInto(Dec<16, 5>* field, const TqBCDII& value) {
  // The sum is formed at d16.5 from a copy of the unaligned field. The field is written only on
  // success.
  TqBCDII sum, current = field->get();
  TqBCDIIInit(&sum, kD16_5);
  TqErr err = bcdResultToError(TqBCDIIAdd(&sum, &current, &value));
  if (err == 0) field->set(sum);
  return err;
}

// Reads the field through a copy because the image aligns it on 1.
bool equal(const Dec<16, 5>& field, const TqBCDII& value) {
  TqBCDII stored = field.get();
  return TqBCDIICmp(&stored, &value) == 0;
}

bool isZero(const TqBCDII& value) { return TqBCDIISign(&value) == 0; }

template <typename Row>
void setVmKey(Row* row, int32_t isin_id, int32_t sess_id, const char* client_code) {
  // replAct is forced to 0, so the key lookup finds only the row with act 0. The code is
  // zero-filled, then at most 7 characters are copied. A longer code is cut, and a null pointer
  // gives an empty code.
  row->isin_id = isin_id;
  row->sess_id = sess_id;
  row->replAct = 0;
  std::memset(row->client_code.chars, 0, sizeof row->client_code.chars);
  std::strncpy(row->client_code.chars, client_code ? client_code : "",
               sizeof row->client_code.chars - 1);
}

// The stored row of the key the row holds; a row of zeros with that key when there is none
// (DB:EOF). Any other code is a failed lookup.
template <typename Row>
TqErr lookupByKey(TqTblTable* table, Row* row) {
  // Searches by index 2 using the key fields already set in row. On success the stored row
  // replaces row.
  TqErr err = TqTBLGetRec(table, kKeyIndex, row);
  // On a miss, row is replaced by a default-constructed one that gets back only isin_id, sess_id
  // and client_code. Nothing left by the failed search reaches the insert, and DB:EOF is still
  // returned so the caller inserts.
  if (err == TQERR_DB_EOF) {
    Row fresh;
    fresh.isin_id = row->isin_id;
    fresh.sess_id = row->sess_id;
    fresh.client_code = row->client_code;
    *row = fresh;
  }
  return err;
}

// Writes a looked-up VM row: inserts it after DB:EOF, updates it by the key after 0.
template <typename Row>
TqErr insertOrUpdate(TqTblTable* table, TqErr lookup, const Row& row) {
  // lookup must be 0 or DB:EOF. Callers return earlier on any other code.
  if (lookup == TQERR_DB_EOF) {
    TqErr err = TqTBLInsertRecord(table, &row);
    if (err != 0) TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't insert");
    return err;
  }
  TqErr err = TqTBLUpdateRecord(table, kKeyIndex, &row);
  if (err != 0) TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't update");
  return err;
}

}  // namespace

// Connection text of every output: the ISAM cache over the SQLite3 driver, on an in-memory
// database.
const char kOutputTblConnect[] = "TqReplIsamCache.dll;TqDBSQLite3.dll;;:memory:";

// The scheme builder takes the address of a pointer to the first section and the scheme's name.
TqErr buildVolatOutScheme(TqDBScheme** out) {
  const SchemeTextSection* first = kReplvolatSections;
  return TqSchemeCreateSchemeFromStruct(out, &first, "replvolat");
}

TqErr buildVmOutScheme(TqDBScheme** out) {
  const SchemeTextSection* first = kVmOutDbSections;
  return TqSchemeCreateSchemeFromStruct(out, &first, "vm_out_db");
}

// ------------------------------------------------------------------------ COutputBase

COutputBase::COutputBase(ICalculatorHost* app, const Kind& kind) : app_(app), kind_(kind) {}

// Frees everything initialise handed over. An output that never initialised has nothing to free.
COutputBase::~COutputBase() { release(); }

// Frees the server, then the tables, then the connection. Every member is nulled, so a second call
// frees nothing.
void COutputBase::release() {
  if (server_) TqReplServerFreeHandle(server_);
  for (TqTblTable*& t : tables_) {
    if (t) TqTBLCloseTable(t);
    t = nullptr;
  }
  if (connection_) TqTBLFreeConnection(connection_);
  server_ = nullptr;
  connection_ = nullptr;
}

// Builds everything into a local holder and takes it over only when every step has succeeded. A
// failed call leaves the output uninitialised, so the next bind or beginTransaction tries again.
TqErr COutputBase::initialise() {
  // The datastream name: the INI text up to its first ';'. A longer name than the stream's
  // field holds is refused rather than cut, so the output never goes out under another name.
  std::vector<char> text(1024, '\0');
  // Reads at most 1023 characters, with an empty default when the key is missing.
  TqIniCustGetStr(TQINI_PROCESS, text.data(), text.size(), "options:repl", kind_.streamKey, "");
  std::string name(text.data());
  size_t semicolon = name.find(';');
  // For example "volat;x" gives the name "volat". A text without ';' is used whole.
  if (semicolon != std::string::npos) name.resize(semicolon);
  if (name.size() > kMaxOutputStreamName) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "Datastream name of %s longer than %u characters;name '%s'", kind_.streamKey,
                static_cast<unsigned>(kMaxOutputStreamName), name.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // Registration stays local only when the INI value is exactly 1; a missing key gives 0.
  bool local = TqIniCustGetInt(TQINI_PROCESS, "options:repl", kind_.localKey, 0) == 1;

  // Everything made here is released on every failure path; only a complete output stays.
  struct Made {
    TqDBScheme* scheme = nullptr;
    TqDBConnection* db = nullptr;
    TqDBTableScheme* item = nullptr;
    TqTblConnection* connection = nullptr;
    TqTblTable* tables[2] = {nullptr, nullptr};
    TqReplServerHandle server = nullptr;
    ~Made() {
      if (server) TqReplServerFreeHandle(server);
      for (TqTblTable* t : tables)
        if (t) TqTBLCloseTable(t);
      if (connection) TqTBLFreeConnection(connection);
      if (item) TqSchemeFreeTableScheme(item);
      if (db) TqDBFreeConnection(db);
      if (scheme) TqSchemeFreeScheme(scheme);
    }
  } m;

  TqErr err = kind_.buildScheme(&m.scheme);
  if (err != 0) return err;
  std::string section = std::string("dbscheme:") + kind_.schemeName;
  // One more than the INI's lifenumber: 4 gives 5, and a missing value gives 1.
  uint32_t life =
      static_cast<uint32_t>(TqIniCustGetInt(TQINI_PROCESS, section.c_str(), "lifenumber", 0)) + 1;
  if ((err = TqSchemeSetLifeNum(m.scheme, life)) != 0) return err;
  if ((err = TqTBLOpenConnection(m.scheme, kOutputTblConnect, &m.connection)) != 0) return err;
  // This DB connection is used only to create the tables. It is never taken over, so the holder
  // frees it even on success.
  if ((err = TqTBLGetDBConnection(m.connection, &m.db)) != 0) return err;
  // Each table scheme is freed right after its table is created, and its member is nulled before
  // the error check. The holder then never frees it twice.
  for (size_t i = 0; i < kind_.tableCount; ++i) {
    if ((err = TqSchemeGetItemByIndex(m.scheme, i, &m.item, TQSCHEME_ITEMS_TABLES)) != 0) return err;
    err = TqDBCreateTable(m.db, m.item);
    TqSchemeFreeTableScheme(m.item);
    m.item = nullptr;
    if (err != 0) return err;
  }
  // Every table is emptied after opening, so each start begins with no rows.
  for (size_t i = 0; i < kind_.tableCount; ++i) {
    if ((err = TqTBLOpenTableByIndex(m.connection, i, &m.tables[i])) != 0) return err;
    if ((err = TqTBLTruncateTable(m.tables[i])) != 0) return err;
  }
  if ((err = TqReplServerCreateHandle(&m.server)) != 0) return err;
  // The option word is set only for local registration; otherwise the server keeps its default.
  if (local && (err = TqReplServerSetOptions(m.server, kServerLocal)) != 0) return err;
  // The next start publishes under one more.
  if ((err = TqSchemeSetLifeNumToIni(m.scheme, life)) != 0) return err;

  connection_ = m.connection;
  m.connection = nullptr;
  // Both slots are copied even when the kind has one table. The second then stays null, which
  // release skips.
  for (size_t i = 0; i < 2; ++i) {
    tables_[i] = m.tables[i];
    m.tables[i] = nullptr;
  }
  server_ = m.server;
  m.server = nullptr;
  streamName_ = name;
  registerLocal_ = local;
  lifeNumber_ = life;
  return 0;
}

// Initialises on first use and logs the kind's failure or done text. Every call binds again under
// the stored stream name on the host's MQ connection.
TqErr COutputBase::bind() {
  if (!initialised()) {
    TqErr err = initialise();
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "%s", kind_.initFailed);
      return err;
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "%s", kind_.initDone);
  }
  return TqReplServerBind2ISAM(server_, streamName_.c_str(), app_->mqConnection(), connection_,
                               nullptr, nullptr);
}

// Without a server there is nothing bound, and the result is 0.
TqErr COutputBase::unbind() { return server_ ? TqReplServerUnbind(server_) : 0; }

// Also initialises on first use, with the kind's transaction texts. Trace lines appear only for a
// kind that traces transactions.
TqErr COutputBase::beginTransaction() {
  if (!initialised()) {
    TqErr err = initialise();
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "%s", kind_.initFailedTx);
      return err;
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "%s", kind_.initDoneTx);
  }
  if (kind_.traceTransactions) TQLOG_GATED0(TqLogInfoEx, kLog, "VM. Begin transaction");
  TqErr err = TqTBLBeginTransaction(connection_);
  if (err != 0 && kind_.traceTransactions)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Couldn't start transaction");
  return err;
}

// Does not initialise; it is called after beginTransaction has done so.
TqErr COutputBase::commit() {
  if (kind_.traceTransactions) TQLOG_GATED0(TqLogInfoEx, kLog, "VM. Commit transaction");
  TqErr err = TqTBLCommit(connection_);
  if (err != 0 && kind_.traceTransactions)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Couldn't commit transaction");
  return err;
}

TqErr COutputBase::rollback() {
  if (kind_.traceTransactions) TQLOG_GATED0(TqLogInfoEx, kLog, "VM. Rollback transaction");
  TqErr err = TqTBLRollback(connection_);
  if (err != 0 && kind_.traceTransactions)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Couldn't rollback transaction");
  return err;
}

// ------------------------------------------------------------------------ CVolatOutput

namespace {
// Declared ahead because the kind objects are defined at the end of the file, after their users.
const COutputBase::Kind* volatKind();
const COutputBase::Kind* vmKind();
}  // namespace

// The base keeps the kind given here. That kind is a function-local static that lives to program
// end.
CVolatOutput::CVolatOutput(ICalculatorHost* app) : COutputBase(app, *volatKind()) {}

TqErr CVolatOutput::writeVolat(int32_t isin_id, int32_t sess_id, const TqBCDII& volat,
                               const TqBCDII& price, const TqBCDII& realPrice) {
  if (!initialised()) return TQERR_COMMON_NOT_INITIALIZED;
  VolatRow row;
  row.isin_id = isin_id;
  row.sess_id = sess_id;
  // Fills row from the stored row of (isin_id, sess_id) when there is one. Any code other than 0
  // or DB:EOF fails the write.
  TqErr lookup = TqTBLGetRec(volatTable(), kKeyIndex, &row);
  if (lookup != 0 && lookup != TQERR_DB_EOF) {
    TQLOG_GATED(TqLogErrorWithCodeEx, lookup, kLog, "Get volat rec failed");
    return lookup;
  }
  bool found = lookup == 0;
  // price goes to theor_price_limit and realPrice to theor_price. A row that is not yet stored
  // counts as changed on both.
  bool volatChanged = !found || !equal(row.volat, volat);
  bool pricesChanged =
      !found || !equal(row.theor_price_limit, price) || !equal(row.theor_price, realPrice);
  // An unchanged row is neither written nor passed to the VM calculator.
  if (found && !volatChanged && !pricesChanged) {
    TQLOG_GATED0(TqLogInfoEx, kLog, "Volat rec isin %d sessid %d  not changed", isin_id, sess_id);
    return 0;
  }
  // A miss starts again from a default row with only the key set, so nothing from the failed
  // search is inserted.
  if (!found) {
    row = VolatRow();
    row.isin_id = isin_id;
    row.sess_id = sess_id;
  }
  // Conversions stop at the first failure, and then nothing is written to the table.
  TqErr err = copyInto(&row.volat, volat);
  if (err == 0) err = copyInto(&row.theor_price_limit, price);
  if (err == 0) err = copyInto(&row.theor_price, realPrice);
  if (err != 0) return err;
  if (!found) {
    if ((err = TqTBLInsertRecord(volatTable(), &row)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Insert volat rec failed");
      return err;
    }
  } else if ((err = TqTBLUpdateRecord(volatTable(), kKeyIndex, &row)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Update volat rec failed");
    return err;
  }
  TqBCDII v = row.volat.get(), p = row.theor_price_limit.get(), r = row.theor_price.get();
  TQLOG_GATED(TqLogInfoEx, kLog, "Volat rec isin %d sess_id %d: volat %B price %B price_real %B",
              isin_id, sess_id, &v, &p, &r);
  // Only a change of either price triggers the VM calculator, and only when the host has one; its
  // result becomes the write's. A change of volatility alone returns 0 after the write.
  if (pricesChanged && app()->vmCalc()) return app()->vmCalc()->addOptionAfterVolat(isin_id, sess_id);
  return 0;
}

// *found is cleared first. An uninitialised output or a missing row gives 0 with *found false.
TqErr CVolatOutput::readPrices(int32_t isin_id, int32_t sess_id, TqBCDII* limitPrice,
                               TqBCDII* price, bool* found) {
  *found = false;
  if (!initialised()) return 0;
  VolatRow row;
  row.isin_id = isin_id;
  row.sess_id = sess_id;
  TqErr err = TqTBLGetRec(volatTable(), kKeyIndex, &row);
  if (err == TQERR_DB_EOF) return 0;
  if (err != 0) return err;
  *limitPrice = row.theor_price_limit.get();
  *price = row.theor_price.get();
  *found = true;
  return 0;
}

// ------------------------------------------------------------------------ CVmOutput

CVmOutput::CVmOutput(ICalculatorHost* app) : COutputBase(app, *vmKind()) {}

// *change gets the VM difference the caller passes on. For a new row it is vm itself; for a stored
// row it is vm minus the stored vm, for example 12.5 - 10 = 2.5. When vm and vmReal both equal the
// stored ones it is zero.
TqErr CVmOutput::writeOptVm(const TqBCDII& vm, const TqBCDII& vmReal, int32_t isin_id,
                            int32_t sess_id, const char* client_code, TqBCDII* change) {
  if (!initialised()) return TQERR_COMMON_NOT_INITIALIZED;
  OptVmRow row;
  setVmKey(&row, isin_id, sess_id, client_code);
  TqErr lookup = lookupByKey(optVmTable(), &row);
  if (lookup != 0 && lookup != TQERR_DB_EOF) {
    TQLOG_GATED(TqLogErrorWithCodeEx, lookup, kLog, "Get rec failed");
    return lookup;
  }
  TqBCDII delta;
  TqBCDIIInit(&delta, kD16_5);
  TqErr err;
  if (lookup == TQERR_DB_EOF) {
    err = bcdResultToError(TqBCDIICopy(&delta, &vm));
  } else {
    TqBCDII stored = row.vm.get();
    err = bcdResultToError(TqBCDIISub(&delta, &vm, &stored));
    // When only vmReal differs, the difference is zero but the row is still rewritten.
    if (err == 0 && equal(row.vm, vm) && equal(row.vm_real, vmReal)) {
      TQLOG_GATED0(TqLogInfoEx, kLog, "VM. opt VM not changed isin %d sessid %d code %s", isin_id,
                   sess_id, row.client_code.c_str());
      TqBCDIISetZero(&delta);
      *change = delta;
      return 0;
    }
  }
  if (err == 0) err = copyInto(&row.vm, vm);
  if (err == 0) err = copyInto(&row.vm_real, vmReal);
  if (err == 0) err = insertOrUpdate(optVmTable(), lookup, row);
  if (err != 0) return err;
  *change = delta;
  TqBCDII v = row.vm.get(), r = row.vm_real.get();
  TQLOG_GATED(TqLogInfoEx, kLog, " VM. opt VM rec isin %d sess_id %d code %s VM %B VM_real %B",
              isin_id, sess_id, row.client_code.c_str(), &v, &r);
  return 0;
}

// Adds change to vm_opt of the client's futures row. A missing row is inserted with the fresh
// row's vm_opt plus change, even when change is zero.
TqErr CVmOutput::addOptVmSum(const TqBCDII& change, int32_t isin_id, int32_t sess_id,
                             const char* client_code) {
  if (!initialised()) return TQERR_COMMON_NOT_INITIALIZED;
  FutVmRow row;
  setVmKey(&row, isin_id, sess_id, client_code);
  TqErr lookup = lookupByKey(futVmTable(), &row);
  // A failed lookup is reported before anything is computed on the row.
  if (lookup != 0 && lookup != TQERR_DB_EOF) {
    TQLOG_GATED(TqLogErrorWithCodeEx, lookup, kLog, "VM. Get rec failed isin %d sessid %d code %s",
                isin_id, sess_id, row.client_code.c_str());
    return lookup;
  }
  // A stored row with zero change needs no write.
  if (lookup == 0 && isZero(change)) {
    TQLOG_GATED0(TqLogInfoEx, kLog, "VM. fut optVMSum not changed isin %d sessid %d code %s",
                 isin_id, sess_id, row.client_code.c_str());
    return 0;
  }
  TqErr err = addInto(&row.vm_opt, change);
  if (err != 0) return err;
  if (lookup == TQERR_DB_EOF) {
    if ((err = TqTBLInsertRecord(futVmTable(), &row)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "VM. Insert rec failed isin %d sessid %d code %s",
                  isin_id, sess_id, row.client_code.c_str());
      return err;
    }
  } else if ((err = TqTBLUpdateRecord(futVmTable(), kKeyIndex, &row)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "VM. Update rec failed isin %d sessid %d code %s",
                isin_id, sess_id, row.client_code.c_str());
    return err;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, " VM. fut optVMSum updated isin %d sess_id %d code %s ", isin_id,
              sess_id, row.client_code.c_str());
  return 0;
}

// Stores vm and vmReal and adds optIncrement to vm_opt. The write is skipped only for a stored row
// whose vm and vmReal match and whose increment is zero.
TqErr CVmOutput::writeFutVm(const TqBCDII& vm, const TqBCDII& vmReal, const TqBCDII& optIncrement,
                            int32_t isin_id, int32_t sess_id, const char* client_code) {
  if (!initialised()) return TQERR_COMMON_NOT_INITIALIZED;
  FutVmRow row;
  setVmKey(&row, isin_id, sess_id, client_code);
  TqErr lookup = lookupByKey(futVmTable(), &row);
  if (lookup != 0 && lookup != TQERR_DB_EOF) {
    TQLOG_GATED(TqLogErrorWithCodeEx, lookup, kLog, "Get rec failed");
    return lookup;
  }
  if (lookup == 0 && equal(row.vm, vm) && equal(row.vm_real, vmReal) && isZero(optIncrement)) {
    TQLOG_GATED0(TqLogInfoEx, kLog, "VM. fut VM not changed isin %d sessid %d code %s", isin_id,
                 sess_id, row.client_code.c_str());
    return 0;
  }
  TqErr err = copyInto(&row.vm, vm);
  if (err == 0) err = copyInto(&row.vm_real, vmReal);
  if (err == 0) err = addInto(&row.vm_opt, optIncrement);
  if (err == 0) err = insertOrUpdate(futVmTable(), lookup, row);
  if (err != 0) return err;
  TqBCDII v = row.vm.get(), r = row.vm_real.get(), o = row.vm_opt.get();
  TQLOG_GATED(TqLogInfoEx, kLog,
              " VM. fut VM rec isin %d sess_id %d code %s VM %B VM_Real %B OptVMSum %B", isin_id,
              sess_id, row.client_code.c_str(), &v, &r, &o);
  return 0;
}

namespace {

// Built once, on the first call. The volatility output has one table and does not trace
// transactions.
const COutputBase::Kind* volatKind() {
  static const COutputBase::Kind kind = {
      "replvolat",
      &buildVolatOutScheme,
      1,
      "volatstream",
      "volatstream_register_local",
      "Couldn't init out volat db connection",
      "Couldn't init ou volat db connection",
      "Volat out db connection was inited",
      "Volat out db connection was inited",
      false};
  return &kind;
}

// The VM output has two tables and traces its transactions.
const COutputBase::Kind* vmKind() {
  static const COutputBase::Kind kind = {
      "vm_out_db",
      &buildVmOutScheme,
      2,
      "vmstream",
      "vmstream_register_local",
      "Couldn't initialize output db for vm",
      "Couldn't initialize output db for vm",
      "VM out was inited",
      "VM out db was inited",
      true};
  return &kind;
}

}  // namespace

}  // namespace volat
