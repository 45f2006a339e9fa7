// Load-once guard of a module: the first copy of a module in a process claims the module's
// name in the process's name table (process_atoms.h); a second copy loaded under another file
// name finds the name taken and reports "Module has already been loaded" with the module name
// as caption, on standard error and in the system log, and goes on loading. Nobody is asked to
// confirm anything: a service has no desktop and the load must go on.
//
// Any thread may call these functions; modules call them from their static initialisers.
#pragma once

namespace platform {

// Claims name for this copy of the module. Returns the atom to release at unload, or -1 when
// another copy holds the name (reported) or the table could not be asked.
int moduleLoadGuard(const char* name);

// Releases an atom of moduleLoadGuard; -1 does nothing.
void moduleLoadGuardRelease(int atom);

}  // namespace platform
