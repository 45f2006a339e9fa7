// Loads the gate libraries named on the command line into one process, in order, and asks each
// whether it can be unloaded: exit 0 when every one loaded and answered S_OK.
#include <cstdio>
#include <string>

#include "TqAutomation.h"
#include "platform/dynlib.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string error;
    void* library = platform::dynlibLoad(argv[i], &error);
    if (!library) {
      std::printf("cannot load %s: %s\n", argv[i], error.c_str());
      return 1;
    }
    auto canUnload = reinterpret_cast<HRESULT (*)()>(platform::dynlibSymbol(library, "DllCanUnloadNow", nullptr));
    if (!canUnload || canUnload() != S_OK) {
      std::printf("%s: no DllCanUnloadNow or objects alive\n", argv[i]);
      return 1;
    }
    std::printf("loaded %s\n", argv[i]);
  }
  return 0;
}
