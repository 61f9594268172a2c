// Android clock primitives: ticks and nanoseconds are both the boot-time clock.
#include <utils/SystemClock.h>
#include <xal/libxal.h>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {

// This clock keeps running while the device is suspended, so intervals include time asleep.
uint64_t OrvGetCurrentTimeNs() { return static_cast<uint64_t>(android::elapsedRealtimeNano()); }

uint64_t OrvGetCurrentTimeTicks() { return OrvGetCurrentTimeNs(); }

OrvTimestamp OrvGetCurrentOrvTimestamp() { return OrvMakeTimestamp(kOrvTimestampUnitNs, OrvGetCurrentTimeNs()); }

uint64_t OrvGetPreferredTimeUnit() { return kOrvTimestampUnitNs; }

uint64_t OrvNsToTicks(uint64_t ns) { return ns; }

uint64_t OrvTicksToNs(uint64_t ticks) { return ticks; }

// Unsigned: 100 and 250 give 150, while a `b` below `a` wraps around, and adding the result to `a`
// still yields `b`.
uint64_t OrvGetAndroidTimeOffsetNs(uint64_t a, uint64_t b) { return b - a; }

void OrvSleepNs(uint64_t ns) { compat::SleepNs(ns); }

void OrvSleepTicks(uint64_t ticks) { OrvSleepNs(OrvTicksToNs(ticks)); }

// Firmware ticks are not the ticks above and need a real conversion.
uint64_t OrvFirmwareTicksToNs(uint64_t ticks) { return xal_ticks_to_nanoseconds(ticks); }

}  // namespace orv
