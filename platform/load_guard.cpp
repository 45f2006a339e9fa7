/*
 * Claims the module's name through processAtomAdd and returns its result; only a name already
 * present is reported, on standard error and in the system log, and then -1 is returned.
 */
#include "platform/load_guard.h"

#include <cstdio>

#include "platform/process_atoms.h"
#include "platform/system_log.h"

namespace platform {

namespace {
constexpr char kAlreadyLoaded[] = "Module has already been loaded";
}  // namespace

int moduleLoadGuard(const char* name) {
  int atom = -1;
  if (processAtomAdd(name, &atom) != AtomAddResult::kExists) return atom;
  std::fprintf(stderr, "%s: %s\n", name, kAlreadyLoaded);
  systemLogReport("TqSysLog", SystemLogType::kWarning, name, kAlreadyLoaded);
  return -1;
}

void moduleLoadGuardRelease(int atom) { processAtomDelete(atom); }

}  // namespace platform
