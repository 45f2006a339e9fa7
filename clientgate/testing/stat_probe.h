// The gate's tests read statistics with the shared probe (testing/stat_probe.h).
#pragma once

#include "testing/stat_probe.h"

namespace tqcgtest {

using tqtest::parseStatReply;
using tqtest::queryStats;
using tqtest::StatModuleView;
using tqtest::withValue;

}  // namespace tqcgtest
