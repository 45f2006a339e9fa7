// Whether a module of this process holds a load-once guard: the name is taken in the process's
// name table, so a second copy of that module would be reported. Asking leaves the table as it
// was.
#pragma once

#include "platform/process_atoms.h"

namespace tqtest {

inline bool loadGuardHeld(const char* name) {
  int atom = -1;
  platform::AtomAddResult result = platform::processAtomAdd(name, &atom);
  if (result == platform::AtomAddResult::kAdded) platform::processAtomDelete(atom);
  return result == platform::AtomAddResult::kExists;
}

}  // namespace tqtest
