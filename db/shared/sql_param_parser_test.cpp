// The @name parser: what reaches the data source and which names bind, case by case.
#include "sql_param_parser.h"

#include <gtest/gtest.h>

namespace tq {
namespace db {
namespace {

// One row of the table: the input, Parse's expected answer, the rewritten text, the names in
// order, and the count of '?' markers.
struct Case {
  const char* text;
  bool complete;
  const char* rewritten;
  std::vector<std::string> names;
  size_t questionMarks;
};

TEST(SqlParamParserTest, RewritesNamesOutsideQuotesAndComments) {
  const Case cases[] = {
      {"select * from T where a=@a or b=@b or a=@a", true,
       "select * from T where a=? or b=? or a=?", {"@a", "@b", "@a"}, 0},
      {"select @@x, @y_1z", true, "select @@x, ?", {"@y_1z"}, 0},
      {"select '@x', '?', '--', 'it''s @q' from T where a=@a", true,
       "select '@x', '?', '--', 'it''s @q' from T where a=?", {"@a"}, 0},
      {"select 1 /* a /* nested @n */ still */ from T -- tail @t\nwhere a=@a", true,
       "select 1  from T where a=?", {"@a"}, 0},
      {"select 1 -- to the end @t", true, "select 1 ", {}, 0},
      {"a-b/c*d = @v and e = ?", true, "a-b/c*d = ? and e = ?", {"@v"}, 1},
      {"x = @ and y = @9", true, "x = ? and y = ?", {"@", "@9"}, 0},
      {"select 'open @a", false, "select 'open @a", {}, 0},
      {"select @a /* never closed", false, "select ?", {"@a"}, 0},
      {"select '/*' || @a || '*/'", true, "select '/*' || ? || '*/'", {"@a"}, 0},
      {"/* '@q */ select ? -- ?\n", true, " select ? ", {}, 1},
  };
  for (const Case& c : cases) {
    SqlParamParser p;
    EXPECT_EQ(p.Parse(c.text), c.complete) << c.text;
    // The rewritten text is checked only for complete parses, because after a failure it is not
    // meant to be used.
    if (c.complete) {
      EXPECT_EQ(p.rewritten(), c.rewritten) << c.text;
    }
    // The names are compared even after a failure, which shows that names met before an unclosed
    // comment are kept.
    EXPECT_EQ(p.names(), c.names) << c.text;
    EXPECT_EQ(p.questionMarks(), c.questionMarks) << c.text;
    // text() must return the input unchanged, whatever the outcome.
    EXPECT_EQ(p.text(), c.text);
  }
}

TEST(SqlParamParserTest, KeepsCommentsWhenAsked) {
  SqlParamParser p(true);
  ASSERT_TRUE(p.Parse("select /* x /* y */ z */ @a -- c\nfrom T"));
  EXPECT_EQ(p.rewritten(), "select /* x /* y */ z */ ? -- c\nfrom T");
}

// The second Parse must clear the names and the '?' count left by the first.
TEST(SqlParamParserTest, EachParseStartsOver) {
  SqlParamParser p;
  ASSERT_TRUE(p.Parse("@a @b @a"));
  EXPECT_EQ(p.distinctNames(), (std::set<std::string>{"@a", "@b"}));
  ASSERT_TRUE(p.Parse("?"));
  EXPECT_TRUE(p.names().empty());
  EXPECT_TRUE(p.distinctNames().empty());
  EXPECT_EQ(p.questionMarks(), 1u);
  EXPECT_EQ(p.rewritten(), "?");
}

}  // namespace
}  // namespace db
}  // namespace tq
