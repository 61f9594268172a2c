// Stand-in for the co-processor's user-space library: tick conversion (settable by tests).
#pragma once

#include <cstdint>

extern "C" uint64_t xal_ticks_to_nanoseconds(uint64_t ticks);
