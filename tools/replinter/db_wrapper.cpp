/*
 * Wraps one replication database: its connection string, its scheme (read from or saved to
 * kSchemeTable under name_), the open connection_ and the history tables_ opened over it. Opening
 * runs OpenWithStoredScheme, then OpenWithCurrentScheme, then openTables. Recreate empties the old
 * store with emptyStore and rebuilds it with checkOrCreate, which refuses to run while connection_
 * or scheme_ is set. Records, transactions and revision queries all go through connection_ and
 * tables_, and the Bind calls hand connection_ to a replication server. inTransaction_ tells Close
 * whether a rollback is due.
 */
#include "tools/replinter/db_wrapper.h"

#include <cinttypes>
#include <cstring>

#include "TqReplClient.h"

namespace nm_TqReplInter {

namespace {

// A table scheme handed out with a reference, released at the end of the scope.
struct TableRef {
  // Stays null until a scheme lookup fills it; only a filled pointer is released.
  TqDBTableScheme* p = nullptr;
  ~TableRef() {
    if (p) TqSchemeFreeTableScheme(p);
  }
};

void freeConnection(TqDBConnection* connection) {
  // Null is ignored. TqDBFreeConnection is reached only when TqDBCloseConnection returns nonzero.
  if (connection && TqDBCloseConnection(connection) != 0) TqDBFreeConnection(connection);
}

// Byte limits of the bind's INI texts: the section names "repl:<section>" and "ds:<customDS>"
// share a 128-byte buffer (NUL included), the value of "dllname" has 261 bytes.
constexpr size_t kSectionBytes = 128;
constexpr size_t kDllNameBytes = 261;

}  // namespace

// A null name or connection string becomes an empty string.
CDBWrapper::CDBWrapper(const char* name, const char* connectString, bool strictInsert,
                       bool storeOnly, bool removeDeleted)
    : name_(name ? name : ""),
      connect_(connectString ? connectString : ""),
      strictInsert_(strictInsert),
      removeDeleted_(removeDeleted),
      storeOnly_(storeOnly) {}

CDBWrapper::~CDBWrapper() {
  Close(true);
  if (scheme_) TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
}

// Gives the connection string for log messages with its passwords masked. The buffer is 16 bytes
// longer than the input and is cut at the first NUL afterwards. Any masking error gives "***"
// instead of any part of the text.
std::string CDBWrapper::maskedConnect() const {
  std::string out(connect_.size() + 16, '\0');
  size_t size = out.size();
  if (TqDBMaskPasswords(connect_.c_str(), out.data(), &size) != 0) return "***";
  out.resize(std::strlen(out.c_str()));
  return out;
}

TqErr CDBWrapper::SetStoreOnly(bool storeOnly) {
  // A store that removes deleted rows keeps no history a server could publish.
  if (removeDeleted_ && !storeOnly) return TQERR_COMMON_INTERNAL_ERROR;
  storeOnly_ = storeOnly;
  return 0;
}

TqErr CDBWrapper::OpenWithStoredScheme() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Opening database with scheme from database; name '%s'",
              name_.c_str());
  // Any earlier scheme is dropped before loading, so a failed load leaves scheme_ null.
  if (scheme_) TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
  TqErr err = TqDBCreateSchemeFromDatabase(&scheme_, connect_.c_str(), kSchemeTable,
                                           name_.c_str());
  if (err) {
    if (scheme_) TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
    // Both a missing scheme table and any other load error return 0, with no scheme and no
    // connection; only the log level tells them apart. The caller cannot see from the code that
    // nothing was opened.
    if (err == TQERR_DB_NO_SUCH_TABLE) {
      TQLOG_GATED(TqLogInfoEx, kLog, "Scheme info not found, database not opened; name '%s'",
                  name_.c_str());
    } else {
      TQLOG_GATED(TqLogWarningEx, kLog,
                  "Cannot create scheme from database, database not opened, tqerr 0x%X - '%s'",
                  err, TqErrGetDescrStr(err));
    }
    return 0;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Loaded scheme:");
  DumpScheme(scheme_);
  // A life number that cannot be read is only logged; the open goes ahead.
  uint32_t lifeNum = 0;
  if (TqErr e = TqSchemeGetLifeNum(scheme_, &lifeNum)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot get lifenumber from scheme");
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "Scheme lifenumber %d", static_cast<int>(lifeNum));
  }
  return OpenWithCurrentScheme();
}

TqErr CDBWrapper::OpenWithCurrentScheme() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Try to open DB with current scheme");
  // A second open without an earlier Close is refused and leaves the existing connection alone.
  if (connection_) return TQERR_DB_ALREADY_CONNECTED;
  // Reset to null on failure so that Close and later opens see no connection.
  if (TqErr err = TqDBOpenConnection(scheme_, connect_.c_str(), &connection_)) {
    connection_ = nullptr;
    return err;
  }
  return openTables();
}

TqErr CDBWrapper::openTables() {
  // Either failure returns with connection_ still open; Close releases it.
  if (TqErr err = tables_.Open(nullptr, connection_, nullptr, false)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't open tables;name '%s';conn-str '%s'",
                name_.c_str(), maskedConnect().c_str());
    return err;
  }
  if (TqErr err = tables_.SetUsePrepared(true)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't prepare tables;name '%s';conn-str '%s'", name_.c_str(),
                maskedConnect().c_str());
    return err;
  }
  return 0;
}

void CDBWrapper::closeTables() { tables_.Close(); }

// Without a connection nothing happens. The tables are closed before the rollback and the free.
// When rollback is false, inTransaction_ is left unchanged.
void CDBWrapper::Close(bool rollback) {
  if (!connection_) return;
  closeTables();
  if (rollback && inTransaction_) {
    if (TqErr err = TqDBRollback(connection_))
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't rollback db-transaction %s;name '%s'",
                  "on close", name_.c_str());
    inTransaction_ = false;
  }
  freeConnection(connection_);
  connection_ = nullptr;
}

// With truncate the old tables are emptied and then checked, so existing tables are kept and
// missing ones are created. Without truncate they are dropped, and checkOrCreate drops and
// re-creates any table that still exists. If emptyStore fails, nothing is rebuilt.
TqErr CDBWrapper::Recreate(TqDBScheme* scheme, bool truncate) {
  if (TqErr err = emptyStore(truncate)) return err;
  return checkOrCreate(scheme, truncate);
}

// Takes the scheme out of scheme_ first, so on every path scheme_ ends null and the old scheme is
// freed. Without a scheme, 0 is returned and nothing is touched.
TqErr CDBWrapper::emptyStore(bool truncate) {
  TqDBScheme* old = scheme_;
  scheme_ = nullptr;
  if (!old) return 0;
  const char* what = truncate ? "Truncating" : "Deleting";
  const char* done = truncate ? "truncating" : "deleting";
  TQLOG_GATED(TqLogInfoEx, kLog, "%s database; name '%s'", what, name_.c_str());
  // The wrapper's own connection is closed without a rollback before a separate connection is
  // opened on the old scheme.
  Close(false);

  TqDBConnection* conn = nullptr;
  // The stored scheme row is deleted from kSchemeTable before any table is touched. If this open
  // or that delete fails, no table is emptied and that error is the result.
  TqErr result = TqDBOpenConnection(old, connect_.c_str(), &conn);
  if (result) {
    conn = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, result, kLog,
                "Couldn't open db-connection for database deletion ;name '%s';conn-str '%s'",
                name_.c_str(), maskedConnect().c_str());
  } else if ((result = TqDBDeleteSchemeFromDatabase3(conn, kSchemeTable, name_.c_str()))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, result, kLog,
                "Couldn't delete scheme from database;name '%s';conn-str '%s'", name_.c_str(),
                maskedConnect().c_str());
  } else {
    size_t count = 0;
    // A failing table count returns at once, so the summary log below is not written.
    if ((result = TqSchemeGetTableCount(old, &count))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, result, kLog,
                  "Couldn't get tables count from scheme;name '%s'", name_.c_str());
      freeConnection(conn);
      TqSchemeFreeScheme(old);
      return result;
    }
    for (size_t i = 0; i < count; ++i) {
      TableRef table;
      // A failing table lookup ends the loop and becomes the result, unless an earlier table
      // already failed.
      if (TqErr err = TqSchemeGetTableByIndex(old, i, &table.p)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                    "Couldn't get table scheme from db scheme;name '%s';tblIdx %u",
                    name_.c_str(), static_cast<unsigned>(i));
        result = err;
        break;
      }
      // A table that is not there has nothing to empty or drop (it is created afterwards).
      char tableName[65] = {};
      size_t nameSize = sizeof tableName;
      int32_t exists = 1;
      if (TqSchemeGetTableName(table.p, tableName, &nameSize) == 0 &&
          TqDBCheckTableExistence(conn, tableName, &exists) == 0 && !exists) {
        TQLOG_GATED(TqLogInfoEx, kLog, "Old table not found;name '%s';tblIdx %u", name_.c_str(),
                    static_cast<unsigned>(i));
        continue;
      }
      // Every table is tried; any table that fails fails the whole step.
      if (!truncate) {
        if (TqErr err = TqDBDeleteTable(conn, table.p)) {
          TQLOG_GATED(TqLogWarningEx, kLog, "Couldn't delete old table;name '%s';tblIdx %u",
                      name_.c_str(), static_cast<unsigned>(i));
          // The first error code is the one kept; later errors are only logged.
          if (!result) result = err;
        }
        continue;
      }
      TqDBTable* t = nullptr;
      if (TqErr err = TqDBOpenTable(conn, table.p, &t)) {
        TQLOG_GATED(TqLogWarningEx, kLog,
                    "Couldn't open old table for truncation;name '%s';tblIdx %u", name_.c_str(),
                    static_cast<unsigned>(i));
        if (!result) result = err;
        continue;
      }
      if (TqErr err = TqDBTruncateTable(t)) {
        TQLOG_GATED(TqLogWarningEx, kLog, "Couldn't truncate old table;name '%s';tblIdx %u",
                    name_.c_str(), static_cast<unsigned>(i));
        if (!result) result = err;
      }
      // The table is closed whether or not the truncation succeeded.
      TqDBCloseTable(t);
    }
  }
  if (result) {
    TQLOG_GATED(TqLogErrorWithCodeEx, result, kLog, "Database %s failed; name '%s'", done,
                name_.c_str());
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "Database %s succeeded; name '%s'", done, name_.c_str());
  }
  freeConnection(conn);
  TqSchemeFreeScheme(old);
  return result;
}

// Works on a copy of the given scheme, so the caller keeps ownership of its own. The copy becomes
// scheme_ only after every table, the execute_on_create statements and the saved scheme have
// succeeded. With check set, tables that already exist are kept; otherwise they are dropped and
// created again.
TqErr CDBWrapper::checkOrCreate(TqDBScheme* scheme, bool check) {
  if (connection_ || scheme_) return TQERR_COMMON_ALREADY_INITIALIZED;
  TQLOG_GATED(TqLogInfoEx, kLog, "%s database; name '%s'", check ? "Checking" : "Creating",
              name_.c_str());
  TqDBScheme* copy = nullptr;
  if (TqErr err = TqSchemeCopyScheme(scheme, &copy)) return err;
  TqErr err = 0;
  if (connection_) {
    err = TQERR_DB_ALREADY_CONNECTED;
  } else if ((err = TqDBOpenConnection(copy, connect_.c_str(), &connection_))) {
    connection_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't open db-connection; name '%s';conn-str '%s'",
                name_.c_str(), maskedConnect().c_str());
  }
  // After an earlier error, count stays 0 and the loop does not run; each later step runs only
  // while err is 0.
  size_t count = 0;
  if (!err && (err = TqSchemeGetTableCount(copy, &count)))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get tables count from scheme; name '%s'",
                name_.c_str());
  for (size_t i = 0; !err && i < count; ++i) {
    TableRef table;
    if ((err = TqSchemeGetTableByIndex(copy, i, &table.p))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't get table scheme from db scheme; name '%s';tblIdx %u", name_.c_str(),
                  static_cast<unsigned>(i));
      break;
    }
    char tableName[64] = {};
    size_t size = sizeof tableName;
    if ((err = TqSchemeGetTableName(table.p, tableName, &size))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Cannot get table name from tbl-scheme; name '%s';tblIdx %u", name_.c_str(),
                  static_cast<unsigned>(i));
      break;
    }
    int32_t exists = 0;
    if ((err = TqDBCheckTableExistence(connection_, tableName, &exists))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot check table existence; name '%s';tbl-name %s",
                  name_.c_str(), tableName);
      break;
    }
    // Example: an existing table with check set is kept as it is. An existing table without check
    // is dropped and then created. A missing table is created in either case.
    if (exists && check) continue;
    if (exists) {
      TQLOG_GATED(TqLogInfoEx, kLog, "Drop table; dbname '%s'; table name '%s'", name_.c_str(),
                  tableName);
      if ((err = TqDBDeleteTable(connection_, table.p))) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot drop table; name '%s';tbl-name %s",
                    name_.c_str(), tableName);
        break;
      }
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Create table; dbname '%s'; table name '%s'", name_.c_str(),
                tableName);
    if ((err = TqDBCreateTable(connection_, table.p))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create table; name '%s';tbl-name %s",
                  name_.c_str(), tableName);
      break;
    }
  }
  // The execute_on_create statements run only after every table exists, and the scheme is saved
  // only after they succeed.
  if (!err) err = executeOnCreate();
  if (!err && (err = TqDBSaveSchemeToDatabaseEx2(copy, connection_, kSchemeTable, name_.c_str())))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't save new scheme to database;name '%s'",
                name_.c_str());
  if (err) {
    // The connection this step opened stays open until Close.
    TqSchemeFreeScheme(copy);
    return err;
  }
  scheme_ = copy;
  // If the tables cannot be opened, scheme_ is cleared again while the scheme saved in the
  // database stays and connection_ stays open.
  if ((err = openTables())) {
    TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
  }
  return err;
}

// The settings field lies between the first and second ';' of the connection string. Example
// "lib;x;db" gives "x", which is opened as a custom INI. "lib;;db" gives an empty field, and the
// section is then read from the process INI. A string without two ';' is refused with
// WRONG_ARGUMENTS.
TqErr CDBWrapper::executeOnCreate() {
  size_t first = connect_.find(';');
  size_t second = first == std::string::npos ? first : connect_.find(';', first + 1);
  if (second == std::string::npos) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string settings = connect_.substr(first + 1, second - first - 1);
  if (settings.empty())
    return TqDBExecuteIniSection(connection_, TQINI_PROCESS, "execute_on_create", 0);
  CIniImpl* ini = nullptr;
  if (TqErr err = TqIniCustOpen(&ini, settings.c_str())) return err;
  TqErr err = TqDBExecuteIniSection(connection_, ini, "execute_on_create", 0);
  TqIniCustClose(ini);
  return err;
}

// An unknown table index fails with WRONG_ARGUMENTS. Strict mode (1) is used only when
// strictInsert_ is set and storeOnly_ is not. In store-only mode no revision is asked for and
// nothing is posted to the server; otherwise the revision that StoreRecord returns is posted.
// Every failure is logged and gives false.
bool CDBWrapper::ProcessRecord(TqDBRecord* record, uint32_t tableIndex) {
  nm_TqReplShared::CReplHistTable* table = tables_.Table(tableIndex);
  TqErr err = table ? 0 : TQERR_COMMON_WRONG_ARGUMENTS;
  int64_t revision = 0;
  if (!err) {
    const uint32_t mode = strictInsert_ && !storeOnly_ ? 1 : 0;
    err = table->StoreRecord(record, removeDeleted_, mode, storeOnly_ ? nullptr : &revision);
  }
  if (!err && !storeOnly_)
    err = TqReplServerPostOnlineFromRevInt(connection_, table->TableName(), revision);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't process received record by repl-server;name '%s';tblIdx %u",
                name_.c_str(), tableIndex);
    return false;
  }
  return true;
}

TqErr CDBWrapper::BeginTransaction() {
  TqErr err = TqReplBeginTransaction(connection_);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't begin repl-transaction for process received data;name '%s'",
                name_.c_str());
  // Marked only when the transaction really began, so Close rolls back only what is open.
  inTransaction_ = err == 0;
  return err;
}

TqErr CDBWrapper::Commit(const char* context) {
  TqErr err = TqReplCommit(connection_);
  if (err) {
    // A failed commit is rolled back, and the result of that rollback is not checked.
    TqReplRollback(connection_);
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't commit repl-transaction %s;name '%s'",
                context ? context : "", name_.c_str());
  }
  inTransaction_ = false;
  return err;
}

TqErr CDBWrapper::Rollback(const char* context) {
  TqErr err = TqReplRollback(connection_);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't rollback repl-transaction %s;name '%s'",
                context ? context : "", name_.c_str());
  // Cleared even when the rollback fails, so Close will not try again.
  inTransaction_ = false;
  return err;
}

// Needs scheme_, otherwise NOT_INITIALIZED. The table scheme at tableIndex and the revision are
// passed to TqReplServerClearPrepared on connection_.
TqErr CDBWrapper::ClearDeleted(uint32_t tableIndex, int64_t revision, uint32_t) {
  TQLOG_GATED(TqLogInfoEx, kLog, "Clear deleted;tblIdx %u;rev %" PRId64 ";name '%s'", tableIndex,
              revision, name_.c_str());
  TableRef table;
  TqErr err = scheme_ ? TqSchemeGetTableByIndex(scheme_, tableIndex, &table.p)
                      : TQERR_COMMON_NOT_INITIALIZED;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't get table scheme from db scheme for clear deleted;name '%s';tblIdx %u",
                name_.c_str(), tableIndex);
    return err;
  }
  if ((err = TqReplServerClearPrepared(connection_, table.p, revision)))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't clear deleted records;name '%s';tblIdx %u;rev %" PRId64, name_.c_str(),
                tableIndex, revision);
  return err;
}

// Appends one next revision per table, in scheme order, without clearing the vector first. A
// failure returns with the entries added so far still in place.
TqErr CDBWrapper::GetNextRevisions(std::vector<int64_t>* revisions) {
  size_t count = 0;
  TqErr err = scheme_ ? TqSchemeGetTableCount(scheme_, &count) : TQERR_COMMON_NOT_INITIALIZED;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get tables count from scheme;name '%s'",
                name_.c_str());
    return err;
  }
  for (size_t i = 0; i < count; ++i) {
    TableRef table;
    if ((err = TqSchemeGetTableByIndex(scheme_, i, &table.p))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't get table scheme from db scheme;name '%s';tblIdx %u", name_.c_str(),
                  static_cast<unsigned>(i));
      return err;
    }
    int64_t next = 0;
    if ((err = TqReplClientGetNextTableRevision(connection_, table.p, &next))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't get table last revision;name '%s';tblIdx %u", name_.c_str(),
                  static_cast<unsigned>(i));
      return err;
    }
    revisions->push_back(next);
  }
  return 0;
}

// Drops scheme_ when the stored scheme table is missing or when the stored scheme differs from it.
// Any other load error is returned with scheme_ kept. Without a scheme, 0 is returned. The
// connection is not touched.
TqErr CDBWrapper::CheckStoredScheme() {
  if (!scheme_) return 0;
  TqDBScheme* stored = nullptr;
  TqErr err = TqDBCreateSchemeFromDatabase(&stored, connect_.c_str(), kSchemeTable, name_.c_str());
  bool drop = false;
  if (err == TQERR_DB_NO_SUCH_TABLE) {
    drop = true;
    err = 0;
  } else if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create scheme from DB; %s",
                name_.c_str());
  } else {
    drop = !TqSchemeEqualSchemes(scheme_, stored);
  }
  if (stored) TqSchemeFreeScheme(stored);
  if (drop) {
    TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
  }
  return err;
}

// Example: section "X" reads key "customDS" of "repl:X". If that key is absent (default
// "TQ_EMPTY"), both outputs stay empty and 0 is returned. Otherwise dsSection is "ds:<customDS>"
// and dllName is that section's "dllname".
TqErr ReadBindSection(const char* section, std::string* dsSection, std::string* dllName) {
  dsSection->clear();
  dllName->clear();
  // Texts that do not fit their buffers are refused, not cut: a cut name would bind another
  // section.
  std::string replSection = std::string("repl:") + (section ? section : "");
  // Example: a section name of 123 characters gives 128 bytes with "repl:", which leaves no room
  // for the NUL and is refused.
  if (replSection.size() >= kSectionBytes) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "Section name too long;section '%s'", section ? section : "");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  char customDS[1024] = {};
  TqIniCustGetStr(TQINI_PROCESS, customDS, sizeof customDS, replSection.c_str(), "customDS",
                  "TQ_EMPTY");
  if (std::strcmp(customDS, "TQ_EMPTY") == 0) return 0;
  *dsSection = std::string("ds:") + customDS;
  if (dsSection->size() >= kSectionBytes) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "Custom DS section name too long;out-stream section '%s'", section);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  char dll[1024] = {};
  TqIniCustGetStr(TQINI_PROCESS, dll, sizeof dll, dsSection->c_str(), "dllname", "TQ_EMPTY");
  // At most 260 characters fit, because the NUL also needs a byte of the 261.
  if (std::strlen(dll) >= kDllNameBytes) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "Custom DS dllname too long;out-stream section '%s'", section);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  *dllName = dll;
  return 0;
}

// The custom data source is made from dllName and dsSection over db, bound from the out-stream
// section, and released after the bind attempt on either outcome.
TqErr BindCustomDS(TqReplServerHandle server, TQMQ_CONN_HANDLE mq, const char* section,
                   const std::string& dsSection, const std::string& dllName, TqDBConnection* db) {
  ITqReplDS* ds = nullptr;
  TqErr err = TqReplServerCreateCustomDS(dllName.c_str(), dsSection.c_str(), db, &ds);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot create custom DS;out-stream section '%s'",
                section);
    return err;
  }
  err = TqReplServerBindFromSectionWithDSInt(server, mq, ds, section, 1);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot bind repl server with custom DS;out-stream section '%s'", section);
  TqReplServerFreeCustomDS(ds);
  return err;
}

TqErr CDBWrapper::BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                                  const char* section) {
  std::string dsSection, dllName;
  if (TqErr err = ReadBindSection(section, &dsSection, &dllName)) return err;
  // An empty dllName means no customDS key was found, so the server binds with connection_
  // directly.
  if (dllName.empty()) {
    TqErr err = TqReplServerBindFromSection2(server, mq, connection_, section, 1);
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't bind out-stream with repl-server;out-stream '%s'; section '%s'",
                  name_.c_str(), section);
    return err;
  }
  return BindCustomDS(server, mq, section, dsSection, dllName, connection_);
}

TqErr CDBWrapper::Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
                       TqDBScheme* replScheme, TqDBScheme* filterScheme) {
  // A null replScheme falls back to the wrapper's own scheme_.
  TqErr err = TqReplServerBind2(server, name, mq, connection_, replScheme ? replScheme : scheme_,
                                filterScheme);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't bind out-stream with repl-server;out-stream '%s'", name ? name : "");
  return err;
}

// Opens the rows of the first history table whose second field (index 1) is at least revision,
// ordered by that field. Example: revision 42 and field rev give the where clause "rev" >= 42 and
// the order "rev". Without table 0 or a connection, NO_SUCH_TABLE is returned. *recordset is null
// after every failure.
TqErr CDBWrapper::OpenRevisionRecordset(int64_t revision, TqDBRecordset** recordset) {
  *recordset = nullptr;
  nm_TqReplShared::CReplHistTable* writer = tables_.Table(0);
  TqDBTable* table = nullptr;
  TqErr err = writer && connection_
                  ? TqDBOpenTableByName(connection_, writer->TableName(), &table)
                  : TQERR_DB_NO_SUCH_TABLE;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get table;filter '%s'", name_.c_str());
    return err;
  }
  TableRef scheme;
  FieldInfo info{};
  TqDBClausePart* where = nullptr;
  TqDBClausePart* orderBy = nullptr;
  if ((err = TqDBGetSchemeFromTable(table, &scheme.p))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get table scheme;filter '%s'",
                name_.c_str());
  } else if ((err = TqSchemeGetFieldInfoByIndex(scheme.p, 1, &info)) ||
             (err = nm_TqReplShared::checkSqlName(info.name))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get revision field info;filter '%s'",
                name_.c_str());
  } else {
    // The field name is quoted in both clauses (a name that passed the check holds no '"').
    std::string field = std::string("\"") + info.name + "\"";
    std::string whereText = field + " >= " + std::to_string(revision);
    if ((err = TqDBCreateWhere(whereText.c_str(), connection_, &where))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create where statement;filter '%s'",
                  name_.c_str());
    } else if ((err = TqDBCreateOrderBy(field.c_str(), connection_, &orderBy))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create order statement;filter '%s'",
                  name_.c_str());
    } else if ((err = TqDBTableToRecordset(table, where, orderBy, recordset))) {
      *recordset = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create recordset;filter '%s'",
                  name_.c_str());
    }
  }
  // The clauses and the table are released on every path once the table is open; the recordset
  // goes to the caller.
  if (where) TqDBFreeWhere(where);
  if (orderBy) TqDBFreeOrderBy(orderBy);
  TqDBCloseTable(table);
  return err;
}

}  // namespace nm_TqReplInter
