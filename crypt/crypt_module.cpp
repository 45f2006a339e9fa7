// The crypto library as a module of the process: its load-once guard "TqCrypt", its version
// note and its "BinaryModule" statistics (common/module_identity.h).
#include "common/module_identity.h"

// The crypto library ships with the core library it is built with and carries its FileVersion.
TQ_MODULE_IDENTITY("TqCrypt");
