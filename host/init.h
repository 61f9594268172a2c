// Start-up and shutdown of the hosted framework. OrvInit brings every process-wide manager up in
// a fixed order and marks "Orv Services Ready"; the rest of start-up (buses, devices) follows on
// the default worker once the registry is loaded. OrvDeinit takes everything down again and may
// run after a start-up that stopped anywhere.
#pragma once

#include <cstdint>

#include "core/orv_err.h"

namespace orv {

// The build time published in "build_stat".
extern const char* const kOrvBuildTime;

// kOrvErrNone when everything started. Otherwise the failing step's code, after everything it
// started was taken down again; kOrvErrExists while the framework is already up.
OrvErr Init();
// Safe after a failed Init and when nothing runs. Not at the same time as Init.
void Deinit();

// The one row of "build_stat".
struct OrvBuildStat {
  char build_time[32];
};

}  // namespace orv

extern "C" {
uint32_t OrvInit();
void OrvDeinit();
}
