/*
 * Checks how CTable::Build lays out tables and how its record storage behaves, driving everything
 * through the public TqTBL connection calls. The fixture's connect wraps field and index lines
 * into a one-table scheme T and connects it with the ':TQISAM:' driver. Tests then read layout
 * values back through table(0) or match expected text in the captured log. Cases cover field
 * offsets and padding, index extension space, the index kind a key selects, schemes that make the
 * connect fail, and slot reuse and truncation in storage.
 */
#include "tbl/table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tbl/tbl_test_util.h"

namespace {

using tbltest::TblFixture;
using NS_TqISAM::CTable;

class TableBuild : public TblFixture {
 protected:
  // Connects a scheme with one table T built from the given field and index lines.
  TqErr connect(const std::string& lines) {
    // A null scheme turns into TQERR_COMMON_INTERNAL_ERROR, so a failed load cannot pass for a
    // successful connect.
    TqDBScheme* s = mustLoad("[dbscheme:S]\ntable=T\n[table:S:T]\n" + lines);
    if (!s) return TQERR_COMMON_INTERNAL_ERROR;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void.
    EXPECT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
    return TqTBLConnect(conn_, s, "");
  }
};

TEST_F(TableBuild, LayoutOfASmallTableWithoutIndex) {
  ASSERT_EQ(connect("field=a,i4\n"), 0u);
  EXPECT_TRUE(logged({"tqisam", "Table 'T',struct size 4,rec size 8,block size 1048608"}));
  EXPECT_TRUE(logged({"warning", "Table without indices;table 'T'"}));
  CTable* t = table(0);
  EXPECT_EQ(t->Storage().RecsPerBlock(), 131072u);
  EXPECT_EQ(t->Storage().AreaSize(), 1048584u);
  uint64_t size = 0;
  EXPECT_EQ(TqTBLGetTableRecSize(tables_[0], &size), 0u);
  EXPECT_EQ(size, 4u);
  // With no index there is nothing to count records with, so this answers NOT_IMPLEMENTED.
  EXPECT_EQ(TqTBLGetRecsCount(tables_[0], &size), TQERR_COMMON_NOT_IMPLEMENTED);
}

// Offsets 0, 4, 12, 13 and 24 follow from rounding each field's start to its alignment, with i8
// taken as 4-aligned; the end at 34 pads to a 36-byte structure.
TEST_F(TableBuild, FieldsAlignToAtMostFourBytes) {
  ASSERT_EQ(connect("field=x,i1\nfield=y,i8\nfield=z,i1\nfield=d,d16.5\nfield=t,t\n"
                    "index=IX,y\n"),
            0u);
  CTable* t = table(0);
  ASSERT_EQ(t->Fields().size(), 5u);
  // d16.5: 16/2 + 1 (odd scale) + 2 = 11 bytes, byte-aligned; t: 10 bytes, 2-aligned.
  size_t offsets[] = {0, 4, 12, 13, 24};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t->Fields()[i].offset, offsets[i]) << i;
  EXPECT_EQ(t->StructSize(), 36u);
  // A non-unique index adds 8 bytes of extension right behind the structure.
  EXPECT_EQ(t->Storage().ExtOffset(0), 36u);
  EXPECT_EQ(t->Storage().RecSize(), 48u);
}

TEST_F(TableBuild, HugeRecordsStillTwoPerBlock) {
  ASSERT_EQ(connect("field=a,b600000\n"), 0u);
  CTable* t = table(0);
  EXPECT_EQ(t->Storage().RecSize(), 600000u);
  EXPECT_EQ(t->Storage().RecsPerBlock(), 2u);
  EXPECT_EQ(t->Storage().BlockSize() % 8, 0u);
}

// Only a unique index on one ascending i8 field logs the i8 kind. An unsigned key, a descending
// key or a two-field key falls back to the other unique kind, and without the unique flag the
// index is non-unique.
TEST_F(TableBuild, IndexKindByUniqueFlagAndKey) {
  struct Case {
    const char* lines;
    const char* message;
  } cases[] = {
      {"field=id,i8\nindex=PK,unique,id\n", "Unique i8 index; index 0"},
      {"field=id,u8\nindex=PK,unique,id\n", "Unique not i8 index; index 0"},
      {"field=id,i8\nindex=PK,unique,id,desc\n", "Unique not i8 index; index 0"},
      {"field=id,i8\nfield=k,i4\nindex=PK,unique,id,k\n", "Unique not i8 index; index 0"},
      {"field=id,i8\nindex=IX,id\n", "Non-unique index; table T; index 0"},
  };
  for (const Case& c : cases) {
    // Log and connection are reset for each case so each message is matched against its own
    // connect, and conn_ is null before the next connect fills it.
    tqtest::LogCapture::clear();
    ASSERT_EQ(connect(c.lines), 0u) << c.lines;
    EXPECT_TRUE(logged({"tqisam", c.message})) << c.lines;
    TqTBLFreeConnection(conn_);
    conn_ = nullptr;
  }
}

// The scheme is assembled through the Int calls so table T carries no field line at all. The
// connect then fails with TQERR_DB_EMPTY_SCHEME and the connection stays unconnected.
TEST_F(TableBuild, TableWithoutFieldsRefusesTheConnect) {
  TqDBScheme* s = keep(IntCreateScheme("S"));
  TqDBTableScheme* t = IntCreateTableScheme("T", 1);
  ASSERT_EQ(IntAddTable(s, t), 0u);
  TqSchemeFreeTableScheme(t);
  ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_EMPTY_SCHEME);
  EXPECT_TRUE(logged({"Incorrect table scheme - no fields;table 'T'"}));
  TqDBScheme* got = nullptr;
  EXPECT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), TQERR_DB_NOT_CONNECTED);
}

// i3 gets no size from TqSysTypeGetSizeAndAlign, and Build passes its TQERR_DB_INVALID_TYPE on
// unchanged.
TEST_F(TableBuild, FieldTypeWithoutLayoutRefusesTheConnect) {
  TqDBScheme* s = keep(IntCreateScheme("S"));
  TqDBTableScheme* t = IntCreateTableScheme("T", 1);
  ASSERT_EQ(IntAddTextCbk("table:S:T", "field", "a,i3", t), 0u);
  ASSERT_EQ(IntAddTable(s, t), 0u);
  TqSchemeFreeTableScheme(t);
  ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_INVALID_TYPE);
  EXPECT_TRUE(logged({"Couldn't get field type info from table scheme;table 'T'"}));
}

// The index names field 'B' while the fields are 'a' and 'b', so the connect fails with
// TQERR_DB_WRONG_DB_SCHEME and logs the failed name lookup.
TEST_F(TableBuild, IndexSchemeFaultsRefuseTheConnect) {
  struct Case {
    const char* lines;
    TqErr code;
    const char* message;
  } cases[] = {
      {"field=a,i4\nfield=b,i4\nindex=IX,B\n", TQERR_DB_WRONG_DB_SCHEME,
       "Couldn't find index field in table by name;index 0;field 0;field_name 'B'"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    TqDBScheme* s = nullptr;
    TqErr loaded = load(std::string("[dbscheme:S]\ntable=T\n[table:S:T]\n") + c.lines, &s);
    if (loaded != 0) continue;  // the scheme loader already refuses it
    ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
    EXPECT_EQ(TqTBLConnect(conn_, s, ""), c.code);
    EXPECT_TRUE(logged({c.message}));
    TqTBLFreeConnection(conn_);
    conn_ = nullptr;
  }
}

// Storage: slots keep their address, freed slots are reused newest first, truncation keeps one
// block labelled 1.
TEST_F(TableBuild, StorageReusesSlotsAndTruncateKeepsOneBlock) {
  ASSERT_EQ(connect("field=a,b400000\n"), 0u);  // two records per block
  CTable* t = table(0);
  NS_TqISAM::CRecords& st = t->Storage();
  EXPECT_EQ(st.BlockCount(), 0u);
  std::string rec(400000, 'x');
  void* slots[5];
  // Five records at two per block need three blocks, and adding the third block is logged.
  for (void*& s : slots) ASSERT_EQ(st.Take(rec.data(), nullptr, &s), 0u);
  EXPECT_EQ(st.BlockCount(), 3u);
  EXPECT_TRUE(logged({"Added block number 3,tbl-name T"}));
  // slots[1] and then slots[3] are freed; slots[3] is the newer one, so the next Take hands it
  // back.
  ASSERT_EQ(st.Free(slots[1], nullptr), 0u);
  ASSERT_EQ(st.Free(slots[3], nullptr), 0u);
  void* again = nullptr;
  ASSERT_EQ(st.Take(rec.data(), nullptr, &again), 0u);
  EXPECT_EQ(again, slots[3]);
  // The label sits right after the record area of the first block.
  const char* trailer = st.FirstBlock() + st.AreaSize();
  EXPECT_STREQ(trailer, "DaTa#1");

  ASSERT_EQ(TqTBLTruncateTable(tables_[0]), 0u);
  EXPECT_TRUE(logged({"Table truncated;table 'T'"}));
  EXPECT_EQ(st.BlockCount(), 1u);
  EXPECT_STREQ(st.FirstBlock() + st.AreaSize(), "DaTa#1");
  void* first = nullptr;
  ASSERT_EQ(st.Take(rec.data(), nullptr, &first), 0u);
  // After truncation the first record goes to the very start of the remaining block.
  EXPECT_EQ(first, st.FirstBlock());
}

}  // namespace
