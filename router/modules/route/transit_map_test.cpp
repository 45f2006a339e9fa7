/*
 * Exercises CTransitMap through its public calls: rule texts given to AddRule and judged by Check,
 * texts that fail or add to an earlier rule, and the raw tokens NextToken yields after BeginParse.
 */
#include "router/modules/route/transit_map.h"

#include <gtest/gtest.h>

namespace {

using RouterRoute::CTransitMap;

// A star answers for every unlisted name, a rule without a star leaves unlisted names to def, an
// origin equal to the link node passes even with def false, and a link without a rule gives def.
TEST(TransitMap, RulesDecideByStarNamesAndDefault) {
  CTransitMap map;
  ASSERT_TRUE(map.AddRule("L1", "*;!X"));
  ASSERT_TRUE(map.AddRule("L2", "!*;X;Y"));
  ASSERT_TRUE(map.AddRule("L3", " X ;; !Y\t"));
  struct Case {
    const char* link;
    const char* origin;
    bool def;
    bool allowed;
  } cases[] = {
      {"L1", "A", false, true},  {"L1", "X", true, false},  {"L1", "L1", false, true},
      {"L2", "X", true, true},   {"L2", "Y", true, true},   {"L2", "Z", true, false},
      {"L2", "L2", false, true}, {"L3", "X", false, true},  {"L3", "Z", false, false},
      {"L3", "Y", true, false},  {"L3", "Z", true, true},   {"none", "Z", true, true},
      {"none", "Z", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(map.Check(c.link, c.origin, c.def), c.allowed)
        << c.link << " " << c.origin << " " << c.def;
  // A null link node or origin is refused even when def is true.
  EXPECT_FALSE(map.Check(nullptr, "A", true));
  EXPECT_FALSE(map.Check("L1", nullptr, true));
}

TEST(TransitMap, InvalidTextsFailAndASecondTextAddsToTheFirst) {
  CTransitMap map;
  EXPECT_FALSE(map.AddRule("L", "a_b"));
  EXPECT_FALSE(map.AddRule("L", "a.b"));
  // Both characters are valid here; the doubled '!' fails as a misplaced item.
  EXPECT_FALSE(map.AddRule("L", "!!a"));
  EXPECT_FALSE(map.AddRule(nullptr, "a"));
  map.Clear();
  ASSERT_TRUE(map.AddRule("L", "!*;A"));
  ASSERT_TRUE(map.AddRule("L", "B"));  // mode reset to "no star", sets kept
  EXPECT_TRUE(map.Check("L", "A", false));
  EXPECT_TRUE(map.Check("L", "B", false));
  EXPECT_FALSE(map.Check("L", "C", false));
  // C is listed nowhere, so def decides, both before and after RemoveRule.
  EXPECT_TRUE(map.Check("L", "C", true));
  map.RemoveRule("L");
  EXPECT_TRUE(map.Check("L", "C", true));
}

TEST(TransitMap, TokensOfARuleText) {
  CTransitMap map;
  map.BeginParse(" *\t!ab1;-");
  EXPECT_EQ(map.NextToken(), CTransitMap::kStar);
  EXPECT_EQ(map.NextToken(), '!');
  EXPECT_EQ(map.NextToken(), CTransitMap::kName);
  EXPECT_EQ(map.NextToken(), ';');
  // '-' is not a valid character, so it yields kInvalid; an empty text yields kEnd at once.
  EXPECT_EQ(map.NextToken(), CTransitMap::kInvalid);
  map.BeginParse("");
  EXPECT_EQ(map.NextToken(), CTransitMap::kEnd);
}

}  // namespace
