// The power manager's memory-mode hooks. Before control passes to code or data that may lie
// outside the low-power heap (a handler, a listener, a callback, an event type), the caller calls
// ExitLowPowerMemoryMode with its address. Each platform implements these.
#pragma once

#include "core/orv_err.h"

namespace orv {

class OrvPowerMgr {
 public:
  static void ExitLowPowerMemoryMode(void const* addr);
  static OrvErr RequestHighPowerMemory(void const* addr);
  static OrvErr ReleaseHighPowerMemory();
};

}  // namespace orv
