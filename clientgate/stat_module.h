// The statistics modules of gate objects (the connection's and the business messages'): the
// common holder (common/stat_module.h) logging under the gate's category.
#pragma once

#include "clientgate/gate_conventions.h"
#include "common/stat_module.h"

namespace tqcg {

struct GateStatLog {
  static const char* name() { return kLogCategory; }
};

using StatDescriptor = tq::StatItemDesc;
using CStatModule = tq::CStatModule<GateStatLog>;

}  // namespace tqcg
