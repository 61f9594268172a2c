// The test service.
#pragma once

#include "core/orv_err.h"

namespace orv {

class OrvTestServer {
 public:
  // Sets the processor load the profiling, bandwidth and low-noise tests run at. A platform
  // without load control returns 8 and the tests go on without a load setting.
  static OrvErr PlatformSetMips(unsigned int mips);
};

}  // namespace orv
