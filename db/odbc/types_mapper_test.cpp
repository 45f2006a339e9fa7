/*
 * Tests TypesMapper through its public calls. The checks cover column texts and copy-out codes
 * after LoadDefaults, forward binding values, INI overrides written to a temporary file and loaded
 * one case at a time, and the reverse map. Each test checks return codes and, where errors occur,
 * the logged messages.
 */
#include "types_mapper.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace NS_TqDBODBC {
namespace {

class TypesMapperTest : public tqtest::ProcessLogTest {
 protected:
  void TearDown() override {
    if (ini_) TqIniCustClose(ini_);
    ProcessLogTest::TearDown();
  }
  // Closes any earlier INI, writes the text as types.ini, opens it and loads it. LoadFromIni
  // rebuilds every row and reverse entry, so one case's override does not carry into the next.
  TqErr loadIni(const std::string& text) {
    if (ini_) TqIniCustClose(ini_);
    ini_ = nullptr;
    EXPECT_EQ(TqIniCustOpen(&ini_, dir_.write("types.ini", text).c_str()), 0u);
    return map_.LoadFromIni(ini_);
  }
  // Returns "" on failure and puts the code in *rc when it is given, so a case can check both the
  // text and the code.
  std::string column(const char* type, uint32_t n, int32_t m, TqErr* rc = nullptr) {
    char buffer[128] = {};
    size_t size = sizeof buffer;
    TqErr r = map_.GetColumnType(type, n, m, buffer, &size);
    if (rc) *rc = r;
    return r == 0 ? buffer : "";
  }

  TypesMapper map_;
  CIniImpl* ini_ = nullptr;
};

TEST_F(TypesMapperTest, DefaultColumnTexts) {
  ASSERT_EQ(map_.LoadDefaults(), 0u);
  struct Case {
    const char* type;
    uint32_t n;
    int32_t m;
    const char* text;
  } cases[] = {
      {"c20", 20, 0, "varchar(20) NOT NULL"},   {"d18.6", 18, 6, "numeric(18,6) NOT NULL"},
      {"u4", 4, 0, "numeric(10,0) NOT NULL"},   {"u8", 8, 0, "numeric(20,0) NOT NULL"},
      {"c8000", 8000, 0, "varchar(8000) NOT NULL"}, {"c8001", 8001, 0, "text NOT NULL"},
      {"w4000", 4000, 0, "nvarchar(4000) NOT NULL"}, {"w4001", 4001, 0, "ntext NOT NULL"},
      {"i1", 1, 0, "smallint NOT NULL"},        {"u2", 2, 0, "int NOT NULL"},
      {"t", 0, 0, "datetime NOT NULL"},         {"a", 1, 0, "char(1) NOT NULL"},
      {"b9000", 9000, 0, "image NOT NULL"},     {"f", 8, 0, "float NOT NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(column(c.type, c.n, c.m), c.text) << c.type;
  TqErr rc = 0;
  // Integer rows exist only for sizes 1, 2, 4 and 8, so i3 is an invalid type, 0x800A. An unknown
  // letter such as x gets the same code.
  column("i3", 3, 0, &rc);
  EXPECT_EQ(rc, 0x800Au);
  column("x", 1, 0, &rc);
  EXPECT_EQ(rc, 0x800Au);

  // Copy-out rules.
  size_t size = 3;
  char small[3];
  // "int NOT NULL" needs 13 bytes and 3 are given, so the call returns 7 and writes nothing, but
  // size is still set to 13.
  EXPECT_EQ(map_.GetColumnType("i4", 4, 0, small, &size), 7u);
  EXPECT_EQ(size, std::string("int NOT NULL").size() + 1);
  // A null buffer reports the size with 15, and a null length is rejected with 2.
  EXPECT_EQ(map_.GetColumnType("i4", 4, 0, nullptr, &size), 15u);
  EXPECT_EQ(map_.GetColumnType("i4", 4, 0, small, nullptr), 2u);
}

TEST_F(TypesMapperTest, ForwardBindingValues) {
  ASSERT_EQ(map_.LoadDefaults(), 0u);
  MappedType t;
  ASSERT_EQ(map_.MapFieldType(&t, "c20", 20, 0), 0u);
  EXPECT_EQ(t.cType, SQL_C_CHAR);
  // N+1 for N=20 gives 21.
  EXPECT_EQ(t.cBufferSize, 21);
  EXPECT_EQ(t.sqlType, SQL_VARCHAR);
  EXPECT_EQ(t.dbColumnSize, 20);
  ASSERT_EQ(map_.MapFieldType(&t, "w10", 10, 0), 0u);
  // 2N+2 for N=10 gives 22.
  EXPECT_EQ(t.cBufferSize, 22);
  ASSERT_EQ(map_.MapFieldType(&t, "c0", 0, 0), 0u);
  EXPECT_EQ(t.cBufferSize, 0) << "a long value, read piecewise";
  ASSERT_EQ(map_.MapFieldType(&t, "d18.6", 18, 6), 0u);
  EXPECT_EQ(t.cType, SQL_C_NUMERIC);
  EXPECT_EQ(t.cBufferSize, 19);
  EXPECT_EQ(t.dbDigits, 6);
  ASSERT_EQ(map_.MapFieldType(&t, "t", 0, 0), 0u);
  // The timestamp row has no tokens, so the built-in 16, 23 and 3 come through unchanged.
  EXPECT_EQ(t.cBufferSize, 16);
  EXPECT_EQ(t.dbColumnSize, 23);
  EXPECT_EQ(t.dbDigits, 3);
}

TEST_F(TypesMapperTest, IniOverridesRowsKeyByKey) {
  struct Case {
    const char* lines;
    TqErr load;
    const char* type;
    uint32_t n;
    int32_t m;
    const char* text;
  } cases[] = {
      {"[tqdbodbc:tq_to_sql]\nc=varchar , 50\n", 0, "c20", 20, 0, "varchar(50) NOT NULL"},
      {"[tqdbodbc:tq_to_sql]\nd=DECIMAL;decimal(38,10)\n", 0, "d18.6", 18, 6, "decimal(38,10)"},
      {"[tqdbodbc:tq_to_sql]\ndef_col_nc=NULL\n", 0, "c20", 20, 0, "varchar(20) NULL"},
      {"[tqdbodbc:tq_to_sql]\nc=NVARCHAR\n", 0x800A, nullptr, 0, 0, nullptr},
      {"[tqdbodbc:tq_to_sql]\nc=;text\n", 2, nullptr, 0, 0, nullptr},
      {"[tqdbodbc:tq_to_sql]\nt=TIMESTAMP;timestamp(3)\n", 0, "t", 0, 0, "timestamp(3)"},
      {"[tqdbodbc:driver]\nmax_char_size=100\n", 0, "c101", 101, 0, "text NOT NULL"},
      {"[tqdbodbc:tq_to_sql]\ni4=BIGINT, %tqn%\n", 0, "i4", 4, 0, "bigint NOT NULL"},
  };
  // The cases show: spaces trimmed and case folded; custom text with no suffix; a new def_col_nc
  // suffix; an unknown name giving 0x800A; a leading ';' giving 2; a lower max_char_size sending
  // c101 to the long row; a lower-case token accepted.
  for (const Case& c : cases) {
    // The log is cleared for each case, so the later logged checks see only their own load.
    tqtest::LogCapture::clear();
    EXPECT_EQ(loadIni(c.lines), c.load) << c.lines;
    if (c.text) {
      EXPECT_EQ(column(c.type, c.n, c.m), c.text) << c.lines;
    }
  }
  EXPECT_EQ(loadIni("[tqdbodbc:tq_to_sql]\nc=;text\n"), 2u);
  EXPECT_TRUE(logged({"Incorrect tqtype-to-sql ini entry;section 'tqdbodbc:tq_to_sql';key 'c'"}));

  ASSERT_EQ(loadIni("[tqdbodbc:tq_to_sql]\nd=DECIMAL;decimal(38,10)\n"), 0u);
  MappedType t;
  ASSERT_EQ(map_.MapFieldType(&t, "d18.6", 18, 6), 0u);
  // The SQL type changes, while the size and digits stay the tokens %TQN% and %TQM%, which resolve
  // to 18 and 6.
  EXPECT_EQ(t.sqlType, SQL_DECIMAL);
  EXPECT_EQ(t.dbColumnSize, 18);
  EXPECT_EQ(t.dbDigits, 6);

  EXPECT_EQ(loadIni("[tqdbodbc:tq_to_sql]\nc=NVARCHAR\n"), 0x800Au);
  // A parse failure logs both the error code and the section and key.
  EXPECT_TRUE(logged({"tqerr 32778=0x800A",
                      "Couldn't parse tqtype-to-sql ini entry;section 'tqdbodbc:tq_to_sql';key 'c'"}));
  // A DB token in a forward row fails when the row is applied.
  ASSERT_EQ(loadIni("[tqdbodbc:tq_to_sql]\nc=VARCHAR,%DBN%\n"), 0u);
  // A DB token is stored in the forward row, but MapFieldType does not allow DB tokens, so
  // applying the row returns 2.
  EXPECT_EQ(map_.MapFieldType(&t, "c20", 20, 0), 2u);
}

TEST_F(TypesMapperTest, ReverseMapping) {
  ASSERT_EQ(map_.LoadDefaults(), 0u);
  struct Case {
    SQLSMALLINT sql;
    uint32_t size;
    int32_t digits;
    const char* type;
    uint32_t n;
    int32_t m;
    int32_t buffer;
  } cases[] = {
      {SQL_NUMERIC, 18, 4, "s", 18, 4, 19}, {SQL_BIT, 1, 0, "u1", 1, 0, 1},
      {SQL_TINYINT, 3, 0, "i1", 1, 0, 1},   {SQL_VARCHAR, 20, 0, "c", 20, 0, 21},
      {SQL_VARCHAR, 0, 0, "c", 0, 0, 0},    {SQL_WLONGVARCHAR, 7, 0, "w", 7, 0, 16},
      {SQL_BIGINT, 19, 0, "i8", 8, 0, 8},   {SQL_TYPE_TIMESTAMP, 23, 3, "t", 0, 0, 16},
  };
  // The cases show: NUMERIC keeps the column's 18 and 4 with the fixed buffer 19; TINYINT size 3
  // gives i1 with n=1; VARCHAR size 0 gives buffer 0; WLONGVARCHAR size 7 gives a 2*7+2=16 buffer.
  for (const Case& c : cases) {
    MappedType t;
    ASSERT_EQ(map_.MapSqlType(&t, c.sql, c.size, c.digits), 0u) << c.sql;
    EXPECT_EQ(t.typeText, c.type) << c.sql;
    EXPECT_EQ(t.n, c.n) << c.sql;
    EXPECT_EQ(t.m, c.m) << c.sql;
    EXPECT_EQ(t.cBufferSize, c.buffer) << c.sql;
  }
  MappedType t;
  // Neither SQL type has a reverse entry.
  EXPECT_EQ(map_.MapSqlType(&t, SQL_TYPE_DATE, 10, 0), 0x800Au);
  EXPECT_EQ(map_.MapSqlType(&t, SQL_DOUBLE, 15, 0), 0x800Au);

  // BIT=i1 parses, but VARCHAR=c0 fails because of its zero size. The load stops there, and the
  // failing key is logged.
  EXPECT_EQ(loadIni("[tqdbodbc:sql_to_tq]\nBIT=i1\nVARCHAR=c0\n"), 2u);
  EXPECT_TRUE(logged({"Couldn't parse sql-to-tqtype ini entry;section 'tqdbodbc:sql_to_tq';key "
                      "'VARCHAR'"}));
  EXPECT_EQ(loadIni("[tqdbodbc:sql_to_tq]\nBIT=x\n"), 0x800Au);
  // The spaces around the dot are trimmed. n comes from the column size, 12, and m stays the fixed
  // 2.
  ASSERT_EQ(loadIni("[tqdbodbc:sql_to_tq]\nBIT=i1\nNUMERIC=d %dbN% . 2\n"), 0u);
  ASSERT_EQ(map_.MapSqlType(&t, SQL_BIT, 1, 0), 0u);
  EXPECT_EQ(t.typeText, "i1");
  ASSERT_EQ(map_.MapSqlType(&t, SQL_NUMERIC, 12, 5), 0u);
  EXPECT_EQ(t.typeText, "d");
  EXPECT_EQ(t.n, 12u);
  EXPECT_EQ(t.m, 2);
}

}  // namespace
}  // namespace NS_TqDBODBC
