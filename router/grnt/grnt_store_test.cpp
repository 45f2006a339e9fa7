// The guaranteed-delivery store on SQLite3 file databases, through the embedded SQLite3 driver
// and through the ODBC driver on the SQLite3 ODBC driver; the sqlite3 command-line tool reads
// and damages the files.
#include "router/grnt/grnt_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/testing/odbc_backends.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterGRNT::CGrntStore;
using NS_RouterGRNT::DbRec_Grnt_msg;

using tqtest::sqlite3;

// Formats a time as "YYYY-MM-DD hh:mm:ss.mmm" with the milliseconds passed separately, the same
// text the store writes into expire_moment (see the "2031-02-03 04:05:06.007" check), so rows
// inserted by hand with the sqlite3 tool compare with the store's own.
std::string timeText(const TqTIME& t, int msec) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, msec);
  return text;
}

// Only id, state and block size vary; addresses, expiry, repeat period 300 and flags 3 are fixed,
// and llmsg_flags keeps its default 0, which the whole-row check expects.
DbRec_Grnt_msg row(uint64_t id, uint8_t state, uint32_t blockSize) {
  DbRec_Grnt_msg r;
  r.grnt_id = id;
  r.msg_state = state;
  std::strcpy(r.addr_from, "N1.src");
  std::strcpy(r.addr_to, "N2.dst");
  r.block_size = blockSize;
  // Milliseconds 7 are given here so the checks can see them survive a round trip, both as ".007"
  // in the file and as msec 7 from ForEachMessage.
  TqTimeGetFromStr(&r.expire_moment, "2031/02/03 04:05:06.007");
  r.repeat_period = 300;
  r.msg_flags = 3;
  return r;
}

// Byte i is i*7+1 cut to 8 bits (byte 37 is 260, so 4), so parts differ from one another and a
// lost or reordered part changes the block compared.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

enum class Driver { Sqlite3, Odbc };

class GrntStore : public tqtest::ProcessLogTest, public ::testing::WithParamInterface<Driver> {
 protected:
  // Each parameter gets its own grnt.db in the temporary directory; the ODBC connect string is
  // built for the same file, so q() reads what either driver wrote.
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(NS_RouterGRNT::createGrntScheme(&scheme_), 0u);
    db_ = dir_.file("grnt.db");
    if (GetParam() == Driver::Sqlite3) {
      connect_ = "TqDBSQLite3.dll;;" + db_;
    } else {
      tqtest::useOwnOdbcInst();
      connect_ = "TqDBODBC.dll;;" + tqtest::sqliteBackend(db_).odbc;
    }
  }
  // The store is closed before the scheme it opened its tables from is freed.
  void TearDown() override {
    store_.Close();
    TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  // OpenTables runs only after a successful Open; *recreated is written even on failure, then
  // holding false unless Open set it.
  TqErr open(bool startOnly, bool* recreated = nullptr) {
    bool r = false;
    TqErr e = store_.Open(connect_.c_str(), scheme_, startOnly, &r);
    if (e == 0) e = store_.OpenTables(scheme_);
    if (recreated) *recreated = r;
    return e;
  }
  // Rows come back joined by newlines and columns by '|'; a statement that returns no rows gives
  // "", which the damage steps assert.
  std::string q(const std::string& sql) { return sqlite3(db_, sql); }

  tqtest::TempDir dir_{"tqgrntstore"};
  TqDBScheme* scheme_ = nullptr;
  std::string db_;
  std::string connect_;
  CGrntStore store_;
};

// recreated starts true so the test sees Open clear it for a brand-new file.
TEST_P(GrntStore, OpenCreatesTheFourTablesWithVersion12) {
  bool recreated = true;
  ASSERT_EQ(open(true, &recreated), 0u);
  EXPECT_FALSE(recreated);  // a new store is created, not recreated
  EXPECT_EQ(q("select ver from grnt_db_ver"), "12");
  EXPECT_EQ(q("select name from sqlite_master where type='table' order by name"),
            "grnt_db_ver\ngrnt_msg\ngrnt_msg_block\ngrnt_msg_dup");
  EXPECT_EQ(q("select name from pragma_table_info('grnt_msg') order by cid"),
            "grnt_id\nmsg_state\naddr_from\naddr_to\nblock_size\nexpire_moment\nrepeat_period\n"
            "msg_flags\nllmsg_flags");
}

// Another version or no row: left alone when only starting, recreated on demand. A version
// table that cannot be read is never recreated.
TEST_P(GrntStore, VersionDecidesBetweenKeepingAndRecreating) {
  // startOnly 0 means any non-zero code is accepted: the view over a missing table fails while
  // reading the version rather than giving MQ:GRNT_NOT_EXISTS.
  struct Case {
    const char* damage;
    TqErr startOnly;  // what a start-only open answers
    bool recreate;    // a demand open recreates
  } cases[] = {
      {"update grnt_db_ver set ver=11", 0x601B, true},
      {"delete from grnt_db_ver", 0x601B, true},
      {"drop table grnt_db_ver; create view grnt_db_ver as select ver from missing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // No file exists yet, so this demand open creates the store.
    ASSERT_EQ(open(false), 0u);
    ASSERT_EQ(store_.Insert(row(1, 20, 3), "abc"), 0u);
    store_.Close();
    ASSERT_EQ(q(c.damage), "");

    TqErr e = open(true);
    if (c.startOnly) EXPECT_EQ(e, c.startOnly);
    else EXPECT_NE(e, 0u);
    // Whatever the error, a start-only open leaves nothing open and the message row untouched.
    EXPECT_FALSE(store_.IsOpen());
    EXPECT_EQ(q("select count(*) from grnt_msg"), "1");

    bool recreated = false;
    e = open(false, &recreated);
    if (c.recreate) {
      EXPECT_EQ(e, 0u);
      EXPECT_TRUE(recreated);
      EXPECT_EQ(q("select ver from grnt_db_ver"), "12");
      EXPECT_EQ(q("select count(*) from grnt_msg"), "0");
      EXPECT_EQ(q("select count(*) from grnt_msg_block"), "0");
    } else {
      EXPECT_NE(e, 0u);
      EXPECT_FALSE(store_.IsOpen());
      EXPECT_EQ(q("select count(*) from grnt_msg"), "1");
    }
    store_.Close();
    // The file is removed so the next case starts from a new store.
    std::remove(db_.c_str());
  }
}

TEST_P(GrntStore, BlocksAreCutIntoPartsOf4096AndPutBackTogether) {
  ASSERT_EQ(open(true), 0u);
  struct Case {
    uint64_t id;
    uint32_t size;
    const char* parts;  // part_num|length per row
  } cases[] = {{1, 4096, "0|4096"}, {2, 4097, "0|4096\n1|1"}, {3, 9000, "0|4096\n1|4096\n2|808"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> block = pattern(c.size);
    ASSERT_EQ(store_.Insert(row(c.id, 10, c.size), block.data()), 0u);
    EXPECT_EQ(q("select part_num, length(block_part) from grnt_msg_block where grnt_id=" +
                std::to_string(c.id) + " order by part_num"),
              c.parts);
    std::vector<uint8_t> back;
    // damaged starts true so a successful load must clear it.
    bool damaged = true;
    EXPECT_EQ(store_.LoadBlock(row(c.id, 10, c.size), &back, &damaged), 0u);
    EXPECT_FALSE(damaged);
    EXPECT_EQ(back, block);
  }
  // The whole row as it was given.
  EXPECT_EQ(q("select grnt_id, msg_state, addr_from, addr_to, block_size, expire_moment, "
              "repeat_period, msg_flags, llmsg_flags from grnt_msg where grnt_id=2"),
            "2|10|N1.src|N2.dst|4097|2031-02-03 04:05:06.007|300|3|0");
  std::vector<DbRec_Grnt_msg> rows;
  // Returning 0 keeps the walk going; the checks take rows[1] for message 2, so the walk is
  // expected in id order.
  ASSERT_EQ(store_.ForEachMessage([&](const DbRec_Grnt_msg& r) {
    rows.push_back(r);
    return TqErr{0};
  }),
            0u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].block_size, 4097u);
  EXPECT_STREQ(rows[1].addr_to, "N2.dst");
  EXPECT_EQ(rows[1].expire_moment.msec, 7u);
  EXPECT_EQ(rows[1].msg_flags, 3u);
}

TEST_P(GrntStore, DamagedBlocksAreReportedWithTheirSizes) {
  ASSERT_EQ(open(true), 0u);
  std::vector<uint8_t> block = pattern(9000);
  ASSERT_EQ(store_.Insert(row(7, 10, 9000), block.data()), 0u);
  std::vector<uint8_t> back;
  bool damaged = false;

  // Parts 0 and 2 remain, so the gap 1-1 is logged and code 3 returned; the stored rows are not
  // deleted.
  ASSERT_EQ(q("delete from grnt_msg_block where part_num=1"), "");
  EXPECT_EQ(store_.LoadBlock(row(7, 10, 9000), &back, &damaged), 3u);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(tqtest::LogCapture::has({"Some part(s) of message block are missing (1-1);grnt_id 0x7;"
                                       "addr_to 'N2.dst';addr_from 'N1.src';state 10"}));
  EXPECT_EQ(q("select count(*) from grnt_msg_block"), "2");  // rows are kept

  // Part 2 renumbered as 1 makes the parts consecutive again but 4096 + 808 = 4904 bytes, not
  // 9000.
  ASSERT_EQ(q("update grnt_msg_block set part_num=1 where part_num=2"), "");
  EXPECT_EQ(store_.LoadBlock(row(7, 10, 9000), &back, &damaged), 3u);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"DB-message block size differs from expected;msg_size 9000;loaded_size 4904;grnt_id 0x7"}));

  // A row of parts when the block is already whole.
  EXPECT_EQ(store_.LoadBlock(row(7, 10, 4096), &back, &damaged), 3u);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"The size of the block in a DB more than is expected;msg_size 4096;grnt_id 0x7"}));
}

TEST_P(GrntStore, StatesDupsAndPurge) {
  ASSERT_EQ(open(true), 0u);
  ASSERT_EQ(store_.Insert(row(5, 10, 3), "abc"), 0u);
  ASSERT_EQ(store_.UpdateState(row(5, 10, 3), 11), 0u);
  EXPECT_EQ(q("select msg_state from grnt_msg"), "11");
  ASSERT_EQ(store_.DeleteBlock(row(5, 11, 3)), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg_block"), "0");

  bool found = true;
  ASSERT_EQ(store_.InDups(5, &found), 0u);
  EXPECT_FALSE(found);
  ASSERT_EQ(store_.MoveToDups(row(5, 11, 3), false), 0u);
  ASSERT_EQ(store_.InDups(5, &found), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(q("select count(*) from grnt_msg"), "0");
  // Kept 60 days from now.
  EXPECT_EQ(q("select cast(julianday(expire_moment) - julianday('now', 'localtime') + 0.5 as "
              "integer) from grnt_msg_dup"),
            "60");

  // Only rows before the current second go.
  TqTIME now;
  // Id 100 at now minus one second with .999 lies before now's second and is purged; id 101 at
  // now's second with .000 does not and stays, as does 5, which expires in 60 days.
  TqTimeGetCurrent(&now);
  TqTIME before = now;
  TqTimeAddEx(&before, TQTIME_UNIT_SECOND, -1);
  ASSERT_EQ(q("insert into grnt_msg_dup values (100, '" + timeText(before, 999) +
              "'); insert into grnt_msg_dup values (101, '" + timeText(now, 0) + "');"),
            "");
  ASSERT_EQ(store_.PurgeDups(now), 0u);
  EXPECT_EQ(q("select grnt_id from grnt_msg_dup order by grnt_id"), "5\n101");

  ASSERT_EQ(store_.Insert(row(6, 20, 1), "z"), 0u);
  ASSERT_EQ(store_.DeleteRow(row(6, 20, 1)), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg where grnt_id=6"), "0");
}

TEST_P(GrntStore, AFailedInsertLeavesNothing) {
  ASSERT_EQ(open(true), 0u);
  ASSERT_EQ(store_.Insert(row(9, 10, 3), "abc"), 0u);
  // The same id again breaks the unique index: the transaction rolls back whole.
  std::vector<uint8_t> block = pattern(5000);
  // The 5000-byte block would be two parts; the duplicate grnt_id fails inside the transaction, so
  // none of them stay and only the first message's single part remains.
  EXPECT_NE(store_.Insert(row(9, 10, 5000), block.data()), 0u);
  EXPECT_EQ(q("select count(*) from grnt_msg"), "1");
  EXPECT_EQ(q("select count(*) from grnt_msg_block"), "1");
}

// Every test runs once per driver, named with the suffix Sqlite3 or Odbc.
INSTANTIATE_TEST_SUITE_P(Drivers, GrntStore, ::testing::Values(Driver::Sqlite3, Driver::Odbc),
                         [](const ::testing::TestParamInfo<Driver>& i) {
                           return i.param == Driver::Sqlite3 ? "Sqlite3" : "Odbc";
                         });

}  // namespace
