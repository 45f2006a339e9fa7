/*
 * Tests the process name table. A name added in any ASCII case blocks a second add until it is
 * deleted. Over-long names still count as distinct names. Empty and null names fail. A forked
 * child starts with a table of its own.
 */
#include "platform/process_atoms.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

TEST(ProcessAtoms, NameIsHeldUntilDeleted) {
  int first = -1, second = -1;
  ASSERT_EQ(processAtomAdd("UnitAtom", &first), AtomAddResult::kAdded);
  EXPECT_GE(first, 0);
  EXPECT_EQ(processAtomAdd("unitATOM", &second), AtomAddResult::kExists);  // any case
  // processAtomAdd writes -1 to the atom before it checks anything, so a refused add leaves
  // nothing to release.
  EXPECT_EQ(second, -1);
  processAtomDelete(first);
  ASSERT_EQ(processAtomAdd("UnitAtom", &second), AtomAddResult::kAdded);
  processAtomDelete(second);

  std::string longName(300, 'L');
  // A 300-character name cannot fit in a socket address, so it is bound by its hash; the test
  // expects a changed last character to give a different name.
  ASSERT_EQ(processAtomAdd(longName.c_str(), &first), AtomAddResult::kAdded);
  EXPECT_EQ(processAtomAdd(longName.c_str(), &second), AtomAddResult::kExists);
  longName.back() = 'M';
  EXPECT_EQ(processAtomAdd(longName.c_str(), &second), AtomAddResult::kAdded);
  processAtomDelete(first);
  processAtomDelete(second);
  processAtomDelete(-1);

  EXPECT_EQ(processAtomAdd("", &first), AtomAddResult::kFailed);
  EXPECT_EQ(processAtomAdd(nullptr, &first), AtomAddResult::kFailed);
}

TEST(ProcessAtoms, EachProcessHasItsOwnTable) {
  int atom = -1;
  ASSERT_EQ(processAtomAdd("ForkedAtom", &atom), AtomAddResult::kAdded);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the descriptor, not the name: its table starts empty.
    int own = -1;
    // The child has its own pid and start time, so its address prefix differs and the parent's
    // bound name does not block this add.
    int code = processAtomAdd("ForkedAtom", &own) == AtomAddResult::kAdded ? 0 : 1;
    int again = -1;
    if (processAtomAdd("ForkedAtom", &again) != AtomAddResult::kExists) code = 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int again = -1;
  // The parent still holds its descriptor, so its name outlives the child's.
  EXPECT_EQ(processAtomAdd("ForkedAtom", &again), AtomAddResult::kExists);
  processAtomDelete(atom);
}

}  // namespace
}  // namespace platform
