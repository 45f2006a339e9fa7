// TqMQRouter: the message router program.
#include "common/module_identity.h"
#include "platform/version_note.h"
#include "router/core/host/module.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

int main(int argc, char** argv) {
  // The program's version in the statistics registry ("BinaryModule"); a failure only leaves
  // the statistic out. Static, so that the object (the address that names the binary) lies
  // inside the program file's image.
  static tq::BinaryModuleRegistration registration;
  return static_cast<int>(module::theModule().Run(argc, argv));
}
