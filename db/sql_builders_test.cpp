// The SQL builders' exact texts, seen through a connection that keeps what it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TqDB.h"
#include "common/db_driver.h"
#include "common/rc.h"
#include "testing/temp_dir.h"

namespace {

// A clause part holding a fixed text, used both for the parts the tests hand to the builders and
// for those the connection makes from a builder's WHERE text.
class CTextPart final : public tq::RefCounted<TqDBClausePart> {
 public:
  explicit CTextPart(std::string text) : text_(std::move(text)) {}
  TqErr GetText(char* buffer, size_t* size) override {
    size_t need = text_.size() + 1;
    // A short buffer gets back the needed size (text plus NUL) and BUFFER_TOO_SMALL; this is how
    // an over-long WHERE or ORDER BY part surfaces as 7 from the recordset builder.
    if (*size < need) {
      *size = need;
      return TQERR_COMMON_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text_.c_str(), need);
    *size = need;
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Makes text parts, keeps the last statement it was asked to open; everything else refuses.
class CKeepingConnection final : public tq::RefCounted<TqDBConnection> {
 public:
  std::string hint1;
  std::string opened;
  int openCalls = 0;

  // Every index builder's WHERE text ends up here, so the part it returns is a CTextPart whose
  // text() the tests read back.
  TqErr CreateWhere(const char* text, TqDBClausePart** out) override {
    *out = new CTextPart(text);
    return 0;
  }
  TqErr CreateOrderBy(const char* text, TqDBClausePart** out) override {
    return CreateWhere(text, out);
  }
  // Only hint 1 comes from hint1. A hint that does not fit with its NUL is refused, so the
  // 255-character hint used below still fits the builder's 256-byte buffer.
  TqErr GetHint(uint32_t n, char* buffer, size_t* size) override {
    std::string h = n == 1 ? hint1 : "";
    if (*size < h.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, h.c_str(), h.size() + 1);
    *size = h.size() + 1;
    return 0;
  }
  // Keeps the statement and counts the opens, returning success with no recordset, so a test sees
  // exactly what would have run and whether anything ran at all.
  TqErr SQLStatementToRecordset(const char* sql, TqDBRecordset** out, TqDBTableScheme*) override {
    ++openCalls;
    opened = sql;
    *out = nullptr;
    return 0;
  }
  TqErr Connect(TqDBScheme*, const char*) override { return 5; }
  TqErr Disconnect() override { return 5; }
  TqErr GetHostControl(TqDBHostControl**) override { return 5; }
  TqErr BeginTransaction() override { return 5; }
  TqErr Commit() override { return 5; }
  TqErr Rollback() override { return 5; }
  TqErr CreateTable(TqDBTableScheme*) override { return 5; }
  TqErr DeleteTable(TqDBTableScheme*) override { return 5; }
  TqErr OpenTableByName(const char*, TqDBTable**) override { return 5; }
  TqErr OpenTable(TqDBTableScheme*, TqDBTable**) override { return 5; }
  TqErr CreateSet(const char*, TqDBClausePart**) override { return 5; }
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override { return 5; }
  TqErr SQLStatement2Enum(const char*, TqDBRecordEnumProc, void*) override { return 5; }
  TqErr Execute(const char*) override { return 5; }
  TqErr GetColumnType(const char*, uint32_t, int32_t, char*, size_t*) override { return 5; }
  TqErr GetScheme(TqDBScheme**) override { return 5; }
  TqErr CheckTableExistence(const char*, int32_t*) override { return 5; }
  TqErr LoadHintsFromIni(CIniImpl*) override { return 5; }
  TqErr SetHint(uint32_t, const char*) override { return 5; }
  TqErr LoadThresholdsFromIni(CIniImpl*) override { return 5; }
  TqErr GetThresholdValue(uint32_t, uint64_t*) override { return 5; }
  TqErr CreatePreparedQuery(TqDBPreparedQuery**, TqDBRecord**, const char*,
                            TqDBTableScheme*) override {
    return 5;
  }
};

class SqlBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Table T has an i4 field k, character fields s and n, and an unsigned 8-byte u, with indexes
    // (k, s), (k, n) and (u) at positions 0, 1 and 2. View V carries a condition, skip_deleted and
    // an act field; view W has none of these.
    std::string ini = dir_.write("s.ini",
                                 "[dbscheme:S]\ntable=T\nview=V\nview=W\n"
                                 "[table:S:T]\nfield=k,i4\nfield=s,c10\nfield=n,c10\nfield=u,u8\n"
                                 "index=ks,unique,k,s\nindex=kn,k,n\nindex=u,u\n"
                                 "[view:S:V]\nfield=x,i4,T.k\nfield=act,i4,T.k\n"
                                 "where=x > 0\nskip_deleted=1\n"
                                 "[view:S:W]\nfield=x,i4,T.k\n");
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "S"), 0u);
    ASSERT_EQ(TqSchemeGetTableByName(scheme_, "T", &table_), 0u);
    conn_ = new CKeepingConnection;
  }
  void TearDown() override {
    for (TqDBRecord* r : {a_, b_}) TqRecordFree(r);
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
    conn_->Release();
  }
  TqDBIndex* index(size_t n) {
    TqDBIndex* i = nullptr;
    EXPECT_EQ(TqSchemeGetIndexByIndex(table_, n, &i), 0u);
    // Each index handle is freed by TqSchemeFreeIndex when the fixture goes away, so a test may
    // call index() inline.
    indexes_.emplace_back(i, &TqSchemeFreeIndex);
    return i;
  }
  // Fills every field of T; n is set NULL when null is passed, and u holds UINT64_MAX, which the
  // range test expects back as 18446744073709551615.
  TqDBRecord* record(TqDBRecord** slot, int32_t k, const char* s, const char* n = "n") {
    EXPECT_EQ(TqRecordCreateInMemory(slot, table_), 0u);
    EXPECT_EQ(TqRecordSetField(*slot, "k", &k, 4), 0u);
    EXPECT_EQ(TqRecordSetField(*slot, "s", s, std::strlen(s) + 1), 0u);
    if (n)
      EXPECT_EQ(TqRecordSetField(*slot, "n", n, std::strlen(n) + 1), 0u);
    else
      EXPECT_EQ(TqRecordSetFieldNull(*slot, "n"), 0u);
    uint64_t u = UINT64_MAX;
    EXPECT_EQ(TqRecordSetField(*slot, "u", &u, 8), 0u);
    return *slot;
  }
  // The text of the part a builder makes, or "error <code>".
  template <typename Build>
  static std::string text(Build build) {
    TqDBClausePart* part = nullptr;
    TqErr rc = build(&part);
    if (rc != 0 || !part) return "error " + std::to_string(rc);
    // The cast holds because conn_'s CreateWhere makes every part a builder returns.
    std::string t = static_cast<CTextPart*>(part)->text();
    TqDBFreeWhere(part);
    return t;
  }
  // The view's SELECT with no hint and no clauses, built without a connection: the prefix every
  // statement opened through openView begins with.
  std::string coreSelect(const char* view) {
    TqDBTableScheme* v = nullptr;
    EXPECT_EQ(TqSchemeGetItemByName(scheme_, view, &v, TQSCHEME_ITEMS_VIEWS), 0u);
    char buffer[512];
    size_t size = sizeof buffer;
    EXPECT_EQ(TqDBGetRecordsetCreationSQL(v, buffer, &size, nullptr), 0u);
    TqSchemeFreeTableScheme(v);
    return buffer;
  }
  // Wraps the WHERE and ORDER BY texts in parts, builds and opens the view's recordset through
  // conn_, frees the parts and returns the builder's code.
  TqErr openView(const char* view, const char* where, const char* orderBy) {
    TqDBTableScheme* v = nullptr;
    EXPECT_EQ(TqSchemeGetItemByName(scheme_, view, &v, TQSCHEME_ITEMS_VIEWS), 0u);
    TqDBClausePart* w = where ? new CTextPart(where) : nullptr;
    TqDBClausePart* o = orderBy ? new CTextPart(orderBy) : nullptr;
    TqDBRecordset* rs = nullptr;
    TqErr rc = TqDBCreateRecordsetWithRecordsetScheme(&rs, v, conn_, w, o);
    if (w) TqDBFreeWhere(w);
    if (o) TqDBFreeOrderBy(o);
    TqSchemeFreeTableScheme(v);
    return rc;
  }

  tqtest::TempDir dir_;
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  CKeepingConnection* conn_ = nullptr;
  TqDBRecord* a_ = nullptr;
  TqDBRecord* b_ = nullptr;
  std::vector<std::unique_ptr<TqDBIndex, TqErr (*)(TqDBIndex*)>> indexes_;
};

TEST_F(SqlBuildersTest, IndexRangeTexts) {
  TqDBClausePart* part = nullptr;  // the refused calls make none
  TqDBIndex* ks = index(0);
  record(&a_, 5, "x'y");
  record(&b_, 5, "x'y");
  // Upper a_ and lower b_ hold equal keys. The integer k, compared byte for byte, collapses to one
  // '=', while the character field s keeps both bounds and has its quote doubled.
  EXPECT_EQ(
      text([&](TqDBClausePart** part) { return TqDBCreateWhereByIndex(ks, a_, b_, conn_, part); }),
      "(\"T\".\"k\"='5') AND (\"T\".\"s\">='x''y' AND \"T\".\"s\"<='x''y')");
  // With no upper record only lower bounds are written, and with no lower record only upper ones.
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByIndex(ks, nullptr, b_, conn_, part);
            }),
            "(\"T\".\"k\">='5') AND (\"T\".\"s\">='x''y')");
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByIndex(ks, a_, nullptr, conn_, part);
            }),
            "(\"T\".\"k\"<='5') AND (\"T\".\"s\"<='x''y')");
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByIndexEx(ks, a_, b_, conn_, "z = 1", part);
            }),
            "(\"T\".\"k\"='5') AND (\"T\".\"s\">='x''y' AND \"T\".\"s\"<='x''y') AND (z = 1)");

  TqRecordFree(a_);
  record(&a_, 9, "b");  // upper
  TqRecordFree(b_);
  record(&b_, -3, "a");  // lower
  // In a real range (lower k = -3, s = 'a'; upper k = 9, s = 'b') each field gets both bounds, in
  // index order.
  EXPECT_EQ(
      text([&](TqDBClausePart** part) { return TqDBCreateWhereByIndex(ks, a_, b_, conn_, part); }),
      "(\"T\".\"k\">='-3' AND \"T\".\"k\"<='9') AND (\"T\".\"s\">='a' AND \"T\".\"s\"<='b')");
  // An index of one unsigned field, with the same record as both bounds, yields a single '=' with
  // the value written unsigned.
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByIndex(index(2), a_, a_, conn_, part);
            }),
            "(\"T\".\"u\"='18446744073709551615')");

  // The call is refused with 2 before anything is built when both records are null, the index is
  // null or the connection is null.
  EXPECT_EQ(TqDBCreateWhereByIndex(ks, nullptr, nullptr, conn_, &part), 2u);
  EXPECT_EQ(TqDBCreateWhereByIndex(nullptr, a_, b_, conn_, &part), 2u);
  EXPECT_EQ(TqDBCreateWhereByIndex(ks, a_, b_, nullptr, &part), 2u);
}

TEST_F(SqlBuildersTest, EqualIndexTexts) {
  TqDBClausePart* part = nullptr;
  // Here n is NULL, and the equal-index builder writes IS NULL for it instead of a literal.
  record(&a_, 7, "q", nullptr);
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByEqualIndex(index(1), a_, conn_, part);
            }),
            "(\"T\".\"k\"='7') AND (\"T\".\"n\" IS NULL)");
  EXPECT_EQ(text([&](TqDBClausePart** part) {
              return TqDBCreateWhereByEqualIndex(index(0), a_, conn_, part);
            }),
            "(\"T\".\"k\"='7') AND (\"T\".\"s\"='q')");
  EXPECT_EQ(TqDBCreateWhereByEqualIndex(index(0), nullptr, conn_, &part), 2u);
}

TEST_F(SqlBuildersTest, RecordsetSchemeStatements) {
  struct Case {
    const char* view;
    const char* hint;
    const char* where;
    const char* orderBy;
    // What follows the core SELECT: the hint between two spaces (just two spaces when it is
    // empty), then " WHERE ", the scheme's condition in parentheses with a trailing space, the
    // WHERE part, and " ORDER BY ".
    const char* tail;
  } cases[] = {
      {"W", "", nullptr, nullptr, "  "},
      {"W", "/*+ h */", nullptr, "z", " /*+ h */  ORDER BY z"},
      {"W", "", "y = 1", nullptr, "   WHERE (y = 1)"},
      // The condition of the scheme, and the live-row mark with a WHERE part.
      {"V", "", nullptr, nullptr, "   WHERE (x > 0) "},
      {"V", "", "y = 1", "z", "   WHERE (x > 0) AND (y = 1) AND (\"act\"=0) ORDER BY z"},
  };
  for (const Case& c : cases) {
    conn_->hint1 = c.hint;
    EXPECT_EQ(openView(c.view, c.where, c.orderBy), 0u);
    EXPECT_EQ(conn_->opened, coreSelect(c.view) + c.tail) << c.view << " " << c.tail;
  }
}

TEST_F(SqlBuildersTest, StatementOverTheLimitOpensNothing) {
  std::string select = coreSelect("W");
  // Sized so that the whole statement is 4095 characters: the core SELECT plus 11 fixed characters
  // (the hint's two spaces, " WHERE " and the parentheses) plus this part, which with its NUL
  // fills the 4096-byte limit exactly.
  std::string fits(4095 - select.size() - std::strlen("   WHERE ()"), 'y');
  EXPECT_EQ(openView("W", fits.c_str(), nullptr), 0u);
  EXPECT_EQ(conn_->opened.size(), 4095u);
  EXPECT_EQ(conn_->openCalls, 1);
  // One character more no longer fits the room appendPart offers, so GetText refuses it and the
  // builder returns 7 without opening anything.
  EXPECT_EQ(openView("W", (fits + "y").c_str(), nullptr), 7u);
  EXPECT_EQ(openView("W", "y = 1", std::string(4096, 'z').c_str()), 7u);
  // 255 hint characters plus the NUL fill the 256-byte hint buffer. With the 4000-character
  // condition stored on W, the statement passes the limit with no clause part at all, so the final
  // size check returns 7.
  conn_->hint1 = std::string(255, 'h');
  TqDBTableScheme* v = nullptr;
  ASSERT_EQ(TqSchemeGetItemByName(scheme_, "W", &v, TQSCHEME_ITEMS_VIEWS), 0u);
  ASSERT_EQ(TqSchemeSetCustomField(v, "where", std::string(4000, 'c').c_str()), 0u);
  TqSchemeFreeTableScheme(v);
  EXPECT_EQ(openView("W", nullptr, nullptr), 7u);
  // Still only the single open from the case that fits: no statement over the limit reached the
  // connection.
  EXPECT_EQ(conn_->openCalls, 1);
}

}  // namespace
