// Scheme INI form: field and index lines, the "dbscheme:" section, the loaders over files, the
// process INI and static text tables, recordset layouts and the life-number writers.
#include <cstring>
#include <string>
#include <vector>

#include "core/data/scheme_objects.h"
#include "testing/schemes.h"

namespace {

using schemetest::SchemeFixture;

class SchemeIni : public SchemeFixture {
 protected:
  void SetUp() override {
    SchemeFixture::SetUp();
    table_ = IntCreateTableScheme("tbl", 1);
  }
  void TearDown() override {
    TqSchemeFreeTableScheme(table_);
    SchemeFixture::TearDown();
  }
  TqDBTableScheme* table_ = nullptr;
};

// Each case feeds one value of the "Field" key to IntAddTextCbk. The cases pin the limits at their
// edges: a 63-character name, 64-character source parts and a 128-character default are accepted,
// and one more character in any of them is rejected. A missing source table falls back to the
// owning table "tbl", and a missing source field falls back to the field name. "a.b.c" splits only
// at the first dot. A quoted default loses its quotes, while an unquoted default keeps its later
// commas ("a,b").
TEST_F(SchemeIni, FieldLines) {
  const std::string n63(63, 'n'), n64(64, 'n'), s64(64, 's'), s65(65, 's');
  const std::string d128(128, 'd'), d129(129, 'd');
  struct Case {
    std::string line;
    TqErr err;
    const char* type;  // expected on success
    uint32_t size;
    int32_t scale;
    std::string srcTable, srcField, def;
    // A null errorLine on a failing case means nothing may be logged at all, which the branch at
    // the bottom of the loop checks.
    const char* errorLine;  // expected error line, or null for none
  } cases[] = {
      {"id,u4", 0, "u4", 4, 0, "tbl", "id", "", nullptr},
      {"price,d16.5,deals.price,\"0.00\"", 0, "d16.5", 16, 5, "deals", "price", "0.00", nullptr},
      {"name,c20.0", 0, "c20", 20, 0, "tbl", "name", "", nullptr},
      {"note,c10,,a,b", 0, "c10", 10, 0, "tbl", "note", "a,b", nullptr},
      {"q,d16", 0, "d16.0", 16, 0, "tbl", "q", "", nullptr},
      {"t,t", 0, "t", 0, 0, "tbl", "t", "", nullptr},
      {"c,c", 0, "c0", 0, 0, "tbl", "c", "", nullptr},
      {"e,c10,a.b.c,\"\"", 0, "c10", 10, 0, "a", "b.c", "", nullptr},
      {n63 + ",i4," + s64 + "." + s64 + "," + d128, 0, "i4", 4, 0, s64, s64, d128, nullptr},
      {"x, u4", TQERR_DB_INVALID_TYPE, "", 0, 0, "", "", "",
       "Error in db field description;tbl-name \"tbl\",text \"x, u4\""},
      {"x,q4", TQERR_DB_INVALID_TYPE, "", 0, 0, "", "", "", "text \"x,q4\""},
      {"x,c99999999999", TQERR_DB_INVALID_TYPE, "", 0, 0, "", "", "", "text \"x,c99999999999\""},
      {"x", TQERR_DB_INVALID_TYPE, "", 0, 0, "", "", "", nullptr},
      {n64 + ",u4", TQERR_COMMON_BUFFER_TOO_SMALL, "", 0, 0, "", "", "",
       "Error in db field description"},
      {"x,c10,tblfld", TQERR_DB_WRONG_DB_SCHEME, "", 0, 0, "", "", "",
       "Error in db field source description;tbl-name \"tbl\",text \"x,c10,tblfld\""},
      {"x,c10," + s65 + ".f", TQERR_COMMON_BUFFER_TOO_SMALL, "", 0, 0, "", "", "",
       "Error in db field source description"},
      {"x,c10,t.f,\"", TQERR_DB_INVALID_FIELD_DEFAULT_VALUE, "", 0, 0, "", "", "", nullptr},
      {"x,c10,t.f,\"abc", TQERR_DB_INVALID_FIELD_DEFAULT_VALUE, "", 0, 0, "", "", "", nullptr},
      {"x,c10,t.f," + d129, TQERR_COMMON_BUFFER_TOO_SMALL, "", 0, 0, "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The captured lines are cleared first so that logged() and lines() see only the output of
    // this case.
    clearLines();
    // The field count is taken before the call so a failure can be shown to add nothing to the
    // table.
    size_t before = table_->fields.size();
    ASSERT_EQ(IntAddTextCbk(nullptr, "Field", c.line.c_str(), table_), c.err);
    if (c.err) {
      EXPECT_EQ(table_->fields.size(), before);
      if (c.errorLine) {
        EXPECT_TRUE(logged({";Scheme;error;", c.errorLine}));
      } else {
        // The first line is streamed only when the expectation fails, so the unexpected message is
        // shown.
        EXPECT_TRUE(lines().empty()) << lines()[0];
      }
      continue;
    }
    ASSERT_EQ(table_->fields.size(), before + 1);
    // A successful call appends exactly one field, so the new field is the last one.
    const TqDBField* f = table_->fields.back();
    EXPECT_STREQ(f->type, c.type);
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->scale, c.scale);
    EXPECT_EQ(f->sourceTable, c.srcTable);
    EXPECT_EQ(f->sourceField, c.srcField);
    EXPECT_EQ(f->defValue, c.def);
  }
}

// An index line is a name, an optional UNIQUE (only all upper or all lower case), then field
// names, each optionally followed by lowercase asc or desc. Upper-case "DESC" is read as a field
// name. Spaces around parts are trimmed. A trailing empty part is ignored, but an empty part in
// the middle is rejected. An over-long index name still succeeds, but leaves the name empty.
TEST_F(SchemeIni, IndexLines) {
  const std::string n64(64, 'n');
  struct Case {
    std::string line;
    TqErr err;
    std::string name;
    uint8_t unique;
    std::vector<std::pair<std::string, int>> fields;
    const char* errorLine;
  } cases[] = {
      {"IDX_ID,UNIQUE,id", 0, "IDX_ID", 1, {{"id", 0}}, nullptr},
      {"IDX,a,desc,b", 0, "IDX", 0, {{"a", 1}, {"b", 0}}, nullptr},
      {"IDX,a,DESC", 0, "IDX", 0, {{"a", 0}, {"DESC", 0}}, nullptr},
      {" IDX , a , desc", 0, "IDX", 0, {{"a", 1}}, nullptr},
      {"IDX,a,asc,b,desc,c", 0, "IDX", 0, {{"a", 0}, {"b", 1}, {"c", 0}}, nullptr},
      {"IDX,unique,a,", 0, "IDX", 1, {{"a", 0}}, nullptr},
      {n64 + ",a", 0, "", 0, {{"a", 0}}, nullptr},
      {"IDX", TQERR_COMMON_WRONG_ARGUMENTS, "", 0, {}, "wrong index: IDX"},
      {"IDX,Unique", TQERR_COMMON_WRONG_ARGUMENTS, "", 0, {}, "wrong index: IDX,Unique"},
      {"IDX,a,,b", TQERR_COMMON_WRONG_ARGUMENTS, "", 0, {}, "wrong index: IDX,a,,b"},
      {"IDX,a," + n64, TQERR_COMMON_WRONG_ARGUMENTS, "", 0, {},
       "wrong field: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn; index: IDX,a,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLines();
    size_t before = table_->indexes.size();
    // The key "INDEX" differs in case from "Field" above; key matching in IntAddTextCbk ignores
    // case.
    ASSERT_EQ(IntAddTextCbk(nullptr, "INDEX", c.line.c_str(), table_), c.err);
    if (c.err) {
      EXPECT_EQ(table_->indexes.size(), before);
      // Unlike field lines, every failing index line logs an error.
      EXPECT_TRUE(logged({";Scheme;error;", c.errorLine}));
      continue;
    }
    const TqDBIndex* index = table_->indexes.back();
    EXPECT_EQ(index->name, c.name);
    // The index takes its table name from the table scheme it was added to.
    EXPECT_STREQ(index->tableName, "tbl");
    EXPECT_EQ(index->unique, c.unique);
    std::vector<std::pair<std::string, int>> got;
    // Flattening to (name, desc) pairs lets the whole field list be compared in one expectation.
    for (const IndexFieldInfo& f : index->fields) got.emplace_back(f.name, f.desc);
    EXPECT_EQ(got, c.fields);
  }
}

// primary_key and primary_table are matched in any case. An empty value sets an empty string, a
// null value is rejected, and a 64-character key is too long. Any other key lands in the custom
// map.
TEST_F(SchemeIni, OtherTableKeys) {
  const std::string n64(64, 'k');
  EXPECT_EQ(IntAddTextCbk(nullptr, "primary_key", "", table_), 0u);
  EXPECT_STREQ(table_->primaryKey, "");
  EXPECT_EQ(IntAddTextCbk(nullptr, "Primary_Key", "id", table_), 0u);
  EXPECT_STREQ(table_->primaryKey, "id");
  EXPECT_EQ(IntAddTextCbk(nullptr, "primary_key", n64.c_str(), table_),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(IntAddTextCbk(nullptr, "PRIMARY_TABLE", "base", table_), 0u);
  EXPECT_STREQ(table_->primaryTable, "base");
  EXPECT_EQ(IntAddTextCbk(nullptr, "primary_table", nullptr, table_), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(IntAddTextCbk(nullptr, "primary_table", "", table_), 0u);
  EXPECT_STREQ(table_->primaryTable, "");
  EXPECT_EQ(IntAddTextCbk(nullptr, "Note", "one", table_), 0u);
  EXPECT_EQ(IntAddTextCbk(nullptr, "Note", "two", table_), 0u);
  std::vector<std::string> values;
  // Both "Note" entries survive, in insertion order, so custom keeps repeated keys.
  for (const auto& e : table_->custom) values.push_back(e.first + "=" + e.second);
  EXPECT_EQ(values, (std::vector<std::string>{"Note=one", "Note=two"}));
  EXPECT_EQ(IntAddTextCbk(nullptr, "field", nullptr, table_), TQERR_COMMON_WRONG_ARGUMENTS);
  // A null value or a null table is rejected before any parsing.
  EXPECT_EQ(IntAddTextCbk(nullptr, "field", "a,u4", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

// The "lifenumber" value as the static text table hands it over (no INI trimming).
TEST_F(SchemeIni, LifeNumberValues) {
  // The value is read as an unsigned 32-bit number. Empty text gives 0, and leading spaces and '+'
  // are accepted. "-1" and values too large saturate at 4294967295, while trailing text is
  // rejected. In this struct path "LifeNumber" is not the key, so the life number stays 0.
  struct Case {
    const char* key;
    const char* value;
    TqErr err;
    uint32_t life;
  } cases[] = {
      {"lifenumber", "12", 0, 12},          {"lifenumber", "", 0, 0},
      {"lifenumber", "  +7", 0, 7},         {"lifenumber", "-1", 0, 4294967295u},
      {"lifenumber", "4294967295", 0, 4294967295u},
      {"lifenumber", "99999999999", 0, 4294967295u},
      {"lifenumber", "12x", TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"lifenumber", "x", TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"LifeNumber", "12", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Each pair array and the section array end with a null pair. The section names "DBSCHEME:S"
    // and "Table:s:t" still match scheme "S" and table "T", so these names are compared without
    // case.
    const SchemeTextPair scheme[] = {{"table", "T"}, {c.key, c.value}, {nullptr, nullptr}};
    const SchemeTextPair fields[] = {{"field", "id,u4"}, {nullptr, nullptr}};
    const SchemeTextSection sections[] = {
        {"DBSCHEME:S", scheme}, {"Table:s:t", fields}, {nullptr, nullptr}};
    // The loader takes the address of a pointer to the first section.
    const SchemeTextSection* first = sections;
    TqDBScheme* s = nullptr;
    ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), c.err);
    if (c.err) {
      // On failure the output stays null.
      EXPECT_EQ(s, nullptr);
      continue;
    }
    keep(s);
    // life starts at 1 so a getter that wrote nothing would be caught.
    uint32_t life = 1;
    TqSchemeGetLifeNum(s, &life);
    EXPECT_EQ(life, c.life);
  }
}

// Items are ordered as listed in the dbscheme section, not as their sections appear. "View" and
// "TABLE" are accepted in any case, an unknown key is ignored, and the last lifenumber wins.
TEST_F(SchemeIni, LoadsItemsInOrder) {
  TqDBScheme* s = mustLoad(R"([dbscheme:S]
View=v1
table=t1
other=ignored
lifenumber=3
lifenumber=5
TABLE=t2
[view:S:v1]
field=a,i4,t1.a
[table:S:t1]
field=a,i4
index=IX,a
[TABLE:S:t2]
field=b,c8
primary_key=nothing
)");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> names;
  std::vector<int> kinds;
  for (TqDBTableScheme* t : s->items) {
    names.push_back(t->name);
    kinds.push_back(t->kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"v1", "t1", "t2"}));
  // View items get kind 2 and table items kind 1. tables and views hold positions into items.
  EXPECT_EQ(kinds, (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(s->tables, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(s->views, (std::vector<size_t>{0}));
  uint32_t life = 0;
  TqSchemeGetLifeNum(s, &life);
  EXPECT_EQ(life, 5u);
  size_t pos;
  // The loader accepts a primary key that names no field; only the getter reports it.
  EXPECT_EQ(TqSchemeGetPrimaryKey(item(s, "t2"), &pos), TQERR_DB_NO_SUCH_FIELD);
}

// A file without a dbscheme section, or one listing no items, is an empty scheme. A listed table
// without fields, or an index on an unknown field, fails the check with WRONG_DB_SCHEME. A bad
// lifenumber or a bad field line stops the load with that line's own error.
TEST_F(SchemeIni, LoadFailures) {
  struct Case {
    const char* text;
    TqErr err;
    const char* errorLine;
  } cases[] = {
      {"[other]\nx=1\n", TQERR_DB_EMPTY_SCHEME, nullptr},
      {"[dbscheme:S]\nlifenumber=1\n", TQERR_DB_EMPTY_SCHEME, nullptr},
      {"[dbscheme:S]\ntable=T\n", TQERR_DB_WRONG_DB_SCHEME, "Empty table scheme;tbl-name \"T\""},
      {"[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\nindex=IX,b\n", TQERR_DB_WRONG_DB_SCHEME,
       "Cannot get table field info;tbl-name \"T\",index \"IX\",field name \"b\""},
      {"[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\nindex=IDX,a,DESC\n",
       TQERR_DB_WRONG_DB_SCHEME, "field name \"DESC\""},
      {"[dbscheme:S]\ntable=T\nlifenumber=12x\n[table:S:T]\nfield=a,u4\n",
       TQERR_COMMON_WRONG_ARGUMENTS, nullptr},
      {"[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\nfield=x,c10,tblfld\n",
       TQERR_DB_WRONG_DB_SCHEME, "Error in db field source description"},
  };
  // The global counters of live tables and fields are sampled first so leaks across all the
  // failing loads can be detected.
  const int32_t tables0 = NS_TqSysScheme::g_openTables, fields0 = NS_TqSysScheme::g_openFields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clearLines();
    TqDBScheme* s = nullptr;
    EXPECT_EQ(load(c.text, &s), c.err);
    EXPECT_EQ(s, nullptr);
    if (c.errorLine) {
      EXPECT_TRUE(logged({c.errorLine}));
    }
  }
  // Whatever was built before the failure is gone.
  EXPECT_EQ(NS_TqSysScheme::g_openTables, tables0);
  EXPECT_EQ(NS_TqSysScheme::g_openFields, fields0);

  TqDBScheme* s = nullptr;
  // A missing file fails with a nonzero code, a null scheme name is rejected, and a null section
  // list counts as an empty scheme.
  EXPECT_NE(TqSchemeCreateSchemeFromIni2(&s, path("missing.ini").c_str(), "S"), 0u);
  EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&s, writeIni("").c_str(), nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  const SchemeTextSection* none = nullptr;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &none, "S"), TQERR_DB_EMPTY_SCHEME);
  EXPECT_EQ(s, nullptr);
}

// TqIniOpen sets the process INI that TqSchemeCreateSchemeFromIni and TqSchemeSetLifeNumToIni use,
// until TqIniClose. The "2" variants take a file path instead.
TEST_F(SchemeIni, ProcessIniAndLifeNumberWriters) {
  const std::string file =
      writeIni("[dbscheme:S]\ntable=T\n[table:S:T]\nfield=a,u4\n[rs]\nfield=x,i4,T.a\n"
               "index=IX,missing\n[empty]\nk=v\n");
  ASSERT_EQ(TqIniOpen(file.c_str()), 0u);
  TqDBScheme* s = nullptr;
  EXPECT_EQ(TqSchemeCreateSchemeFromIni(&s, "S"), 0u);
  keep(s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(TqSchemeSetLifeNumToIni(s, 4294967295u), 0u);
  uint32_t life = 1;
  TqSchemeGetLifeNum(s, &life);
  EXPECT_EQ(life, 0u);  // the object itself is not changed

  // A recordset layout: kind 0, named after the section; its indexes are not checked.
  TqDBTableScheme* rs = nullptr;
  // A recordset layout is read from the named section alone; the dbscheme section is not involved.
  ASSERT_EQ(TqSchemeCreateRecordsetSchemeFromIni("rs", &rs), 0u);
  EXPECT_EQ(rs->kind, 0);
  EXPECT_STREQ(rs->name, "rs");
  EXPECT_STREQ(rs->primaryTable, "rs");
  EXPECT_STREQ(rs->fields[0]->sourceTable, "T");
  TqSchemeFreeTableScheme(rs);
  rs = nullptr;
  EXPECT_EQ(TqSchemeCreateRecordsetSchemeFromIni("empty", &rs), TQERR_DB_WRONG_DB_SCHEME);
  // The log line carries the error code as hex text along with the message.
  EXPECT_TRUE(logged({"0x8008", "Empty table scheme;tbl-name \"empty\""}));
  EXPECT_EQ(rs, nullptr);
  EXPECT_EQ(TqIniClose(), 0u);

  // A separate INI handle reads back what the writer stored: the number in decimal text.
  char value[32];
  CIniImpl* ini = nullptr;
  ASSERT_EQ(TqIniCustOpen(&ini, file.c_str()), 0u);
  TqIniCustGetStr(ini, value, sizeof value, "dbscheme:S", "lifenumber", "");
  EXPECT_STREQ(value, "4294967295");
  TqIniCustClose(ini);

  // The path variant writes 42, and a fresh load from the same file picks it up; a null scheme is
  // rejected.
  ASSERT_EQ(TqSchemeSetLifeNumToIni2(file.c_str(), s, 42), 0u);
  TqDBScheme* again = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&again, file.c_str(), "S"), 0u);
  keep(again);
  TqSchemeGetLifeNum(again, &life);
  EXPECT_EQ(life, 42u);
  EXPECT_EQ(TqSchemeSetLifeNumToIni2(file.c_str(), nullptr, 1), TQERR_COMMON_WRONG_ARGUMENTS);

  // The path variant of the recordset loader reads the same section from the file without the
  // process INI open.
  ASSERT_EQ(TqSchemeCreateRecordsetSchemeFromIni2(file.c_str(), "rs", &rs), 0u);
  TqSchemeFreeTableScheme(rs);
}

}  // namespace
