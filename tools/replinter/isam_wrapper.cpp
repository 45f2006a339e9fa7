/*
 * Implements a replication store over a table-library connection, normally the ISAM cache: it
 * opens connections, posts received records into per-table handles, brackets them in transactions,
 * clears old revisions and binds the connection to a replication server. The current scheme comes
 * from the database (OpenWithStoredScheme) or from the caller (Recreate). OpenWithCurrentScheme
 * then duplicates a pre-opened, already loaded connection into the working one, and openTables
 * fills tables_ in scheme index order. The fields scheme_, connection_, tables_, inTransaction_,
 * preScheme_ and preConnection_ are shared by every method, and most operations require
 * connection_. The online-server subclass adds per-table next-revision seeding and truncation,
 * both done through the connection's own scheme.
 */
#include "tools/replinter/isam_wrapper.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "TqReplISAMCache.h"
#include "common/repl_ds.h"
#include "tools/replinter/db_wrapper.h"

namespace nm_TqReplInter {

namespace {

// A table scheme handed out with a reference, released at the end of the scope.
struct TableRef {
  // Freed by the destructor on every return path, including the early returns inside the per-table
  // loops.
  TqDBTableScheme* p = nullptr;
  ~TableRef() {
    if (p) TqSchemeFreeTableScheme(p);
  }
};

// Same scoped release for a whole scheme, used for the scheme taken from the connection in
// QuickStart and TruncateAll.
struct SchemeRef {
  TqDBScheme* p = nullptr;
  ~SchemeRef() {
    if (p) TqSchemeFreeScheme(p);
  }
};

// ClearOldRev2 flag: the clearing keeps no tombstone of the table's last id.
constexpr uint32_t kClearNoLastId = 0x1;
// Option bits of the cache connection: no rollback log while clearing, online-server tables.
constexpr uint32_t kOptionNoTransactionLog = TBL_OPTION_NO_TRANSACTION_LOG;
constexpr uint32_t kOptionOnlineServer = 0x400;
// PostPreparedEx flag: a tombstone is written whole, also for an id stored nowhere.
constexpr uint32_t kPostTombstoneWhole = 0x4;

}  // namespace

// A null name or connection string becomes an empty string, so later c_str() calls never yield
// null.
CISAMWrapper::CISAMWrapper(const char* name, const char* connectString, bool strictInsert,
                           bool storeOnly, bool removeDeleted)
    : name_(name ? name : ""),
      connect_(connectString ? connectString : ""),
      strictInsert_(strictInsert),
      removeDeleted_(removeDeleted),
      storeOnly_(storeOnly) {}

// scheme_ is freed last, after the working connection, which Recreate opens with that very scheme,
// has been freed by Close.
CISAMWrapper::~CISAMWrapper() {
  // The in-stream closes the store first; a store still open is closed here so that no table
  // handle outlives it.
  Close(true);
  releasePreOpened();
  if (scheme_) TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
}

// Used only for log lines, so the raw string with passwords never reaches the log.
std::string CISAMWrapper::maskedConnect() const {
  return tq::db::maskPasswords(connect_.c_str());
}

// The connection is freed before its scheme, since it was opened with preScheme_; both are nulled,
// so repeated calls do nothing.
void CISAMWrapper::releasePreOpened() {
  if (preConnection_) TqTBLFreeConnection(preConnection_);
  preConnection_ = nullptr;
  if (preScheme_) TqSchemeFreeScheme(preScheme_);
  preScheme_ = nullptr;
}

TqErr CISAMWrapper::SetStoreOnly(bool storeOnly) {
  // A store that removes deleted rows keeps no history a server could publish.
  if (removeDeleted_ && !storeOnly) return TQERR_COMMON_INTERNAL_ERROR;
  storeOnly_ = storeOnly;
  return 0;
}

TqErr CISAMWrapper::PreOpenConnection() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Try to preopen ISAM with current scheme");
  // Holding either handle counts as done; whether its scheme still matches is checked only by
  // OpenWithCurrentScheme.
  if (preScheme_ || preConnection_) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Already done;conn-str %s", maskedConnect().c_str());
    return 0;
  }
  if (!scheme_) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Cannot preopen ISAM,current scheme is absent");
    return TQERR_COMMON_NOT_INITIALIZED;
  }
  TqDBScheme* scheme = nullptr;
  // preScheme_ is a separate scheme object made from scheme_, so freeing one never frees the
  // other.
  if (TqErr err = TqDBMakeNewPtrScheme(scheme_, &scheme)) return err;
  TqTblConnection* connection = nullptr;
  TqErr err = TqTBLOpenConnection(scheme, connect_.c_str(), &connection);
  // A failed open may leave a non-null handle; it is cleared so the cleanup below frees only a
  // connection that really opened.
  if (err) connection = nullptr;
  if (!err) err = TqTBLLoadDatabase(connection);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't preopen ISAM;name '%s';conn-str '%s'",
                name_.c_str(), maskedConnect().c_str());
    if (connection) TqTBLFreeConnection(connection);
    TqSchemeFreeScheme(scheme);
    return err;
  }
  // Both handles are stored only after the open and the load have both succeeded; on any failure
  // neither is kept.
  preScheme_ = scheme;
  preConnection_ = connection;
  return 0;
}

TqErr CISAMWrapper::OpenWithStoredScheme() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Opening ISAM connection with scheme from database; name '%s'",
              name_.c_str());
  // scheme_ outlives Close, so a closed store that still holds a scheme is refused too (0x801C).
  if (connection_ || scheme_) return TQERR_DB_ALREADY_CONNECTED;
  // The pre-opened connection was loaded with the old current scheme, which the stored one
  // replaces.
  releasePreOpened();
  if (TqErr err =
          TqTBLCreateSchemeFromDatabase(&scheme_, connect_.c_str(), kSchemeTable, name_.c_str())) {
    if (scheme_) TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
    TQLOG_GATED(TqLogWarningEx, kLog,
                "Cannot create scheme from database, database not opened, tqerr 0x%X - '%s'", err,
                TqErrGetDescrStr(err));
    // A missing or unreadable stored scheme is not an error: the store stays closed with no
    // scheme, which callers see through IsOpen and GetScheme.
    return 0;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Loaded scheme:");
  DumpScheme(scheme_);
  // The lifenumber is only logged; failing to read it does not stop the open.
  uint32_t lifeNum = 0;
  if (TqErr e = TqSchemeGetLifeNum(scheme_, &lifeNum)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot get lifenumber from scheme");
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "Scheme lifenumber %d", static_cast<int>(lifeNum));
  }
  return OpenWithCurrentScheme();
}

TqErr CISAMWrapper::OpenWithCurrentScheme() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Try to open ISAM with current scheme");
  if (connection_) return TQERR_DB_ALREADY_CONNECTED;
  // The loaded connection is reused only when its scheme equals the current one including indexes
  // (the call answers 1); otherwise it is replaced, and a pre-open failure such as 24 without a
  // scheme is returned.
  if (preConnection_ && TqSchemeEqualSchemesEx(preScheme_, scheme_, TQSCHEME_EQ_INDEXES) == 1) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Used preopened ISAM conn");
  } else {
    releasePreOpened();
    if (TqErr err = PreOpenConnection()) return err;
  }
  // The working connection is a second handle to the pre-opened one, so Close frees only this
  // duplicate and preConnection_ stays loaded for the next open.
  if (TqErr err = TqTBLDuplicateConnectionHandle(preConnection_, &connection_)) {
    connection_ = nullptr;
    return err;
  }
  return openTables();
}

TqErr CISAMWrapper::openTables() {
  size_t count = 0;
  // The count comes from the scheme, so tables_[i] ends up as the handle of the scheme's table i.
  if (TqErr err = TqSchemeGetTableCount(scheme_, &count)) return err;
  for (size_t i = 0; i < count; ++i) {
    TqTblTable* table = nullptr;
    if (TqErr err = TqTBLOpenTableByIndex(connection_, i, &table)) return err;
    // The table's records are the upstream's records of the scheme: their sizes must agree.
    uint64_t size = 0;
    TqErr err = TqTBLGetTableRecSize(table, &size);
    std::unique_ptr<uint8_t[]> buffer;
    if (!err) {
      // A zero record size still allocates one byte; the buffer is zero-filled and serves only as
      // the image for the layout check below.
      buffer.reset(new (std::nothrow) uint8_t[size ? size : 1]());
      if (!buffer) err = TQERR_COMMON_NO_MEMORY;
    }
    if (!err) {
      TableRef scheme;
      TqDBRecord* record = nullptr;
      size_t imageSize = static_cast<size_t>(size);
      err = TqSchemeGetTableByIndex(scheme_, i, &scheme.p);
      // Building an in-memory record of the scheme's table over an image of the table's record
      // size is the layout check; the record is freed at once.
      if (!err) err = TqRecordCreateInMemoryEx(&record, scheme.p, nullptr, &imageSize, buffer.get());
      if (record) TqDBFreeRecord(record);
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't open ISAM table;name '%s';tblIdx %u",
                  name_.c_str(), static_cast<unsigned>(i));
      // The failing table is closed and never listed; the tables listed before it stay in tables_.
      TqTBLCloseTable(table);
      return err;
    }
    // A table is appended only once it has passed the check, which keeps list positions equal to
    // scheme indexes.
    tables_.push_back(table);
  }
  return 0;
}

TqErr CISAMWrapper::Recreate(TqDBScheme* scheme, bool truncate) {
  if (connection_) return TQERR_DB_ALREADY_CONNECTED;
  // The pre-opened connection belongs to a scheme that is about to be deleted or replaced.
  releasePreOpened();

  // Delete: the whole database goes, whatever truncate says.
  if (TqDBScheme* old = scheme_) {
    // scheme_ is cleared before the deletion, so a failed delete leaves the wrapper with no
    // scheme; old is freed on every path.
    scheme_ = nullptr;
    TQLOG_GATED(TqLogInfoEx, kLog, "Deleting database; name '%s'", name_.c_str());
    Close(false);
    TqErr err = TqTBLDeleteSchemeFromDatabase(connect_.c_str(), kSchemeTable, name_.c_str());
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't delete scheme from database;name '%s';conn-str '%s'", name_.c_str(),
                  maskedConnect().c_str());
      TqSchemeFreeScheme(old);
      return err;
    }
    // The stored scheme row goes first, then the tables, which are deleted using the old scheme.
    err = TqTBLDeleteDatabase(connect_.c_str(), old);
    TqSchemeFreeScheme(old);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Failed to delete database;name '%s'",
                  name_.c_str());
      return err;
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Database deleted;name '%s'", name_.c_str());
  }

  // Create.
  if (connection_ || scheme_) return TQERR_COMMON_ALREADY_INITIALIZED;
  TQLOG_GATED(TqLogInfoEx, kLog, "%s database; name '%s'", truncate ? "Checking" : "Creating",
              name_.c_str());
  // The caller keeps its scheme; the wrapper owns only the copy.
  TqDBScheme* copy = nullptr;
  if (TqErr err = TqSchemeCopyScheme(scheme, &copy)) return err;
  TqErr err = TqTBLCreateDatabase(connect_.c_str(), copy, 0);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot create ISAM db with DROP_IF_EXIST opt;conn-str %s", maskedConnect().c_str());
  } else if ((err = TqTBLSaveSchemeToDatabase(copy, connect_.c_str(), kSchemeTable,
                                              name_.c_str()))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't save new scheme to database;name '%s'",
                name_.c_str());
  } else {
    // The connection is opened directly with the copy rather than through a pre-open, so no
    // pre-opened connection exists afterwards.
    if ((err = TqTBLOpenConnection(copy, connect_.c_str(), &connection_))) connection_ = nullptr;
    // A connection that opened but failed to load stays held until Close.
    if (!err) err = TqTBLLoadDatabase(connection_);
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't open ISAM-connection; name '%s';conn-str '%s'", name_.c_str(),
                  maskedConnect().c_str());
  }
  if (err) {
    TqSchemeFreeScheme(copy);
    return err;
  }
  // scheme_ takes ownership of the copy the working connection was opened with.
  scheme_ = copy;
  // If the tables fail their check, the new scheme is dropped and the error returned.
  if ((err = openTables())) {
    TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
  }
  return err;
}

void CISAMWrapper::Close(bool rollback) {
  // Does nothing on a closed store, which makes Close safe to repeat and to call from the
  // destructor.
  if (!connection_) return;
  // The table handles are closed before the rollback, the optional save and the freeing of the
  // connection.
  for (TqTblTable* table : tables_) TqTBLCloseTable(table);
  tables_.clear();
  // The rollback also clears inTransaction_; with rollback false the flag keeps its value.
  if (rollback && inTransaction_) Rollback("on close");
  if (saveOnClose_) TqTBLSaveDatabase(connection_);
  TqTBLFreeConnection(connection_);
  connection_ = nullptr;
}

bool CISAMWrapper::ProcessRecord(TqDBRecord* record, uint32_t tableIndex) {
  if (!connection_) return false;
  void* image = nullptr;
  uint8_t* nulls = nullptr;
  // Only the record's image buffer is posted; the null-flags buffer is fetched but not used.
  TqErr err = TqRecordGetBuffers(record, &image, &nulls);
  // The index is bounded by the opened tables, not by the scheme, before it is used as a
  // subscript.
  if (!err && tableIndex >= tables_.size()) err = TQERR_COMMON_WRONG_ARGUMENTS;
  if (!err) err = TqTBLPostPreparedEx(tables_[tableIndex], image, kPostTombstoneWhole);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't post received record to ISAM table;name '%s';tblIdx %u", name_.c_str(),
                tableIndex);
    return false;
  }
  return true;
}

TqErr CISAMWrapper::BeginTransaction() {
  // Unlike Commit and Rollback, a closed store answers OBJECT_NOT_INITED (6) here.
  if (!connection_) return TQERR_COMMON_OBJECT_NOT_INITED;
  TqErr err = TqTBLBeginTransaction(connection_);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't begin repl-transaction for process received data;name '%s'",
                name_.c_str());
  // The flag is set only when the library began the transaction.
  inTransaction_ = err == 0;
  return err;
}

TqErr CISAMWrapper::Commit(const char* context) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  TqErr err = TqTBLCommit(connection_);
  if (err) {
    // A failed commit is rolled back at once, so no half-applied transaction stays open; the
    // commit's error is what is returned.
    TqTBLRollback(connection_);
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't commit repl-transaction %s;name '%s'",
                context ? context : "", name_.c_str());
  }
  inTransaction_ = false;
  return err;
}

TqErr CISAMWrapper::Rollback(const char* context) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  TqErr err = TqTBLRollback(connection_);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't rollback repl-transaction %s;name '%s'",
                context ? context : "", name_.c_str());
  // The flag is cleared even when the rollback itself fails.
  inTransaction_ = false;
  return err;
}

TqErr CISAMWrapper::ClearDeleted(uint32_t tableIndex, int64_t revision, uint32_t flags) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  TQLOG_GATED(TqLogInfoEx, kLog, "Clear deleted;tblIdx %u;rev %" PRId64 ";name '%s'", tableIndex,
              revision, name_.c_str());
  // The index is checked against tables_, so a table the scheme lacks gives 2 without touching the
  // options.
  if (tableIndex >= tables_.size()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "Couldn't clear deleted records;name '%s';tblIdx %u;rev %" PRId64, name_.c_str(),
                tableIndex, revision);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The clearing runs without the rollback log; the option word is restored whatever the
  // clearing answers, so later transactions can roll back again.
  uint32_t options = 0;
  // Failing to read or set the options returns before anything is cleared.
  if (TqErr err = TqTBLGetOptions(connection_, &options)) return err;
  if (TqErr err = TqTBLSetOptions(connection_, options | kOptionNoTransactionLog)) return err;
  // The revision is passed as unsigned, and kClearNoLastId is always added to the caller's flags,
  // e.g. flags 2 become 3.
  const TqErr err = TqTBLClearOldRev2(tables_[tableIndex], static_cast<uint64_t>(revision),
                                      flags | kClearNoLastId);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't clear deleted records;name '%s';tblIdx %u;rev %" PRId64, name_.c_str(),
                tableIndex, revision);
  // The word is read again and only the no-log bit is removed, so other bits changed meanwhile
  // survive.
  TqErr restore = TqTBLGetOptions(connection_, &options);
  if (!restore) restore = TqTBLSetOptions(connection_, options & ~kOptionNoTransactionLog);
  // The clearing's error takes precedence; a restore failure is reported only when the clearing
  // succeeded.
  return err ? err : restore;
}

TqErr CISAMWrapper::GetNextRevisions(std::vector<int64_t>* revisions) {
  // A closed store, a null pointer and a non-empty list all give 2; the list is never appended to.
  if (!connection_ || !revisions || !revisions->empty()) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme_, &count)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get tables count from scheme;name '%s'",
                name_.c_str());
    return err;
  }
  for (size_t i = 0; i < count; ++i) {
    uint64_t lastId = 0;
    uint64_t lastRevision = 0;
    // A scheme index with no open table gives NO_SUCH_TABLE; entries pushed before a failure stay
    // in the list.
    TqErr err = i < tables_.size()
                    ? TqTBLGetLatestTableIdRevision(tables_[i], &lastId, &lastRevision)
                    : TQERR_DB_NO_SUCH_TABLE;
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't get table last revision;name '%s';tblIdx %u", name_.c_str(),
                  static_cast<unsigned>(i));
      return err;
    }
    // For example, a latest revision of 3 gives 4.
    revisions->push_back(static_cast<int64_t>(lastRevision) + 1);
  }
  return 0;
}

TqErr CISAMWrapper::CheckStoredScheme() {
  // Without a current scheme there is nothing to compare, so this answers 0.
  if (!scheme_) return 0;
  TqDBScheme* stored = nullptr;
  TqErr err =
      TqTBLCreateSchemeFromDatabase(&stored, connect_.c_str(), kSchemeTable, name_.c_str());
  bool drop = false;
  // A database with no scheme table counts as success and drops the current scheme, as a differing
  // stored scheme does.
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

TqErr CISAMWrapper::BindFromSection(TqReplServerHandle server, TQMQ_CONN_HANDLE mq,
                                    const char* section) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  std::string dsSection, dllName;
  if (TqErr err = ReadBindSection(section, &dsSection, &dllName)) return err;
  // An empty plug-in name makes the replication server bind the cache connection itself as an ISAM
  // source.
  if (dllName.empty()) {
    TqErr err = TqReplServerBindFromSectionISAM2(server, mq, connection_, section, 1);
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't bind out-stream with repl-server;out-stream '%s'; section '%s'",
                  name_.c_str(), section);
    return err;
  }
  // A custom data source is made over a DB connection: the cache's own one, where its tables
  // are mirrored (a table connection is no DB connection a plug-in could use).
  TqDBConnection* db = nullptr;
  // A failure to get the DB connection is not fatal: the custom source is bound with a null
  // connection.
  if (TqTBLGetDBConnection(connection_, &db) != 0) db = nullptr;
  TqErr err = BindCustomDS(server, mq, section, dsSection, dllName, db);
  if (db) TqDBFreeConnection(db);
  return err;
}

TqErr CISAMWrapper::Bind(TqReplServerHandle server, const char* name, TQMQ_CONN_HANDLE mq,
                         TqDBScheme* replScheme, TqDBScheme* filterScheme) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  // Without a replication scheme, the store's current scheme is published.
  TqErr err = TqReplServerBind2ISAM(server, name, mq, connection_,
                                    replScheme ? replScheme : scheme_, filterScheme);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't bind out-stream with repl-server;out-stream '%s'", name ? name : "");
  return err;
}

TqErr CISAMWrapper::OpenRevisionRecordset(int64_t, TqDBRecordset** recordset) {
  // The out-pointer is nulled whenever one is given, and the answer does not depend on whether the
  // store is open.
  if (recordset) *recordset = nullptr;
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

// ----------------------------------------------------------------------------- online server

TqErr COnlineServerISAMWrapper::QuickStart(TqReplStream* stream) {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  ITqReplDS* ds = nullptr;
  // The data source comes from the connection; a null one gives WRONG_ARGUMENTS (2).
  if (TqErr err = TqTBLGetReplDS(connection_, &ds)) return err;
  if (!ds) return TQERR_COMMON_WRONG_ARGUMENTS;
  SchemeRef scheme;
  // The scheme is taken from the connection, not from scheme_, and is released by SchemeRef on
  // every return.
  if (TqErr err = TqTBLGetSchemeFromConnection(connection_, &scheme.p)) return err;
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme.p, &count)) return err;
  for (size_t i = 0; i < count; ++i) {
    TableRef table;
    if (TqErr err = TqSchemeGetTableByIndex(scheme.p, i, &table.p)) return err;
    // The name buffer is zero-filled and its size is passed in, so the logged name is terminated
    // even if it is cut.
    char tableName[65] = {};
    size_t size = sizeof tableName;
    if (TqErr err = TqSchemeGetPrimaryTableName(table.p, tableName, &size)) return err;
    int64_t revision = 0;
    // The upstream's next revision is read by the same table index the scheme uses.
    if (TqErr err = TqReplClientGetNextRevision(stream, i, &revision)) return err;
    // The cache's data source ignores the cookie.
    if (TqErr err = ds->SetNextRevision(0, table.p, revision)) return err;
    TQLOG_GATED(TqLogInfoEx, kLog, "Online server's table '%s'  next revision was set to %I64d",
                tableName, revision == 0 ? int64_t{1} : revision);
  }
  return 0;
}

TqErr COnlineServerISAMWrapper::TruncateAll() {
  if (!connection_) return TQERR_DB_NOT_CONNECTED;
  TQLOG_GATED(TqLogInfoEx, kLog,
              "Online server prepare db connection for using: truncate all tables");
  uint32_t options = 0;
  if (TqErr err = TqTBLGetOptions(connection_, &options)) return err;
  // The option is added before any truncation and is never removed afterwards.
  if (TqErr err = TqTBLSetOptions(connection_, options | kOptionOnlineServer)) return err;
  SchemeRef scheme;
  if (TqErr err = TqTBLGetSchemeFromConnection(connection_, &scheme.p)) return err;
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme.p, &count)) return err;
  for (size_t i = 0; i < count; ++i) {
    TqTblTable* table = nullptr;
    // Each table gets its own handle, independent of tables_, closed right after truncation; a
    // failure returns at once, and tables already emptied stay empty.
    if (TqErr err = TqTBLOpenTableByIndex(connection_, i, &table)) return err;
    TqErr err = TqTBLTruncateTable(table);
    TqTBLCloseTable(table);
    if (err) return err;
  }
  return 0;
}

}  // namespace nm_TqReplInter
