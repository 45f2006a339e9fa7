/*
 * Checks that Holder calls its free function once for a held non-null value, and not at all for an
 * empty holder or after release hands the value out.
 */
#include "clientgate/gate_holders.h"

#include <gtest/gtest.h>

namespace {

int g_freed = 0;
void countFree(int*) { ++g_freed; }

TEST(GateHolders, FreeOnceAndNothingForNull) {
  int object = 0;
  g_freed = 0;
  {
    tqcg::Holder<int*, &countFree> none;
    tqcg::Holder<int*, &countFree> held(&object);
  }
  EXPECT_EQ(g_freed, 1);
  {
    tqcg::Holder<int*, &countFree> handed(&object);
    EXPECT_EQ(handed.release(), &object);
  }
  EXPECT_EQ(g_freed, 1);
  {
    tqcg::Holder<int*, &countFree> moved(&object);
    // The moved-from holder frees nothing, so the count rises by exactly one when both holders
    // leave scope.
    tqcg::Holder<int*, &countFree> to(std::move(moved));
  }
  EXPECT_EQ(g_freed, 2);
  // A real one: the sanitizer's leak check sees the string freed.
  tqcg::BstrHolder text(SysAllocString(u"held"));
  EXPECT_EQ(SysStringLen(text.get()), 4u);
}

}  // namespace
