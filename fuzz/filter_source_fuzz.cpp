// The filter compiler over arbitrary text: it compiles or fails with a VM code, and what it
// compiles loads back from its block and runs without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TqSysExt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  CVmProgram* program = nullptr;
  TqErr rc = TqVMCreateFromSource(&program, source.c_str());
  if (rc != 0) {
    if (program || (rc < TQERR_VM_WRONG_LEXEME || rc > TQERR_VM_FUNCTION_EXEC_ERROR)) std::abort();
    return 0;
  }
  uint64_t need = 0;
  TqVMSaveToBlock(program, nullptr, &need);
  std::vector<uint8_t> block(need);
  TqVMSaveToBlock(program, block.data(), &need);
  CVmProgram* loaded = nullptr;
  if (TqVMCreateFromBlock(&loaded, block.data(), block.size()) != 0) std::abort();
  TqVMEnvironment* env = nullptr;
  TqVMCreateEnvironment(&env);
  TqVMEnvironmentSetVarINT32(env, "a", 7);
  TqVMEnvironmentSetVarSTR(env, "b", "x_FIRM_y.app");
  TqVMVariant* result = nullptr;
  if (TqVMExecute(loaded, env, &result) == 0) TqVMVariantFree(result);
  TqVMFreeEnvironment(env);
  TqVMFree(loaded);
  TqVMFree(program);
  return 0;
}
