// What the test plug-in custom_ds_driver.cpp counts into the test program's memory.
#pragma once

#include <cstdint>

struct CustomDSCounters {
  int32_t liveDataSources = 0;
  int32_t attached = 0;
  int32_t freeService = 0;
};
