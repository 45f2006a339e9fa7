// The one ODBC environment of the process, shared by every connection of the driver: made by
// the first service (GetService) and freed with the last (FreeService). Any thread.
#pragma once

#include <sql.h>

#include "TqSys.h"

namespace NS_TqDBODBC {

// One more user; allocates the environment (ODBC 3) for the first. 0x8001 when it cannot.
TqErr acquireEnvironment();
// One user less; the last frees the environment.
void releaseEnvironment();
// The current environment handle, or null.
SQLHENV currentEnvironment();

}  // namespace NS_TqDBODBC
