/*
 * Owns a program's stacked values and field schemes, and releases the libraries that its defines
 * loaded.
 */
#include "sysext/vm/program.h"

#include <string>

#include "platform/dynlib.h"

CVmProgram::~CVmProgram() {
  clearStack();
  for (FieldSite& f : fieldSites) TqSchemeFreeTableScheme(f.table);
}

TqErr CVmProgram::releaseLibraries() noexcept {
  TqErr first = 0;
  for (const Library& lib : libraries) {
    // A library without a deinit is still unloaded; failures do not stop the loop, and only the
    // first code is returned.
    TqErr rc = lib.deinit ? lib.deinit(this) : 0;
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqvm", "Error while executing deinit dll function");
      if (!first) first = rc;
    }
    platform::dynlibFree(lib.handle);
  }
  libraries.clear();
  return first;
}

void CVmProgram::push(NS_TqVM::VariantPtr value) {
  // The pointer is stored before release, so a throwing push_back leaves the value owned by its
  // VariantPtr, which frees it.
  stack.push_back(value.get());
  value.release();
}

NS_TqVM::VariantPtr CVmProgram::pop() {
  if (stack.empty()) return nullptr;
  NS_TqVM::VariantPtr top(stack.back());
  stack.pop_back();
  return top;
}

void CVmProgram::clearStack() noexcept {
  for (TqVMVariant* value : stack) NS_TqVM::variantFree(value);
  stack.clear();
}
