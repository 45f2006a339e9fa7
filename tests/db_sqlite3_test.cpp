// The SQLite3 driver through the DB library, on file databases and ":memory:", checked with
// the sqlite3 command-line tool; crash and lock behaviour with forked processes. Also the
// library parts that need a real database: stored schemes and bodies parsed into a table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using tqtest::sqlite3;

// Formats a TqTIME as "YYYY-MM-DD hh:mm:ss.mmm", the form the sqlite3 tool prints for stored
// times, so a time copied into a structure can be compared with a string. For example, 2024/05/01
// 10:11:12.013 gives "2024-05-01 10:11:12.013", which is 23 characters plus the NUL, well inside
// the 32-byte buffer.
std::string timeText(const TqTIME& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.msec);
  return text;
}

// Scheme S is parsed from this text for every test. V holds one field of each type code the
// round-trip test uses. K has the unique index kk on its key k and a time field. P has no primary
// key. The numbers after a type letter are the n and s that the tests also pass to TqStrToTqType:
// d18.6 goes with textOf("d", 18, 6, ...).
const char* kSchemeIni =
    "[dbscheme:S]\ntable=V\ntable=K\ntable=P\n"
    "[table:S:V]\n"
    "field=id,i4\nfield=i1,i1\nfield=i2,i2\nfield=i8,i8\nfield=u1,u1\nfield=u2,u2\n"
    "field=u4,u4\nfield=u8,u8\nfield=f,f\nfield=a,a\nfield=c,c20\nfield=w,w10\nfield=b,b8\n"
    "field=z,z16\nfield=d,d18.6\nfield=t,t\nprimary_key=id\n"
    "[table:S:K]\nfield=k,i4\nfield=s,c10\nfield=expire_moment,t\nindex=kk,unique,k\n"
    "primary_key=k\n"
    "[table:S:P]\nfield=k,i4\nfield=s,c10\nfield=d,d16.5\n";

// Each test gets a new temporary directory, scheme S parsed from it, and the path db_ of a
// database file that does not exist until openFile opens it through conn_. TearDown closes conn_
// only if it is still set. A test that closes its connection itself, or whose forked child takes
// it over, must set conn_ to nullptr first. logged() comes from ProcessLogTest and checks the log
// lines captured during the test.
class Sqlite3Test : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    // The scheme is read from a real ini file written into the test directory, not from the string
    // in memory.
    std::string ini = files_.write("s.ini", kSchemeIni);
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "S"), 0u);
    db_ = files_.file("t.db");
  }
  void TearDown() override {
    // Here the close must return 0. Any table, recordset or prepared query a test leaves open
    // would make this expectation fail, as DisconnectWaitsForEveryObject shows with 0x800D.
    if (conn_) {
      EXPECT_EQ(TqDBCloseConnection(conn_), 0u);
    }
    // The scheme is freed only after the connection that was opened with it has been closed.
    TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  // The connect string has three parts separated by ';': driver, settings file, target. The
  // settings part is left empty here. The target is a file path or ":memory:".
  TqErr open(const std::string& target, TqDBConnection** out) {
    return TqDBOpenConnection(scheme_, ("TqDBSQLite3.dll;;" + target).c_str(), out);
  }
  // The ASSERT inside this helper ends only the helper on failure. The calling test goes on and
  // then fails on the null conn_.
  void openFile() { ASSERT_EQ(open(db_, &conn_), 0u); }
  // The returned table scheme is owned by tables_ and freed with TqSchemeFreeTableScheme when the
  // fixture object is destroyed. A failed lookup stores a null pointer, for which unique_ptr calls
  // no deleter.
  TqDBTableScheme* table(const char* name) {
    TqDBTableScheme* t = nullptr;
    EXPECT_EQ(TqSchemeGetTableByName(scheme_, name, &t), 0u);
    tables_.emplace_back(t, &TqSchemeFreeTableScheme);
    return t;
  }
  // Issues CREATE for the named table of scheme S on conn_, so openFile or another open must have
  // set conn_ before this is called.
  void create(const char* name) { ASSERT_EQ(TqDBCreateTable(conn_, table(name)), 0u); }
  // Inserts one row into K through its own table handle and a new record. It returns the first
  // nonzero code, so tests can expect a specific write error. The record and the table are
  // released on every path after the table was opened.
  TqErr insertK(int32_t k, const char* s, const char* when = "2024/05/01 09:00:00") {
    TqDBTable* t = nullptr;
    TqErr rc = TqDBOpenTableByName(conn_, "K", &t);
    // Nothing has been opened yet, so there is nothing to release on this return.
    if (rc != 0) return rc;
    TqDBRecord* r = nullptr;
    rc = TqDBNewRecord(t, &r);
    TqTIME tm;
    size_t size = sizeof tm;
    // The time is parsed from the slash form, with or without milliseconds. size passes the
    // capacity of tm.
    TqStrToTqType(&tm, &size, nullptr, "t", 0, 0, when, 0);
    if (rc == 0) rc = TqDBSetField(r, "k", &k, 4);
    // The length includes the terminating NUL, so "one" is passed as 4 bytes.
    if (rc == 0) rc = TqDBSetField(r, "s", s, std::strlen(s) + 1);
    if (rc == 0) rc = TqDBSetField(r, "expire_moment", &tm, sizeof tm);
    if (rc == 0) rc = TqDBInsertRecord(r);
    TqDBFreeRecord(r);
    TqDBCloseTable(t);
    return rc;
  }

  // Declared first, so it is destroyed last, after tables_ and the rest of the fixture.
  tqtest::TempDir files_{"tqsqlite"};
  TqDBScheme* scheme_ = nullptr;
  TqDBConnection* conn_ = nullptr;
  std::string db_;
  // The deleter type is a plain function pointer, so each element carries TqSchemeFreeTableScheme
  // with it.
  std::vector<std::unique_ptr<TqDBTableScheme, TqErr (*)(TqDBTableScheme*)>> tables_;
};

// ----------------------------------------------------------------------------- storage

struct Value {
  // Field name and the exact bytes given to TqDBSetField, which are also the bytes TqDBGetField
  // must return.
  const char* field;
  std::vector<uint8_t> bytes;
};

// The bytes of v in host byte order, sizeof(T) of them: an int64_t gives 8 bytes.
template <typename T>
std::vector<uint8_t> bytesOf(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Converts a text into the binary form of the type with parameters n and s. Up to 256 bytes are
// allowed, and the result is trimmed to the size the conversion reports. A failed conversion is
// reported together with the text.
std::vector<uint8_t> textOf(const char* type, uint32_t n, uint32_t s, const char* text) {
  std::vector<uint8_t> b(256);
  size_t size = b.size();
  EXPECT_EQ(TqStrToTqType(b.data(), &size, nullptr, type, n, s, text, 0), 0u) << text;
  b.resize(size);
  return b;
}

// Keeps the terminating NUL, so the empty text becomes the single byte 0.
std::vector<uint8_t> rawText(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

// Two rows carry the extreme values of every V field type. They are inserted, read back in id
// order and compared byte for byte, and then the file is read with the sqlite3 tool to see how
// another program sees the stored values.
TEST_F(Sqlite3Test, EveryTypeRoundTripsExactly) {
  openFile();
  create("V");
  // UTF-16 code units with a terminating zero unit, stored as their 10 raw bytes.
  const uint16_t wide[] = {0x41, 0x00E9, 0x4E2D, 0x0416, 0};  // "Aé中Ж"
  std::vector<uint8_t> w(reinterpret_cast<const uint8_t*>(wide),
                         reinterpret_cast<const uint8_t*>(wide) + sizeof wide);
  // The first four bytes hold 5 and five data bytes follow. hex(z) later shows just the five bytes
  // 01 00 00 02 00, so the leading count is not stored. The second row's {0,0,0,0} is a count of
  // zero.
  std::vector<uint8_t> z = {5, 0, 0, 0, 1, 0, 0, 2, 0};
  struct Row {
    std::vector<Value> values;
  } rows[] = {
      {{{"id", bytesOf<int32_t>(1)},
        {"i1", bytesOf<int8_t>(-128)},
        {"i2", bytesOf<int16_t>(-32768)},
        {"i8", bytesOf<int64_t>(INT64_MIN)},
        {"u1", bytesOf<uint8_t>(255)},
        {"u2", bytesOf<uint16_t>(65535)},
        {"u4", bytesOf<uint32_t>(4294967295u)},
        {"u8", bytesOf<uint64_t>(UINT64_MAX)},
        {"f", bytesOf<double>(0.1)},
        {"a", {'q'}},
        {"c", rawText("Grüße, 'ß' \"x\"")},
        {"w", w},
        {"b", {0, 1, 0, 0, 255, 0, 7, 0}},
        {"z", z},
        {"d", textOf("d", 18, 6, "-123456789012.123456")},
        {"t", textOf("t", 0, 0, "2024/02/29 23:59:58.987")}}},
      {{{"id", bytesOf<int32_t>(2)},
        {"i1", bytesOf<int8_t>(127)},
        {"i2", bytesOf<int16_t>(32767)},
        {"i8", bytesOf<int64_t>(INT64_MAX)},
        {"u1", bytesOf<uint8_t>(0)},
        {"u2", bytesOf<uint16_t>(0)},
        {"u4", bytesOf<uint32_t>(0)},
        {"u8", bytesOf<uint64_t>(9223372036854775808ull)},
        {"f", bytesOf<double>(-1.7976931348623157e308)},
        {"a", {'\''}},
        {"c", rawText("")},
        {"w", {0, 0}},
        {"b", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"z", {0, 0, 0, 0}},
        {"d", textOf("d", 18, 6, "999999999999.999999")},
        {"t", textOf("t", 0, 0, "1900/01/01 00:00:00.000")}}},
  };
  TqDBTable* t = nullptr;
  // One table handle serves both the inserts and the recordset that reads the rows back.
  ASSERT_EQ(TqDBOpenTableByName(conn_, "V", &t), 0u);
  for (const Row& row : rows) {
    TqDBRecord* r = nullptr;
    ASSERT_EQ(TqDBNewRecord(t, &r), 0u);
    // On a failed set the ASSERT ends the test, leaving r and t unreleased. The failing field's
    // name is reported with it.
    for (const Value& v : row.values)
      ASSERT_EQ(TqDBSetField(r, v.field, v.bytes.data(), v.bytes.size()), 0u) << v.field;
    EXPECT_EQ(TqDBInsertRecord(r), 0u);
    TqDBFreeRecord(r);
  }
  TqDBClausePart* order = nullptr;
  // Ordering by id brings the rows back in the order of rows[], which the comparison loop below
  // depends on.
  ASSERT_EQ(TqDBCreateOrderBy("\"id\"", conn_, &order), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(t, nullptr, order, &rs), 0u);
  for (const Row& row : rows) {
    ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
    for (const Value& v : row.values) {
      // The 0xEE filler and the 64-byte capacity make a get that writes other bytes than it
      // reports visible. size goes in as the capacity and comes back as the field's length.
      std::vector<uint8_t> got(64, 0xEE);
      size_t size = got.size();
      ASSERT_EQ(TqDBGetField(rs, v.field, got.data(), &size), 0u) << v.field;
      got.resize(size);
      EXPECT_EQ(got, v.bytes) << v.field;
    }
  }
  // After the two inserted rows the fetch must return 0x8006, the same code tests below expect
  // past the last row.
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  TqDBFreeRecordset(rs);
  TqDBFreeOrderBy(order);
  TqDBCloseTable(t);

  // What another reader of the file sees.
  EXPECT_EQ(sqlite3(db_, "select t, d, u8, c from V where id=1"),
            "2024-02-29 23:59:58.987|-123456789012.123456|-1|Grüße, 'ß' \"x\"");
  // b and z come back as blobs with exactly the given bytes, less z's leading count. w is printed
  // as readable text, so the driver stores it as text and not as the raw UTF-16 bytes. In the
  // previous query u8 = UINT64_MAX shows as -1, the same 64 bits read as a signed integer.
  EXPECT_EQ(sqlite3(db_, "select hex(b), hex(z), w from V where id=1"),
            "00010000FF000700|0100000200|Aé中Ж");
}

// The table is made by raw SQL, outside scheme S. Its column is read by index: as a requested
// UINT32, as the declared integer type, and as a requested text type.
TEST_F(Sqlite3Test, ColumnsWithoutSchemeReadThroughARequestedType) {
  openFile();
  // Both statements of the text must run, or the select below finds no table or no row.
  ASSERT_EQ(TqDBExecute(conn_,
                        "create table \"grnt_db_ver\" (\"ver\" integer not null);"
                        "insert into \"grnt_db_ver\" values (12)"),
            0u)
      << "every statement of the text runs";
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "select \"ver\" from \"grnt_db_ver\"", &rs, nullptr),
            0u);
  uint32_t ver = 0;
  // Before the first FetchNext there is no current row, and the read returns 0x800E.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeUINT32(rs, 0, &ver), 0x800Eu) << "not fetched yet";
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeUINT32(rs, 0, &ver), 0u);
  EXPECT_EQ(ver, 12u);
  // Read by index without a type, the integer column comes back as 8 bytes, so size must allow an
  // int64_t.
  int64_t asDeclared = 0;
  size_t size = sizeof asDeclared;
  EXPECT_EQ(TqDBGetFieldByIndex(rs, 0, &asDeclared, &size), 0u);
  EXPECT_EQ(asDeclared, 12);
  char text[8] = {0};
  size = sizeof text;
  // Asks for the column as type c with n = 7, which the conversions refuse with 0x800A.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutScheme(rs, 0, text, &size, "c", 7, 0), 0x800Au)
      << "the drivers' shared conversions have none from an integer to a text";
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  TqDBFreeRecordset(rs);
}

// Rows 1 (09:59:59.999) and 3 (2023) are earlier than the literal and are deleted. Row 2 equals it
// and row 4 is later, so "2\n4" remains. This holds only if the stored times compare as text in
// time order.
TEST_F(Sqlite3Test, TimeLiteralsCompareInTimeOrder) {
  openFile();
  create("K");
  ASSERT_EQ(insertK(1, "a", "2024/05/01 09:59:59.999"), 0u);
  ASSERT_EQ(insertK(2, "b", "2024/05/01 10:00:00"), 0u);
  ASSERT_EQ(insertK(3, "c", "2023/12/31 23:00:00"), 0u);
  ASSERT_EQ(insertK(4, "d", "2024/05/02 00:00:00"), 0u);
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  TqDBClausePart* where = nullptr;
  // The literal uses the dashed form the stored values have, not the slash form insertK parses.
  ASSERT_EQ(TqDBCreateWhere("\"expire_moment\" < '2024-05-01 10:00:00'", conn_, &where), 0u);
  EXPECT_EQ(TqDBDeleteRecords(t, where), 0u);
  TqDBFreeWhere(where);
  TqDBCloseTable(t);
  EXPECT_EQ(sqlite3(db_, "select k from K order by k"), "2\n4");
}

// A duplicate key and a failing statement in a multi-statement text each have their own return
// code.
TEST_F(Sqlite3Test, WriteErrorsHaveTheirCodes) {
  openFile();
  create("K");
  // The single index row is kk, created as a separate statement after the table.
  EXPECT_EQ(sqlite3(db_, "select count(*) from sqlite_master where type='index'"), "1")
      << "the CREATE INDEX after the CREATE TABLE ran too";
  ASSERT_EQ(insertK(7, "x"), 0u);
  // The second row with k = 7 breaks the unique key and gives 0x8018. The SQLite message is logged
  // along with the driver's.
  EXPECT_EQ(insertK(7, "y"), 0x8018u);
  EXPECT_TRUE(logged({"SQL-statement execution error", "UNIQUE constraint failed"}));
  // The insert runs and the select fails. The call returns 0x8001, and the inserted row 8 is not
  // undone.
  EXPECT_EQ(TqDBExecute(conn_, "insert into \"K\" values (8, 's', 'x'); select nonsense"), 0x8001u);
  EXPECT_EQ(sqlite3(db_, "select k from K order by k"), "7\n8")
      << "statements before the failing one stay done";
}

// Single-record writes go by key, from new and loaded records. Set-part updates and truncation go
// by clause.
TEST_F(Sqlite3Test, TableRecordsWriteByKeyAndByWherePart) {
  openFile();
  create("K");
  ASSERT_EQ(insertK(1, "one"), 0u);
  ASSERT_EQ(insertK(2, "two"), 0u);
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);

  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(t, &r), 0u);
  // A new record with no field set cannot be inserted, giving 0x800C.
  EXPECT_EQ(TqDBInsertRecord(r), 0x800Cu);
  ASSERT_EQ(TqDBSetField(r, "s", "new", 4), 0u);
  // Without the key field, the update has no row to address and gives 0x8016.
  EXPECT_EQ(TqDBUpdateRecord(r), 0x8016u) << "no key set";
  int32_t k = 2;
  ASSERT_EQ(TqDBSetField(r, "k", &k, 4), 0u);
  // With k = 2 set, the update rewrites s of row 2 only.
  EXPECT_EQ(TqDBUpdateRecord(r), 0u);
  EXPECT_EQ(sqlite3(db_, "select k, s from K order by k"), "1|one\n2|new");
  // The delete uses the record's key, so row 2 goes and row 1 stays.
  EXPECT_EQ(TqDBDeleteRecord(r), 0u);
  EXPECT_EQ(sqlite3(db_, "select k from K"), "1");
  TqDBFreeRecord(r);

  TqDBClausePart* where = nullptr;
  ASSERT_EQ(TqDBCreateWhere("\"k\" = 1", conn_, &where), 0u);
  // Loads the single row k = 1 into a new record r. Fields not set afterwards read from that row.
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, t, where), 0u);
  char s[16] = {0};
  size_t size = sizeof s;
  EXPECT_EQ(TqDBGetField(r, "s", s, &size), 0u) << "an unset field comes from the row";
  EXPECT_STREQ(s, "one");
  int isNull = 0;
  // Asking for field 1 (s) with a null buffer returns 0xF.
  EXPECT_EQ(TqDBGetFieldByIndexEx(r, 1, nullptr, &size, &isNull), 0xFu);
  ASSERT_EQ(TqDBSetField(r, "s", "uno", 4), 0u);
  // Only s was set, yet the update finds its row, with the key taken from the loaded row.
  EXPECT_EQ(TqDBUpdateRecord(r), 0u);
  EXPECT_EQ(sqlite3(db_, "select k, s from K"), "1|uno");
  TqDBFreeRecord(r);
  TqDBFreeWhere(where);

  ASSERT_EQ(TqDBCreateWhere("\"k\" = 99", conn_, &where), 0u);
  // A where part that matches no row still returns 0 and a record. Each read of its fields then
  // gives 0x8006, the second one as well as the first.
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, t, where), 0u);
  size = sizeof s;
  EXPECT_EQ(TqDBGetField(r, "s", s, &size), 0x8006u);
  EXPECT_EQ(TqDBGetField(r, "s", s, &size), 0x8006u);
  TqDBFreeRecord(r);
  TqDBFreeWhere(where);

  // SET part, then truncate.
  TqDBClausePart* set = nullptr;
  ASSERT_EQ(TqDBCreateSet("\"s\" = 'all'", conn_, &set), 0u);
  // A null where part applies the set part to every row of K.
  EXPECT_EQ(TqDBUpdateRecords(t, set, nullptr), 0u);
  TqDBFreeSet(set);
  EXPECT_EQ(sqlite3(db_, "select s from K"), "all");
  EXPECT_EQ(TqDBTruncateTable(t), 0u);
  EXPECT_EQ(sqlite3(db_, "select count(*) from K"), "0");
  TqDBCloseTable(t);
}

// An update by an integer key writes what SQLite writes for the same change stated by hand,
// which leaves the key alone: not the key index's page as well. Counted in WAL frames: after a
// checkpoint of every frame the next write starts the WAL again, so the frames the checkpoint
// after it finds are that write's.
TEST_F(Sqlite3Test, AnUpdateByItsIntegerKeyWritesNoPageOfTheKeysIndex) {
  // Three rows are needed so that rows 2 and 3 can each take one of the SQL-written updates
  // measured below.
  openFile();
  create("K");
  ASSERT_EQ(insertK(1, "one"), 0u);
  ASSERT_EQ(insertK(2, "two"), 0u);
  ASSERT_EQ(insertK(3, "three"), 0u);
  // Measures the WAL frames one write adds. The passive checkpoint before it must report "0|..."
  // (not busy), so every earlier frame was copied and the write starts the WAL again. The
  // checkpoint after it prints busy|frames|copied, for example "0|3|3" for three frames, and the
  // middle number is returned.
  auto framesOf = [&](const std::function<void()>& write) {
    EXPECT_EQ(sqlite3(db_, "pragma wal_checkpoint(passive)").substr(0, 2), "0|");
    write();
    const std::string after = sqlite3(db_, "pragma wal_checkpoint(passive)");
    // The -1 values make a failed parse show in the frame counts as well as in the sscanf check.
    int busy = -1, frames = -1, copied = -1;
    EXPECT_EQ(std::sscanf(after.c_str(), "%d|%d|%d", &busy, &frames, &copied), 3) << after;
    return frames;
  };
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(t, &r), 0u);
  // Row 1 is updated through a record holding the key and a new s, the update compared with the
  // hand-written ones.
  int32_t k = 1;
  ASSERT_EQ(TqDBSetField(r, "k", &k, 4), 0u);
  ASSERT_EQ(TqDBSetField(r, "s", "uno", 4), 0u);
  const int ours = framesOf([&] { EXPECT_EQ(TqDBUpdateRecord(r), 0u); });
  // The update through the sqlite3 tool prints nothing, so "" is expected. Only s is assigned.
  const int byHand =
      framesOf([&] { EXPECT_EQ(sqlite3(db_, "update K set s = 'dos' where k = 2"), ""); });
  // Assigning k its own value makes SQLite write the key index's page as well, which gives the
  // larger count this is compared with.
  const int keyAssigned = framesOf(
      [&] { EXPECT_EQ(sqlite3(db_, "update K set k = 3, s = 'tres' where k = 3"), ""); });
  EXPECT_GT(ours, 0);
  EXPECT_EQ(ours, byHand);
  EXPECT_GT(keyAssigned, byHand) << "assigning the key writes its index's page too";
  EXPECT_EQ(sqlite3(db_, "select k, s from K order by k"), "1|uno\n2|dos\n3|tres");

  // A record with its key alone set still updates its row, as before.
  TqDBRecord* keyOnly = nullptr;
  // A record whose only field is its key still updates without error, and the rows are unchanged
  // afterwards.
  ASSERT_EQ(TqDBNewRecord(t, &keyOnly), 0u);
  k = 2;
  ASSERT_EQ(TqDBSetField(keyOnly, "k", &k, 4), 0u);
  EXPECT_EQ(TqDBUpdateRecord(keyOnly), 0u);
  EXPECT_EQ(sqlite3(db_, "select k, s from K order by k"), "1|uno\n2|dos\n3|tres");
  TqDBFreeRecord(keyOnly);
  TqDBFreeRecord(r);
  TqDBCloseTable(t);
}

// K holds rows 1 "one" and 2 "two". Scheme Q's table P supplies the parameter fields k, x and j,
// all i4. TqDBCreatePreparedQuery fills query_ and record_, and set() writes into that record
// before each run.
class PreparedQueryTest : public Sqlite3Test {
 protected:
  void SetUp() override {
    Sqlite3Test::SetUp();
    openFile();
    create("K");
    ASSERT_EQ(insertK(1, "one"), 0u);
    ASSERT_EQ(insertK(2, "two"), 0u);
    // Q is a scheme of its own, so its P is unrelated to table P of scheme S.
    std::string ini = files_.write("p.ini",
                                   "[dbscheme:Q]\ntable=P\n[table:Q:P]\nfield=k,i4\nfield=x,i4\n"
                                   "field=j,i4\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&q_, ini.c_str(), "Q"), 0u);
    ASSERT_EQ(TqSchemeGetTableByName(q_, "P", &params_), 0u);
  }
  void TearDown() override {
    // The parameter record belongs to the query: the caller never frees it.
    if (query_) TqDBFreePreparedQuery(query_);
    // The table scheme is freed after the query that was built with it.
    TqSchemeFreeTableScheme(params_);
    TqSchemeFreeScheme(q_);
    Sqlite3Test::TearDown();
  }
  // Writes a 4-byte integer into the query's parameter record. The value is read when the query
  // runs next.
  void set(const char* field, int32_t v) { ASSERT_EQ(TqDBSetField(record_, field, &v, 4), 0u); }
  // The rows of one run, "s" values joined by ','.
  std::string run() {
    TqDBRecordset* rs = nullptr;
    // A failed run returns "error N" instead of rows, so a wrong code shows in the failed
    // comparison.
    TqErr rc = TqDBExecutePreparedQuery(query_, nullptr, &rs);
    if (rc != 0) return "error " + std::to_string(rc);
    std::string out;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      char s[16] = {0};
      size_t size = sizeof s;
      // Column 0 is "s", read into a 16-byte buffer. A failed read leaves s empty, which still
      // adds a bare ",".
      TqDBGetFieldByIndex(rs, 0, s, &size);
      out += std::string(s) + ",";
    }
    TqDBFreeRecordset(rs);
    return out;
  }

  TqDBScheme* q_ = nullptr;
  TqDBTableScheme* params_ = nullptr;
  TqDBPreparedQuery* query_ = nullptr;
  TqDBRecord* record_ = nullptr;
};

// @k is bound to field k, each time it appears. The '@k' inside quotes and the @x inside the
// comment must not bind anything: with k = 2 only row two comes back.
TEST_F(PreparedQueryTest, NamedParametersTakeTheirFields) {
  ASSERT_EQ(
      TqDBCreatePreparedQuery(&query_, &record_, conn_,
                              "select \"s\" from \"K\" where (\"k\" = @k or \"s\" = '@k' /* @x */) "
                              "and @k = @k order by \"k\"",
                              params_),
      0u);
  set("k", 2);
  // k = 2 matches row two only.
  EXPECT_EQ(run(), "two,");
  set("k", 1);
  // The second run sees k = 1, so parameters are read at each run and not fixed when the query is
  // created.
  EXPECT_EQ(run(), "one,") << "the value at each run";
}

// The two '?' take the fields set before the first run, k and then j. With k = 1 and j = 2 both
// rows match.
TEST_F(PreparedQueryTest, PositionalParametersAreTheFieldsSetAtTheFirstRun) {
  ASSERT_EQ(TqDBCreatePreparedQuery(&query_, &record_, conn_,
                                    "select \"s\" from \"K\" where \"k\" = ? or \"k\" = ? "
                                    "order by \"k\"",
                                    params_),
            0u);
  set("k", 1);
  set("j", 2);
  EXPECT_EQ(run(), "one,two,");
  set("x", 2);  // no parameter of its own now
  set("j", 9);
  // The parameters stay k and j. x gets none, and j = 9 matches no row, so only row one remains.
  EXPECT_EQ(run(), "one,");
  // The close fails with 0x800D while the query exists, and the connection stays open. TearDown
  // closes it after the query is freed.
  ASSERT_EQ(TqDBCloseConnection(conn_), 0x800Du) << "the query is still open";
  TqDBFreePreparedQuery(query_);
  // Cleared so TearDown does not free the query a second time.
  query_ = nullptr;
}

// A fetched row is copied into a C structure with K's layout, and a row is built from such a
// structure and inserted.
TEST_F(Sqlite3Test, RowsMoveToAndFromProgramStructures) {
  openFile();
  create("K");
  ASSERT_EQ(insertK(1, "one", "2024/05/01 10:11:12.013"), 0u);
  struct Row {  // the layout of K: fields in order, each aligned to itself, at most to 4
    int32_t k;
    char s[11];
    TqTIME t;
  };
  // c10 takes 11 bytes with its NUL, and the static_assert pins the whole layout the driver
  // expects to 28 bytes.
  static_assert(sizeof(Row) == 28, "i4, c10 and t packed to 4");
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(t, nullptr, nullptr, &rs), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  Row row;
  // Bytes the copy does not write stay 0xEE, which would break the string and time checks.
  std::memset(&row, 0xEE, sizeof row);
  size_t size = sizeof row;
  // size passes the capacity of row.
  ASSERT_EQ(TqDBCopyToStruct(rs, &row, &size), 0u);
  EXPECT_EQ(row.k, 1);
  EXPECT_STREQ(row.s, "one");
  EXPECT_EQ(timeText(row.t), "2024-05-01 10:11:12.013");
  TqDBFreeRecordset(rs);

  row.k = 5;
  std::strcpy(row.s, "five");
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(t, &r), 0u);
  // A size ending 9 bytes into t is short of the last field. The copy returns 7, and r is filled
  // again in full before it is inserted.
  EXPECT_EQ(TqDBCopyFromStruct(r, &row, offsetof(Row, t) + 9), 7u) << "short of the last field";
  ASSERT_EQ(TqDBCopyFromStruct(r, &row, sizeof row), 0u);
  ASSERT_EQ(TqDBInsertRecord(r), 0u);
  TqDBFreeRecord(r);
  TqDBCloseTable(t);
  EXPECT_EQ(sqlite3(db_, "select k, s, expire_moment from K where k=5"),
            "5|five|2024-05-01 10:11:12.013");
}

// Disconnect refuses with 0x800D while a recordset lives, even after the table that made it is
// closed. Once the recordset is freed it succeeds, and TearDown's close of conn_ must still return
// 0 afterwards.
TEST_F(Sqlite3Test, DisconnectWaitsForEveryObject) {
  openFile();
  create("K");
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(t, nullptr, nullptr, &rs), 0u);
  TqDBCloseTable(t);
  EXPECT_EQ(TqDBDisconnect(conn_), 0x800Du);
  TqDBFreeRecordset(rs);
  EXPECT_EQ(TqDBDisconnect(conn_), 0u);
}

// A path inside a directory that does not exist fails to open with 0x8000 and leaves c null. A
// connect string with no target part is refused with 2.
TEST_F(Sqlite3Test, FileThatCannotBeOpenedIsAnOpenError) {
  TqDBConnection* c = nullptr;
  EXPECT_EQ(open(files_.file("no/such/dir/x.db"), &c), 0x8000u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(TqDBOpenConnection(scheme_, "TqDBSQLite3.dll;", &c), 2u) << "no file named";
}

// Two ":memory:" connections each get a database of their own: a table created on one is absent on
// the other.
TEST_F(Sqlite3Test, MemoryDatabasesArePrivateToTheirConnection) {
  TqDBConnection* a = nullptr;
  TqDBConnection* b = nullptr;
  ASSERT_EQ(open(":memory:", &a), 0u);
  ASSERT_EQ(open(":memory:", &b), 0u);
  ASSERT_EQ(TqDBCreateTable(a, table("K")), 0u);
  int32_t exists = 0;
  // exists is set to 1 for a table that is there and 0 for one that is not.
  EXPECT_EQ(TqDBCheckTableExistence(a, "K", &exists), 0u);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(TqDBCheckTableExistence(a, "k", &exists), 0u);
  EXPECT_EQ(exists, 1) << "SQLite's table names ignore case";
  EXPECT_EQ(TqDBCheckTableExistence(b, "K", &exists), 0u);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(TqDBCloseConnection(a), 0u);
  EXPECT_EQ(TqDBCloseConnection(b), 0u);
}

// A relative target is resolved against the current directory at the time of the open. The driver
// name without ".dll" is accepted.
TEST_F(Sqlite3Test, RelativeFileLandsInTheCurrentDirectory) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(files_.path().c_str()), 0);
  TqErr rc = TqDBOpenConnection(scheme_, "TqDBSQLite3;;rel.db", &conn_);
  // The old directory is restored before any ASSERT can end the test, so the test directory is
  // never left current.
  EXPECT_EQ(chdir(previous), 0);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(access(files_.file("rel.db").c_str(), F_OK), 0);
  // The tool reports the file in WAL journal mode, set by the driver at the open.
  EXPECT_EQ(sqlite3(files_.file("rel.db"), "pragma journal_mode"), "wal");
}

// The settings file has three sections. hints gives the text for hint 3, options sets
// exec_total_threshold to 1 (logged as 1 mcs), and execute_on_startup holds a statement to run at
// the open.
TEST_F(Sqlite3Test, SettingsOfTheConnectionApply) {
  std::string settings = files_.write("db.ini",
                                      "[tqdb:hints]\nHINT3=/* h3 */\n"
                                      "[tqdb:options]\nexec_total_threshold=1\n"
                                      "[tqdb:execute_on_startup]\n"
                                      "create table if not exists \"started\" (\"a\" integer)\n");
  ASSERT_EQ(TqDBOpenConnection(scheme_, ("TqDBSQLite3;" + settings + ";" + db_).c_str(), &conn_),
            0u);
  // The startup statement ran during the open and created its table.
  EXPECT_EQ(sqlite3(db_, "select name from sqlite_master where name='started'"), "started");
  create("K");
  ASSERT_EQ(insertK(1, "one"), 0u);
  // Every statement takes longer than 1 microsecond, so the insert logs that the threshold was
  // exceeded.
  EXPECT_TRUE(logged({"exec_total exceeded", "threshold: 1 mcs"}));
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  TqDBClausePart* where = nullptr;
  ASSERT_EQ(TqDBCreateWhere("\"k\" = 1", conn_, &where), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(t, where, nullptr, &rs), 0u) << "hint 3 follows the table name";
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  TqDBFreeRecordset(rs);
  TqDBFreeWhere(where);
  TqDBCloseTable(t);
}

// Where parts are built from index kk and key records, with a lower bound 2 and an upper bound 3.
// An extra condition can be ANDed on, with the quote inside a literal written doubled.
TEST_F(Sqlite3Test, BuiltWherePartsSelectTheirRows) {
  openFile();
  create("K");
  // The name O'Neil goes in through a record field, so it needs no quoting here.
  for (auto [k, s] : {std::pair<int32_t, const char*>{1, "a"}, {2, "O'Neil"}, {3, "z"}})
    ASSERT_EQ(insertK(k, s), 0u);
  TqDBTableScheme* k = table("K");
  TqDBIndex* index = nullptr;
  ASSERT_EQ(TqSchemeGetIndexByIndex(k, 0, &index), 0u);
  TqDBRecord* low = nullptr;
  TqDBRecord* high = nullptr;
  // Records made in memory from the table scheme alone serve only as key values for the bounds.
  ASSERT_EQ(TqRecordCreateInMemory(&low, k), 0u);
  ASSERT_EQ(TqRecordCreateInMemory(&high, k), 0u);
  int32_t two = 2, three = 3;
  ASSERT_EQ(TqRecordSetField(low, "k", &two, 4), 0u);
  ASSERT_EQ(TqRecordSetField(high, "k", &three, 4), 0u);
  // The upper record comes first in each case, as in the TqDBCreateWhereByIndexEx call. Both
  // bounds include their value: upper 3 with lower 2 selects 2 and 3, and upper 2 alone selects 1
  // and 2.
  struct Case {
    TqDBRecord* upper;
    TqDBRecord* lower;
    const char* extra;
    const char* rows;
  } cases[] = {
      {high, low, nullptr, "2,3,"},
      {nullptr, low, nullptr, "2,3,"},
      {low, nullptr, nullptr, "1,2,"},
      {high, low, "\"s\" = 'O''Neil'", "2,"},
  };
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "K", &t), 0u);
  for (const Case& c : cases) {
    TqDBClausePart* where = nullptr;
    // A null bound leaves that side open, and a null extra adds no condition.
    ASSERT_EQ(TqDBCreateWhereByIndexEx(index, c.upper, c.lower, conn_, c.extra, &where), 0u);
    TqDBClausePart* order = nullptr;
    ASSERT_EQ(TqDBCreateOrderBy("\"k\"", conn_, &order), 0u);
    TqDBRecordset* rs = nullptr;
    ASSERT_EQ(TqDBTableToRecordset(t, where, order, &rs), 0u);
    std::string seen;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int32_t v = 0;
      size_t size = 4;
      // The field is read by name, 4 bytes. A failed read leaves v = 0 in the list.
      TqDBGetField(rs, "k", &v, &size);
      seen += std::to_string(v) + ",";
    }
    EXPECT_EQ(seen, c.rows) << (c.extra ? c.extra : "");
    TqDBFreeRecordset(rs);
    TqDBFreeOrderBy(order);
    TqDBFreeWhere(where);
  }
  TqDBCloseTable(t);
  // The key records and the index object are freed after the last where part built from them.
  TqRecordFree(low);
  TqRecordFree(high);
  TqSchemeFreeIndex(index);
}

// ----------------------------------------------------------------------------- processes

// Runs body in a child process; the parent gets the pid and a pipe that the child writes one
// byte to when it reached its point.
pid_t forkChild(int* ready, const std::function<void(int)>& body) {
  // If the pipe fails, no child is made and -1 is returned. If fork fails, the parent branch runs
  // and returns fork's -1. Callers check for a pid above 0.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child works on its own copy of the process, including the fixture, so a conn_ it sets is
    // not seen by the parent.
    body(fds[1]);
    // _exit skips atexit handlers and destructors, so the child's copy of the fixture is not torn
    // down.
    _exit(0);
  }
  // With its write end closed here, the parent reads end of file once the child has exited.
  close(fds[1]);
  *ready = fds[0];
  return pid;
}

// The parent closes its connection and clears conn_ before forking. The child commits row 1,
// leaves row 2 in an open transaction, signals and waits in pause() until it is killed.
TEST_F(Sqlite3Test, KilledWriterLosesOnlyItsOpenTransaction) {
  openFile();
  create("K");
  ASSERT_EQ(TqDBCloseConnection(conn_), 0u);
  conn_ = nullptr;
  int ready = -1;
  pid_t child = forkChild(&ready, [&](int signal) {
    TqDBConnection* c = nullptr;
    if (open(db_, &c) != 0) _exit(2);
    // insertK writes through conn_, so the child points its copy of conn_ at its own connection.
    conn_ = c;
    // Exit codes 2 to 5 tell which step in the child failed.
    if (TqDBBeginTransaction(c) != 0 || insertK(1, "kept") != 0 || TqDBCommit(c) != 0) _exit(3);
    if (TqDBBeginTransaction(c) != 0 || insertK(2, "lost") != 0) _exit(4);
    char one = 1;
    if (write(signal, &one, 1) != 1) _exit(5);
    pause();
  });
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready, &byte, 1), 1) << "the child reached its open transaction";
  close(ready);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The reopened connection is closed by TearDown. The rows are read through the sqlite3 tool.
  ASSERT_EQ(open(db_, &conn_), 0u);
  EXPECT_EQ(sqlite3(db_, "select k, s from K"), "1|kept");
  EXPECT_EQ(sqlite3(db_, "pragma integrity_check"), "ok");
}

// Commits that take the WAL past its checkpoint threshold several times over: the checkpoints
// (off the committing thread) keep the WAL from growing, and a kill at any point of them loses
// no committed row.
TEST_F(Sqlite3Test, KilledWriterKeepsEveryCommitAcrossCheckpoints) {
  // The table is made through the parent's connection, which is closed before the fork so that
  // only the child writes.
  openFile();
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE big (n INTEGER PRIMARY KEY, pad BLOB)"), 0u);
  ASSERT_EQ(TqDBCloseConnection(conn_), 0u);
  conn_ = nullptr;
  // About ten pages a commit: the WAL passes 1000 pages every 100 commits or so.
  constexpr int32_t kCommits = 1500;
  constexpr int64_t kPageSize = 4096;
  int ready = -1;
  // The child commits one row of 40000 zero bytes per transaction without end and reports each
  // committed n down the pipe after its commit returns.
  pid_t child = forkChild(&ready, [&](int signal) {
    TqDBConnection* c = nullptr;
    if (open(db_, &c) != 0) _exit(2);
    for (int32_t n = 1;; ++n) {
      const std::string sql = "INSERT INTO big VALUES (" + std::to_string(n) + ", zeroblob(40000))";
      if (TqDBBeginTransaction(c) != 0 || TqDBExecute(c, sql.c_str()) != 0 || TqDBCommit(c) != 0)
        _exit(3);
      if (write(signal, &n, sizeof n) != sizeof n) _exit(4);
    }
  });
  ASSERT_GT(child, 0);
  int32_t committed = 0;
  // The loop reads reports until the 1500th commit or end of file. The WAL size is taken while the
  // child is still writing.
  while (committed < kCommits && read(ready, &committed, sizeof committed) == sizeof committed) {
  }
  ASSERT_EQ(committed, kCommits) << "the child stopped early";
  struct stat wal {};
  ASSERT_EQ(stat((db_ + "-wal").c_str(), &wal), 0);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // After the kill the pipe drains to end of file, and committed becomes the last n the child
  // reported.
  for (int32_t n = 0; read(ready, &n, sizeof n) == sizeof n;) committed = n;
  close(ready);
  // Without checkpoints the WAL would hold every commit's pages, about 15000; with them it stays
  // within its bound of 4000 and the pages of the commits before the next one starts it again.
  EXPECT_LT(wal.st_size, 6000 * kPageSize);
  EXPECT_EQ(sqlite3(db_, "pragma integrity_check"), "ok");
  const std::string rows = sqlite3(db_, "select count(*), min(n), max(n) from big");
  long long count = 0, low = 0, high = 0;
  ASSERT_EQ(std::sscanf(rows.c_str(), "%lld|%lld|%lld", &count, &low, &high), 3) << rows;
  // n is the primary key and starts at 1, so count == high with low == 1 means rows 1 to high are
  // all present.
  EXPECT_EQ(low, 1);
  EXPECT_EQ(count, high) << "no committed row is missing";
  EXPECT_GE(high, committed) << "every commit reported before the kill is in the file";
}

// The WAL is written out at the open to the size of 1000 frames (a 32-byte header, then per
// frame a 24-byte header and a page), so commits up to the first checkpoint do not grow it.
TEST_F(Sqlite3Test, TheWalIsWrittenOutBeforeTheFirstCommits) {
  // The WAL file's size is checked right after the open, before any table exists.
  openFile();
  const long long page = std::stoll(sqlite3(db_, "pragma page_size"));
  // For a page of 4096 bytes this gives 32 + 1000 × 4120 = 4120032 bytes.
  const long long full = 32 + 1000 * (page + 24);
  struct stat wal {};
  ASSERT_EQ(stat((db_ + "-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_size, full);
  // st_blocks counts 512-byte units, so allocated space at least as large as the file means its
  // bytes were written.
  EXPECT_GE(wal.st_blocks * 512, full) << "written, not a hole";
  create("K");
  ASSERT_EQ(insertK(1, "one"), 0u);
  // After a create and an insert the size is the same, so the first commits fit in the written-out
  // space.
  ASSERT_EQ(stat((db_ + "-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_size, full);
  EXPECT_EQ(sqlite3(db_, "select k, s from K"), "1|one");
}

// A writer that commits without a pause, faster than the thread's checkpoints end: the commit
// after each of them copies the frames it left, so the WAL starts again past its threshold
// instead of growing to its bound (4000 pages, where the commit checkpoints itself) under a
// checkpoint after every commit. How far past the threshold depends on how many commits the
// thread's checkpoint lets by, which a loaded machine can stretch to hundreds.
TEST_F(Sqlite3Test, AWriterWithoutPausesStartsTheWalAgainAfterOneCheckpoint) {
  // Each TqDBExecute outside a transaction commits on its own. The 1200 updates below are 1200
  // commits of ten frames each.
  openFile();
  // Ten rows of a page each, all rewritten by every commit: ten frames a commit.
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE hot (n INTEGER PRIMARY KEY, pad BLOB)"), 0u);
  for (int n = 1; n <= 10; ++n)
    ASSERT_EQ(TqDBExecute(conn_, ("INSERT INTO hot VALUES (" + std::to_string(n) +
                                  ", zeroblob(3000))").c_str()),
              0u);
  for (int i = 0; i < 1200; ++i) {
    // Sizes alternate between 3000 and 3001 so every update changes every row. The last, with i =
    // 1199, leaves 3001 bytes in each row.
    const std::string sql = "UPDATE hot SET pad = zeroblob(" + std::to_string(3000 + i % 2) + ")";
    ASSERT_EQ(TqDBExecute(conn_, sql.c_str()), 0u);
  }
  const long long page = std::stoll(sqlite3(db_, "pragma page_size"));
  struct stat wal {};
  ASSERT_EQ(stat((db_ + "-wal").c_str(), &wal), 0);
  // The file keeps the size of the longest WAL: 12000 frames went through it.
  EXPECT_LT(wal.st_size, 32 + 4000 * (page + 24));
  // The last update set all ten rows to 3001 bytes, so the sum is 10 × 3001 = 30010.
  EXPECT_EQ(sqlite3(db_, "select count(*), sum(length(pad)) from hot"), "10|30010");
  EXPECT_EQ(sqlite3(db_, "pragma integrity_check"), "ok");
}

// A writer blocked by another's transaction waits up to the busy timeout: it gets BUSY when the
// other holds on past it, and goes on when the other commits within it.
TEST_F(Sqlite3Test, BlockedWriterWaitsUpToTheTimeout) {
  // The parent keeps conn_ open and blocked. The child takes the write lock with BEGIN IMMEDIATE,
  // inserts row 1 and signals. It waits on the release pipe, and commits 200 ms after the parent
  // writes to it.
  openFile();
  create("K");
  int ready = -1, release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t child = forkChild(&ready, [&](int signal) {
    // The child closes its copy of the release write end, so its read gets end of file if the
    // parent goes away.
    close(release[1]);
    TqDBConnection* c = nullptr;
    if (open(db_, &c) != 0) _exit(2);
    // The child's insertK must go through the child's own connection.
    conn_ = c;
    if (TqDBExecute(c, "BEGIN IMMEDIATE TRANSACTION") != 0 || insertK(1, "other") != 0) _exit(3);
    char one = 1;
    if (write(signal, &one, 1) != 1) _exit(5);
    char wait = 0;
    if (read(release[0], &wait, 1) != 1) _exit(6);
    // The parent's insert is blocked meanwhile.
    usleep(200 * 1000);
    if (TqDBExecute(c, "COMMIT") != 0) _exit(7);
    _exit(0);
  });
  // The parent keeps only the write end of release, which wakes the child.
  close(release[0]);
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready, &byte, 1), 1);
  close(ready);
  // While the child holds its transaction without end, both the begin and the insert wait out the
  // busy timeout and fail with 0x801A.
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0x801Au);
  EXPECT_EQ(insertK(5, "w"), 0x801Au);
  char one = 1;
  EXPECT_EQ(write(release[1], &one, 1), 1);
  close(release[1]);
  // The child commits 200 ms after the release, and this insert waits through that time and
  // succeeds.
  EXPECT_EQ(insertK(5, "w"), 0u) << "waited for the other writer's commit";
  int status = 0;
  waitpid(child, &status, 0);
  // Exit status 0 means the child's COMMIT returned 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sqlite3(db_, "select k, s from K order by k"), "1|other\n5|w");
}

// ----------------------------------------------------------------------------- bodies

TEST_F(Sqlite3Test, BodyRowsBeforeACutAreInserted) {
  // A message body holds two P records in P's field layout, i4 c10 d16.5. It is parsed into P with
  // its length cut three bytes into the second record.
  openFile();
  create("P");
  ComposeBuffer body;
  TqMsgInitCompose(&body);
  TqBCDII d;
  // The decimal is set up with P's d16.5 type before it is filled from text.
  TqBCDIIInit(&d, TQBCDII_TYPE(16, 5));
  TqBCDIIGetFromStr(&d, "12345678901.12345");
  ASSERT_EQ(TqMsgCompose(&body, "i4c10d16.5", 10, "it's", &d), 0u);
  // first is the body length after the first record, the boundary between the two records.
  size_t first = body.length;
  ASSERT_EQ(TqMsgCompose(&body, "i4c10d16.5", 20, "more", &d), 0u);
  TqDBTable* t = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(conn_, "P", &t), 0u);
  ParseState state;
  TqMsgInitParse(&state, body.data, first + 3);
  // The cut inside the second record's first field gives 0x1004, logged as record 1, field 0 with
  // both counted from zero. The first record is still inserted.
  EXPECT_EQ(TqDBParseToTable(t, &state), 0x1004u);
  EXPECT_TRUE(logged({"Couldn't parse field; record 1; field 0"}));
  TqMsgInitParse(&state, body.data, first);
  TqDBCloseTable(t);
  TqMsgFreeCompose(&body);
  EXPECT_EQ(sqlite3(db_, "select k, s, d from P"), "10|it's|12345678901.12345");
}

// ----------------------------------------------------------------------------- stored schemes

class StoredSchemesTest : public Sqlite3Test {
 protected:
  // Scheme Shop has two tables and a view between them, and life number 7. It is stored into its
  // own file s.db, apart from the fixture's t.db.
  void SetUp() override {
    Sqlite3Test::SetUp();
    std::string ini = files_.write(
        "a.ini",
        "[dbscheme:Shop]\ntable=Items\nview=Cheap\ntable=Orders\nlifenumber=7\n"
        "[table:Shop:Items]\nfield=id,i4\nfield=name,c40\nfield=price,d12.2\n"
        "index=byname,unique,name\nprimary_key=id\n"
        "[view:Shop:Cheap]\nfield=id,i4,Items.id\nfield=name,c40,Items.name\nwhere=price < 5\n"
        "[table:Shop:Orders]\nfield=no,u8\nfield=item,i4\nfield=at,t\n"
        "index=byitem,item,at,desc\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&shop_, ini.c_str(), "Shop"), 0u);
    uint32_t life = 0;
    ASSERT_EQ(TqSchemeGetLifeNum(shop_, &life), 0u);
    ASSERT_EQ(life, 7u);
    connect_ = "TqDBSQLite3;;" + files_.file("s.db");
  }
  void TearDown() override {
    TqSchemeFreeScheme(shop_);
    Sqlite3Test::TearDown();
  }
  // Lists id|section|key of the rows stored under one storage name in table S, in id order. The
  // name is pasted into the SQL literal as it is.
  std::string rows(const char* name) {
    return sqlite3(files_.file("s.db"), std::string("select id,section,key from S where name='") +
                                            name + "' order by id");
  }

  TqDBScheme* shop_ = nullptr;
  std::string connect_;
};

TEST_F(StoredSchemesTest, SavedSchemeRebuildsEqual) {
  // Save under storage name "A" into table S of the database the connect string opens.
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "A"), 0u);
  std::string stored = rows("A");
  // rfind at position 0 checks a prefix. The stored rows start with ids 0 and 1 in section
  // dbscheme, then id 10 for the first table.
  EXPECT_EQ(stored.rfind("0|dbscheme|name\n1|dbscheme|lifenum\n10|dbscheme:Shop|table\n", 0), 0u)
      << stored;
  TqDBScheme* back = nullptr;
  ASSERT_EQ(TqDBCreateSchemeFromDatabase(&back, connect_.c_str(), "S", "A"), 0u);
  // The rebuilt scheme must equal the original including its indexes, and keep the name and the
  // life number.
  EXPECT_EQ(TqSchemeEqualSchemesEx(shop_, back, TQSCHEME_EQ_INDEXES), 1);
  char name[64];
  size_t size = sizeof name;
  ASSERT_EQ(TqSchemeGetSchemeName(back, name, &size), 0u);
  EXPECT_STREQ(name, "Shop");
  uint32_t life = 0;
  EXPECT_EQ(TqSchemeGetLifeNum(back, &life), 0u);
  EXPECT_EQ(life, 7u);
  TqSchemeFreeScheme(back);

  // Saved again: only the rows of the second save remain.
  ASSERT_EQ(TqSchemeSetLifeNum(shop_, 8), 0u);
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "A"), 0u);
  // A second save leaves the same ids, sections and keys, so the old rows were replaced, not added
  // to. Only the value of id 1 changed, to 8.
  EXPECT_EQ(rows("A"), stored);
  EXPECT_EQ(sqlite3(files_.file("s.db"), "select value from S where name='A' and id=1"), "8");
}

TEST_F(StoredSchemesTest, StorageNamesAreKeptApart) {
  // A storage name with a quote must be stored and found like any other.
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "O'Neil"), 0u);
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "B"), 0u);
  ASSERT_EQ(TqDBSaveSchemeToDatabase(shop_, connect_.c_str(), "S"), 0u);
  std::string b = rows("B");
  // TqDBSaveSchemeToDatabase stores under the empty name the same rows as under "B".
  EXPECT_EQ(rows(""), b) << "the empty storage name";
  TqDBScheme* back = nullptr;
  ASSERT_EQ(TqDBCreateSchemeFromDatabase(&back, connect_.c_str(), "S", "O'Neil"), 0u);
  EXPECT_EQ(TqSchemeEqualSchemesEx(shop_, back, TQSCHEME_EQ_INDEXES), 1);
  TqSchemeFreeScheme(back);
  ASSERT_EQ(TqDBDeleteSchemeFromDatabase(connect_.c_str(), "S", "O'Neil"), 0u);
  EXPECT_EQ(sqlite3(files_.file("s.db"), "select count(*) from S where name='O''Neil'"), "0");
  EXPECT_EQ(rows("B"), b);
  // A deleted name and a name never saved both give 0x8006. A storage table that does not exist
  // gives 0x8003.
  EXPECT_EQ(TqDBCreateSchemeFromDatabase(&back, connect_.c_str(), "S", "O'Neil"), 0x8006u);
  EXPECT_EQ(TqDBCreateSchemeFromDatabase(&back, connect_.c_str(), "S", "never"), 0x8006u);
  EXPECT_EQ(TqDBCreateSchemeFromDatabase(&back, connect_.c_str(), "NoTable", "B"), 0x8003u);

  // The statement form, on a connection of our own.
  ASSERT_EQ(TqDBOpenConnection(nullptr, connect_.c_str(), &conn_), 0u);
  EXPECT_EQ(TqDBDeleteSchemeFromDatabase3(conn_, "S", "B"), 0u);
  EXPECT_EQ(rows("B"), "");
  EXPECT_EQ(rows(""), b);
}

TEST_F(StoredSchemesTest, BadStoredRowsAndMissingTables) {
  // Through a connect string, deleting from a table that does not exist returns 0. Through a
  // connection the same delete gives 0x8001.
  EXPECT_EQ(TqDBDeleteSchemeFromDatabase(connect_.c_str(), "S", "A"), 0u) << "no table: nothing";
  ASSERT_EQ(TqDBOpenConnection(nullptr, connect_.c_str(), &conn_), 0u);
  EXPECT_EQ(TqDBDeleteSchemeFromDatabase3(conn_, "S", "A"), 0x8001u) << "no such table";
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx2(shop_, conn_, "S", "A"), 0u);
  // The stored life number becomes "12x", which the rebuild refuses with 2. A null storage name
  // also gives 2.
  EXPECT_EQ(sqlite3(files_.file("s.db"), "update S set value='12x' where name='A' and id=1"), "");
  TqDBScheme* back = nullptr;
  EXPECT_EQ(TqDBCreateSchemeFromDatabase2(&back, conn_, "S", "A"), 2u);
  EXPECT_EQ(TqDBCreateSchemeFromDatabase2(&back, conn_, "S", nullptr), 2u);
}

TEST_F(StoredSchemesTest, FailedSaveKeepsTheOldRows) {
  // A first save succeeds before the trigger exists, so the rows under "A" to keep are known.
  ASSERT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "A"), 0u);
  std::string before = rows("A");
  // A trigger makes the tenth insert of the next save fail half-way.
  EXPECT_EQ(sqlite3(files_.file("s.db"),
                    "create trigger stop before insert on S when new.id = 30 and "
                    "(select count(*) from S where name = 'A') < 5 "
                    "begin select raise(abort, 'stopped'); end"),
            "");
  // The save aborts with 0x8001 and logs the trigger's message. The rows under "A" are exactly
  // those of the first save, so the removal of the old rows is undone together with the failed
  // inserts.
  EXPECT_EQ(TqDBSaveSchemeToDatabaseEx(shop_, connect_.c_str(), "S", "A"), 0x8001u);
  EXPECT_TRUE(logged({"stopped"}));
  EXPECT_EQ(rows("A"), before);
}

}  // namespace
