// Loading plug-in libraries, the stand-in for LoadLibrary, GetProcAddress and FreeLibrary.
//
// Plug-ins of this system are named as on the platform they were designed for: "X.dll",
// optionally with a directory. One rule maps such a name to the files tried here, in order:
// "libX.so", then "X.so", each in the same directory as the name gives (none: the dynamic
// loader's search, which includes the RUNPATH "$ORIGIN" of our deliverables). A bare name
// without any extension ("TqDBODBC") stands for "TqDBODBC.dll"; any other name that does not
// end in ".dll" (any case), such as "libplain.so", is tried as it stands.
//
// Any thread may call these functions.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The files tried for a plug-in name, in order; empty for a null or empty name.
std::vector<std::string> dynlibCandidates(const char* name);

// Loads the first candidate that loads (symbols bound at once, kept local to the library).
// Returns the library handle, or null with the loader's message for the last candidate in
// *error (when given).
void* dynlibLoad(const char* name, std::string* error);

// A symbol that the loaded library itself exports (as GetProcAddress: not one of its
// dependencies'), or null with the loader's message in *error.
void* dynlibSymbol(void* library, const char* symbol, std::string* error);

// Releases a handle of dynlibLoad; null does nothing.
void dynlibFree(void* library);

// Keeps the loaded library that holds address (a function or datum of it) in the process
// until it ends, whatever later releases its users make. False, with the loader's message in
// *error (when given), when no loaded library holds address.
bool dynlibPinOwner(const void* address, std::string* error);

}  // namespace platform
