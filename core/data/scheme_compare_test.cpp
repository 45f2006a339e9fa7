// Scheme comparison and dumps: equality under its flags, the subset test and the scheme it
// builds, the dump lines and the live-object report.
#include <cstring>
#include <string>
#include <vector>

#include "core/data/scheme_objects.h"
#include "testing/schemes.h"

namespace {

using schemetest::SchemeFixture;

class SchemeCompare : public SchemeFixture {
 protected:
  // Info lines of category "Scheme", without the prefix (the tests' log has no time stamp).
  static std::vector<std::string> infoLines() {
    std::vector<std::string> out;
    const std::string prefix = ";Scheme;;";
    for (const std::string& l : lines())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
};

const char* const kBase = R"([dbscheme:S]
table=T
view=V
lifenumber=3
[table:S:T]
field=id,u4
field=p,d16.5,src.p,"1.5"
index=IX,unique,id,p,desc
primary_key=id
color=red
[view:S:V]
field=id,u4,T.id
)";

// kBase with one text replaced.
std::string variant(const std::string& from, const std::string& to) {
  std::string s = kBase;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// The rows follow sameItem. Index names, primary keys, sources and defaults are never compared.
// Index order and uniqueness count under flags 1 and 8, custom pairs under 4 and 8, and a repeated
// custom key makes the pairs differ. Field size, field name and item order fail under every flag.
TEST_F(SchemeCompare, EqualityUnderFlags) {
  TqDBScheme* base = mustLoad(kBase);
  struct Case {
    const char* what;
    std::string text;
    int f0, f1, f2, f4, f8;  // result under flags 0, 1, 2, 4, 8
  } cases[] = {
      {"same", kBase, 1, 1, 1, 1, 1},
      {"life number", variant("lifenumber=3", "lifenumber=4"), 0, 0, 1, 0, 0},
      {"index name", variant("index=IX,", "index=IY,"), 1, 1, 1, 1, 1},
      {"primary key", variant("primary_key=id", "primary_key=p"), 1, 1, 1, 1, 1},
      {"source and default", variant("src.p,\"1.5\"", "x.q,\"2\""), 1, 1, 1, 1, 1},
      {"index order", variant("p,desc", "p,asc"), 1, 0, 1, 1, 0},
      {"index unique", variant("IX,unique,", "IX,"), 1, 0, 1, 1, 0},
      {"custom value", variant("color=red", "color=blue"), 1, 1, 1, 0, 0},
      {"custom count", variant("color=red", "color=red\ncolor=red"), 1, 1, 1, 0, 0},
      {"field size", variant("d16.5,src", "d17.5,src"), 0, 0, 0, 0, 0},
      {"field name", variant("field=id,u4,T.id", "field=ID,u4,T.id"), 0, 0, 0, 0, 0},
      {"item order", variant("table=T\nview=V", "view=V\ntable=T"), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TqDBScheme* other = mustLoad(c.text);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TqSchemeEqualSchemes(base, other), c.f0);
    EXPECT_EQ(TqSchemeEqualSchemesEx(base, other, TQSCHEME_EQ_INDEXES), c.f1);
    EXPECT_EQ(TqSchemeEqualSchemesEx(base, other, TQSCHEME_EQ_NO_LIFENUM), c.f2);
    EXPECT_EQ(TqSchemeEqualSchemesEx(base, other, TQSCHEME_EQ_CUSTOM), c.f4);
    EXPECT_EQ(TqSchemeEqualSchemesEx(base, other, TQSCHEME_EQ_ALL), c.f8);
  }
  // A different scheme name fails at the first comparison, whatever the flags.
  TqDBScheme* renamed = mustLoad(
      "[dbscheme:X]\ntable=T\n[table:X:T]\nfield=id,u4\n", "X");
  EXPECT_EQ(TqSchemeEqualSchemes(base, renamed), 0);
  // Two nulls compare equal; one null against a scheme does not.
  EXPECT_EQ(TqSchemeEqualSchemesEx(nullptr, nullptr, 0), 1);
  EXPECT_EQ(TqSchemeEqualSchemesEx(base, nullptr, 0), 0);
  EXPECT_EQ(TqSchemeEqualSchemesEx(nullptr, base, 0), 0);
}

TEST_F(SchemeCompare, Subset) {
  // Two items share the name A, so the subset search must be able to pass over the first one.
  TqDBScheme* server = mustLoad(R"([dbscheme:S]
table=A
view=A
table=B
lifenumber=8
[table:S:A]
field=x,u4
field=y,c10
[view:S:A]
field=x,u4,B.x,"5"
field=y,c10
field=z,i4
index=IX,x
k=v
[table:S:B]
field=x,u4
)");
  // Baseline counts of open tables and fields, so the end of the test can show that everything the
  // subset calls built was released.
  const int32_t tables0 = NS_TqSysScheme::g_openTables, fields0 = NS_TqSysScheme::g_openFields;

  // The first "A" lacks z, so the view "A" matches; the result follows the client's order.
  TqDBScheme* client = mustLoad("[dbscheme:S]\ntable=A\n[table:S:A]\nfield=z,i4\nfield=x,u4\n");
  TqDBScheme* out = nullptr;
  ASSERT_EQ(TqDBIsSchemeSubset(server, client, &out), 1);
  keep(out);
  EXPECT_TRUE(logged({";Scheme;error;", "Field 'z' not  not found in table 'A'"}));
  ASSERT_EQ(out->items.size(), 1u);
  const TqDBTableScheme* a = out->items[0];
  // The part takes kind 2 and its other item data from the server's view. Its fields follow the
  // client's order: z, then x.
  EXPECT_EQ(a->kind, 2);
  EXPECT_STREQ(a->name, "A");
  EXPECT_STREQ(a->primaryTable, "A");
  ASSERT_EQ(a->fields.size(), 2u);
  EXPECT_STREQ(a->fields[0]->name, "z");
  EXPECT_STREQ(a->fields[1]->name, "x");
  EXPECT_STREQ(a->fields[1]->sourceTable, "B");  // copied from the server's field
  EXPECT_STREQ(a->fields[1]->defValue, "5");
  // The result holds a copy of the field, not the server's own object.
  EXPECT_NE(a->fields[1], server->items[1]->fields[0]);
  // Only fields are carried over; the view's index and custom pair are not.
  EXPECT_TRUE(a->indexes.empty());
  EXPECT_TRUE(a->custom.empty());
  // Starts at 1 so the check shows the built scheme's life number is 0, not the server's 8.
  uint32_t life = 1;
  TqSchemeGetLifeNum(out, &life);
  EXPECT_EQ(life, 0u);
  // A null out still yields 1.
  EXPECT_EQ(TqDBIsSchemeSubset(server, client, nullptr), 1);

  // Three refusals: a field type that differs (u8 against u4), an item the server lacks, and a
  // different scheme name. Each must log its line and leave out null.
  struct Case {
    std::string client;
    const char* name;
    const char* line;
  } cases[] = {
      {"[dbscheme:S]\ntable=B\n[table:S:B]\nfield=x,u8\n", "S",
       "Field 'x' not  not found in table 'B'"},
      {"[dbscheme:S]\ntable=Q\n[table:S:Q]\nfield=x,u4\n", "S",
       "Table 'Q' not found in server scheme 'S'"},
      {"[dbscheme:X]\ntable=B\n[table:X:B]\nfield=x,u4\n", "X",
       "Scheme names are different: 'S' vs 'X'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLines();
    TqDBScheme* other = mustLoad(c.client, c.name);
    out = nullptr;
    EXPECT_EQ(TqDBIsSchemeSubset(server, other, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged({";Scheme;error;", c.line}));
  }
  // A null server answers 2.
  EXPECT_EQ(TqDBIsSchemeSubset(nullptr, client, &out), 2);

  // Everything the test built beyond the schemes it keeps is gone.
  for (TqDBScheme* s : schemes_)
    if (s != server) TqSchemeFreeScheme(s);
  schemes_ = {server};
  // Matching the baseline shows that every part, field copy and failed result was released.
  EXPECT_EQ(NS_TqSysScheme::g_openTables, tables0);
  EXPECT_EQ(NS_TqSysScheme::g_openFields, fields0);
}

TEST_F(SchemeCompare, Dumps) {
  TqDBScheme* s = mustLoad(kBase);
  clearLines();
  DumpScheme(s);
  // The table's id field has no source, so it shows its own table and field name. The view's key
  // is empty and its primary table is its own name.
  EXPECT_EQ(infoLines(), (std::vector<std::string>{
                             "---Scheme 'S'",
                             "  Table T (primary T, key id):",
                             "    field id[u4, 4.0]<-\"T.id\" default \"\"",
                             "    field p[d16.5, 16.5]<-\"src.p\" default \"1.5\"",
                             "    index IX T unique id asc p desc ",
                             "    custom field color red",
                             "  View V (primary V, key ):",
                             "    field id[u4, 4.0]<-\"T.id\" default \"\"",
                             "Lifenumber 3",
                             "---",
                         }));

  clearLines();
  TqDBTableScheme* view = item(s, "V");
  DumpTableScheme(view);
  // Dumping at indent 0 still prints one leading space for the item line and two for its fields.
  EXPECT_EQ(infoLines(), (std::vector<std::string>{" View V (primary V, key ):",
                                                   "  field id[u4, 4.0]<-\"T.id\" default \"\""}));

  clearLines();
  TqDBTableScheme* copy = nullptr;
  // The dump of this copy logs "Wrong item type V" and no info lines, so the copy's kind is
  // neither 1 nor 2.
  ASSERT_EQ(TqSchemeCopyTableScheme(view, &copy), 0u);
  DumpTableScheme(copy);
  EXPECT_TRUE(infoLines().empty());
  EXPECT_TRUE(logged({";Scheme;error;", "Wrong item type V"}));
  TqSchemeFreeTableScheme(copy);

  clearLines();
  // Null inputs log nothing at all.
  DumpScheme(nullptr);
  DumpTableScheme(nullptr);
  EXPECT_TRUE(lines().empty());

  // The expected text is built from the same three counters with the same format.
  CheckOpenedSchemeHandles();
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "Opened db handles %d, opened table handles %d, opened fld handles %d",
                static_cast<int>(NS_TqSysScheme::g_openSchemes),
                static_cast<int>(NS_TqSysScheme::g_openTables),
                static_cast<int>(NS_TqSysScheme::g_openFields));
  EXPECT_EQ(infoLines(), (std::vector<std::string>{expected}));
}

}  // namespace
