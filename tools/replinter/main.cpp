// TqReplInter: the replication intermediary.
#include "common/module_identity.h"
#include "tools/replinter/shell.h"

TQ_FILE_VERSION_NOTE();

int main(int argc, char** argv) {
  // The program's version in the statistics registry ("BinaryModule"); a failure only leaves
  // the statistic out. Static, so that the object lies inside the program file's image.
  static tq::BinaryModuleRegistration registration;
  return nm_TqReplInter::theModule().Run(argc, argv);
}
