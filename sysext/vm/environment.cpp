/*
 * Keeps an evaluation's variables as owned variant pointers keyed by name, and frees every value
 * with the environment.
 */
#include "sysext/vm/environment.h"

#include <string_view>

namespace NS_TqVM {

TqVMEnvironment::~TqVMEnvironment() {
  for (auto& entry : vars_) variantFree(entry.second);
}

void TqVMEnvironment::set(const char* name, VariantPtr value) {
  // A null slot is inserted first, so if the insert throws, value is still owned by its VariantPtr
  // and freed.
  auto [it, added] = vars_.try_emplace(platform::AreaString(name), nullptr);
  if (!added) variantFree(it->second);
  it->second = value.release();
}

const TqVMVariant* TqVMEnvironment::find(const char* name) const {
  auto it = vars_.find(std::string_view(name));
  return it == vars_.end() ? nullptr : it->second;
}

}  // namespace NS_TqVM
