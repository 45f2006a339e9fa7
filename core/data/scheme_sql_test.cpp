// Scheme SQL texts: the exact CREATE, DROP and SELECT texts, the column-type converter, the
// texts run in a real SQLite database (names that try to end their identifier included), the
// built-in storage schemes and the rows of CbkSaveToDb.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/data/scheme_objects.h"
#include "testing/schemes.h"
#include "common/db_driver.h"

namespace {

using schemetest::SchemeFixture;

// A connection that answers only the column-type question, the way a driver maps types.
struct TypeConverter final : TqDBConnection {
  // When non-zero, GetColumnType returns this code before it writes anything, so the buffer it was
  // given keeps its old contents.
  TqErr fail = 0;  // non-zero: every answer fails with it
  // The converter lives on the test's stack, so reference counting is a no-op that always reports
  // one.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  // Every method except GetColumnType answers 5, a non-zero code, so a call the tests do not
  // expect surfaces as a failure rather than as a silent success.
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
  TqErr CreateWhere(const char*, TqDBClausePart**) override { return 5; }
  TqErr CreateOrderBy(const char*, TqDBClausePart**) override { return 5; }
  TqErr CreateSet(const char*, TqDBClausePart**) override { return 5; }
  TqErr JoinedTablesToRecordset(void*, void*, void*, void*, void*) override { return 5; }
  TqErr SQLStatementToRecordset(const char*, TqDBRecordset**, TqDBTableScheme*) override {
    return 5;
  }
  TqErr SQLStatement2Enum(const char*, TqDBRecordEnumProc, void*) override { return 5; }
  TqErr Execute(const char*) override { return 5; }
  // Maps a type code by its first letter only: 'c' becomes VARCHAR(size), 'd' becomes
  // DECIMAL(size,scale), and everything else becomes INTEGER. For example, "d16.5" gives
  // DECIMAL(16,5) and "u4" gives INTEGER.
  TqErr GetColumnType(const char* type, uint32_t size, int32_t scale, char* buffer,
                      size_t* bufferSize) override {
    // Checks that the caller offers exactly a 64-byte buffer, the size of the column-type buffer
    // that buildCreateText passes.
    EXPECT_EQ(*bufferSize, 64u);
    if (fail) return fail;
    std::string t;
    switch (type[0]) {
      case 'c':
        t = "VARCHAR(" + std::to_string(size) + ")";
        break;
      case 'd':
        t = "DECIMAL(" + std::to_string(size) + "," + std::to_string(scale) + ")";
        break;
      default:
        t = "INTEGER";
    }
    std::strcpy(buffer, t.c_str());
    return 0;
  }
  TqErr GetScheme(TqDBScheme**) override { return 5; }
  TqErr CheckTableExistence(const char*, int32_t*) override { return 5; }
  TqErr LoadHintsFromIni(CIniImpl*) override { return 5; }
  TqErr GetHint(uint32_t, char*, size_t*) override { return 5; }
  TqErr SetHint(uint32_t, const char*) override { return 5; }
  TqErr LoadThresholdsFromIni(CIniImpl*) override { return 5; }
  TqErr GetThresholdValue(uint32_t, uint64_t*) override { return 5; }
  TqErr CreatePreparedQuery(TqDBPreparedQuery**, TqDBRecord**, const char*,
                            TqDBTableScheme*) override {
    return 5;
  }
};

class SchemeSql : public SchemeFixture {
 protected:
  // Frees the table schemes and closes the database before the base TearDown closes the log and
  // frees the loaded schemes.
  void TearDown() override {
    for (TqDBTableScheme* t : tables_) TqSchemeFreeTableScheme(t);
    if (db_) sqlite3_close(db_);
    SchemeFixture::TearDown();
  }

  // A table scheme from table-section lines.
  TqDBTableScheme* table(const char* name, std::initializer_list<std::pair<const char*, const char*>>
                                               lines, int kind = 1) {
    // The kind defaults to 1, which the row walk writes as a "table" item. 2 is written as a view,
    // and 0 is used below for a recordset layout.
    TqDBTableScheme* t = IntCreateTableScheme(name, kind);
    tables_.push_back(t);
    // Each pair is fed in as one line of a table section, as if read from an INI file, and must be
    // accepted with 0.
    for (const auto& l : lines) EXPECT_EQ(IntAddTextCbk(nullptr, l.first, l.second, t), 0u);
    return t;
  }

  using TextFn = TqErr (*)(TqDBTableScheme*, char*, size_t*, TqDBConnection*);
  // Exercises the two-call size protocol. A null buffer must answer BUFFER_TOO_SMALL and set size
  // to the length including the terminator; for "DROP TABLE \"deals\"" that is 18 + 1 = 19. The
  // second call fills a string pre-set to 0x7f bytes, so a missing terminator shows in the last
  // byte before it is popped.
  static std::string text(TextFn fn, TqDBTableScheme* t, TqDBConnection* conn = nullptr) {
    size_t size = 0;
    EXPECT_EQ(fn(t, nullptr, &size, conn), TQERR_COMMON_BUFFER_TOO_SMALL);
    std::string out(size, '\x7f');
    EXPECT_EQ(fn(t, out.data(), &size, conn), 0u);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
  }

  // Opens an in-memory SQLite database only on first use, so tests that never run SQL never open
  // one.
  sqlite3* db() {
    if (!db_) {
      EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    }
    return db_;
  }
  // sqlite3_exec runs every statement in the text, which the CREATE TABLE plus CREATE INDEX texts
  // need. On failure the message carries both the SQL and SQLite's own error.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  // First column of every row of a query.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

  std::vector<TqDBTableScheme*> tables_;
  sqlite3* db_ = nullptr;
};

// Without a connection the scheme's type codes go into the text verbatim, such as "u4" and
// "d16.5".
TEST_F(SchemeSql, CreateTexts) {
  TqDBTableScheme* deals = table("deals", {{"field", "id,u4"},
                                           {"field", "price,d16.5"},
                                           {"index", "IDX_ID,UNIQUE,id"}});
  EXPECT_EQ(text(TqDBGetTableCreationSQL, deals),
            "CREATE TABLE \"deals\" (\"id\" u4,\"price\" d16.5);"
            "CREATE UNIQUE INDEX \"IDX_ID\" on \"deals\" (\"id\" asc);");

  TqDBTableScheme* plain = table("p", {{"field", "a,i4"}});
  EXPECT_EQ(text(TqDBGetTableCreationSQL, plain), "CREATE TABLE \"p\" (\"a\" i4);");

  // Indexes follow one another without separator; the table's own name is used for "on".
  TqDBTableScheme* two = table("t", {{"field", "a,i4"},
                                     {"field", "b,c8"},
                                     {"index", "I1,b"},
                                     {"index", "I2,a,b,desc"}});
  // The index's own table name is overwritten with "other", yet the text below still says on "t":
  // only the table's name is used.
  std::memcpy(two->indexes[0]->tableName, "other", 6);
  EXPECT_EQ(text(TqDBGetTableCreationSQL, two),
            "CREATE TABLE \"t\" (\"a\" i4,\"b\" c8);CREATE INDEX \"I1\" on \"t\" (\"b\" asc);"
            "CREATE INDEX \"I2\" on \"t\" (\"a\" asc, \"b\" desc);");

  // With the converter, u4 falls to the default INTEGER and d16.5 becomes DECIMAL(16,5), while the
  // index text is unchanged.
  TypeConverter conv;
  const std::string converted = text(TqDBGetTableCreationSQL, deals, &conv);
  EXPECT_EQ(converted,
            "CREATE TABLE \"deals\" (\"id\" INTEGER,\"price\" DECIMAL(16,5));"
            "CREATE UNIQUE INDEX \"IDX_ID\" on \"deals\" (\"id\" asc);");
  exec(converted);
  // The unconverted text also runs, because SQLite accepts any type name as a column type.
  exec(text(TqDBGetTableCreationSQL, two));

  // The first field, id, already fails, so the logged message names 'deals'.'id'. No text is
  // copied out, so buf keeps "untouched".
  conv.fail = 0x8004;
  char buf[256] = "untouched";
  size_t size = sizeof buf;
  EXPECT_EQ(TqDBGetTableCreationSQL(deals, buf, &size, &conv), 0x8004u);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_TRUE(logged({";Scheme;error;", "0x8004", "Couldn't convert type; field 'deals'.'id'"}));
  EXPECT_EQ(TqDBGetTableCreationSQL(deals, buf, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(SchemeSql, DropAndSelectTexts) {
  TqDBTableScheme* deals = table("deals", {{"field", "id,u4"}});
  const std::string drop = "DROP TABLE \"deals\"";
  EXPECT_EQ(text(TqDBGetTableDeleteSQL, deals), drop);
  std::string buf(drop.size() + 1, 'x');
  // A size equal to the text length leaves no room for the terminator. The call answers
  // BUFFER_TOO_SMALL and raises size to 19, and the retry with that size succeeds.
  size_t size = drop.size();
  EXPECT_EQ(TqDBGetTableDeleteSQL(deals, buf.data(), &size, nullptr),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, drop.size() + 1);
  EXPECT_EQ(TqDBGetTableDeleteSQL(deals, buf.data(), &size, nullptr), 0u);

  // Each field's third part names its source as table.column. Kind 2 makes this a view.
  TqDBTableScheme* view = table("v", {{"field", "x,i4,b.x"}, {"field", "y,i4,a.y"},
                                      {"field", "z,i4,b.z"}},
                                2);
  // Columns follow field order, while FROM lists each source table once in byte order ("a" before
  // "b"). The text ends with a space.
  EXPECT_EQ(text(TqDBGetRecordsetCreationSQL, view),
            "SELECT \"b\".\"x\", \"a\".\"y\", \"b\".\"z\" FROM \"a\", \"b\" ");
  EXPECT_EQ(TqDBGetRecordsetCreationSQL(nullptr, buf.data(), &size, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);

  // The select runs against real tables (a cross join: no condition is produced).
  exec("CREATE TABLE a (y INTEGER); CREATE TABLE b (x INTEGER, z INTEGER);"
       "INSERT INTO a VALUES (1); INSERT INTO b VALUES (2, 3);");
  // No join condition is produced, so the one row of a times the one row of b gives one row, whose
  // first column b.x is 2.
  EXPECT_EQ(column(text(TqDBGetRecordsetCreationSQL, view)), (std::vector<std::string>{"2"}));
}

// Names that try to close their identifier stay inside it: one table of exactly that name.
TEST_F(SchemeSql, HostileNamesStayIdentifiers) {
  // The name opens with a double quote, so unescaped it would close the identifier and run a DROP
  // of t.
  const char* hostile = "\";DROP TABLE t;--";
  exec("CREATE TABLE t (k INTEGER)");
  TqDBTableScheme* evil = table(hostile, {{"field", "a\"b,u4"},
                                          {"field", "c,c20"},
                                          {"index", "i\"x,unique,a\"b,c,desc"}});
  // If the quotes were not doubled, this exec would drop t or fail to parse.
  exec(text(TqDBGetTableCreationSQL, evil));
  // Exactly two tables exist, the hostile one sorting first because '"' is a lower byte than 't',
  // and t survives.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{hostile, "t"}));
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='index'"),
            (std::vector<std::string>{"i\"x"}));
  // The hand-written insert doubles the quotes the same way. The values 7 and 'seven' fill the
  // columns a"b and c.
  exec("INSERT INTO \"\"\";DROP TABLE t;--\" VALUES (7, 'seven')");

  TqDBTableScheme* layout = table("rs", {{"field", "q,u4"}}, 0);
  // The recordset layout's only field is pointed at the hostile table and quoted column, so the
  // generated SELECT must quote both.
  std::strcpy(layout->fields[0]->sourceTable, hostile);
  std::strcpy(layout->fields[0]->sourceField, "a\"b");
  EXPECT_EQ(column(text(TqDBGetRecordsetCreationSQL, layout)), (std::vector<std::string>{"7"}));
  char source[160];
  size_t size = sizeof source;
  // The field source text fetched with a final argument of 1 is used directly as a select
  // expression below, against the same table, and must yield 7.
  ASSERT_EQ(TqSchemeGetFieldSource(layout, 0, source, &size, 1), 0u);
  EXPECT_EQ(column(std::string("SELECT ") + source + " FROM \"\"\";DROP TABLE t;--\""),
            (std::vector<std::string>{"7"}));

  // Only the hostile table goes, and t remains.
  exec(text(TqDBGetTableDeleteSQL, evil));
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='table'"),
            (std::vector<std::string>{"t"}));
}

// Each case pairs a built-in scheme getter with its expected "name type" lines in field order.
TEST_F(SchemeSql, BuiltInStorageSchemes) {
  struct Case {
    TqErr (*get)(TqDBScheme**, const char*, const char*);
    std::vector<std::string> fields;
  } cases[] = {
      {TqSchemeGetSchemeScheme, {"id u4", "name c64", "section c64", "key c64", "value c1024"}},
      {TqSchemeGetSchemeSchemeV2, {"name c64", "value b65535"}},
  };
  for (const Case& c : cases) {
    TqDBScheme* s = nullptr;
    ASSERT_EQ(c.get(&s, "store", "schemes"), 0u);
    keep(s);
    char name[64];
    size_t size = sizeof name;
    // The scheme's name is the schemeName argument, and the single table takes the tableName
    // argument.
    TqSchemeGetSchemeName(s, name, &size);
    EXPECT_STREQ(name, "store");
    ASSERT_EQ(s->items.size(), 1u);
    TqDBTableScheme* t = s->items[0];
    EXPECT_STREQ(t->name, "schemes");
    EXPECT_EQ(t->kind, 1);
    EXPECT_TRUE(t->indexes.empty());
    EXPECT_STREQ(t->primaryKey, "");
    std::vector<std::string> fields;
    for (const TqDBField* f : t->fields) fields.push_back(std::string(f->name) + " " + f->type);
    EXPECT_EQ(fields, c.fields);
    // Starting at 1 shows that the getter really writes the life number, which must be 0.
    uint32_t life = 1;
    TqSchemeGetLifeNum(s, &life);
    EXPECT_EQ(life, 0u);
    // A null out pointer and a null scheme name are both rejected before anything is built.
    EXPECT_EQ(c.get(nullptr, "store", "schemes"), TQERR_COMMON_WRONG_ARGUMENTS);
    EXPECT_EQ(c.get(&s, nullptr, "schemes"), TQERR_COMMON_WRONG_ARGUMENTS);
  }
  // The first scheme kept in this test is the V1 one, because the fixture's list starts empty.
  TqDBScheme* v1 = schemes_[0];
  exec(text(TqDBGetTableCreationSQL, v1->items[0]));
  // One row of the shape that CbkSaveToDb produces fits the five V1 columns: id, name, section,
  // key and value.
  exec("INSERT INTO \"schemes\" VALUES (10, 'n', 'dbscheme:S', 'table', 'T')");
}

// Equality and printing let gtest compare whole row vectors and show any mismatch.
struct Row {
  uint32_t id;
  std::string section, key, value;
  bool operator==(const Row& o) const {
    return id == o.id && section == o.section && key == o.key && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.id << " (" << r.section << ", " << r.key << ", " << r.value << ")";
}

struct RowSink {
  std::vector<Row> rows;
  size_t stopAt = 0;  // non-zero: the stopAt-th row answers 0x77
  // Recovers the sink from the user integer and records the row first. It answers 0x77 when the
  // count reaches stopAt, which never happens for stopAt 0 because the count is at least 1 after
  // the push.
  static TqErr Proc(uintptr_t user, uint32_t id, const char* section, const char* key,
                    const char* value) {
    auto* sink = reinterpret_cast<RowSink*>(user);
    sink->rows.push_back({id, section, key, value});
    return sink->rows.size() == sink->stopAt ? 0x77u : 0u;
  }
};

TEST_F(SchemeSql, SaveRows) {
  TqDBScheme* s = mustLoad(
      "[dbscheme:S]\ntable=T\n[table:S:T]\nfield=id,u4\nfield=name,c64\n"
      "index=IDX_ID,UNIQUE,id\n");
  RowSink sink;
  ASSERT_EQ(CbkSaveToDb(s, reinterpret_cast<uintptr_t>(&sink), RowSink::Proc), 0u);
  // Numbers start at 10 and rise by 10. A field's value is name, then letter, size, '.', scale,
  // then source table.column. u4 gives "u4.0", and a field without a source gets its own table and
  // name (T.id). The index row spells the order after each field, and with no primary key set no
  // primary_key row appears.
  EXPECT_EQ(sink.rows, (std::vector<Row>{{10, "dbscheme:S", "table", "T"},
                                         {20, "table:S:T", "field", "id,u4.0,T.id"},
                                         {30, "table:S:T", "field", "name,c64.0,T.name"},
                                         {40, "table:S:T", "index", "IDX_ID,UNIQUE,id, asc"},
                                         {50, "table:S:T", "primary_table", "T"}}));

  // Primary key and custom rows, and where the next item starts.
  TqDBScheme* s2 = mustLoad(R"([dbscheme:S]
table=T
view=V
lifenumber=4
[table:S:T]
field=a,d16.5,X.y,"0.5"
field=b,c8
index=IX,a,b,desc
primary_key=a
k2=v2
k1=v1
[view:S:V]
field=a,d16.5,T.a
)");
  sink.rows.clear();
  ASSERT_EQ(CbkSaveToDb(s2, reinterpret_cast<uintptr_t>(&sink), RowSink::Proc), 0u);
  // The fourth field part ("0.5") and the lifenumber produce no row. primary_key takes 60 without
  // advancing the counter. k1 and k2 come out sorted, each advancing first, to 70 and 80. The
  // view's row then reuses 80, because the last custom row left the counter at its own number.
  EXPECT_EQ(sink.rows, (std::vector<Row>{{10, "dbscheme:S", "table", "T"},
                                         {20, "table:S:T", "field", "a,d16.5,X.y"},
                                         {30, "table:S:T", "field", "b,c8.0,T.b"},
                                         {40, "table:S:T", "index", "IX,a, asc, b, desc"},
                                         {50, "table:S:T", "primary_table", "T"},
                                         {60, "table:S:T", "primary_key", "a"},
                                         {70, "table:S:T", "k1", "v1"},
                                         {80, "table:S:T", "k2", "v2"},
                                         {80, "dbscheme:S", "view", "V"},
                                         {90, "view:S:V", "field", "a,d16.5,T.a"},
                                         {100, "view:S:V", "primary_table", "V"}}));

  // The rows are the INI form: read back they give the same scheme (life number aside).
  std::vector<std::string> names;
  // Section names are collected in first-seen order, so the rebuilt scheme lists its items in the
  // order the walk emitted them.
  for (const Row& r : sink.rows)
    if (std::find(names.begin(), names.end(), r.section) == names.end())
      names.push_back(r.section);
  // The pairs point into the strings held by sink.rows, so those rows must stay unchanged until
  // the scheme is built from them.
  std::vector<std::vector<SchemeTextPair>> pairs(names.size());
  for (const Row& r : sink.rows) {
    size_t i = std::find(names.begin(), names.end(), r.section) - names.begin();
    pairs[i].push_back({r.key.c_str(), r.value.c_str()});
  }
  std::vector<SchemeTextSection> sections;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each section's pair list and the section list itself end with a null entry, as
    // TqSchemeCreateSchemeFromStruct expects.
    pairs[i].push_back({nullptr, nullptr});
    sections.push_back({names[i].c_str(), pairs[i].data()});
  }
  sections.push_back({nullptr, nullptr});
  const SchemeTextSection* first = sections.data();
  TqDBScheme* back = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&back, &first, "S"), 0u);
  keep(back);
  // The life number is excluded from the comparison because no row carries it.
  EXPECT_EQ(TqSchemeEqualSchemesEx(s2, back, TQSCHEME_EQ_ALL | TQSCHEME_EQ_NO_LIFENUM), 1);
  EXPECT_STREQ(back->items[0]->primaryKey, "a");

  // The first non-zero answer stops the walk.
  RowSink stop;
  // The third row answers 0x77. The walk returns that code at once, after exactly three rows.
  stop.stopAt = 3;
  EXPECT_EQ(CbkSaveToDb(s2, reinterpret_cast<uintptr_t>(&stop), RowSink::Proc), 0x77u);
  EXPECT_EQ(stop.rows.size(), 3u);
  EXPECT_EQ(CbkSaveToDb(s2, 0, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

}  // namespace
