// A define library for the filter language's tests. The init text chooses the behaviour:
//   "init-fails"    init answers 7
//   "deinit-fails"  deinit answers 7
//   "greedy"        the function pops one value more than its two arguments
//   "fails"         the function answers 9 without touching the stack
//   anything else   the function pops two integers and pushes their sum as int64
// Every call is counted in the process environment (TQ_VM_TEST_DEFINE_LOG gets one letter
// per call: I init, D deinit, F function), so tests can see which were made.
#include <cstdlib>
#include <cstring>
#include <string>

#include "TqSysExt.h"

namespace {

std::string g_mode;

void note(char what) {
  const char* old = std::getenv("TQ_VM_TEST_DEFINE_LOG");
  std::string log = old ? old : "";
  log += what;
  setenv("TQ_VM_TEST_DEFINE_LOG", log.c_str(), 1);
}

int64_t asInt(const TqVMVariant* v) {
  switch (v->type) {
    case TQVM_TYPE_INT32: return v->v.i32;
    case TQVM_TYPE_UINT32: return v->v.u32;
    case TQVM_TYPE_INT64: return v->v.i64;
    case TQVM_TYPE_UINT64: return static_cast<int64_t>(v->v.u64);
    default: return 0;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TqErr test_init(CVmProgram*, const char* arg) {
  note('I');
  g_mode = arg ? arg : "";
  return g_mode == "init-fails" ? 7 : 0;
}

extern "C" __attribute__((visibility("default"))) TqErr test_deinit(CVmProgram*) {
  note('D');
  return g_mode == "deinit-fails" ? 7 : 0;
}

extern "C" __attribute__((visibility("default"))) TqErr test_function(CVmProgram* program,
                                                                      TqVMEnvironment*) {
  note('F');
  if (g_mode == "fails") return 9;
  TqVMVariant* right = nullptr;
  TqVMVariant* left = nullptr;
  TqErr rc = TqVMPopVariable(program, &right);
  if (rc) return rc;
  rc = TqVMPopVariable(program, &left);
  if (rc) {
    TqVMVariantFree(right);
    return rc;
  }
  int64_t sum = asInt(left) + asInt(right);
  TqVMVariantFree(left);
  TqVMVariantFree(right);
  if (g_mode == "greedy") {
    TqVMVariant* more = nullptr;
    rc = TqVMPopVariable(program, &more);
    if (rc) return rc;
    TqVMVariantFree(more);
  }
  return TqVMPushVariable(program, TQVM_TYPE_INT64, &sum);
}
