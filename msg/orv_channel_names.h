// The co-processor's channel names, a setting of the process: the wake-up channel's device name,
// and the non-wake-up channel's, which is the wake-up name followed by ".non_wake_up". Every
// component that makes its own co-processor transport client takes the names from here.
#pragma once

#include <cstddef>

#include "core/orv_err.h"

namespace orv {

constexpr char kOrvDefaultWakeUpChannelName[] = "orv_xal";
constexpr char kOrvNonWakeUpChannelSuffix[] = ".non_wake_up";

struct OrvChannelNames {
  char wake_up[64];
  char non_wake_up[64 + sizeof(kOrvNonWakeUpChannelSuffix)];
};

// kOrvErrInvalidArg for a name that is empty, does not fit, or is not a plain file name. Null
// restores the default.
OrvErr OrvSetWakeUpChannelName(const char* name);
OrvChannelNames OrvGetChannelNames();

}  // namespace orv
