// The process's own name table, the stand-in for the local atom table: a name added here is
// seen by every module of the process, also by a second copy of a library loaded under
// another file name (each copy has its own statics, so the table cannot live in memory).
//
// Each name is an abstract-namespace Unix socket bound to "tq-atom:<pid>:<start time>:<name>"
// and held open by the adder: the kernel keeps the name unique, it vanishes when the atom is
// deleted or the process ends (also by a crash), and the process identity in the name keeps
// the tables of different processes (and of a forked child) apart. Names compare without
// regard to ASCII case; a name too long for a socket address is represented by its hash.
//
// Any thread may call these functions.
#pragma once

namespace platform {

enum class AtomAddResult {
  kAdded,   // the name was not there; *atom holds it until processAtomDelete
  kExists,  // another module of the process holds the name
  kFailed,  // the table could not be asked (no name, no descriptors left ...)
};

AtomAddResult processAtomAdd(const char* name, int* atom);

// Releases an atom of processAtomAdd; a negative value does nothing.
void processAtomDelete(int atom);

}  // namespace platform
