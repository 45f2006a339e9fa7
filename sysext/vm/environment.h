// The variables of a filter evaluation (NS_TqVM::TqVMEnvironment, TqSysExt.h): names ordered
// bytewise (the shorter name first when one is a prefix of the other), looked up exactly.
// Not locked: an environment serves one run at a time.
#pragma once

#include "TqSysExt.h"
#include "common/rc.h"
#include "platform/area_allocator.h"
#include "sysext/vm/variant.h"

namespace NS_TqVM {

class TqVMEnvironment final : public tq::RefCounted<IRc>, public platform::AreaObject {
 public:
  TqVMEnvironment() = default;
  ~TqVMEnvironment() override;

  // Replaces any value under the name; the environment takes the value.
  void set(const char* name, VariantPtr value);
  // The value under the name, or null.
  const TqVMVariant* find(const char* name) const;

 private:
  platform::AreaMap<platform::AreaString, TqVMVariant*, std::less<>> vars_;  // owned values
};

}  // namespace NS_TqVM
