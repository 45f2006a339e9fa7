// The native filter of repl_server_bench's filtered snapshot, loaded by the server as
// "ReplBenchNatFlt.dll" from the program's directory: it passes every row whose id is not
// negative (every row of the benchmark), the same test as the VM filter it is compared with.
#include <cstdint>

#include "TqReplServer.h"
#include "TqSys.h"

extern "C" {

int32_t NativeFilter_Init() { return 0; }

int32_t NativeFilter_Deinit() { return 0; }

int32_t PassIdNotNegative(TqDBRecord* record, TqACL*, const char*, int32_t* pass) {
  int64_t id = 0;
  size_t size = sizeof id;
  if (TqRecordGetField(record, "id", &id, &size) != 0) return 1;
  *pass = id >= 0;
  return 0;
}

}  // extern "C"
