// Setting values into a bind buffer and binding the set ones as parameters, on SQLite3
// through its ODBC driver.
#include "bind_buf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "connection.h"
#include "db/testing/odbc_backends.h"
#include "environment.h"
#include "recordset.h"
#include "stmt.h"
#include "testing/log_capture.h"

namespace NS_TqDBODBC {
namespace {

// Fixture holding a type map loaded from defaults and one bind buffer that each test builds.
class BindBufTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(types_.LoadDefaults(), 0u);
  }
  // A buffer of fields typed as the forward map types these texts.
  void build(std::initializer_list<std::tuple<const char*, uint32_t, int32_t>> fields) {
    // Each tuple is a type text with its N and M. The fields are mapped and appended in order,
    // then the block is allocated.
    for (auto& [type, n, m] : fields) {
      MappedType t;
      ASSERT_EQ(types_.MapFieldType(&t, type, n, m), 0u) << type;
      buf_.AddBinding(t);
    }
    ASSERT_EQ(buf_.Allocate(), 0u);
  }
  SQLLEN indicator(uint32_t field) {
    FieldBinding* b = nullptr;
    EXPECT_EQ(buf_.GetBinding(field, &b), 0u);
    // -99 marks a field the buffer does not have.
    return b ? b->indicator : -99;
  }

  TypesMapper types_;
  CBindBuf buf_;
};

TEST_F(BindBufTest, SettingValuesChecksTheirForm) {
  build({{"c", 20, 0}, {"d", 10, 2}, {"t", 0, 0}, {"i", 4, 0}, {"z", 8, 0}});
  bool wasSet = true;
  char abc[22] = "abc";
  // A string value counts up to its NUL, so "abc" with 21 given bytes stores indicator 3 and
  // reports the field as not set before.
  EXPECT_EQ(buf_.SetField(0, abc, 21, &wasSet), 0u);
  EXPECT_FALSE(wasSet);
  EXPECT_EQ(indicator(0), 3);
  // 22 bytes exceed the 20-character field plus its NUL and are refused with 8.
  EXPECT_EQ(buf_.SetField(0, abc, 22, &wasSet), 8u);
  char noNul[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(buf_.SetField(0, noNul, 4, nullptr), 2u) << "no NUL inside the given length";

  TqBCDII wide;
  TqBCDIIInit(&wide, TQBCDII_TYPE(12, 2));
  TqBCDIIGetFromStr(&wide, "1.25");
  // A decimal of precision 12 does not fit the d(10,2) field and is refused with 2; one of
  // precision 10 fits.
  EXPECT_EQ(buf_.SetField(1, &wide, sizeof wide, nullptr), 2u);
  TqBCDII fits;
  TqBCDIIInit(&fits, TQBCDII_TYPE(10, 2));
  TqBCDIIGetFromStr(&fits, "-1.25");
  EXPECT_EQ(buf_.SetField(1, &fits, sizeof fits, nullptr), 0u);
  EXPECT_EQ(indicator(1), 19);

  TqTIME null{};
  // An all-zero time is written as SQL NULL.
  EXPECT_EQ(buf_.SetField(2, &null, 10, nullptr), 0u);
  EXPECT_EQ(indicator(2), SQL_NULL_DATA) << "the NULL time is SQL NULL";
  TqTIME t{2024, 2, 29, 13, 14, 15, 0, 678};
  EXPECT_EQ(buf_.SetField(2, &t, 10, nullptr), 0u);
  EXPECT_EQ(indicator(2), 16);

  int16_t shortValue = 1;
  // A 2-byte value for the 4-byte integer field is refused with 2.
  EXPECT_EQ(buf_.SetField(3, &shortValue, 2, nullptr), 2u);
  uint8_t z[12] = {9, 0, 0, 0};
  // The z value's leading byte counts the bytes after it: 9 is refused, and 3 stores indicator 3.
  EXPECT_EQ(buf_.SetField(4, z, sizeof z, nullptr), 8u) << "9 bytes in an 8-byte field";
  z[0] = 3;
  EXPECT_EQ(buf_.SetField(4, z, 7, nullptr), 0u);
  EXPECT_EQ(indicator(4), 3);
  // Field 9 does not exist, which gives 0x8002.
  EXPECT_EQ(buf_.SetField(9, z, 7, nullptr), 0x8002u);
}

TEST_F(BindBufTest, OnlySetFieldsBecomeParameters) {
  tqtest::useOwnOdbcInst();
  ASSERT_EQ(acquireEnvironment(), 0u);
  auto* conn = new CConnection(nullptr);
  std::string odbc = tqtest::sqliteBackend(dir_.file("p.db")).odbc;
  // The empty path before ';' makes the connection use the default type map and no INI file.
  ASSERT_EQ(conn->ConnectWith((";" + odbc).c_str(), currentEnvironment()), 0u);
  ASSERT_EQ(conn->Execute("CREATE TABLE P (x int, y int)"), 0u);
  {
    build({{"i", 4, 0}, {"i", 4, 0}, {"i", 4, 0}, {"i", 4, 0}});
    int32_t second = 20, fourth = 40;
    // Only fields 1 and 3 are set, so they become parameters 0 and 1, and the row reads back x 20
    // and y 40.
    ASSERT_EQ(buf_.SetField(1, &second, 4, nullptr), 0u);
    ASSERT_EQ(buf_.SetField(3, &fourth, 4, nullptr), 0u);
    CStmt stmt(&conn->errorMap());
    ASSERT_EQ(stmt.Open(conn, conn, 0, false), 0u);
    ASSERT_EQ(stmt.Prepare("INSERT INTO P (x, y) VALUES (?, ?)"), 0u);
    uint32_t beyond = 4;
    // Extra index 4 is past the four bindings and is refused before anything is bound.
    EXPECT_EQ(buf_.BindSetParameters(&stmt, &beyond, 1), 2u);
    ASSERT_EQ(buf_.BindSetParameters(&stmt, nullptr, 0), 0u);
    ASSERT_EQ(stmt.Execute(true), 0u);
  }
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(conn->SQLStatementToRecordset("SELECT x, y FROM P", &rs, nullptr), 0u);
  ASSERT_EQ(rs->FetchNext(), 0u);
  int32_t x = 0, y = 0;
  ASSERT_EQ(TqRecordGetFieldByIndexWithoutSchemeINT32(rs, 0, &x), 0u);
  ASSERT_EQ(TqRecordGetFieldByIndexWithoutSchemeINT32(rs, 1, &y), 0u);
  EXPECT_EQ(x, 20);
  EXPECT_EQ(y, 40);
  rs->Release();
  EXPECT_EQ(conn->Disconnect(), 0u);
  conn->Release();
  releaseEnvironment();
}

}  // namespace
}  // namespace NS_TqDBODBC
