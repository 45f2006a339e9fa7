// The code field of a svr_filters row as the server's filter loaders hand it on: the table-
// library loader gives the whole 7000-byte field (the row's bytes, then zeros), the DB loader
// the bytes stored. Either is a native filter description (read, never loaded here) or VM byte
// code; both readers accept bytes after their data and never read past the field.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TqSysExt.h"
#include "repl/server/native_filter.h"

namespace {

void readCode(const std::vector<uint8_t>& code) {
  using namespace nm_TqReplServer;
  if (isNativeDescription(code.data(), code.size())) {
    NativeFilterDescription d;
    if (parseNativeDescription(code.data(), code.size(), &d) == 0 &&
        (d.category.size() >= code.size() || d.library.size() >= code.size()))
      std::abort();
    return;
  }
  CVmProgram* program = nullptr;
  if (TqVMCreateFromBlock(&program, code.data(), code.size()) != 0) {
    if (program) std::abort();
    return;
  }
  TqVMFree(program);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kField = 7000;
  if (size > kField) size = kField;
  // The DB form: exactly the stored bytes.
  readCode(std::vector<uint8_t>(data, data + size));
  // The table-library form: the whole field.
  std::vector<uint8_t> field(kField, 0);
  std::copy(data, data + size, field.begin());
  readCode(field);
  return 0;
}
