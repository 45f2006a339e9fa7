// The DB data source over real databases: a SQLite file through the TqDBSQLite3 driver and the
// same kind of file through the ODBC driver. Rows are written with plain SQL; what the slots
// answer comes from the slot contract (ascending revisions, inclusive bounds, live rows only).
#include "repl/server/repl_db.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "db/testing/odbc_backends.h"
#include "repl/server/testing/server_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using Rows = std::vector<std::pair<int64_t, int64_t>>;  // (id, rev)

// Each test gets a fresh temp file, the scheme "rs" from a generated INI, a table rt created with
// SQL, and a TqReplDB over a duplicate of the fixture's connection handle; it runs once per driver
// name.
class ReplDbSource : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string bin = std::string(TQ_BINARY_DIR "/bin/");
    std::string file = dir_.file("r.db");
    std::string ini = dir_.write("s.ini", replservertest::replSchemeIni("rs", 0, "i8", "ix_rev,unique,rev", false));
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "rs"), 0u);
    std::string settings = dir_.write("db.ini", "");
    std::string text;
    // "SQLite3" opens the file with the native driver; any other parameter opens it through the
    // ODBC driver, using the test's own ODBC setup. The connection text is driver path, settings
    // file and target, separated by semicolons.
    if (std::string(GetParam()) == "SQLite3") {
      text = bin + "TqDBSQLite3;" + settings + ";" + file;
    } else {
      tqtest::useOwnOdbcInst();
      text = bin + "TqDBODBC;" + settings + ";" + tqtest::sqliteBackend(file).odbc;
    }
    ASSERT_EQ(TqDBOpenConnection(scheme_, text.c_str(), &db_), 0u);
    ASSERT_EQ(TqDBExecute(db_, "CREATE TABLE rt (id bigint, rev bigint, act bigint, "
                               "val varchar(20), d decimal(10,2), t datetime)"),
              0u);
    ASSERT_EQ(TqSchemeGetTableByName(scheme_, "rt", &table_), 0u);
    TqDBConnection* copy = nullptr;
    // The duplicate is the reference the data source takes over, so db_ can still be closed
    // separately in TearDown.
    ASSERT_EQ(TqDBDuplicateConnectionHandle(db_, &copy), 0u);
    ds_ = new nm_TqReplUtils::TqReplDB(copy);
  }
  void TearDown() override {
    // The destructor is private, so the data source goes through Release.
    if (ds_) ds_->Release();
    TqSchemeFreeTableScheme(table_);
    if (db_) TqDBCloseConnection(db_);
    TqSchemeFreeScheme(scheme_);
  }
  // val is 'v' plus the id; d and t stay unset, so only id, rev, act and val carry data.
  void insert(int64_t id, int64_t rev, int64_t act) {
    std::string sql = "INSERT INTO rt (id, rev, act, val) VALUES (" + std::to_string(id) + ", " +
                      std::to_string(rev) + ", " + std::to_string(act) + ", 'v" +
                      std::to_string(id) + "')";
    ASSERT_EQ(TqDBExecute(db_, sql.c_str()), 0u) << sql;
  }
  struct Walk {
    Rows rows;
    // With SIZE_MAX the walk never asks to stop.
    size_t stopAfter = SIZE_MAX;
  };
  static TqErr collect(TqDBRecord* record, void* context) {
    auto* walk = static_cast<Walk*>(context);
    int64_t id = 0, rev = 0;
    EXPECT_EQ(TqRecordGetFieldByIndexINT64(record, 0, &id), 0u);
    EXPECT_EQ(TqRecordGetFieldByIndexINT64(record, 1, &rev), 0u);
    walk->rows.emplace_back(id, rev);
    // Once stopAfter rows are collected, TQERR_DB_BUSY ends the enumeration, and EnumRecords
    // returns that code.
    return walk->rows.size() >= walk->stopAfter ? TQERR_DB_BUSY : 0;
  }
  TqErr enumerate(int64_t low, int64_t high, uint32_t flags, Walk* walk) {
    return ds_->EnumRecords(0, nullptr, nullptr, table_, low, high, flags, &collect, walk);
  }

  tqtest::LogCapture log_;
  tqtest::TempDir dir_{"tqrepldb"};
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBConnection* db_ = nullptr;
  nm_TqReplUtils::TqReplDB* ds_ = nullptr;
};

// Revisions are inserted out of id order, and the row with rev 20 has act 3, so it counts as
// deleted.
TEST_P(ReplDbSource, EnumRecordsAscendingWithinTheBounds) {
  insert(1, 30, 0);
  insert(2, 10, 0);
  insert(3, 20, 3);  // deleted
  insert(4, 40, 0);
  struct {
    int64_t low, high;
    uint32_t flags;
    Rows rows;
  } cases[] = {
      {0, 0, 0, {{2, 10}, {3, 20}, {1, 30}, {4, 40}}},
      {20, 0, 0, {{3, 20}, {1, 30}, {4, 40}}},
      {20, 30, 1, {{3, 20}, {1, 30}}},
      {0, INT64_MAX, 3, {{2, 10}, {1, 30}, {4, 40}}},
      {31, 30, 1, {}},
      {-5, -1, 1, {}},
  };
  // As the expected rows show, flag 1 applies high and flag 2 keeps only act 0 rows. {20, 0, 0}
  // ignores high; {31, 30, 1} and {-5, -1, 1} select nothing.
  for (const auto& c : cases) {
    Walk walk;
    EXPECT_EQ(enumerate(c.low, c.high, c.flags, &walk), 0u)
        << c.low << ".." << c.high << ::testing::PrintToString(tqtest::LogCapture::lines());
    EXPECT_EQ(walk.rows, c.rows) << c.low << ".." << c.high << " flags " << c.flags;
  }
  Walk stopped;
  stopped.stopAfter = 2;
  // The callback stops after the second row in revision order, so ids 2 and 3 are seen and its
  // code comes back.
  EXPECT_EQ(enumerate(0, 0, 0, &stopped), TQERR_DB_BUSY);
  EXPECT_EQ(stopped.rows, (Rows{{2, 10}, {3, 20}}));
  // A null table or a null callback is rejected with 2 before any query runs.
  EXPECT_EQ(ds_->EnumRecords(0, nullptr, nullptr, nullptr, 0, 0, 0, &collect, &stopped), 2u);
  EXPECT_EQ(ds_->EnumRecords(0, nullptr, nullptr, table_, 0, 0, 0, nullptr, &stopped), 2u);
}

// On an empty table the minimum and first live revisions are INT64_MAX and the next revision is 0.
TEST_P(ReplDbSource, RevisionQueries) {
  int64_t value = 0;
  EXPECT_EQ(ds_->GetMinRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, INT64_MAX);
  EXPECT_EQ(ds_->GetFirstLiveRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, INT64_MAX);
  EXPECT_EQ(ds_->GetNextRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, 0);
  insert(1, 5, 1);
  insert(2, 7, 0);
  insert(3, 9, 3);
  Walk walk;
  // After revisions 5 (act 1), 7 (act 0) and 9 (act 3), only id 2 is live. The minimum is 5, the
  // first live is 7, and the next revision is 10, one past the highest.
  EXPECT_EQ(enumerate(0, 0, 2, &walk), 0u);
  EXPECT_EQ(walk.rows, (Rows{{2, 7}}));
  EXPECT_EQ(ds_->GetMinRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(ds_->GetFirstLiveRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ds_->GetNextRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, 10);
  using Slot = TqErr (nm_TqReplUtils::TqReplDB::*)(uintptr_t, TqDBTableScheme*, int64_t*);
  // All three revision slots reject a null table or a null out pointer with 2.
  for (Slot slot : {Slot{&nm_TqReplUtils::TqReplDB::GetMinRevision},
                     &nm_TqReplUtils::TqReplDB::GetFirstLiveRevision,
                     &nm_TqReplUtils::TqReplDB::GetNextRevision}) {
    EXPECT_EQ((ds_->*slot)(0, nullptr, &value), 2u);
    EXPECT_EQ((ds_->*slot)(0, table_, nullptr), 2u);
  }
}

// A table whose rows all have nonzero act answers like an empty one for live queries: no rows and
// INT64_MAX.
TEST_P(ReplDbSource, AllDeletedTableGivesNoLiveRows) {
  insert(1, 1, 1);
  insert(2, 2, 2);
  Walk walk;
  EXPECT_EQ(enumerate(0, 0, 2, &walk), 0u);
  EXPECT_TRUE(walk.rows.empty());
  int64_t value = 0;
  EXPECT_EQ(ds_->GetFirstLiveRevision(0, table_, &value), 0u);
  EXPECT_EQ(value, INT64_MAX);
}

TEST_P(ReplDbSource, FixedAnswersOfTheDbSource) {
  uintptr_t cookie = 77;
  EXPECT_EQ(ds_->AttachServer(scheme_, &cookie), 0u);
  EXPECT_EQ(cookie, 77u);  // no cookie of its own
  EXPECT_EQ(ds_->DetachServer(cookie), 0u);
  tq::CServiceDriver* holder = nullptr;
  EXPECT_EQ(ds_->GetServiceDriver(&holder), TQERR_COMMON_NOT_SUPPORTED);
  uint8_t online = 1;
  EXPECT_EQ(ds_->IsOnlineServerTable(0, table_, &online), 0u);
  EXPECT_EQ(online, 0u);
  int64_t value = 0;
  EXPECT_EQ(ds_->GetFirstOnlineRevision(0, table_, &value), TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_EQ(ds_->SetNextRevision(0, table_, 4), TQERR_COMMON_NOT_IMPLEMENTED);
  TqDBScheme* scheme = nullptr;
  EXPECT_EQ(ds_->GetScheme(nullptr), 2u);
  ASSERT_EQ(ds_->GetScheme(&scheme), 0u);
  EXPECT_EQ(scheme, scheme_);
  TqSchemeFreeScheme(scheme);
  EXPECT_TRUE(ds_->IsSameSource(db_));  // the duplicate is the same handle
  EXPECT_FALSE(ds_->IsSameSource(nullptr));
  EXPECT_FALSE(ds_->IsSameSource(&value));
}

// Every test runs twice, once per driver.
INSTANTIATE_TEST_SUITE_P(Drivers, ReplDbSource, ::testing::Values("SQLite3", "SQLite3_ODBC"));

}  // namespace
