// Scheme objects: names and their limits, items by kind, field and index getters, custom
// fields, copies, references and the scheme check.
#include <cstring>
#include <string>

#include "core/data/scheme_objects.h"
#include "testing/schemes.h"

namespace {

using schemetest::SchemeFixture;

// Items come in the order deals, v_deals, T2, so kind 0 sees all three, kind 1 sees deals and T2,
// and kind 2 sees only v_deals. Both "name" fields and both "color" entries are kept, in this
// order.
const char* const kIni = R"([dbscheme:S]
table=deals
view=v_deals
table=T2
lifenumber=7
[table:S:deals]
field=id,u4
field=price,d16.5,src.price,"0.00"
field=name,c20
field=name,c30
index=IDX_ID,UNIQUE,id
index=IDX_NP,name,desc,price
primary_key=price
color=red
color=blue
[view:S:v_deals]
field=id,u4,deals.id
[table:S:T2]
field=a,i4
)";

class SchemeObjects : public SchemeFixture {};

// Calls a name getter with an 80-byte buffer, which holds any stored name of at most 63
// characters, expects 0 and returns the text.
std::string nameOf(TqErr (*get)(TqDBTableScheme*, char*, size_t*), TqDBTableScheme* t) {
  char buf[80];
  size_t size = sizeof buf;
  EXPECT_EQ(get(t, buf, &size), 0u);
  return buf;
}

// A 63-character name is stored whole. A 64-character one is refused, leaving the scheme name,
// table name and primary table empty (stored 0).
TEST_F(SchemeObjects, NameLimitsAndCopyOut) {
  const std::string n63(63, 'n'), n64(64, 'n');
  struct Case {
    const std::string& name;
    size_t stored;
  } cases[] = {{n63, 63}, {n64, 0}};
  for (const Case& c : cases) {
    TqDBScheme* s = keep(IntCreateScheme(c.name.c_str()));
    TqDBTableScheme* t = IntCreateTableScheme(c.name.c_str(), 1);
    size_t size = 0;
    // Without a buffer the name getter still reports the needed size, length + 1.
    EXPECT_EQ(TqSchemeGetSchemeName(s, nullptr, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.stored + 1);
    std::string buf(size, 'x');
    size_t exact = size;
    EXPECT_EQ(TqSchemeGetSchemeName(s, buf.data(), &exact), 0u);
    EXPECT_EQ(std::strlen(buf.c_str()), c.stored);
    // For the empty name the needed size is 1, so the one-byte-short case would be 0 and is
    // skipped.
    size_t shortSize = size - 1;
    if (shortSize) {
      EXPECT_EQ(TqSchemeGetSchemeName(s, buf.data(), &shortSize), TQERR_COMMON_BUFFER_TOO_SMALL);
      // A refused copy still reports the needed size.
      EXPECT_EQ(shortSize, c.stored + 1);
    }
    EXPECT_EQ(nameOf(TqSchemeGetTableName, t).size(), c.stored);
    EXPECT_EQ(nameOf(TqSchemeGetPrimaryTableName, t).size(), c.stored);
    EXPECT_EQ(TqSchemeGetTableName(t, buf.data(), nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
    // Only the scheme goes to keep; the table scheme is released here.
    TqSchemeFreeTableScheme(t);
  }
}

TEST_F(SchemeObjects, ItemsByKind) {
  TqDBScheme* s = mustLoad(kIni);
  ASSERT_NE(s, nullptr);
  size_t n = 0;
  // All three items for kind 0, two tables for kind 1, one view for kind 2.
  const size_t counts[] = {3, 2, 1};
  for (int kind = 0; kind <= 2; ++kind) {
    EXPECT_EQ(TqSchemeGetItemCount(s, &n, kind), 0u);
    EXPECT_EQ(n, counts[kind]);
  }
  EXPECT_EQ(TqSchemeGetItemCount(s, &n, 3), TQERR_DB_NO_SUCH_ITEM);

  struct ByIndex {
    int kind;
    size_t position;
    const char* name;  // null: refused with 2
  } byIndex[] = {{0, 1, "v_deals"}, {1, 1, "T2"}, {2, 0, "v_deals"}, {2, 1, nullptr},
                 {1, 2, nullptr}};
  for (const ByIndex& c : byIndex) {
    TqDBTableScheme* t = nullptr;
    TqErr err = TqSchemeGetItemByIndex(s, c.position, &t, c.kind);
    if (!c.name) {
      EXPECT_EQ(err, TQERR_COMMON_WRONG_ARGUMENTS);
      continue;
    }
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(nameOf(TqSchemeGetTableName, t), c.name);
    TqSchemeFreeTableScheme(t);
  }

  struct ByName {
    const char* name;
    int kind;
    TqErr err;
  } byName[] = {{"v_deals", 1, TQERR_DB_NO_SUCH_TABLE}, {"deals", 2, TQERR_DB_NO_SUCH_VIEW},
                {"nope", 0, TQERR_DB_NO_SUCH_ITEM},     {"", 0, TQERR_COMMON_WRONG_ARGUMENTS},
                {"deals", 3, TQERR_COMMON_WRONG_ARGUMENTS}, {"v_deals", 2, 0},
                {"T2", 1, 0}};
  for (const ByName& c : byName) {
    TqDBTableScheme* t = nullptr;
    EXPECT_EQ(TqSchemeGetItemByName(s, c.name, &t, c.kind), c.err) << c.name << " " << c.kind;
    TqSchemeFreeTableScheme(t);
  }

  // The walk stops at the first non-zero result and hands it back.
  struct Walk {
    std::vector<std::string> seen;
  } walk;
  // Returns 0x1234 at the second call, so each walk ends after two items. Over all items that is
  // deals, v_deals; over tables it is deals, T2, with the view passed over.
  auto proc = [](TqDBTableScheme* t, void* user) -> TqErr {
    auto* w = static_cast<Walk*>(user);
    w->seen.push_back(t->name);
    return w->seen.size() == 2 ? 0x1234u : 0u;
  };
  EXPECT_EQ(TqSchemeEnumItemsFromScheme(s, proc, &walk, 0), 0x1234u);
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"deals", "v_deals"}));
  walk.seen.clear();
  EXPECT_EQ(TqSchemeEnumTablesFromScheme(s, proc, &walk), 0x1234u);
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"deals", "T2"}));
  EXPECT_EQ(TqSchemeEnumItemsFromScheme(s, proc, &walk, 5), TQERR_DB_NO_SUCH_ITEM);
  // A null callback is refused with wrong arguments.
  EXPECT_EQ(TqSchemeEnumItemsFromScheme(s, nullptr, &walk, 0), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(SchemeObjects, FieldGetters) {
  TqDBScheme* s = mustLoad(kIni);
  TqDBTableScheme* t = item(s, "deals");
  ASSERT_NE(t, nullptr);
  size_t n = 0;
  ASSERT_EQ(TqSchemeGetFieldCount(t, &n), 0u);
  EXPECT_EQ(n, 4u);  // both fields named "name" are kept

  size_t pos = 0;
  // The name map points at the later of the two "name" fields.
  ASSERT_EQ(TqSchemeGetFieldIndexByName(t, "name", &pos), 0u);
  EXPECT_EQ(pos, 3u);  // the later of the two
  // Lookup is case-sensitive.
  EXPECT_EQ(TqSchemeGetFieldIndexByName(t, "NAME", &pos), TQERR_DB_NO_SUCH_FIELD);

  FieldInfo info;
  // price is field 1. Its type text "d16.5" is rebuilt from letter d, size 16 and scale 5.
  ASSERT_EQ(TqSchemeGetFieldInfoByName(t, "price", &info), 0u);
  EXPECT_EQ(info.index, 1u);
  EXPECT_STREQ(info.name, "price");
  EXPECT_STREQ(info.type, "d16.5");
  EXPECT_EQ(info.size, 16u);
  EXPECT_EQ(info.scale, 5);
  // Position 4 equals the field count, so it is out of range.
  EXPECT_EQ(TqSchemeGetFieldInfoByIndex(t, 4, &info), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSchemeGetFieldInfoByName(t, "x", &info), TQERR_DB_NO_SUCH_FIELD);

  uint32_t size = 0;
  int32_t scale = -1;
  char letter = 0;
  // Field 2 is the first "name", declared c20: size 20, scale 0, letter 'c'.
  ASSERT_EQ(TqSchemeGetTypeSizeInfo(t, 2, &size, &scale, &letter), 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(scale, 0);
  EXPECT_EQ(letter, 'c');

  char buf[160];
  size_t bufSize = sizeof buf;
  // Flag 0 gives the source as written in the INI. With flag 1, field 0 (which has no source in
  // the INI) yields the table and field names, each in double quotes.
  ASSERT_EQ(TqSchemeGetFieldSource(t, 1, buf, &bufSize, 0), 0u);
  EXPECT_STREQ(buf, "src.price");
  bufSize = sizeof buf;
  ASSERT_EQ(TqSchemeGetFieldSource(t, 0, buf, &bufSize, 1), 0u);
  EXPECT_STREQ(buf, "\"deals\".\"id\"");
  bufSize = sizeof buf;
  // The default is stored without its INI quotes. Field id has none, so it reads back empty.
  ASSERT_EQ(TqSchemeGetFieldDefValueByName(t, "price", buf, &bufSize), 0u);
  EXPECT_STREQ(buf, "0.00");
  bufSize = sizeof buf;
  ASSERT_EQ(TqSchemeGetFieldDefValueByIndex(t, 0, buf, &bufSize), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(TqSchemeGetFieldDefValueByIndex(t, 9, buf, &bufSize), TQERR_COMMON_WRONG_ARGUMENTS);

  ASSERT_EQ(TqSchemeGetPrimaryKey(t, &pos), 0u);
  EXPECT_EQ(pos, 1u);
  TqDBTableScheme* view = item(s, "v_deals");
  pos = 99;
  // The view has no primary key, yet the call succeeds and writes position 0 over the preset 99.
  EXPECT_EQ(TqSchemeGetPrimaryKey(view, &pos), 0u);
  EXPECT_EQ(pos, 0u);
}

// Storage sizes by the value size rule of the type codes.
TEST_F(SchemeObjects, FieldMaxSizes) {
  // The expected sizes differ from the declared ones. For example, c20 needs 21, w32 needs 66, z10
  // needs 16 but z1024 needs 1028, d16.5 needs 11 but d16.4 needs 10, and d256.2 reports 0.
  TqDBScheme* s = mustLoad(
      "[dbscheme:S]\ntable=T\n[table:S:T]\n"
      "field=a,a\nfield=b,b100\nfield=c,c20\nfield=w,w32\nfield=z,z10\nfield=z2,z1024\n"
      "field=f,f\nfield=t,t\nfield=i,i4\nfield=u,u8\nfield=d,d16.5\nfield=d2,d16.4\n"
      "field=s,s15.0\nfield=d3,d256.2\n");
  TqDBTableScheme* t = item(s, "T");
  ASSERT_NE(t, nullptr);
  const size_t expected[] = {1, 100, 21, 66, 16, 1028, 8, 10, 4, 8, 11, 10, 10, 0};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    // The preset proves each size, including the 0, is written by the call.
    size_t size = 12345;
    ASSERT_EQ(TqSchemeGetFieldMaxSizeByIndex(t, i, &size), 0u);
    EXPECT_EQ(size, expected[i]) << "field " << i;
  }
}

TEST_F(SchemeObjects, IndexGetters) {
  TqDBScheme* s = mustLoad(kIni);
  TqDBTableScheme* t = item(s, "deals");
  size_t n = 0;
  ASSERT_EQ(TqSchemeGetIndexCount(t, &n), 0u);
  EXPECT_EQ(n, 2u);
  TqDBIndex* index = nullptr;
  // deals has only two indexes, so position 2 is refused with no such index.
  EXPECT_EQ(TqSchemeGetIndexByIndex(t, 2, &index), TQERR_DB_NO_SUCH_INDEX);
  ASSERT_EQ(TqSchemeGetIndexByIndex(t, 1, &index), 0u);
  char buf[64];
  size_t size = sizeof buf;
  ASSERT_EQ(TqSchemeGetIndexName(index, buf, &size), 0u);
  EXPECT_STREQ(buf, "IDX_NP");
  size = sizeof buf;
  ASSERT_EQ(TqSchemeGetIndexTableName(index, buf, &size), 0u);
  // The index reports the table it belongs to.
  EXPECT_STREQ(buf, "deals");
  uint32_t unique = 7;
  ASSERT_EQ(TqSchemeGetIndexInfo(index, &unique), 0u);
  // IDX_NP lacks UNIQUE, so 0 overwrites the preset 7.
  EXPECT_EQ(unique, 0u);
  ASSERT_EQ(TqSchemeGetIndexFieldCount(index, &n), 0u);
  // In "name,desc,price", desc marks the field before it as descending rather than naming a third
  // field.
  EXPECT_EQ(n, 2u);
  IndexFieldInfo f;
  ASSERT_EQ(TqSchemeGetIndexFieldInfo(index, 0, &f), 0u);
  EXPECT_STREQ(f.name, "name");
  EXPECT_EQ(f.desc, 1);
  ASSERT_EQ(TqSchemeGetIndexFieldInfo(index, 1, &f), 0u);
  EXPECT_STREQ(f.name, "price");
  EXPECT_EQ(f.desc, 0);
  // A field position past the end gives no such index, while a null index gives wrong arguments.
  EXPECT_EQ(TqSchemeGetIndexFieldInfo(index, 2, &f), TQERR_DB_NO_SUCH_INDEX);
  EXPECT_EQ(TqSchemeGetIndexFieldInfo(nullptr, 0, &f), TQERR_COMMON_WRONG_ARGUMENTS);
  TqSchemeFreeIndex(index);
}

TEST_F(SchemeObjects, CustomFields) {
  TqDBScheme* s = mustLoad(kIni);
  TqDBTableScheme* t = item(s, "deals");
  size_t size = 0;
  // Without a buffer this getter returns the real-size code, unlike the name getters, which return
  // buffer too small.
  EXPECT_EQ(TqSchemeGetCustomField(t, "color", nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 4u);  // "red" and its NUL: the first entry of the key
  char buf[16];
  size = 3;
  // With 3 bytes the call is refused and the size is raised back to 4.
  EXPECT_EQ(TqSchemeGetCustomField(t, "color", buf, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  size = sizeof buf;
  ASSERT_EQ(TqSchemeGetCustomField(t, "color", buf, &size), 0u);
  EXPECT_STREQ(buf, "red");
  // The key must match whole: neither a prefix nor a longer key finds "color".
  EXPECT_EQ(TqSchemeGetCustomField(t, "colo", buf, &size), TQERR_DB_NO_SUCH_FIELD);
  EXPECT_EQ(TqSchemeGetCustomField(t, "colorx", buf, &size), TQERR_DB_NO_SUCH_FIELD);

  // Set replaces the first entry and keeps the second; a new key is added.
  ASSERT_EQ(TqSchemeSetCustomField(t, "color", "green"), 0u);
  ASSERT_EQ(TqSchemeSetCustomField(t, "shape", "round"), 0u);
  // The entries are now green and blue under color, plus round under shape.
  EXPECT_EQ(t->custom.size(), 3u);
  size = sizeof buf;
  ASSERT_EQ(TqSchemeGetCustomField(t, "color", buf, &size), 0u);
  EXPECT_STREQ(buf, "green");
  EXPECT_EQ(std::next(t->custom.find("color"))->second, "blue");
}

TEST_F(SchemeObjects, CopiesShareTheirParts) {
  // Taking the counters first makes the checks below independent of objects other tests left open.
  const int32_t schemes0 = NS_TqSysScheme::g_openSchemes, tables0 = NS_TqSysScheme::g_openTables,
                fields0 = NS_TqSysScheme::g_openFields;
  TqDBScheme* s = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&s, writeIni(kIni).c_str(), "S"), 0u);
  TqDBScheme* copy = nullptr;
  ASSERT_EQ(TqSchemeCopySchemeWithNewLifeNum(s, &copy, 99), 0u);
  uint32_t life = 0;
  TqSchemeGetLifeNum(s, &life);
  EXPECT_EQ(life, 7u);
  TqSchemeGetLifeNum(copy, &life);
  EXPECT_EQ(life, 99u);
  // The two schemes compare equal once the life numbers 7 and 99 are ignored.
  EXPECT_EQ(TqSchemeEqualSchemesEx(s, copy, TQSCHEME_EQ_NO_LIFENUM | TQSCHEME_EQ_ALL), 1);

  // The copy's items are the same objects: a custom field set through one shows in the other.
  TqDBTableScheme* viaCopy = item(copy, "deals");
  // Both schemes hold the same item objects, so changes through either show in both.
  EXPECT_EQ(viaCopy, item(s, "deals"));
  TqSchemeSetCustomField(viaCopy, "k", "v");
  char buf[8];
  size_t size = sizeof buf;
  EXPECT_EQ(TqSchemeGetCustomField(item(s, "deals"), "k", buf, &size), 0u);

  // A table scheme copy has kind 0, so it cannot become an item.
  TqDBTableScheme* tcopy = nullptr;
  ASSERT_EQ(TqSchemeCopyTableScheme(viaCopy, &tcopy), 0u);
  EXPECT_EQ(tcopy->kind, 0);
  // A table scheme copy shares the original's field objects.
  EXPECT_EQ(tcopy->fields[0], viaCopy->fields[0]);
  EXPECT_EQ(IntAddTable(copy, tcopy), TQERR_DB_WRONG_ITEM_TYPE);
  // There are two schemes (s and copy). There are four table schemes: three items shared by both,
  // plus tcopy. There are six fields (deals 4, v_deals 1, T2 1), with no new ones for tcopy.
  EXPECT_EQ(NS_TqSysScheme::g_openSchemes, schemes0 + 2);
  EXPECT_EQ(NS_TqSysScheme::g_openTables, tables0 + 4);
  EXPECT_EQ(NS_TqSysScheme::g_openFields, fields0 + 6);

  TqDBScheme* slot = nullptr;
  // The slot gets s itself, and it is freed separately below, alongside s.
  EXPECT_EQ(TqDBMakeNewPtrScheme(s, &slot), 0u);
  EXPECT_EQ(slot, s);
  EXPECT_EQ(TqDBMakeNewPtrScheme(s, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqDBTableScheme* tslot = tcopy;
  EXPECT_EQ(TqDBMakeNewPtrTableScheme(nullptr, &tslot), 0u);  // stores null, releases nothing
  EXPECT_EQ(tslot, nullptr);
  // copy is freed below with the scheme count back at its start, so the refused call left it
  // unchanged.
  EXPECT_EQ(TqSchemeCopyScheme(nullptr, &copy), TQERR_COMMON_WRONG_ARGUMENTS);

  for (TqDBScheme* x : {s, slot, copy}) EXPECT_EQ(TqSchemeFreeScheme(x), 0u);
  EXPECT_EQ(TqSchemeFreeScheme(nullptr), 0u);
  // The table scheme copy alone keeps the four shared fields of "deals" alive.
  EXPECT_EQ(NS_TqSysScheme::g_openSchemes, schemes0);
  // Only tcopy is left: one table scheme holding the four fields of deals.
  EXPECT_EQ(NS_TqSysScheme::g_openTables, tables0 + 1);
  EXPECT_EQ(NS_TqSysScheme::g_openFields, fields0 + 4);
  TqSchemeFreeTableScheme(tcopy);
  EXPECT_EQ(NS_TqSysScheme::g_openTables, tables0);
  EXPECT_EQ(NS_TqSysScheme::g_openFields, fields0);
}

TEST_F(SchemeObjects, Check) {
  TqDBScheme* s = keep(IntCreateScheme("S"));
  // A scheme without items fails the check.
  EXPECT_EQ(IntCheckScheme(s), TQERR_DB_EMPTY_SCHEME);
  TqDBTableScheme* t = IntCreateTableScheme("T", 1);
  // A table without fields makes the whole scheme wrong, with 0x8008 logged.
  ASSERT_EQ(IntAddTable(s, t), 0u);
  EXPECT_EQ(IntCheckScheme(s), TQERR_DB_WRONG_DB_SCHEME);
  EXPECT_TRUE(logged({";Scheme;error;", "0x8008", "Empty table scheme;tbl-name \"T\""}));
  // Feeds one INI key and value into the table, as the loader does per line.
  ASSERT_EQ(IntAddTextCbk(nullptr, "field", "id,u4", t), 0u);
  EXPECT_EQ(IntCheckScheme(s), 0u);
  // The index names "other", which T lacks, so 0x8002 is logged.
  ASSERT_EQ(IntAddTextCbk(nullptr, "index", "IX,id,other", t), 0u);
  EXPECT_EQ(IntCheckScheme(s), TQERR_DB_WRONG_DB_SCHEME);
  EXPECT_TRUE(logged({"0x8002",
                      "Cannot get table field info;tbl-name \"T\",index \"IX\",field name \"other\""}));
  // The scheme keeps its own reference to T, so this release leaves T in the scheme.
  TqSchemeFreeTableScheme(t);

  // Kind 3 is neither table nor view, so adding it is refused and it is released here.
  TqDBTableScheme* other = IntCreateTableScheme("X", 3);
  EXPECT_EQ(IntAddTable(s, other), TQERR_DB_WRONG_ITEM_TYPE);
  TqSchemeFreeTableScheme(other);
}

}  // namespace
