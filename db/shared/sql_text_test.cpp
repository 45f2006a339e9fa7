// Enclosed names and clause texts of any length.
#include "sql_text.h"

#include <gtest/gtest.h>

#include "clause_part.h"

namespace tq {
namespace db {
namespace {

// The name is wrapped in double quotes and each quote inside is doubled; a lone quote becomes four
// quotes, and the empty name two.
TEST(SqlTextTest, NamesAreEnclosedWithQuotesDoubled) {
  EXPECT_EQ(EncloseName("T"), "\"T\"");
  EXPECT_EQ(EncloseName("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(EncloseName("\""), "\"\"\"\"");
  EXPECT_EQ(EncloseName(""), "\"\"");
}

TEST(SqlTextTest, ClauseTextOfAnyLength) {
  // Lengths around 4096 and zero. Starting `out` at "old" checks that the result replaces earlier
  // contents rather than adding to them.
  for (size_t length : {size_t(0), size_t(4095), size_t(4096), size_t(10000)}) {
    std::string text(length, 'x');
    TqDBClausePart* part = nullptr;
    ASSERT_EQ(CreateClausePart(text.c_str(), &part), 0u);
    std::string out = "old";
    EXPECT_EQ(ClausePartText(part, &out), 0u) << length;
    EXPECT_EQ(out, text) << length;
    part->Release();
  }
}

TEST(SqlTextTest, ClausePartCopyOut) {
  TqDBClausePart* part = nullptr;
  ASSERT_EQ(CreateClausePart("", &part), 0u);
  size_t size = 0;
  // With no buffer, 7 is expected with a needed size of 1 for the empty text; a null size pointer
  // gives 2.
  EXPECT_EQ(part->GetText(nullptr, &size), 7u);
  EXPECT_EQ(size, 1u);
  char one[1] = {'x'};
  size = 1;
  EXPECT_EQ(part->GetText(one, &size), 0u);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(part->GetText(one, nullptr), 2u);
  part->Release();
  EXPECT_EQ(CreateClausePart("a", nullptr), 2u);
}

TEST(SqlTextTest, TableAndRecordTexts) {
  TqDBClausePart* where = nullptr;
  TqDBClausePart* set = nullptr;
  ASSERT_EQ(CreateClausePart("a > 1", &where), 0u);
  ASSERT_EQ(CreateClausePart("b = 2", &set), 0u);
  std::string text;
  ASSERT_EQ(DeleteRowsText("T", nullptr, &text), 0u);
  EXPECT_EQ(text, "DELETE FROM \"T\"");
  ASSERT_EQ(DeleteRowsText("we\"ird", where, &text), 0u);
  EXPECT_EQ(text, "DELETE FROM \"we\"\"ird\" WHERE a > 1");
  ASSERT_EQ(UpdateRowsText("T", set, where, &text), 0u);
  EXPECT_EQ(text, "UPDATE \"T\" SET b = 2 WHERE a > 1");
  // An update with no SET part is refused with 2.
  EXPECT_EQ(UpdateRowsText("T", nullptr, where, &text), 2u);
  // The head is kept as given, so its trailing space leaves two spaces before WHERE; the third
  // argument becomes the ORDER BY part.
  ASSERT_EQ(SelectText("SELECT \"a\" FROM \"T\" H ", where, set, &text), 0u);
  EXPECT_EQ(text, "SELECT \"a\" FROM \"T\" H  WHERE a > 1 ORDER BY b = 2");
  // Column names are used as given, joined by commas, and each gets one ? placeholder.
  EXPECT_EQ(InsertRowText("T", {"\"a\"", "\"c\""}), "INSERT INTO \"T\" (\"a\",\"c\") VALUES (?,?)");
  EXPECT_EQ(UpdateRowText("T", {"\"a\"", "\"c\""}), "UPDATE \"T\" SET \"a\"=?,\"c\"=?");
  where->Release();
  set->Release();
}

}  // namespace
}  // namespace db
}  // namespace tq
