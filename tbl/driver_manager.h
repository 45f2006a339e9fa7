// The driver manager: turns a driver name into a loaded table driver and a new, unconnected
// connection, and unloads the driver when the last reference of its host control goes.
//
// Names: ":NAME:" (text between the first and the last ':', 1 to 259 characters) is a driver
// linked into the process; any other name is a plug-in library exporting "GetService" and
// "FreeService". The library passes no host object to GetService and version 1.0 with build
// 'r' to the handshake, and wants module version 3 with minor at least 7.
//
// No lock of its own: a host control's count changes atomically, so connections of one driver
// may be freed on different threads.
#pragma once

#include "common/tbl_driver.h"

namespace NS_TqTbl {

// 2 null arguments, 1 no memory, 0x8001 driver not loaded or its service refused, else the
// driver's CreateConnection code.
TqErr CreateConnection(const char* driver, TqTblConnection** out);
// Releases one reference; the last one unloads the driver and frees the host control. Null: 0.
TqErr FreeConnection(TqTblConnection* connection);

}  // namespace NS_TqTbl
