#include <gtest/gtest.h>

#include "platform/process_atoms.h"

namespace {

// Loading the library claims its name in the process's table, so a second copy loaded under
// another file name would report itself.
TEST(CryptModule, LoadClaimsTheModuleName) {
  int atom = -1;
  EXPECT_EQ(platform::processAtomAdd("TqCrypt", &atom), platform::AtomAddResult::kExists);
  EXPECT_EQ(atom, -1);
}

}  // namespace
