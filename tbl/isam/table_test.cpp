/*
 * Checks the in-memory table from two sides: the layout and storage that Build and CRecords
 * produce when a scheme connects, and the record operations reached through the TqTBL calls.
 * TableBuild connects a one-table scheme per case and inspects the field offsets, the record and
 * block sizes, the log lines and the refusal codes. TableOps connects a two-table scheme (T with
 * three indexes, U with one) and builds raw record images at the offsets the table reports. The
 * derived fixtures use areaFailCountdown to make chosen allocations fail. They then check that a
 * failed change is rolled back, or, without the transaction log, that the connection is marked
 * corrupted.
 */
#include "tbl/isam/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tbl/isam/area_alloc.h"
#include "tbl/testing/tables.h"

namespace {

using tbltest::TblFixture;
using NS_TqISAM::CTable;

class TableBuild : public TblFixture {
 protected:
  // Connects a scheme with one table T built from the given field and index lines.
  TqErr connect(const std::string& lines) {
    // The scheme text names the scheme S and its single table T, then appends the caller's field
    // and index lines, so each case describes only the table body.
    TqDBScheme* s = mustLoad("[dbscheme:S]\ntable=T\n[table:S:T]\n" + lines);
    if (!s) return TQERR_COMMON_INTERNAL_ERROR;
    EXPECT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
    // Build runs inside this connect, so a layout or index fault shows up as this call's return
    // code.
    return TqTBLConnect(conn_, s, "");
  }
};

TEST_F(TableBuild, LayoutOfASmallTableWithoutIndex) {
  ASSERT_EQ(connect("field=a,i4\n"), 0u);
  // One i4 field gives a 4-byte structure, while the logged record size is 8, so a storage slot
  // can be larger than the structure. The block size appears only in the log line.
  EXPECT_TRUE(logged({"tqisam", "Table 'T',struct size 4,rec size 8,block size 1048608"}));
  EXPECT_TRUE(logged({"warning", "Table without indices;table 'T'"}));
  CTable* t = table(0);
  // 131072 slots of 8 bytes fill 1048576 bytes. The reported area size is 8 bytes more, and the
  // logged block size is 24 bytes more than the area.
  EXPECT_EQ(t->Storage().RecsPerBlock(), 131072u);
  EXPECT_EQ(t->Storage().AreaSize(), 1048584u);
  uint64_t size = 0;
  EXPECT_EQ(TqTBLGetTableRecSize(tables_[0], &size), 0u);
  // The record size reported to callers is the structure size (4), not the slot size (8).
  EXPECT_EQ(size, 4u);
  // Record counting is refused for a table that has no index.
  EXPECT_EQ(TqTBLGetRecsCount(tables_[0], &size), TQERR_COMMON_NOT_IMPLEMENTED);
}

TEST_F(TableBuild, FieldsAlignToAtMostFourBytes) {
  // The fields are x i1, y i8, z i1, d d16.5 and t t. The GX index over y is non-unique, so it
  // needs an extension.
  ASSERT_EQ(connect("field=x,i1\nfield=y,i8\nfield=z,i1\nfield=d,d16.5\nfield=t,t\n"
                    "index=IX,y\n"),
            0u);
  CTable* t = table(0);
  ASSERT_EQ(t->Fields().size(), 5u);
  // d16.5: 16/2 + 1 (odd scale) + 2 = 11 bytes, byte-aligned; t: 10 bytes, 2-aligned.
  size_t offsets[] = {0, 4, 12, 13, 24};
  // x sits at 0. y (i8) rounds up only to 4, because alignment is capped at 4. z follows at 12 and
  // d at 13, byte-aligned. d is 11 bytes and ends at 24, which is already a multiple of t's
  // alignment of 2.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t->Fields()[i].offset, offsets[i]) << i;
  // t ends at 34, and rounding up to the largest alignment (4) gives 36.
  EXPECT_EQ(t->StructSize(), 36u);
  // A non-unique index adds 8 bytes of extension right behind the structure.
  EXPECT_EQ(t->Storage().ExtOffset(0), 36u);
  // 36 bytes of structure plus 8 bytes of extension make 44, and the slot size comes out as 48.
  EXPECT_EQ(t->Storage().RecSize(), 48u);
}

TEST_F(TableBuild, HugeRecordsStillTwoPerBlock) {
  // A single 600000-byte field makes each record larger than half of the 1048576 bytes that the
  // small table's block holds.
  ASSERT_EQ(connect("field=a,b600000\n"), 0u);
  CTable* t = table(0);
  EXPECT_EQ(t->Storage().RecSize(), 600000u);
  // Two such records need 1200000 bytes, yet a block still holds two records, so the block grows
  // past its usual size.
  EXPECT_EQ(t->Storage().RecsPerBlock(), 2u);
  EXPECT_EQ(t->Storage().BlockSize() % 8, 0u);
}

// The log line names the index kind. Only a unique index whose key is one ascending i8 field
// counts as "Unique i8". A u8 key, a desc key or a second key field each fall back to the general
// unique kind.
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
  // Each case frees its connection and nulls conn_ before the next one, so every case connects
  // afresh with an empty log.
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    ASSERT_EQ(connect(c.lines), 0u) << c.lines;
    EXPECT_TRUE(logged({"tqisam", c.message})) << c.lines;
    TqTBLFreeConnection(conn_);
    conn_ = nullptr;
  }
}

TEST_F(TableBuild, TableWithoutFieldsRefusesTheConnect) {
  // The scheme is assembled through the Int calls because a text scheme with no field lines would
  // not reach the driver.
  TqDBScheme* s = keep(IntCreateScheme("S"));
  TqDBTableScheme* t = IntCreateTableScheme("T", 1);
  ASSERT_EQ(IntAddTable(s, t), 0u);
  TqSchemeFreeTableScheme(t);
  ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
  // Build's 0x8007 surfaces as TQERR_DB_EMPTY_SCHEME, and the connection stays unconnected, as the
  // next scheme query shows.
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_EMPTY_SCHEME);
  EXPECT_TRUE(logged({"Incorrect table scheme - no fields;table 'T'"}));
  TqDBScheme* got = nullptr;
  EXPECT_EQ(TqTBLGetSchemeFromConnection(conn_, &got), TQERR_DB_NOT_CONNECTED);
}

TEST_F(TableBuild, FieldTypeWithoutLayoutRefusesTheConnect) {
  TqDBScheme* s = keep(IntCreateScheme("S"));
  TqDBTableScheme* t = IntCreateTableScheme("T", 1);
  // Type i3 has no size and alignment entry, so Build refuses it with TQERR_DB_INVALID_TYPE.
  ASSERT_EQ(IntAddTextCbk("table:S:T", "field", "a,i3", t), 0u);
  ASSERT_EQ(IntAddTable(s, t), 0u);
  TqSchemeFreeTableScheme(t);
  ASSERT_EQ(TqTBLCreateConnection(":TQISAM:", &conn_), 0u);
  EXPECT_EQ(TqTBLConnect(conn_, s, ""), TQERR_DB_INVALID_TYPE);
  EXPECT_TRUE(logged({"Couldn't get field type info from table scheme;table 'T'"}));
}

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
    SCOPED_TRACE(c.lines);
    tqtest::LogCapture::clear();
    // Built line by line, as the scheme loader would refuse the text before the driver sees it.
    TqDBScheme* s = keep(IntCreateScheme("S"));
    TqDBTableScheme* t = IntCreateTableScheme("T", 1);
    std::istringstream in(c.lines);
    for (std::string line; std::getline(in, line);) {
      // Each line is split at its first '=' into the key name and the value text passed to
      // IntAddTextCbk.
      size_t eq = line.find('=');
      ASSERT_EQ(IntAddTextCbk("table:S:T", line.substr(0, eq).c_str(), line.c_str() + eq + 1, t), 0u);
    }
    ASSERT_EQ(IntAddTable(s, t), 0u);
    TqSchemeFreeTableScheme(t);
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
  // With 400000-byte records, two fit in a block. Five Takes therefore need three blocks, and the
  // third one is logged.
  ASSERT_EQ(connect("field=a,b400000\n"), 0u);  // two records per block
  CTable* t = table(0);
  NS_TqISAM::CRecords& st = t->Storage();
  EXPECT_EQ(st.BlockCount(), 0u);
  std::string rec(400000, 'x');
  void* slots[5];
  // Take copies the record image into a free slot and returns the slot's address in s. The second
  // argument is passed as null throughout this check.
  for (void*& s : slots) ASSERT_EQ(st.Take(rec.data(), nullptr, &s), 0u);
  EXPECT_EQ(st.BlockCount(), 3u);
  EXPECT_TRUE(logged({"Added block number 3,tbl-name T"}));
  ASSERT_EQ(st.Free(slots[1], nullptr), 0u);
  ASSERT_EQ(st.Free(slots[3], nullptr), 0u);
  void* again = nullptr;
  ASSERT_EQ(st.Take(rec.data(), nullptr, &again), 0u);
  // Slots 1 and 3 were freed in that order, and the next Take returns slot 3, so the most recently
  // freed slot is reused first.
  EXPECT_EQ(again, slots[3]);
  // The block's label sits right after its record area and is read as a C string.
  const char* trailer = st.FirstBlock() + st.AreaSize();
  EXPECT_STREQ(trailer, "DaTa#1");

  ASSERT_EQ(TqTBLTruncateTable(tables_[0]), 0u);
  EXPECT_TRUE(logged({"Table truncated;table 'T'"}));
  // Truncate keeps one block, labels it 1 again, and the first Take afterwards returns the start
  // of that block.
  EXPECT_EQ(st.BlockCount(), 1u);
  EXPECT_STREQ(st.FirstBlock() + st.AreaSize(), "DaTa#1");
  void* first = nullptr;
  ASSERT_EQ(st.Take(rec.data(), nullptr, &first), 0u);
  EXPECT_EQ(first, st.FirstBlock());
}

}  // namespace

namespace {

// Table T: id i8 (PK, unique), g i4 (GX, non-unique), code c8 (CK, unique); table U: name c10.
constexpr const char* kOpsScheme =
    "[dbscheme:S]\ntable=T\ntable=U\n"
    "[table:S:T]\nfield=id,i8\nfield=g,i4\nfield=code,c8\n"
    "index=PK,unique,id\nindex=GX,g\nindex=CK,unique,code\n"
    "[table:S:U]\nfield=name,c10\nindex=NK,unique,name\n";
// These are index numbers in the order the scheme lists them: PK, GX, CK.
constexpr size_t kPK = 0, kGX = 1, kCK = 2;

class TableOps : public TblFixture {
 protected:
  void SetUp() override {
    TblFixture::SetUp();
    // open connects kOpsScheme and returns table 0, and the fixture keeps table 1 as u_.
    t_ = open(kOpsScheme);
    u_ = table(1);
    ASSERT_NE(t_, nullptr);
    ASSERT_NE(u_, nullptr);
  }
  // Builds a zeroed record image of T, with each field copied to the offset that Build computed.
  // The code defaults to "c" followed by the id, and its terminating zero is copied too, so the c8
  // field reads as a C string.
  std::vector<char> rec(int64_t id, int32_t g = 0, const char* code = nullptr) {
    std::vector<char> r(t_->StructSize(), 0);
    std::memcpy(r.data() + t_->Fields()[0].offset, &id, 8);
    std::memcpy(r.data() + t_->Fields()[1].offset, &g, 4);
    std::string c = code ? code : "c" + std::to_string(id);
    std::memcpy(r.data() + t_->Fields()[2].offset, c.c_str(), c.size() + 1);
    return r;
  }
  std::vector<char> name(const char* n) {
    std::vector<char> r(u_->StructSize(), 0);
    // U has one field, so it starts at offset 0.
    std::strcpy(r.data(), n);
    return r;
  }
  TqErr put(int64_t id, int32_t g = 0, const char* code = nullptr) {
    auto r = rec(id, g, code);
    return TqTBLInsertRecord(tables_[0], r.data());
  }
  static int64_t idOf(const void* r) {
    // id is T's first field, so it sits at offset 0, and this also holds for a stored slot
    // returned by GetRecPtr.
    int64_t id;
    std::memcpy(&id, r, 8);
    return id;
  }
  int32_t gOf(const void* r) const {
    int32_t g;
    std::memcpy(&g, static_cast<const char*>(r) + t_->Fields()[1].offset, 4);
    return g;
  }
  std::string codeOf(const void* r) const {
    return static_cast<const char*>(r) + t_->Fields()[2].offset;
  }
  void* ptr(int64_t id) {
    auto key = rec(id);
    void* p = nullptr;
    // A null result means GetRecPtr found no record with this id through PK.
    return t_->GetRecPtr(kPK, key.data(), &p) == 0 ? p : nullptr;
  }
  uint64_t count(CTable* t) {
    uint64_t n = 0;
    EXPECT_EQ(TqTBLGetRecsCount(t, &n), 0u);
    return n;
  }
  // Ids of the records of an enumeration over index ix.
  std::vector<int64_t> ids(size_t ix, uint32_t flags = 0, const void* from = nullptr,
                           const void* to = nullptr, TqErr* result = nullptr) {
    std::vector<int64_t> out;
    // The callback receives each record and returns 0 so that the walk continues. The collected
    // ids therefore follow the index order.
    TqErr rc = TqTBLEnumRecs(tables_[0], ix, flags, from, to,
                             [](uint32_t, void* r, void* user) -> uint32_t {
                               static_cast<std::vector<int64_t>*>(user)->push_back(idOf(r));
                               return 0;
                             },
                             &out);
    // When the caller asks for the code, a failing enumeration is left for the caller to check
    // rather than failing here.
    if (result) *result = rc;
    else EXPECT_EQ(rc, 0u);
    return out;
  }

  CTable* t_ = nullptr;
  CTable* u_ = nullptr;
};

TEST_F(TableOps, InsertOfAnExistingUniqueKeyChangesNothingAndStartsNoTransaction) {
  // A fresh insert runs as its own transaction, which is logged as started and committed.
  ASSERT_EQ(put(1, 5, "a"), 0u);
  EXPECT_TRUE(logged({"Transaction started"}));
  EXPECT_TRUE(logged({"Transaction commited"}));
  struct Case {
    int64_t id;
    const char* code;
    const char* index;
  } cases[] = {{1, "b", "PK"}, {2, "a", "CK"}};
  for (const Case& c : cases) {
    clearLines();
    EXPECT_EQ(put(c.id, 7, c.code), TQERR_DB_NON_UNIQUE_INDEX_VALUE) << c.index;
    EXPECT_TRUE(logged({"tqisam", "error",
                        std::string("Couldn't insert record - index value not unique;table 'T';index '") +
                            c.index + "'; "}))
        << c.index;
    // The uniqueness refusal happens before any transaction starts, so nothing needs to be rolled
    // back.
    EXPECT_FALSE(logged({"Transaction started"}));
    EXPECT_EQ(count(t_), 1u);
  }
  auto key = rec(1);
  ASSERT_EQ(TqTBLGetRec(tables_[0], kPK, key.data()), 0u);
  EXPECT_EQ(gOf(key.data()), 5);
  EXPECT_EQ(codeOf(key.data()), "a");
  // GX still holds one entry, so the refused insert left no entry in the non-unique index.
  EXPECT_EQ(ids(kGX).size(), 1u);
}

TEST_F(TableOps, UpdateAndDeleteRefusals) {
  ASSERT_EQ(put(1, 5), 0u);
  auto missing = rec(9);
  auto present = rec(1, 6);
  struct Case {
    const char* what;
    TqErr got;
    TqErr want;
  } cases[] = {
      {"update via non-unique", TqTBLUpdateRecord(tables_[0], kGX, present.data()), TQERR_DB_UNIQUE_INDEX_REQUIRED},
      {"delete via non-unique", TqTBLDeleteRecord(tables_[0], kGX, present.data()), TQERR_DB_UNIQUE_INDEX_REQUIRED},
      {"update missing key", TqTBLUpdateRecord(tables_[0], kPK, missing.data()), TQERR_DB_EOF},
      {"delete missing key", TqTBLDeleteRecord(tables_[0], kPK, missing.data()), TQERR_DB_EOF},
      {"update no such index", TqTBLUpdateRecord(tables_[0], 3, present.data()), TQERR_DB_NO_SUCH_INDEX},
      {"get no such index", TqTBLGetRec(tables_[0], 3, present.data()), TQERR_DB_NO_SUCH_INDEX},
      {"update null", TqTBLUpdateRecord(tables_[0], kPK, nullptr), TQERR_COMMON_WRONG_ARGUMENTS},
      {"delete null", TqTBLDeleteRecord(tables_[0], kPK, nullptr), TQERR_COMMON_WRONG_ARGUMENTS},
      {"insert null", TqTBLInsertRecord(tables_[0], nullptr), TQERR_COMMON_WRONG_ARGUMENTS},
      {"get null (from the driver)", TqTBLGetRec(tables_[0], kPK, nullptr), TQERR_COMMON_WRONG_ARGUMENTS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  auto key = rec(1);
  ASSERT_EQ(TqTBLGetRec(tables_[0], kPK, key.data()), 0u);
  // None of the refused calls changed record 1, so its g is still 5.
  EXPECT_EQ(gOf(key.data()), 5);
}

TEST_F(TableOps, UpdateToAKeyAnotherRecordHoldsFailsInThePrepareStep) {
  ASSERT_EQ(put(1, 10, "a"), 0u);
  ASSERT_EQ(put(2, 20, "b"), 0u);
  clearLines();
  // Record 1 through PK: a new g (changes GX first) and record 2's code for CK.
  auto clash = rec(1, 30, "b");
  EXPECT_EQ(TqTBLUpdateRecord(tables_[0], kPK, clash.data()), TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  EXPECT_TRUE(logged({"error", "Couldn't prepare index for update;table 'T';index 'CK'"}));
  EXPECT_TRUE(logged({"Transaction rolled back"}));
  for (auto [id, g, code] : {std::tuple{1, 10, "a"}, std::tuple{2, 20, "b"}}) {
    auto byCode = rec(0, 0, code);
    ASSERT_EQ(TqTBLGetRec(tables_[0], kCK, byCode.data()), 0u) << code;
    EXPECT_EQ(idOf(byCode.data()), id);
    EXPECT_EQ(gOf(byCode.data()), g);
  }
  auto g10 = rec(0, 10), g30 = rec(0, 30);
  // Record 1 is back under g 10, and g 30 stays empty, so the non-unique index was restored.
  EXPECT_EQ(ids(kGX, 0, g10.data(), g10.data()), std::vector<int64_t>{1});
  EXPECT_TRUE(ids(kGX, 0, g30.data(), g30.data()).empty());
}

TEST_F(TableOps, UpdateKeepsTheRecordsAddressAndMovesChangedKeys) {
  ASSERT_EQ(put(1, 10, "a"), 0u);
  ASSERT_EQ(put(2, 20, "b"), 0u);
  void* before = ptr(1);
  auto same = rec(1, 10, "a");
  // An update that changes no key still succeeds.
  ASSERT_EQ(TqTBLUpdateRecord(tables_[0], kPK, same.data()), 0u);
  auto moved = rec(1, 20, "z");
  ASSERT_EQ(TqTBLUpdateRecord(tables_[0], kPK, moved.data()), 0u);
  // Update rewrites the stored slot in place, so pointers taken earlier still reach the record.
  EXPECT_EQ(ptr(1), before);
  EXPECT_EQ(codeOf(before), "z");
  auto old = rec(0, 0, "a"), now = rec(0, 0, "z");
  EXPECT_EQ(TqTBLGetRec(tables_[0], kCK, old.data()), TQERR_DB_EOF);
  ASSERT_EQ(TqTBLGetRec(tables_[0], kCK, now.data()), 0u);
  EXPECT_EQ(idOf(now.data()), 1);
  // The moved record goes in front of its new run of equal g.
  auto g20 = rec(0, 20);
  // Record 1 joins record 2 under g 20 and is placed before it.
  EXPECT_EQ(ids(kGX, 0, g20.data(), g20.data()), (std::vector<int64_t>{1, 2}));
  // Through CK the record is found by its code and its id may change.
  auto byCode = rec(7, 20, "z");
  // Here the CK key "z" finds the record and the new id 7 is written into PK. The slot stays the
  // same and id 1 is no longer found.
  ASSERT_EQ(TqTBLUpdateRecord(tables_[0], kCK, byCode.data()), 0u);
  EXPECT_EQ(ptr(7), before);
  EXPECT_EQ(ptr(1), nullptr);
}

TEST_F(TableOps, ChangesInsideAnEnumerationAreRefusedOnThatTableOnly) {
  ASSERT_EQ(put(1), 0u);
  ASSERT_EQ(put(2), 0u);
  struct Ctx {
    TqTblTable* t;
    TqTblTable* u;
    std::vector<char> key, upd, other;
    std::vector<TqErr> codes;
  } ctx{tables_[0], tables_[1], rec(2), rec(2, 9), name("inside"), {}};
  TqErr rc = TqTBLEnumRecs(
      tables_[0], kPK, 0, nullptr, nullptr,
      [](uint32_t ordinal, void*, void* user) -> uint32_t {
        auto* c = static_cast<Ctx*>(user);
        // Only the first callback acts, so each call below is made exactly once while the walk
        // over T is open.
        if (ordinal > 0) return 0;
        c->codes.push_back(TqTBLDeleteRecord(c->t, kPK, c->key.data()));
        c->codes.push_back(TqTBLUpdateRecord(c->t, kPK, c->upd.data()));
        c->codes.push_back(TqTBLInsertRecord(c->t, c->upd.data()));
        c->codes.push_back(TqTBLTruncateTable(c->t));
        std::vector<char> got = c->key;
        c->codes.push_back(TqTBLGetRec(c->t, kPK, got.data()));
        c->codes.push_back(TqTBLInsertRecord(c->u, c->other.data()));
        return 0;
      },
      &ctx);
  EXPECT_EQ(rc, 0u);
  // Delete, update, insert and truncate on T are refused. A read of T and an insert into U
  // succeed.
  EXPECT_EQ(ctx.codes, (std::vector<TqErr>{TQERR_DB_CANT_CHANGE_UNDER_ENUM, TQERR_DB_CANT_CHANGE_UNDER_ENUM,
                                           TQERR_DB_CANT_CHANGE_UNDER_ENUM, TQERR_DB_CANT_CHANGE_UNDER_ENUM, 0, 0}));
  EXPECT_EQ(count(t_), 2u);
  EXPECT_EQ(count(u_), 1u);
  // The guard ends with the walk.
  auto key = rec(2);
  // After the walk ends, the same delete is accepted.
  EXPECT_EQ(TqTBLDeleteRecord(tables_[0], kPK, key.data()), 0u);
}

TEST_F(TableOps, RollbackInsideAnEnumerationWaitsForItsEnd) {
  ASSERT_EQ(put(1), 0u);
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  // Records 2, 3 and 4 are inserted inside the open transaction, and record 1 is committed before
  // it.
  for (int64_t id : {2, 3, 4}) ASSERT_EQ(put(id), 0u);
  struct Ctx {
    TqTblConnection* conn;
    std::vector<TqErr> codes;
    std::vector<int64_t> seen;
  } ctx{conn_, {}, {}};
  TqErr rc = TqTBLEnumRecs(tables_[0], kPK, 0, nullptr, nullptr,
                           [](uint32_t, void* r, void* user) -> uint32_t {
                             auto* c = static_cast<Ctx*>(user);
                             c->seen.push_back(idOf(r));
                             c->codes.push_back(TqTBLRollback(c->conn));
                             return 0;
                           },
                           &ctx);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(ctx.seen, (std::vector<int64_t>{1, 2, 3, 4}));
  // Each of the four rollback attempts is refused while the walk is open, so the walk sees all
  // four records.
  EXPECT_EQ(ctx.codes, std::vector<TqErr>(4, TQERR_DB_CANT_CHANGE_UNDER_ENUM));
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  // Once the walk is over, the rollback removes the three records of the open transaction.
  EXPECT_EQ(ids(kPK), std::vector<int64_t>{1});
}

TEST_F(TableOps, EnumerationRangesResultsAndDirection) {
  for (int64_t id : {5, 1, 3, 4, 2}) ASSERT_EQ(put(id), 0u);
  auto k2 = rec(2), k3 = rec(3), k4 = rec(4);
  EXPECT_EQ(ids(kPK), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // Flag 1 walks the index in reverse order.
  EXPECT_EQ(ids(kPK, 1), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  // from and to are inclusive bounds on the key. When from is above to, the walk is empty in
  // either direction.
  EXPECT_EQ(ids(kPK, 0, k2.data(), k4.data()), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(ids(kPK, 1, k2.data(), k4.data()), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(ids(kPK, 0, k3.data(), k3.data()), std::vector<int64_t>{3});
  EXPECT_EQ(ids(kPK, 1, k3.data(), k3.data()), std::vector<int64_t>{3});
  EXPECT_TRUE(ids(kPK, 0, k4.data(), k2.data()).empty());
  EXPECT_TRUE(ids(kPK, 1, k4.data(), k2.data()).empty());

  struct Stop {
    uint32_t at, answer;
    uint32_t calls = 0;
  };
  // The first case stops on the first record and the second case stops on the third. A nonzero
  // answer from the callback ends the walk and becomes EnumRecs's result.
  for (Stop s : {Stop{0, 12}, Stop{2, 5}}) {
    TqErr rc = TqTBLEnumRecs(tables_[0], kPK, 0, nullptr, nullptr,
                             [](uint32_t ordinal, void*, void* user) -> uint32_t {
                               auto* st = static_cast<Stop*>(user);
                               ++st->calls;
                               return ordinal == st->at ? st->answer : 0;
                             },
                             &s);
    EXPECT_EQ(rc, s.answer);
    EXPECT_EQ(s.calls, s.at + 1);
  }
  EXPECT_EQ(TqTBLEnumRecs(tables_[0], kPK, 0, nullptr, nullptr, nullptr, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // With both the index and the callback bad, the index fault is reported, so the index is checked
  // first.
  EXPECT_EQ(TqTBLEnumRecs(tables_[0], 3, 0, nullptr, nullptr, nullptr, nullptr), TQERR_DB_NO_SUCH_INDEX);
}

TEST_F(TableOps, MinAndMaxOfARange) {
  // Each record's g is 100 minus its id, so checking g as well shows that the whole record was
  // copied out, not only the key.
  for (int64_t id : {10, 20, 30, 40}) ASSERT_EQ(put(id, static_cast<int32_t>(100 - id)), 0u);
  auto from = rec(15), to = rec(35), above = rec(50);
  struct Case {
    const void* from;
    const void* to;
    bool max;
    TqErr rc;
    int64_t id;
  } cases[] = {
      {nullptr, nullptr, false, 0, 10}, {nullptr, nullptr, true, 0, 40},
      {from.data(), to.data(), false, 0, 20}, {from.data(), to.data(), true, 0, 30},
      {above.data(), nullptr, false, TQERR_DB_EOF, 0}, {to.data(), from.data(), true, TQERR_DB_EOF, 0},
  };
  for (const Case& c : cases) {
    auto out = rec(-1);
    TqErr rc = c.max ? TqTBLGetRecMax(tables_[0], kPK, c.from, c.to, out.data())
                     : TqTBLGetRecMin(tables_[0], kPK, c.from, c.to, out.data());
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(idOf(out.data()), c.id);
      EXPECT_EQ(gOf(out.data()), 100 - c.id);
    }
  }
  auto out = rec(-1);
  EXPECT_EQ(TqTBLGetRecMin(tables_[0], kPK, nullptr, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  // Index 4 does not exist in T.
  EXPECT_EQ(TqTBLGetRecMax(tables_[0], 4, nullptr, nullptr, out.data()), TQERR_DB_NO_SUCH_INDEX);
}

TEST_F(TableOps, HeldTableAfterDisconnectAndAfterTheConnectionIsFreed) {
  ASSERT_EQ(put(1), 0u);
  auto check = [&](const char* when) {
    TqTblTable* t = tables_[0];
    auto r = rec(2), key = rec(1);
    TqDBTableScheme* ts = nullptr;
    uint64_t number = 0;
    void* p = nullptr;
    // Calls that change the table or need the connection answer TQERR_DB_NOT_CONNECTED.
    EXPECT_EQ(TqTBLTruncateTable(t), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLInsertRecord(t, r.data()), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLUpdateRecord(t, kPK, key.data()), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLDeleteRecord(t, kPK, key.data()), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLGetSchemeFromTable(t, &ts), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLGetTableInfo(t, &number, nullptr), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLLoadTable(t), TQERR_DB_NOT_CONNECTED) << when;
    EXPECT_EQ(TqTBLSaveTable(t), TQERR_DB_NOT_CONNECTED) << when;
    // Reads and the enumeration do not report the detach. They find no records, because the record
    // found before the detach is no longer found.
    EXPECT_EQ(TqTBLGetRec(t, kPK, key.data()), TQERR_DB_EOF) << when;
    EXPECT_EQ(static_cast<CTable*>(t)->GetRecPtr(kPK, key.data(), &p), TQERR_DB_EOF) << when;
    EXPECT_EQ(TqTBLGetRecMin(t, kPK, nullptr, nullptr, r.data()), TQERR_DB_EOF) << when;
    EXPECT_EQ(TqTBLGetRecMax(t, kPK, nullptr, nullptr, r.data()), TQERR_DB_EOF) << when;
    EXPECT_TRUE(ids(kPK).empty()) << when;
  };
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  check("after Disconnect");
  // tables_ still holds the table, so it outlives the freed connection and must answer the same
  // way.
  ASSERT_EQ(TqTBLFreeConnection(conn_), 0u);
  conn_ = nullptr;
  check("after the connection was freed");
}

TEST_F(TableOps, RollbackRestoresTwoTablesAtTheirOldAddresses) {
  ASSERT_EQ(put(1, 10, "a"), 0u);
  ASSERT_EQ(put(2, 20, "b"), 0u);
  ASSERT_EQ(put(3, 20, "c"), 0u);
  auto alpha = name("alpha");
  ASSERT_EQ(TqTBLInsertRecord(tables_[1], alpha.data()), 0u);
  // The stored addresses and byte images of records 1 to 3 are taken before the transaction so
  // that the rollback can be compared against them byte for byte.
  std::vector<void*> addresses = {ptr(1), ptr(2), ptr(3)};
  std::vector<std::vector<char>> images;
  for (void* p : addresses) images.emplace_back(static_cast<char*>(p), static_cast<char*>(p) + t_->StructSize());
  auto gBefore = ids(kGX);

  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  ASSERT_EQ(put(4, 10, "d"), 0u);
  auto upd = rec(1, 20, "q");
  ASSERT_EQ(TqTBLUpdateRecord(tables_[0], kPK, upd.data()), 0u);
  auto del = rec(2);
  ASSERT_EQ(TqTBLDeleteRecord(tables_[0], kPK, del.data()), 0u);
  // Code "b" is free again after record 2's delete, so this unique insert succeeds.
  ASSERT_EQ(put(5, 20, "b"), 0u);  // takes the slot record 2 left
  auto beta = name("beta");
  ASSERT_EQ(TqTBLInsertRecord(tables_[1], beta.data()), 0u);
  ASSERT_EQ(TqTBLDeleteRecord(tables_[1], kPK, alpha.data()), 0u);
  ASSERT_EQ(TqTBLRollback(conn_), 0u);

  // After the rollback, only records 1 to 3 remain, at their old addresses with their old bytes,
  // and U is back to just "alpha".
  EXPECT_EQ(ids(kPK), (std::vector<int64_t>{1, 2, 3}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ptr(static_cast<int64_t>(i + 1)), addresses[i]) << i;
    EXPECT_EQ(std::memcmp(addresses[i], images[i].data(), images[i].size()), 0) << i;
  }
  for (const char* code : {"a", "b", "c"}) {
    auto k = rec(0, 0, code);
    EXPECT_EQ(TqTBLGetRec(tables_[0], kCK, k.data()), 0u) << code;
  }
  auto gids = ids(kGX);
  // GX is compared as a sorted set, because a rollback may reorder records that have equal keys.
  std::sort(gids.begin(), gids.end());
  std::sort(gBefore.begin(), gBefore.end());
  EXPECT_EQ(gids, gBefore);
  EXPECT_EQ(count(u_), 1u);
  auto k = name("alpha");
  EXPECT_EQ(TqTBLGetRec(tables_[1], 0, k.data()), 0u);
}

TEST_F(TableOps, EqualNonUniqueKeysInOrderAndAfterARolledBackDelete) {
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(put(id, 7), 0u);  // A, B, C
  // Each new record with equal g goes in front of the earlier ones, so the forward walk sees the
  // newest first.
  EXPECT_EQ(ids(kGX), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(kGX, 1), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  auto b = rec(2);
  ASSERT_EQ(TqTBLDeleteRecord(tables_[0], kPK, b.data()), 0u);
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  // After the rolled-back delete, record 2 is back but at the end of its run of equal keys.
  EXPECT_EQ(ids(kGX), (std::vector<int64_t>{3, 1, 2}));
}

TEST_F(TableOps, WithoutTheLogASingleChangeStillRunsInATransaction) {
  ASSERT_EQ(TqTBLSetOptions(conn_, TBL_OPTION_NO_TRANSACTION_LOG), 0u);
  clearLines();
  ASSERT_EQ(put(1), 0u);
  EXPECT_TRUE(logged({"Transaction started"}));
  // Without the log, a single change is still wrapped in its own transaction.
  EXPECT_TRUE(logged({"Transaction commited"}));
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  ASSERT_EQ(put(2), 0u);
  // The rollback reports success but cannot undo record 2, which was inserted inside the explicit
  // transaction.
  EXPECT_EQ(TqTBLRollback(conn_), 0u);
  EXPECT_EQ(ids(kPK), (std::vector<int64_t>{1, 2}));
}

// The index insert of the third index (CK) finds no memory: the first two allocations of a
// unique tree are the roots of PK and CK (GX takes its nodes from its own blocks).
class FailingIndexInsert : public TableOps {
 protected:
  TqErr failingInsert() {
    // With the countdown at 2, the second allocation fails (CK's root, according to the class
    // comment). Setting it back to 0 lets later allocations succeed.
    NS_TqISAM::areaFailCountdown() = 2;
    TqErr rc = put(1, 3, "x");
    NS_TqISAM::areaFailCountdown() = 0;
    return rc;
  }
};

TEST_F(FailingIndexInsert, IsUndoneByTheUndoMark) {
  EXPECT_EQ(failingInsert(), TQERR_COMMON_NO_MEMORY);
  EXPECT_TRUE(logged({"error", "Insert error on table 'T'"}));
  EXPECT_TRUE(logged({"Transaction rolled back"}));
  EXPECT_EQ(count(t_), 0u);
  EXPECT_EQ(ptr(1), nullptr);
  EXPECT_TRUE(ids(kGX).empty());
  // The slot went back: the next insert takes it and every index finds it.
  ASSERT_EQ(put(1, 3, "x"), 0u);
  // The slot that the failed insert took was freed again, so the next insert gets the first slot
  // of the first block.
  EXPECT_EQ(ptr(1), t_->Storage().FirstBlock());
  auto byCode = rec(0, 0, "x");
  EXPECT_EQ(TqTBLGetRec(tables_[0], kCK, byCode.data()), 0u);
}

// Every allocation of an insert, an update and a delete fails in turn (k = 1, 2, ... until the
// change needs fewer than k). With the rollback log the change is refused and the table is
// as it was; without it the change is refused and the table is either as it was or the
// connection is marked corrupted with its fatal line.
class AllocationFailureSweep : public TableOps {
 protected:
  struct Change {
    const char* what;
    std::function<TqErr(AllocationFailureSweep&)> run;
    // undo restores the state that fill left, so the sweep can run the same change again with the
    // next k.
    std::function<void(AllocationFailureSweep&)> undo;
  };
  static std::vector<Change> changes() {
    return {
        {"insert", [](AllocationFailureSweep& f) { return f.put(9, 1, "new"); },
         [](AllocationFailureSweep& f) {
           auto key = f.rec(9);
           ASSERT_EQ(TqTBLDeleteRecord(f.tables_[0], kPK, key.data()), 0u);
         }},
        {"update", [](AllocationFailureSweep& f) {
           auto r = f.rec(2, 5, "upd");
           return TqTBLUpdateRecord(f.tables_[0], kPK, r.data());
         },
         [](AllocationFailureSweep& f) {
           // The undo writes back g 0 and code "c2", which are what fill gave record 2.
           auto r = f.rec(2, 0);
           ASSERT_EQ(TqTBLUpdateRecord(f.tables_[0], kPK, r.data()), 0u);
         }},
        {"delete", [](AllocationFailureSweep& f) {
           auto key = f.rec(3);
           return TqTBLDeleteRecord(f.tables_[0], kPK, key.data());
         },
         [](AllocationFailureSweep& f) { ASSERT_EQ(f.put(3, 1), 0u); }},
    };
  }
  void fill() {
    // Ids 1 to 6 get g 1 or 0 by parity, so each GX key has three equal records.
    for (int64_t id = 1; id <= 6; ++id) ASSERT_EQ(put(id, static_cast<int32_t>(id % 2)), 0u);
  }
  // What every index and every record says. (Records of equal keys in the non-unique index
  // may change their order when a change is rolled back: its keys in order and its records
  // as a set.)
  std::string state() {
    std::string out;
    // The PK and CK orders come first. GX then contributes its keys in walk order and its ids
    // sorted, and each record's g and code are listed last.
    for (size_t ix : {kPK, kCK}) {
      for (int64_t id : ids(ix)) out += std::to_string(id) + " ";
      out += "| ";
    }
    std::vector<int64_t> grouped = ids(kGX);
    for (int64_t id : grouped) {
      auto r = rec(id);
      EXPECT_EQ(TqTBLGetRec(tables_[0], kPK, r.data()), 0u);
      out += std::to_string(gOf(r.data())) + " ";
    }
    std::sort(grouped.begin(), grouped.end());
    for (int64_t id : grouped) out += std::to_string(id) + " ";
    out += "| ";
    for (int64_t id : ids(kPK)) {
      auto r = rec(id);
      EXPECT_EQ(TqTBLGetRec(tables_[0], kPK, r.data()), 0u);
      out += std::to_string(gOf(r.data())) + ":" + codeOf(r.data()) + " ";
    }
    return out;
  }
  // Runs the change with the k-th allocation failing; *failed: whether it got that far.
  TqErr runFailing(const Change& c, int k, bool* failed) {
    NS_TqISAM::areaFailCountdown() = k;
    TqErr rc = c.run(*this);
    *failed = NS_TqISAM::areaFailCountdown() == 0;
    NS_TqISAM::areaFailCountdown() = 0;
    return rc;
  }
  void reconnect() {
    // The tables are closed before the connection is freed so that the next open starts from a new
    // table.
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    tables_.clear();
    TqTBLFreeConnection(conn_);
    conn_ = nullptr;
    t_ = open(kOpsScheme);
    u_ = table(1);
    ASSERT_NE(t_, nullptr);
  }
};

TEST_F(AllocationFailureSweep, WithTheLogTheTableIsUnchanged) {
  fill();
  for (const Change& c : changes()) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(c.what) + " failing at allocation " + std::to_string(k));
      // This bounds the sweep in case a change keeps reaching its k-th allocation.
      ASSERT_LT(k, 100);
      const std::string before = state();
      clearLines();
      bool failed = false;
      TqErr rc = runFailing(c, k, &failed);
      if (!failed) {  // every allocation of the change was made
        ASSERT_EQ(rc, 0u);
        // The successful change must be visible, and its undo must restore the earlier state
        // exactly before the next change is swept.
        ASSERT_NE(state(), before);
        c.undo(*this);
        ASSERT_EQ(state(), before);
        break;
      }
      EXPECT_EQ(rc, TQERR_COMMON_NO_MEMORY);
      EXPECT_EQ(state(), before);
      EXPECT_FALSE(logged({"fatal"}));
    }
  }
  // The table still takes every change.
  for (const Change& c : changes()) EXPECT_EQ(c.run(*this), 0u) << c.what;
}

TEST_F(AllocationFailureSweep, WithoutTheLogTheTableIsUnchangedOrMarkedCorrupted) {
  for (const Change& c : changes()) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(c.what) + " failing at allocation " + std::to_string(k));
      ASSERT_LT(k, 100);
      // Each k starts from a new connection, because a failure without the log may leave the
      // previous one marked corrupted.
      reconnect();
      ASSERT_EQ(TqTBLSetOptions(conn_, TBL_OPTION_NO_TRANSACTION_LOG), 0u);
      fill();
      const std::string before = state();
      clearLines();
      bool failed = false;
      TqErr rc = runFailing(c, k, &failed);
      if (!failed) {
        EXPECT_EQ(rc, 0u);
        break;
      }
      EXPECT_EQ(rc, TQERR_COMMON_NO_MEMORY);
      // A corrupted connection refuses reads and inserts alike. Otherwise the failed change must
      // have left everything as it was.
      if (logged({"fatal", "Database corrupted.;table 'T'"})) {
        auto key = rec(1);
        EXPECT_EQ(TqTBLGetRec(tables_[0], kPK, key.data()), TQERR_DB_DATABASE_IS_CORRUPTED);
        EXPECT_EQ(put(20), TQERR_DB_DATABASE_IS_CORRUPTED);
      } else {
        EXPECT_EQ(state(), before);
      }
    }
  }
}

TEST_F(FailingIndexInsert, WithoutTheLogMarksTheConnectionCorrupted) {
  ASSERT_EQ(TqTBLSetOptions(conn_, TBL_OPTION_NO_TRANSACTION_LOG), 0u);
  EXPECT_EQ(failingInsert(), TQERR_COMMON_NO_MEMORY);
  EXPECT_TRUE(logged({"fatal", "Database corrupted.;table 'T'"}));
  auto key = rec(1);
  EXPECT_EQ(TqTBLGetRec(tables_[0], kPK, key.data()), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(put(2), TQERR_DB_DATABASE_IS_CORRUPTED);
  // The corruption mark also blocks starting a transaction on the connection.
  EXPECT_EQ(TqTBLBeginTransaction(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  TqDBScheme* s = nullptr;
  ASSERT_EQ(load(kOpsScheme, &s), 0u);
  // Disconnecting and connecting again builds new tables without the corruption mark, and the new
  // T starts empty.
  ASSERT_EQ(TqTBLConnect(conn_, s, ""), 0u);
  CTable* fresh = table(0);
  EXPECT_EQ(count(fresh), 0u);
}

}  // namespace
