/*
 * Tests the in-memory connection through the public driver calls: connect states, detaching of
 * table handles on disconnect and on freeing, and the nesting rules of transactions. It also
 * covers rollback across two tables, corruption by a failed undo and truncate inside a
 * transaction. The helpers build records of table T from its field offsets, insert them and count
 * rows.
 */
#include "tbl/isam/database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tbl/testing/tables.h"

namespace {

using NS_TqISAM::CTable;

// Table T has an i8 id with a unique index and a non-unique index on g; table U has a unique index
// on a ten-char name.
constexpr const char* kScheme =
    "[dbscheme:S]\ntable=T\ntable=U\n[table:S:T]\nfield=id,i8\nfield=g,i4\nindex=PK,unique,id\n"
    "index=GX,g\n[table:S:U]\nfield=name,c10\nindex=NK,unique,name\n";

class Connection : public tbltest::TblFixture {
 protected:
  // A zeroed buffer of the record size with id and g copied to their field offsets; only fields 0
  // and 1 are written, so it suits table T.
  std::vector<char> rec(CTable* t, int64_t id, int32_t g) {
    std::vector<char> r(t->StructSize(), 0);
    std::memcpy(r.data() + t->Fields()[0].offset, &id, 8);
    std::memcpy(r.data() + t->Fields()[1].offset, &g, 4);
    return r;
  }
  // Returns the slot address, which later checks compare after a rollback.
  void* put(CTable* t, int64_t id, int32_t g) {
    void* slot = nullptr;
    auto r = rec(t, id, g);
    EXPECT_EQ(insert(t, r.data(), &slot), 0u);
    return slot;
  }
  uint64_t count(CTable* t) {
    uint64_t n = 0;
    EXPECT_EQ(t->GetRecsCount(&n), 0u);
    return n;
  }
};

TEST_F(Connection, ConnectStates) {
  TqDBScheme* s = mustLoad(kScheme);
  ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
  TqTblTable* t = nullptr;
  TqDBScheme* got = nullptr;
  // Before Connect there are no tables and no scheme, and both options read as on, giving 0.
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &t), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), TQERR_DB_NOT_CONNECTED);
  uint32_t options = 1;
  EXPECT_EQ(TqTBLGetOptions(conn_, &options), 0u);
  EXPECT_EQ(options, 0u);

  // A null scheme leaves the connection unconnected.
  EXPECT_EQ(TqTBLConnect(conn_, nullptr, ""), TQERR_COMMON_WRONG_ARGUMENTS);
  // The null scheme gets past the copy step; the error is logged by the table-count step.
  EXPECT_TRUE(logged({"tqisam", "error", "Couldn't get tables count from scheme"}));
  EXPECT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), TQERR_DB_NOT_CONNECTED);

  ASSERT_EQ(TqTBLConnect(conn_, s, ""), 0u);
  EXPECT_TRUE(logged({"Connection opened;db-connect ''"}));
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_ALREADY_CONNECTED);
  ASSERT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), 0u);
  // The scheme handed back is the caller's own pointer; freeing it gives back what GetScheme took.
  EXPECT_EQ(got, s);
  TqSchemeFreeScheme(got);
  // Index 2 is one past the last of the two tables, and a null out is refused as well.
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 2, &t), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 1, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  ASSERT_EQ(TqTBLOpenTableByIndex(conn_, 1, &t), 0u);
  uint64_t number = 9;
  EXPECT_EQ(TqTBLGetTableInfo(t, &number, nullptr), 0u);
  // Table info reports the index the table was opened by.
  EXPECT_EQ(number, 1u);
  TqTBLCloseTable(t);
}

TEST_F(Connection, SchemeWithoutTablesConnects) {
  // A scheme with no tables still connects and its scheme can be read; every table index is
  // refused.
  TqDBScheme* s = keep(IntCreateScheme("Empty"));
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;", &conn_), 0u);
  TqTblTable* t = nullptr;
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &t), TQERR_COMMON_WRONG_ARGUMENTS);
  TqDBScheme* got = nullptr;
  EXPECT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), 0u);
  TqSchemeFreeScheme(got);
}

TEST_F(Connection, TransactionLogOptionHoldsUntilTheNextConnect) {
  TqDBScheme* s = mustLoad(kScheme);
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;{0x40}", &conn_), 0u);
  uint32_t options = 0;
  EXPECT_EQ(TqTBLGetOptions(conn_, &options), 0u);
  EXPECT_EQ(options, 0x40u);
  // Without the log a rollback has nothing to undo: the change stays.
  CTable* t = table(0);
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  put(t, 1, 1);
  EXPECT_EQ(TqTBLRollback(conn_), 0u);
  EXPECT_EQ(count(t), 1u);

  // Disconnect keeps the option; the next Connect switches the log back on.
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  EXPECT_EQ(TqTBLGetOptions(conn_, &options), 0u);
  EXPECT_EQ(options, 0x40u);
  ASSERT_EQ(TqTBLConnect(conn_, s, ""), 0u);
  EXPECT_EQ(TqTBLGetOptions(conn_, &options), 0u);
  EXPECT_EQ(options, 0u);
}

TEST_F(Connection, DisconnectDetachesTableHandles) {
  CTable* t = open(kScheme);
  put(t, 1, 1);
  put(t, 2, 1);
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  EXPECT_TRUE(logged({"Connection closed;db-connect ''"}));
  // Disconnect truncates each table, so a handle held across it counts zero rows, while the other
  // calls report NOT_CONNECTED and the connection offers no tables.
  EXPECT_EQ(count(t), 0u);
  EXPECT_EQ(TqTBLTruncateTable(tables_[0]), TQERR_DB_NOT_CONNECTED);
  TqDBTableScheme* ts = nullptr;
  EXPECT_EQ(TqTBLGetSchemeFromTable(tables_[0], &ts), TQERR_DB_NOT_CONNECTED);
  uint64_t n = 0;
  EXPECT_EQ(TqTBLGetTableInfo(tables_[0], &n, nullptr), TQERR_DB_NOT_CONNECTED);
  TqTblTable* again = nullptr;
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &again), TQERR_COMMON_WRONG_ARGUMENTS);
}

// A table handle kept after its connection was freed still answers, from the shared block.
TEST_F(Connection, TableHandleOutlivesItsConnection) {
  TqDBScheme* s = mustLoad(kScheme);
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;", &conn_), 0u);
  TqTblTable* t = nullptr;
  ASSERT_EQ(TqTBLOpenTableByIndex(conn_, 0, &t), 0u);
  put(static_cast<CTable*>(t), 7, 7);
  // Freeing the connection disconnects it, but the handle's shared block survives, so the handle
  // answers without its connection.
  ASSERT_EQ(TqTBLFreeConnection(conn_), 0u);
  conn_ = nullptr;
  EXPECT_EQ(TqTBLTruncateTable(t), TQERR_DB_NOT_CONNECTED);
  TqTblConnection* back = nullptr;
  EXPECT_EQ(TqTBLGetTableInfo(t, nullptr, &back), TQERR_DB_NOT_CONNECTED);
  uint64_t size = 0;
  // Record size and count still answer; the count is zero because the disconnect truncated the
  // table.
  EXPECT_EQ(TqTBLGetTableRecSize(t, &size), 0u);
  EXPECT_EQ(TqTBLGetRecsCount(t, &size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TqTBLCloseTable(t), 0u);
}

TEST_F(Connection, NestedTransactionMisuse) {
  open(kScheme);
  // In BBRC the rollback closes the inner level and marks the transaction, so the commit closes
  // the outer level but is refused. In BRR the second rollback fails because depth is already 0.
  // In BBRB the nested begin after the rollback is refused.
  struct Case {
    const char* steps;  // B begin, C commit, R rollback
    std::vector<TqErr> codes;
  } cases[] = {
      {"BBRC", {0, 0, 0, TQERR_DB_COMMIT_AFTER_ROLLBACK}},
      {"BRR", {0, 0, TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION}},
      {"BBRB", {0, 0, 0, TQERR_DB_NESTED_TRANSACTION_AFTER_ROLLBACK}},
      {"C", {TQERR_DB_COMMIT_WITHOUT_TRANSACTION}},
      {"R", {TQERR_DB_ROLLBACK_WITHOUT_TRANSACTION}},
      {"BBCC", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; c.steps[i]; ++i) {
      TqErr rc = c.steps[i] == 'B' ? TqTBLBeginTransaction(conn_)
                 : c.steps[i] == 'C' ? TqTBLCommit(conn_)
                                     : TqTBLRollback(conn_);
      EXPECT_EQ(rc, c.codes[i]) << c.steps << " step " << i;
    }
    // Unwind whatever depth is left, then the next Begin starts clean.
    while (db()->Depth() > 0) TqTBLRollback(conn_);
    tqtest::LogCapture::clear();
    EXPECT_EQ(TqTBLBeginTransaction(conn_), 0u) << c.steps;
    EXPECT_TRUE(logged({"tqisam", "Transaction started"})) << c.steps;
    EXPECT_EQ(TqTBLCommit(conn_), 0u);
    EXPECT_TRUE(logged({"Transaction commited"}));
  }
}

TEST_F(Connection, RollbackRestoresTwoTablesAndAddresses) {
  CTable* t = open(kScheme);
  CTable* u = table(1);
  // a and na are kept so the test can check that the rollback puts the records back at the same
  // addresses.
  void* a = put(t, 1, 10);
  std::vector<char> name(u->StructSize(), 0);
  std::strcpy(name.data(), "alpha");
  void* na = nullptr;
  ASSERT_EQ(insert(u, name.data(), &na), 0u);

  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  put(t, 2, 20);
  auto changed = rec(t, 1, 99);
  ASSERT_EQ(update(t, a, changed.data(), 0), 0u);
  ASSERT_EQ(remove(u, na), 0u);
  std::strcpy(name.data(), "beta");
  ASSERT_EQ(insert(u, name.data()), 0u);
  // Undoes, newest first, the insert of beta, the delete of alpha, the update of id 1 and the
  // insert of id 2.
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  EXPECT_TRUE(logged({"Transaction rolled back"}));

  EXPECT_EQ(count(t), 1u);
  EXPECT_EQ(count(u), 1u);
  auto original = rec(t, 1, 10);
  EXPECT_EQ(std::memcmp(a, original.data(), original.size()), 0);
  EXPECT_STREQ(static_cast<char*>(na), "alpha");
  // Walking U's unique index finds only alpha, so beta's entry went with the undo.
  auto all = walk(u->Indexes()[0], nullptr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], na);
}

// An entry whose undo fails.
struct FailingUndo final : NS_TqISAM::CTranOper {
  TqErr Undo() override { return TQERR_COMMON_INTERNAL_ERROR; }
};

TEST_F(Connection, FailedUndoCorruptsTheConnectionUntilDisconnect) {
  TqDBScheme* s = mustLoad(kScheme);
  CTable* t = open(kScheme);
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  put(t, 1, 1);
  // The failing entry sits between the two inserts, so the undo removes id 2, stops at that entry
  // and leaves id 1.
  ASSERT_NE(db()->Log().Push<FailingUndo>(), nullptr);
  put(t, 2, 2);
  EXPECT_EQ(TqTBLRollback(conn_), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(logged({"tqisam", "fatal", "Error in rollback operation. Database corrupted."}));
  EXPECT_EQ(count(t), 1u);  // undone down to the failing entry, no further

  TqTblTable* again = nullptr;
  // Every call on the connection or its tables now refuses, a new Connect included.
  EXPECT_EQ(TqTBLBeginTransaction(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLCommit(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLRollback(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &again), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLTruncateTable(tables_[0]), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_DATABASE_IS_CORRUPTED);

  // Disconnect clears the flag; after reconnecting the tables are new and empty, and a rollback
  // with nothing logged succeeds.
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  ASSERT_EQ(TqTBLConnect(conn_, s, ""), 0u);
  EXPECT_EQ(TqTBLBeginTransaction(conn_), 0u);
  CTable* fresh = table(0);
  EXPECT_EQ(count(fresh), 0u);
  EXPECT_EQ(TqTBLRollback(conn_), 0u);
}

TEST_F(Connection, TruncateRefusedInsideATransaction) {
  CTable* t = open(kScheme);
  put(t, 1, 1);
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  // Refused while a transaction is open, and the row stays; after the commit the same call empties
  // the table.
  EXPECT_EQ(TqTBLTruncateTable(tables_[0]), TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION);
  EXPECT_EQ(count(t), 1u);
  ASSERT_EQ(TqTBLCommit(conn_), 0u);
  EXPECT_EQ(TqTBLTruncateTable(tables_[0]), 0u);
  EXPECT_EQ(count(t), 0u);
}

}  // namespace
