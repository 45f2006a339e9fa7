// Filter byte-code blocks over arbitrary bytes: a block that loads has verified code, so it
// runs to a result or an error code (never a fault), and saves back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TqSysExt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the input is a read past this allocation.
  std::vector<uint8_t> bytes(data, data + size);
  CVmProgram* program = nullptr;
  if (TqVMCreateFromBlock(&program, bytes.data(), bytes.size()) != 0) {
    if (program) std::abort();
    return 0;
  }
  uint64_t need = 0;
  TqVMSaveToBlock(program, nullptr, &need);
  std::vector<uint8_t> again(need);
  if (TqVMSaveToBlock(program, again.data(), &need) != 0) std::abort();
  uint32_t total = 0;
  std::memcpy(&total, bytes.data() + 12, 4);
  if (need != total || std::memcmp(again.data() + 16, bytes.data() + 16, need - 16) != 0)
    std::abort();
  TqVMEnvironment* env = nullptr;
  TqVMCreateEnvironment(&env);
  TqVMEnvironmentSetVarINT32(env, "a", 1);
  TqVMEnvironmentSetVarSTR(env, "s", "text");
  TqVMVariant* result = nullptr;
  if (TqVMExecute(program, env, &result) == 0) TqVMVariantFree(result);
  TqVMExecute(program, env, nullptr);
  TqVMFreeEnvironment(env);
  TqVMFree(program);
  return 0;
}
