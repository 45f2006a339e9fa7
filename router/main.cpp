// TqMQRouter: the message router program.
#include "common/module_identity.h"
#include "platform/area.h"
#include "router/core/host/module.h"

TQ_FILE_VERSION_NOTE();

int main(int argc, char** argv) {
  // The program's version in the statistics registry ("BinaryModule"); a failure only leaves
  // the statistic out. Static, so that the object (the address that names the binary) lies
  // inside the program file's image.
  static tq::BinaryModuleRegistration registration;
  // Messages up to 16 MiB pass through several buffers each: freed buffers stay with the
  // process for the next message (a few of the largest) rather than being faulted in anew.
  platform::areaKeepLargeBlocks(size_t{64} << 20);
  uint32_t code = module::theModule().Run(argc, argv);
  // An exit status holds 8 bits: a larger code (an authenticator's error code) would lose its
  // high bits and might read as success, so it becomes 13, the code of a failed start.
  return code <= 255 ? static_cast<int>(code) : 13;
}
