// Stand-in for the Android system clock: nanoseconds of CLOCK_BOOTTIME.
#pragma once

#include <cstdint>

namespace android {
int64_t elapsedRealtimeNano();
}  // namespace android
