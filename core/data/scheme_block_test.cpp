// Scheme block: the documented example's bytes (versions 4 and 5), the writer flags and the
// replication form, copy-out, and the reader's refusals of malformed blocks.
#include <cstring>
#include <string>
#include <vector>

#include "core/data/scheme_objects.h"
#include "testing/schemes.h"
#include "testing/bytes.h"

namespace {

using schemetest::SchemeFixture;

// An independent writer of the block's values, for expected bytes and malformed blocks.
struct Bytes : tqtest::ByteWriter<Bytes> {
  // Writes a single byte through the base writer's u8; the block uses one byte for the version,
  // the item kind, the unique flag and each index field's desc flag.
  Bytes& i1(int x) { return u8(static_cast<uint32_t>(x)); }
  Bytes& u4(uint32_t x) { return u32(x); }
  // Writes a string as a u32 length that counts the terminating zero, then the characters, then
  // the zero. For example, "S" becomes length 2, then 'S', then 0.
  Bytes& c(const std::string& s) {
    u4(static_cast<uint32_t>(s.size() + 1));
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
    return *this;
  }
  // Writes a null string: the length 0xFFFFFFFF followed by no characters. The malformed cases use
  // it for a null item name and a null custom value.
  Bytes& cnull() { return u4(0xFFFFFFFFu); }
};

// The INI that the example block must match. The block keeps neither the source X.y, the default
// "7" nor primary_key, and the version 5 block writes the custom pairs as aa then zz, not in the
// INI's order.
const char* const kIni = R"([dbscheme:S]
table=T
lifenumber=9
[table:S:T]
field=id,u4,X.y,"7"
field=name,c64
index=IDX_ID,unique,id
primary_key=id
zz=last
aa=first
)";

// The example block: one table T (id u4, name c64, unique index IDX_ID on id ascending).
Bytes exampleBlock(int version) {
  // Head: version byte, scheme name, item count, then the life number (9 from the INI).
  Bytes b;
  b.i1(version).c("S").u4(1).u4(9);
  // Per item: kind byte (1 for a table), name, field count and index count.
  b.i1(1).c("T").u4(2).u4(1);
  // Version 5 adds a u32 custom-pair count after the index count; here it is 2.
  if (version == 5) b.u4(2);
  // Each field is name, type text, a u32 size and a u32 scale: "u4" gives size 4 and "c64" gives
  // size 64.
  b.c("id").c("u4").u4(4).u4(0);
  b.c("name").c("c64").u4(64).u4(0);
  // Each index is name, unique byte and field count, followed by one name and desc byte per field.
  b.c("IDX_ID").i1(1).u4(1);
  b.c("id").i1(0);
  // Version 5 ends the item with its custom pairs, each written as key then value.
  if (version == 5) b.c("aa").c("first").c("zz").c("last");
  return b;
}

class SchemeBlock : public SchemeFixture {
 protected:
  // Uses the two-call protocol. A null buffer reports the needed size with
  // TQERR_COMMON_REAL_SIZE_RETURNED, and a second call into a buffer of exactly that size returns
  // 0.
  std::vector<uint8_t> save(TqDBScheme* s, uint32_t flags) {
    size_t size = 0;
    EXPECT_EQ(TqSchemeSaveSchemeToBlock2(s, nullptr, &size, flags),
              TQERR_COMMON_REAL_SIZE_RETURNED);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(TqSchemeSaveSchemeToBlock2(s, out.data(), &size, flags), 0u);
    return out;
  }
  // Hands *out to keep whatever err is, so a failed read is registered with the fixture too.
  TqErr read(const std::vector<uint8_t>& block, TqDBScheme** out) {
    TqErr err = TqSchemeCreateSchemeFromBlock(block.data(), block.size(), out);
    keep(*out);
    return err;
  }
};

TEST_F(SchemeBlock, ExampleBytesAndRoundTrip) {
  TqDBScheme* s = mustLoad(kIni);
  ASSERT_NE(s, nullptr);
  // Flags 0 must give the version 4 bytes and TQSCHEME_BLOCK_V5 the version 5 bytes, compared byte
  // for byte with the independent writer.
  EXPECT_EQ(save(s, 0), exampleBlock(4).v);
  EXPECT_EQ(save(s, TQSCHEME_BLOCK_V5), exampleBlock(5).v);

  TqDBScheme* back = nullptr;
  ASSERT_EQ(read(exampleBlock(4).v, &back), 0u);
  EXPECT_EQ(TqSchemeEqualSchemesEx(s, back, TQSCHEME_EQ_INDEXES), 1);
  EXPECT_EQ(TqSchemeEqualSchemesEx(s, back, TQSCHEME_EQ_ALL), 0);  // v4 has no custom fields
  // The reader fills values that version 4 does not carry. primaryTable, each field's sourceTable
  // and each index's tableName become the item name, sourceField becomes the field name, and
  // primaryKey and defValue become empty.
  const TqDBTableScheme* t = back->items[0];
  EXPECT_STREQ(t->primaryTable, "T");
  EXPECT_STREQ(t->primaryKey, "");
  EXPECT_STREQ(t->fields[0]->sourceTable, "T");
  EXPECT_STREQ(t->fields[0]->sourceField, "id");
  EXPECT_STREQ(t->fields[0]->defValue, "");
  EXPECT_STREQ(t->indexes[0]->tableName, "T");

  TqDBScheme* back5 = nullptr;
  ASSERT_EQ(read(exampleBlock(5).v, &back5), 0u);
  // Version 5 carries the custom pairs, so even TQSCHEME_EQ_ALL holds after the round trip.
  EXPECT_EQ(TqSchemeEqualSchemesEx(s, back5, TQSCHEME_EQ_ALL), 1);

  // Bytes after the last item are not looked at.
  Bytes longer = exampleBlock(4);
  // The reader is given the longer length but stops once the counted items are read.
  longer.u4(0xDEADBEEF);
  TqDBScheme* tail = nullptr;
  EXPECT_EQ(read(longer.v, &tail), 0u);
}

// Covers the size protocol of the version 4 writer and its argument checks.
TEST_F(SchemeBlock, CopyOut) {
  TqDBScheme* s = mustLoad(kIni);
  const size_t need = exampleBlock(4).v.size();
  size_t size = 0;
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(s, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, need);
  std::vector<uint8_t> buf(need);
  // One byte short is refused, and size is rewritten to the real need, so the very next call with
  // the same size succeeds.
  size = need - 1;
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(s, buf.data(), &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, need);
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(s, buf.data(), &size), 0u);
  // A null size pointer or a null scheme is refused as wrong arguments.
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(s, buf.data(), nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(nullptr, buf.data(), &size), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(SchemeBlock, FlagsAndReplicationForm) {
  TqDBScheme* s = mustLoad(R"([dbscheme:S]
table=T
view=V
[table:S:T]
field=a,u4
field=b,c8
index=I1,a
index=I2,unique,b,desc
index=I3,b,a
k=v
[view:S:V]
field=a,u4,T.a
index=J1,a
index=J2,a,desc
)");
  ASSERT_NE(s, nullptr);

  // Replication form: two indexes per item, kinds kept, custom fields and sources gone.
  TqDBScheme* repl = nullptr;
  // T has three indexes and V has two. The replication form keeps exactly two of T's, and the
  // second is I2 with its unique flag intact.
  ASSERT_EQ(TqSchemeCreateReplScheme(s, &repl), 0u);
  keep(repl);
  ASSERT_EQ(repl->items.size(), 2u);
  EXPECT_EQ(repl->items[1]->kind, 2);
  ASSERT_EQ(repl->items[0]->indexes.size(), 2u);
  EXPECT_STREQ(repl->items[0]->indexes[1]->name, "I2");
  EXPECT_EQ(repl->items[0]->indexes[1]->unique, 1);
  EXPECT_TRUE(repl->items[0]->custom.empty());
  // The view's field came from T.a, yet its sourceTable is now the item's own name.
  EXPECT_STREQ(repl->items[1]->fields[0]->sourceTable, "V");
  // With flags 0 only names, life numbers and fields are compared, so the dropped indexes and
  // custom pairs do not matter.
  EXPECT_EQ(TqSchemeEqualSchemesEx(s, repl, 0), 1);

  // Flag 1: the view comes back as a table.
  TqDBScheme* allTables = nullptr;
  // TQSCHEME_BLOCK_ALL_TABLES writes every item with the table kind, so reading it back files V
  // among the tables.
  ASSERT_EQ(read(save(s, TQSCHEME_BLOCK_ALL_TABLES), &allTables), 0u);
  EXPECT_EQ(allTables->tables.size(), 2u);
  EXPECT_TRUE(allTables->views.empty());

  // An item with fewer than two indexes has no replication form.
  TqDBScheme* one = mustLoad("[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\nindex=I,a\n");
  size_t size = 0;
  // A single index is not enough for the REPL block flag, which fails with
  // TQERR_DB_WRONG_ITEM_TYPE.
  EXPECT_EQ(TqSchemeSaveSchemeToBlock2(one, nullptr, &size, TQSCHEME_BLOCK_REPL),
            TQERR_DB_WRONG_ITEM_TYPE);
  // A non-null sentinel proves that the failing call writes null to its output.
  repl = reinterpret_cast<TqDBScheme*>(1);
  EXPECT_EQ(TqSchemeCreateReplScheme(one, &repl), TQERR_DB_WRONG_ITEM_TYPE);
  EXPECT_EQ(repl, nullptr);
}

TEST_F(SchemeBlock, MalformedBlocks) {
  // Builds a block head with life number 0; version and item count are chosen per case.
  auto head = [](int version = 4, uint32_t items = 1) {
    Bytes b;
    b.i1(version).c("S").u4(items).u4(0);
    return b;
  };
  // Appends a field named id with size 4 and scale 0; only the type text varies.
  auto field = [](Bytes& b, const std::string& type = "u4") {
    b.c("id").c(type).u4(4).u4(0);
  };
  // 64 characters is refused as too long for both a scheme name and an item name.
  const std::string n64(64, 'n');
  struct Case {
    const char* what;
    Bytes block;
    TqErr err;
    std::vector<const char*> errorLines;
  };
  std::vector<Case> cases;
  // Version 3 is refused before anything else is read.
  cases.push_back({"version 3", head(3), TQERR_DB_WRONG_DB_SCHEME, {"Wrong db scheme version"}});
  {
    Bytes b = head();
    b.i1(0).c("T").u4(1).u4(0);
    field(b);
    cases.push_back({"item kind 0", b, TQERR_DB_WRONG_ITEM_TYPE, {}});
  }
  {
    Bytes b = head();
    b.i1(1).c("T").u4(1).u4(1);
    field(b);
    // A desc byte of 2 is refused. The error is logged twice: first for the index, then for the
    // enclosing table.
    b.c("IX").i1(0).u4(1).c("id").i1(2);
    cases.push_back({"desc 2", b, TQERR_DB_WRONG_DB_SCHEME,
                     {"Wrong sort order value in schema block;index \"IX\"",
                      "Cannot load table scheme indexes; tbl-name \"T\""}});
  }
  {
    Bytes b = head();
    b.i1(1).c("T").u4(1).u4(0);
    // A type whose letter is q is refused as an invalid type.
    field(b, "q4");
    cases.push_back({"type letter q", b, TQERR_DB_INVALID_TYPE,
                     {"Error in db field block;tbl-name \"T\",field name \"id\"",
                      "Cannot parse table scheme fields; table name T"}});
  }
  {
    Bytes b = head();
    b.i1(1).c("T").u4(0xFFFFFFFFu).u4(0);  // a negative field count reads no field
    // With no field read, the item is refused as empty.
    cases.push_back({"no fields", b, TQERR_DB_WRONG_DB_SCHEME, {"Empty table scheme;tbl-name \"T\""}});
  }
  {
    Bytes b = head();
    b.i1(1).c("T").u4(1).u4(1);
    field(b);
    // An index claiming 0x7FFFFFFF fields while only one follows must fail as a bad parse instead
    // of reading past the block.
    b.c("IX").i1(0).u4(0x7FFFFFFF).c("id").i1(0);
    cases.push_back({"huge index field count", b, TQERR_MSG_BAD_PARSE_BLOCK,
                     {"Cannot load table scheme indexes"}});
  }
  {
    Bytes b = head();
    b.i1(1).c("T").u4(1).u4(1);
    field(b);
    b.c("IX").i1(0).u4(0xFFFFFFFFu);
    cases.push_back({"negative index field count", b, TQERR_MSG_BAD_PARSE_BLOCK,
                     {"Cannot load table scheme indexes"}});
  }
  {
    Bytes b = head();
    // 0x10000000 fields with none present fails the same way.
    b.i1(1).c("T").u4(0x10000000).u4(0);
    cases.push_back({"huge field count", b, TQERR_MSG_BAD_PARSE_BLOCK,
                     {"Cannot parse table scheme fields"}});
  }
  {
    Bytes b = head(5);
    b.i1(1).c("T").u4(1).u4(0).u4(1);
    field(b);
    // A null custom value is refused as wrong arguments.
    b.c("k").cnull();
    cases.push_back({"null custom value", b, TQERR_COMMON_WRONG_ARGUMENTS,
                     {"Cannot load table scheme custom fields; tbl-name \"T\""}});
  }
  // An item count of 0xFFFFFFFF with no items following is a bad parse; no log line is required.
  cases.push_back({"huge item count", head(4, 0xFFFFFFFFu), TQERR_MSG_BAD_PARSE_BLOCK, {}});
  {
    Bytes b;
    b.i1(4).c(n64).u4(0).u4(0);
    cases.push_back({"scheme name of 64", b, TQERR_COMMON_BUFFER_TOO_SMALL, {}});
  }
  {
    Bytes b = head();
    b.i1(1).c(n64).u4(1).u4(0);
    field(b);
    cases.push_back({"item name of 64", b, TQERR_COMMON_BUFFER_TOO_SMALL, {}});
  }
  {
    Bytes b = head();
    b.i1(1).cnull().u4(1).u4(0);
    field(b);
    cases.push_back({"null item name", b, TQERR_COMMON_WRONG_ARGUMENTS, {}});
  }
  // clearLines keeps an earlier case's log from satisfying a later one. Each failing read must
  // also turn the sentinel into null.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearLines();
    TqDBScheme* s = reinterpret_cast<TqDBScheme*>(1);
    EXPECT_EQ(TqSchemeCreateSchemeFromBlock(c.block.v.data(), c.block.v.size(), &s), c.err);
    EXPECT_EQ(s, nullptr);
    for (const char* line : c.errorLines) EXPECT_TRUE(logged({";Scheme;error;", line})) << line;
  }

  // Every cut of a good block is refused without reading beyond it.
  const Bytes good = exampleBlock(5);
  // Cuts of every length from 0 up to one byte short must all fail and leave null.
  for (size_t n = 0; n < good.v.size(); ++n) {
    // The length is cast to long only for the iterator arithmetic.
    std::vector<uint8_t> cut(good.v.begin(), good.v.begin() + static_cast<long>(n));
    TqDBScheme* s = nullptr;
    EXPECT_NE(TqSchemeCreateSchemeFromBlock(cut.data(), cut.size(), &s), 0u) << n;
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
