/*
 * Keeps guaranteed messages in a database through the TqDB library: a scheme named Tq_grnt, built
 * from the static text sections below, holds a version table, one row per message, the message
 * block split into numbered parts, and the DUPS table of finished ids. Open starts the library,
 * connects, and creates or rebuilds the tables when the version row is missing or differs;
 * OpenTables then opens the three working tables, which every row method needs. Insert writes a
 * row with all its parts in one transaction, LoadBlock joins the parts again in order, MoveToDups
 * swaps a row for a DUPS row, and ForEachMessage hands every stored row to a visitor. The small
 * Ref holders free each library handle on every return path, and a Transaction rolls back unless
 * it was committed.
 */
#include "router/grnt/grnt_store.h"

#include <cstring>
#include <new>
#include <string>

namespace NS_RouterGRNT {

namespace {

constexpr const char* kCat = "mqgrnt";

// The code relies on this table order: readVersion and createTables take scheme table 0 as the
// version table, and OpenTables maps tables 1 to 3 onto tables_ as message, block and DUPS.
const SchemeTextPair kSchemePairs[] = {{"table", "grnt_db_ver"},
                                       {"table", "grnt_msg"},
                                       {"table", "grnt_msg_block"},
                                       {"table", "grnt_msg_dup"},
                                       {nullptr, nullptr}};
const SchemeTextPair kVerPairs[] = {{"field", "ver,u4"}, {nullptr, nullptr}};
// Insert and ForEachMessage set and get these fields by index 0 to 8, so the field order here is
// the order of their field lists.
const SchemeTextPair kMsgPairs[] = {{"field", "grnt_id,u8"},
                                    {"field", "msg_state,u1"},
                                    {"field", "addr_from,c255"},
                                    {"field", "addr_to,c255"},
                                    {"field", "block_size,u4"},
                                    {"field", "expire_moment,t"},
                                    {"field", "repeat_period,u4"},
                                    {"field", "msg_flags,u4"},
                                    {"field", "llmsg_flags,u4"},
                                    {"index", "IDX_grnt_msg_PK,unique,grnt_id"},
                                    {"index", "IDX_grnt_msg_expmom,expire_moment"},
                                    {nullptr, nullptr}};
// Parts are unique per (grnt_id, part_num); LoadBlock reads them sorted by part_num and needs the
// numbers 0, 1, 2 and on with no gap.
const SchemeTextPair kBlockPairs[] = {{"field", "grnt_id,u8"},
                                      {"field", "part_num,u4"},
                                      {"field", "block_part,b4096"},
                                      {"index", "IDX_grnt_msg_block_PK,unique,grnt_id,part_num"},
                                      {nullptr, nullptr}};
// One row per finished id; PurgeDups deletes the rows whose expire_moment lies before the current
// time.
const SchemeTextPair kDupPairs[] = {{"field", "grnt_id,u8"},
                                    {"field", "expire_moment,t"},
                                    {"index", "IDX_grnt_msg_dup_PK,unique,grnt_id"},
                                    {nullptr, nullptr}};
// One dbscheme section names the tables, then one section per table; a null pair ends each list.
const SchemeTextSection kSections[] = {{"dbscheme:Tq_grnt", kSchemePairs},
                                       {"table:Tq_grnt:grnt_db_ver", kVerPairs},
                                       {"table:Tq_grnt:grnt_msg", kMsgPairs},
                                       {"table:Tq_grnt:grnt_msg_block", kBlockPairs},
                                       {"table:Tq_grnt:grnt_msg_dup", kDupPairs},
                                       {nullptr, nullptr}};
// createGrntScheme passes the address of this pointer to TqSchemeCreateSchemeFromStruct.
const SchemeTextSection* const kSectionList = kSections;

// Indexes into tables_, which OpenTables fills from scheme tables 1 to 3, so kMsg is scheme table
// 1, kBlock table 2 and kDup table 3.
enum TableIdx { kMsg = 0, kBlock = 1, kDup = 2 };

struct TableSchemeRef {
  TqDBTableScheme* p = nullptr;
  ~TableSchemeRef() { TqSchemeFreeTableScheme(p); }
};
struct RecordRef {
  TqDBRecord* p = nullptr;
  ~RecordRef() { TqDBFreeRecord(p); }
};
struct RecordsetRef {
  TqDBRecordset* p = nullptr;
  ~RecordsetRef() { TqDBFreeRecordset(p); }
};
struct WhereRef {
  TqDBClausePart* p = nullptr;
  ~WhereRef() { TqDBFreeWhere(p); }
};
struct OrderByRef {
  TqDBClausePart* p = nullptr;
  ~OrderByRef() { TqDBFreeOrderBy(p); }
};

}  // namespace

TqErr createGrntScheme(TqDBScheme** out) {
  return TqSchemeCreateSchemeFromStruct(out, &kSectionList, "Tq_grnt");
}

// ----------------------------------------------------------------------------- transactions

CGrntStore::Transaction::~Transaction() {
  if (open_) TqDBRollback(store_.connection_);
}

// open_ is set only after a successful begin, so a begin that failed is not rolled back later.
TqErr CGrntStore::Transaction::Begin() {
  TqErr e = TqDBBeginTransaction(store_.connection_);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't begin transaction");
    return e;
  }
  open_ = true;
  return 0;
}

// A Commit without Begin returns 0; this is how MoveToDups with inTransaction set ends without
// committing. A failed commit leaves open_ set, so the destructor rolls back.
TqErr CGrntStore::Transaction::Commit() {
  if (!open_) return 0;
  TqErr e = TqDBCommit(store_.connection_);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't make commit");
    return e;
  }
  open_ = false;
  return 0;
}

// ----------------------------------------------------------------------------- open and close

TqErr CGrntStore::Open(const char* connectString, TqDBScheme* scheme, bool startOnly,
                       bool* recreated, const char* existingFile) {
  // Closing first lets Open be called again on an open store without keeping the old connection.
  Close();
  *recreated = false;
  TqErr e = TqDBStartup();
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't initialize db-library");
    return e;
  }
  // From here on Close balances the startup with TqDBCleanup, on every failure path below as well.
  started_ = true;
  e = TqDBOpenConnection(scheme, connectString, &connection_);
  if (e) {
    // Cleared so that Close does not free a handle the failed open never gave.
    connection_ = nullptr;
    Close();
    // With startOnly a store that cannot be opened counts as absent; that case returns without an
    // error log.
    if (startOnly) return kErrGrntNotExists;
    // The connection text may carry a password: only its masked form reaches the log.
    std::string shown = tq::db::maskPasswords(connectString);
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't open db-connection '%s'", shown.c_str());
    return e;
  }

  int32_t exists = 0;
  e = TqDBCheckTableExistence(connection_, "grnt_db_ver", &exists);
  if (e) {
    Close();
    return e;
  }
  // No version table: with existingFile set the file is refused rather than overwritten; otherwise
  // the tables are built fresh and recreated stays false.
  if (!exists) {
    if (existingFile) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kCat,
                  "The store file is not a guaranteed-delivery store; guaranteed delivery not "
                  "started;file '%s'",
                  existingFile);
      Close();
      return TQERR_DB_WRONG_DB_SCHEME;
    }
    e = createTables(scheme);
    if (e) Close();
    return e;
  }

  uint32_t version = 0;
  e = readVersion(scheme, &version);
  if (e != 0 && e != kErrDbEof) {
    // The store may be sound and only unreadable for now: it stays as it is.
    Close();
    return e;
  }
  // An empty version table (DB:EOF) or another version means the stored tables are not usable;
  // unless startOnly they are all dropped and rebuilt, and recreated tells the caller that stored
  // messages were discarded.
  if (e == kErrDbEof || version != kStoreVersion) {
    if (startOnly) {
      Close();
      return kErrGrntNotExists;
    }
    e = createTables(scheme);
    if (e) {
      Close();
      return e;
    }
    *recreated = true;
  }
  return 0;
}

// 0 with the version; DB:EOF when the table has no row; any other error as it came. The
// statement is typed by the version table's scheme: not every driver can type an untyped
// column (the SQLite3 ODBC driver cannot).
TqErr CGrntStore::readVersion(TqDBScheme* scheme, uint32_t* version) {
  TableSchemeRef ver;
  TqErr e = TqSchemeGetTableByIndex(scheme, 0, &ver.p);
  if (e) return e;
  RecordsetRef rs;
  e = TqDBSQLStatementToRecordset(connection_, "select \"ver\" from \"grnt_db_ver\"", &rs.p,
                                  ver.p);
  if (e) return e;
  // On an empty table this is DB:EOF, returned as is, which Open treats as a store to rebuild.
  e = TqDBRecordsetFetchNext(rs.p);
  if (e) return e;
  RecordRef rec;
  e = TqDBGetRecordFromRecordset(rs.p, &rec.p);
  if (e) return e;
  // size goes in as the room in version and comes back as the bytes read.
  size_t size = sizeof *version;
  return TqDBGetFieldByIndex(rec.p, 0, version, &size);
}

TqErr CGrntStore::dropIfExists(TqDBTableScheme* table) {
  char name[64];
  size_t size = sizeof name;
  TqErr e = TqSchemeGetTableName(table, name, &size);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get TableName from scheme");
    return e;
  }
  int32_t exists = 0;
  e = TqDBCheckTableExistence(connection_, name, &exists);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't CheckTableExistence");
    return e;
  }
  // A table that is absent needs no drop, so a fresh store passes here.
  if (!exists) return 0;
  e = TqDBDeleteTable(connection_, table);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't delete table from scheme");
  return e;
}

TqErr CGrntStore::createTables(TqDBScheme* scheme) {
  TableSchemeRef ver;
  TqErr e = TqSchemeGetTableByIndex(scheme, 0, &ver.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get db-version table from scheme");
    return e;
  }
  // The version table goes first, so that a store half made is never taken as whole.
  e = dropIfExists(ver.p);
  if (e) return e;
  size_t count = 0;
  e = TqSchemeGetTableCount(scheme, &count);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get tables count from scheme");
    return e;
  }
  // Starts at 1 because table 0, the version table, is dropped before the loop and created after
  // it.
  for (uint32_t i = 1; i < count; ++i) {
    TableSchemeRef t;
    e = TqSchemeGetTableByIndex(scheme, i, &t.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get table from scheme;tblIdx %u", i);
      return e;
    }
    e = dropIfExists(t.p);
    if (e) return e;
    e = TqDBCreateTable(connection_, t.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create table;tblIdx %u", i);
      return e;
    }
  }
  // The version table and its row are created last: if any table before them failed, the next Open
  // finds no version table and does not take the store as whole.
  e = TqDBCreateTable(connection_, ver.p);
  // The row is inserted only when the table was created.
  if (e == 0) e = TqDBExecute(connection_, "insert into \"grnt_db_ver\" values (12)");
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't completely create db-version table");
  return e;
}

TqErr CGrntStore::OpenTables(TqDBScheme* scheme) {
  // Uses the connection Open made; a failure leaves the tables opened before it open until Close.
  for (uint32_t i = 1; i <= 3; ++i) {
    TableSchemeRef t;
    TqErr e = TqSchemeGetTableByIndex(scheme, i, &t.p);
    if (e == 0) e = TqDBOpenTable(connection_, t.p, &tables_[i - 1]);
    if (e) {
      tables_[i - 1] = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't open db-table;tblIdx %u", i);
      return e;
    }
  }
  return 0;
}

// Each handle is nulled after it is freed and cleanup runs only after a startup, so Close can be
// called any number of times, as Open does first and on each failure.
void CGrntStore::Close() {
  for (TqDBTable*& t : tables_) {
    if (t) TqDBCloseTable(t);
    t = nullptr;
  }
  if (connection_) TqDBFreeConnection(connection_);
  connection_ = nullptr;
  if (started_) TqDBCleanup();
  started_ = false;
}

// ----------------------------------------------------------------------------- rows

TqErr CGrntStore::whereFor(uint64_t grntId, TqDBClausePart** where) {
  // 256 bytes is ample: the id is at most 20 digits. LoadBlock, DeleteBlock, DeleteRow, MoveToDups
  // and InDups all select by this condition.
  char text[256];
  TqSysSNPrintf(text, sizeof text, "\"grnt_id\"=%I64u", static_cast<unsigned long long>(grntId));
  return TqDBCreateWhere(text, connection_, where);
}

TqErr CGrntStore::Insert(const DbRec_Grnt_msg& row, const void* block) {
  // The row and all its block parts go in one transaction: on any failure the Transaction
  // destructor rolls back, so no row is stored without its block.
  Transaction tx(*this);
  TqErr e = tx.Begin();
  if (e) return e;
  RecordRef rec;
  e = TqDBNewRecord(tables_[kMsg], &rec.p);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 0, &row.grnt_id, 8);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 1, &row.msg_state, 1);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 2, row.addr_from, sizeof row.addr_from);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 3, row.addr_to, sizeof row.addr_to);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 4, &row.block_size, 4);
  // The time field takes 10 bytes, as in MoveToDups and ForEachMessage.
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 5, &row.expire_moment, 10);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 6, &row.repeat_period, 4);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 7, &row.msg_flags, 4);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 8, &row.llmsg_flags, 4);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare message db-record");
    return e;
  }
  e = TqDBInsertRecord(rec.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't insert message db-record");
    return e;
  }
  e = insertParts(row, static_cast<const uint8_t*>(block));
  if (e) return e;
  return tx.Commit();
}

TqErr CGrntStore::insertParts(const DbRec_Grnt_msg& row, const uint8_t* block) {
  uint32_t part = 0;
  // With part size P and block_size 2P+5, parts 0 and 1 hold P bytes each and part 2 holds the
  // last 5; a block_size of 0 stores no part, which LoadBlock accepts.
  for (uint32_t done = 0; done < row.block_size; done += kBlockPartSize, ++part) {
    // n is the smaller of the bytes left and the part size.
    uint32_t n = row.block_size - done < kBlockPartSize ? row.block_size - done : kBlockPartSize;
    // A record per part: a driver may keep the length of a binary value from the statement's
    // first run (the SQLite3 ODBC driver does), which would pad a shorter last part.
    RecordRef rec;
    TqErr e = TqDBNewRecord(tables_[kBlock], &rec.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create message block db-record");
      return e;
    }
    e = TqDBSetFieldByIndex(rec.p, 0, &row.grnt_id, 8);
    if (e == 0) e = TqDBSetFieldByIndex(rec.p, 1, &part, 4);
    if (e == 0) e = TqDBSetFieldByIndex(rec.p, 2, block + done, n);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare message block db-record");
      return e;
    }
    e = TqDBInsertRecord(rec.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't insert message block db-record");
      return e;
    }
  }
  return 0;
}

// The block is sized first and each part is read straight into its place; damaged is set only when
// the stored parts do not match the row (a part too many, a gap, a wrong total), not for library
// or memory failures.
TqErr CGrntStore::LoadBlock(const DbRec_Grnt_msg& row, std::vector<uint8_t>* block,
                            bool* damaged) {
  *damaged = false;
  block->clear();
  try {
    // Out of memory returns without setting damaged, so the caller treats it as a failure to retry
    // rather than a damaged block.
    block->resize(row.block_size);
  } catch (const std::bad_alloc&) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kCat,
                "Not enough memory for load message block from DB;size %u", row.block_size);
    return TQERR_COMMON_NO_MEMORY;
  }
  // Every failure after the resize empties the block and gives its memory back.
  auto fail = [&](TqErr code) {
    block->clear();
    block->shrink_to_fit();
    return code;
  };
  WhereRef where;
  TqErr e = whereFor(row.grnt_id, &where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create WHERE for load message block from DB");
    return fail(e);
  }
  OrderByRef order;
  e = TqDBCreateOrderBy("part_num ASC", connection_, &order.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't create ORDER BY for load message block from DB");
    return fail(e);
  }
  RecordsetRef rs;
  e = TqDBTableToRecordset(tables_[kBlock], where.p, order.p, &rs.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message block table recordset");
    return fail(e);
  }
  uint32_t loaded = 0;
  uint32_t expected = 0;
  for (;;) {
    e = TqDBRecordsetFetchNext(rs.p);
    if (e == kErrDbEof) break;
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't fetch next message block record");
      return fail(e);
    }
    // Checked before the read: with block_size 10 and parts of 6 and 4 bytes, loaded reaches 10
    // after part 1, so a third part means more is stored than the row states.
    if (loaded == row.block_size) {
      *damaged = true;
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                  "The size of the block in a DB more than is expected;msg_size %u" GRNT_MSG_TAIL,
                  row.block_size, GRNT_MSG_ARGS(row));
      return fail(TQERR_COMMON_INTERNAL_ERROR);
    }
    RecordRef rec;
    e = TqDBGetRecordFromRecordset(rs.p, &rec.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message block record from recordset");
      return fail(e);
    }
    uint32_t part = 0;
    size_t size = sizeof part;
    e = TqDBGetFieldByIndex(rec.p, 1, &part, &size);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't get 'partnum' field from message block record");
      return fail(e);
    }
    // Parts come sorted, so a gap shows as a number past the expected one: parts 0 and 2 give
    // expected 1 and the log names the missing range 1-1.
    if (part != expected) {
      *damaged = true;
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                  "Some part(s) of message block are missing (%u-%u)" GRNT_MSG_TAIL, expected,
                  part - 1, GRNT_MSG_ARGS(row));
      return fail(TQERR_COMMON_INTERNAL_ERROR);
    }
    // The read is bounded by the room left in the block: a longer part fails here.
    size = row.block_size - loaded;
    e = TqDBGetFieldByIndex(rec.p, 2, block->data() + loaded, &size);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't get 'blockpart' field from message block record");
      return fail(e);
    }
    // size comes back as the bytes actually read for this part.
    loaded += static_cast<uint32_t>(size);
    ++expected;
  }
  // Too few bytes: a short part or missing trailing parts, such as only part 0 of a two-part
  // block.
  if (loaded != row.block_size) {
    *damaged = true;
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "DB-message block size differs from expected;msg_size %u;loaded_size %u" GRNT_MSG_TAIL,
                row.block_size, loaded, GRNT_MSG_ARGS(row));
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  return 0;
}

// Deletes every part of the id and opens no transaction of its own; the message row is left to
// DeleteRow or MoveToDups.
TqErr CGrntStore::DeleteBlock(const DbRec_Grnt_msg& row) {
  WhereRef where;
  TqErr e = whereFor(row.grnt_id, &where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create WHERE for delete message block");
    return e;
  }
  e = TqDBDeleteRecords(tables_[kBlock], where.p);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't delete message block from DB");
  return e;
}

// Deletes only the message row; its parts stay until DeleteBlock.
TqErr CGrntStore::DeleteRow(const DbRec_Grnt_msg& row) {
  WhereRef where;
  TqErr e = whereFor(row.grnt_id, &where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create WHERE for delete message");
    return e;
  }
  e = TqDBDeleteRecords(tables_[kMsg], where.p);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't delete message from DB");
  return e;
}

TqErr CGrntStore::UpdateState(const DbRec_Grnt_msg& row, uint8_t state) {
  char sql[1024];
  // Both values are formatted as unsigned numbers, so the statement text holds only digits beside
  // the fixed words.
  TqSysSNPrintf(sql, sizeof sql, "UPDATE \"grnt_msg\" SET \"msg_state\"=%u WHERE \"grnt_id\"=%I64u",
                static_cast<unsigned>(state), static_cast<unsigned long long>(row.grnt_id));
  TqErr e = TqDBExecute(connection_, sql);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't update message state in DB" GRNT_MSG_TAIL,
                GRNT_MSG_ARGS(row));
  return e;
}

// Replaces the message row with a DUPS row that expires kDupsKeepSeconds from now; the block parts
// are not touched here.
TqErr CGrntStore::MoveToDups(const DbRec_Grnt_msg& row, bool inTransaction) {
  TqTIME expire;
  TqTimeGetCurrent(&expire);
  TqTimeAddEx(&expire, TQTIME_UNIT_SECOND, static_cast<int32_t>(kDupsKeepSeconds));
  WhereRef where;
  TqErr e = whereFor(row.grnt_id, &where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create WHERE for move message to DUPS");
    return e;
  }
  // With inTransaction set, Begin is never called, so Commit returns 0 and the destructor does not
  // roll back: the caller's own transaction decides.
  Transaction tx(*this);
  if (!inTransaction) {
    e = tx.Begin();
    if (e) return e;
  }
  e = TqDBDeleteRecords(tables_[kMsg], where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't delete message from DB");
    return e;
  }
  RecordRef rec;
  e = TqDBNewRecord(tables_[kDup], &rec.p);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 0, &row.grnt_id, 8);
  if (e == 0) e = TqDBSetFieldByIndex(rec.p, 1, &expire, 10);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare db-record for DUPS table");
    return e;
  }
  e = TqDBInsertRecord(rec.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't insert record into DUPS table");
    return e;
  }
  return tx.Commit();
}

TqErr CGrntStore::InDups(uint64_t grntId, bool* found) {
  *found = false;
  // Read through the table so that the row is typed by the scheme: not every driver can type
  // an untyped u8 column (the SQLite3 ODBC driver cannot).
  WhereRef where;
  TqErr e = whereFor(grntId, &where.p);
  RecordsetRef rs;
  // No order is needed: the unique index allows at most one row for the id.
  if (e == 0) e = TqDBTableToRecordset(tables_[kDup], where.p, nullptr, &rs.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't select record from DUPS");
    return e;
  }
  e = TqDBRecordsetFetchNext(rs.p);
  // A fetched row means the id is in DUPS; DB:EOF means it is not, and both return 0.
  if (e == 0) {
    *found = true;
    return 0;
  }
  if (e == kErrDbEof) return 0;
  TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't fetch from DUPS");
  return e;
}

TqErr CGrntStore::PurgeDups(const TqTIME& now) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Deleting expired messages from DUPS");
  char text[128];
  // The comparison is strict, so a row whose moment equals the current second stays until a later
  // scan.
  TqSysSNPrintf(text, sizeof text, "\"expire_moment\" < '%04u-%02u-%02u %02u:%02u:%02u'",
                static_cast<unsigned>(now.year), static_cast<unsigned>(now.month),
                static_cast<unsigned>(now.day), static_cast<unsigned>(now.hour),
                static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second));
  WhereRef where;
  TqErr e = TqDBCreateWhere(text, connection_, &where.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't create WHERE for delete expired messages from DUPS");
    return e;
  }
  e = TqDBDeleteRecords(tables_[kDup], where.p);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't delete expired messages from DUPS");
  return e;
}

// Visits every message row in the order the recordset gives and stops at the first error, from the
// library or from the visitor, returning it; reaching the end returns 0.
TqErr CGrntStore::ForEachMessage(const std::function<TqErr(const DbRec_Grnt_msg&)>& visit) {
  RecordsetRef rs;
  TqErr e = TqDBTableToRecordset(tables_[kMsg], nullptr, nullptr, &rs.p);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't select messages from DB");
    return e;
  }
  for (;;) {
    e = TqDBRecordsetFetchNext(rs.p);
    if (e == kErrDbEof) return 0;
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't fetch next message record");
      return e;
    }
    RecordRef rec;
    e = TqDBGetRecordFromRecordset(rs.p, &rec.p);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get record from recordset");
      return e;
    }
    DbRec_Grnt_msg row;
    struct Field {
      void* data;
      size_t size;
    } fields[9] = {{&row.grnt_id, 8},         {&row.msg_state, 1},
                   {row.addr_from, sizeof row.addr_from},
                   {row.addr_to, sizeof row.addr_to},
                   {&row.block_size, 4},      {&row.expire_moment, 10},
                   {&row.repeat_period, 4},   {&row.msg_flags, 4},
                   {&row.llmsg_flags, 4}};
    // Each read gets the room of its field; the loop stops at the first failing field.
    for (uint32_t i = 0; i < 9 && e == 0; ++i) {
      size_t size = fields[i].size;
      e = TqDBGetFieldByIndex(rec.p, i, fields[i].data, &size);
    }
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get field from message record");
      return e;
    }
    // The last byte of each address is forced to 0, so the visitor can use them as C strings even
    // when a stored value fills the whole field.
    row.addr_from[sizeof row.addr_from - 1] = '\0';
    row.addr_to[sizeof row.addr_to - 1] = '\0';
    e = visit(row);
    if (e) return e;
  }
}

}  // namespace NS_RouterGRNT
