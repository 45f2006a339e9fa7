/*
 * Tests the server-scheme check, the client-against-server check and the SQL name checks. schemeOf
 * builds a one-table scheme from INI-style lines through the Int* scheme builders. Each case
 * compares the returned code and, when one is given, looks for the expected line among the logs
 * captured by the ProcessLogTest fixture. The capture is cleared before each case, so a line from
 * an earlier case cannot satisfy a later one.
 */
#include "repl/shared/repl_db_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace nm_TqReplShared {
namespace {

// A scheme of one table from its INI lines ("field=id,i8", "index=ix,unique,id").
TqDBScheme* schemeOf(const char* table, std::initializer_list<const char*> lines) {
  TqDBScheme* s = IntCreateScheme("rs");
  TqDBTableScheme* t = IntCreateTableScheme(table, 1);
  for (const char* line : lines) {
    std::string text = line;
    // Splits at the first '='. For example, "index=ix,unique,id" goes to IntAddTextCbk as key
    // "index" and value "ix,unique,id" under section "table:".
    size_t eq = text.find('=');
    EXPECT_EQ(IntAddTextCbk("table:", text.substr(0, eq).c_str(), text.substr(eq + 1).c_str(), t),
              0u)
        << line;
  }
  EXPECT_EQ(IntAddTable(s, t), 0u);
  // The table handle is released here, and callers free only the returned scheme.
  TqSchemeFreeTableScheme(t);
  return s;
}

class ReplSchemeCheck : public tqtest::ProcessLogTest {};

TEST_F(ReplSchemeCheck, ServerScheme) {
  struct Case {
    std::initializer_list<const char*> lines;
    TqErr want;
    const char* log;
  } cases[] = {
      {{"field=id,i8", "field=rev,i8", "field=act,i8", "field=v,c4", "index=ix,unique,id",
        "index=rx,unique,rev"},
       0, nullptr},
      {{"field=id,i8", "field=rev,i8", "field=act,i4", "index=ix,unique,id", "index=rx,unique,rev"},
       TQERR_REPL_WRONG_SCHEME, nullptr},
      {{"field=id,i8", "field=rev,i8", "field=act,i8", "index=ix,id", "index=rx,unique,rev"},
       TQERR_REPL_WRONG_SCHEME,
       "Wrong ID index contents; scheme rs; table rt; index 0; index field id; expected index "
       "field id; not unique"},
      {{"field=id,i8", "field=rev,i8", "field=act,i8", "index=ix,unique,id", "index=rx,unique,act"},
       TQERR_REPL_WRONG_SCHEME,
       "Wrong REVISION index contents; scheme rs; table rt; index 1; index field act; expected "
       "index field rev; unique"},
      {{"field=id,i8", "field=rev,i8", "field=act,i8", "index=ix,unique,id"},
       TQERR_REPL_WRONG_SCHEME, "Couldn't get index; scheme rs; table rt; index 1"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    TqDBScheme* s = schemeOf("rt", c.lines);
    EXPECT_EQ(replCheckServerScheme(s), c.want) << *c.lines.begin();
    if (c.log) {
      EXPECT_TRUE(logged({c.log})) << ::testing::PrintToString(lines());
    }
    TqSchemeFreeScheme(s);
  }
  // An empty scheme fails on its table count.
  TqDBScheme* empty = IntCreateScheme("none");
  EXPECT_EQ(replCheckServerScheme(empty), TQERR_REPL_WRONG_SCHEME);
  TqSchemeFreeScheme(empty);
}

TEST_F(ReplSchemeCheck, ClientAgainstServerFieldByField) {
  // b10 and d10.2 let the z/b and s/d pairs pass, and b12 gives a same-letter mismatch.
  TqDBScheme* server = schemeOf("rt", {"field=id,i8", "field=b,b10", "field=d,d10.2", "field=x,b12"});
  struct Case {
    const char* table;
    const char* field;
    TqErr want;
    const char* log;
  } cases[] = {
      {"rt", "field=b,z10", 0, nullptr},
      {"rt", "field=d,s10.2", 0, nullptr},
      {"rt", "field=x,b10", TQERR_DB_WRONG_DB_SCHEME,
       "Type mismatch for field 'x' in table 'rt'; server type b12; client type b10"},
      {"rt", "field=y,i4", TQERR_DB_WRONG_DB_SCHEME, "There is no field 'y' in server table 'rt'"},
      {"other", "field=id,i8", TQERR_DB_WRONG_DB_SCHEME, "Table 'other' is absent in server scheme"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    TqDBScheme* client = schemeOf(c.table, {"field=id,i8", c.field});
    // tables starts as {99}. A failing case must leave it so, while a passing case replaces it
    // with server item 0.
    std::vector<uint32_t> tables{99};
    std::vector<std::vector<uint32_t>> fields;
    EXPECT_EQ(replCheckSchemeCompatibility(server, client, &tables, &fields), c.want) << c.field;
    if (c.log) {
      EXPECT_TRUE(logged({c.log})) << ::testing::PrintToString(lines());
      EXPECT_EQ(tables, std::vector<uint32_t>{99});
    } else {
      EXPECT_EQ(tables, std::vector<uint32_t>{0});
      ASSERT_EQ(fields.size(), 1u);
      // Client field 0, id, maps to server field 0.
      EXPECT_EQ(fields[0][0], 0u);
    }
    TqSchemeFreeScheme(client);
  }
  TqSchemeFreeScheme(server);
}

TEST(ReplSqlNames, NamesAndIdentifiers) {
  EXPECT_EQ(checkSqlName("rt"), 0u);
  EXPECT_EQ(checkSqlName("with space"), 0u);  // quoted where used
  for (const char* bad : {"", "a\"b", "a\nb", "a\x7f"})
    EXPECT_EQ(checkSqlName(bad), TQERR_COMMON_WRONG_ARGUMENTS) << bad;
  // 64 characters is the longest name accepted; 65 fails.
  EXPECT_EQ(checkSqlName(std::string(64, 'n').c_str()), 0u);
  EXPECT_EQ(checkSqlName(std::string(65, 'n').c_str()), TQERR_COMMON_WRONG_ARGUMENTS);
  for (const char* ok : {"rev", "_r2", "Tbl_1"}) EXPECT_EQ(checkPlainIdentifier(ok, strlen(ok)), 0u);
  // Covers a leading digit, punctuation, a space, a quote, and bytes above 0x7f.
  for (const char* bad : {"2r", "r-v", "r v", "r;", "r\"", "\xc3\xa9"})
    EXPECT_EQ(checkPlainIdentifier(bad, strlen(bad)), TQERR_COMMON_WRONG_ARGUMENTS) << bad;
}

}  // namespace
}  // namespace nm_TqReplShared
