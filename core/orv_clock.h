// The framework's time base: nanoseconds and ticks of one monotonic clock that keeps running in
// suspend (the same unit on Android), timestamps with a unit tag, and durations.
#pragma once

#include <cstdint>

#include "core/orv_heap.h"

namespace orv {

// Bits 0..59 the value, bits 60..63 the unit.
using OrvTimestamp = uint64_t;

constexpr uint64_t kOrvTimestampUnitTicks = 0;
constexpr uint64_t kOrvTimestampUnitNs = 1;
constexpr int kOrvTimestampUnitShift = 60;
constexpr uint64_t kOrvTimestampValueMask = (uint64_t{1} << kOrvTimestampUnitShift) - 1;

constexpr OrvTimestamp OrvMakeTimestamp(uint64_t unit, uint64_t value) {
  return (unit << kOrvTimestampUnitShift) | (value & kOrvTimestampValueMask);
}
constexpr uint64_t OrvTimestampUnit(OrvTimestamp ts) { return ts >> kOrvTimestampUnitShift; }
constexpr uint64_t OrvTimestampValue(OrvTimestamp ts) { return ts & kOrvTimestampValueMask; }

uint64_t OrvGetCurrentTimeNs();
uint64_t OrvGetCurrentTimeTicks();
OrvTimestamp OrvGetCurrentOrvTimestamp();
uint64_t OrvGetPreferredTimeUnit();
uint64_t OrvNsToTicks(uint64_t ns);
uint64_t OrvTicksToNs(uint64_t ticks);
// b - a, used by the time manager's synchronisation.
uint64_t OrvGetAndroidTimeOffsetNs(uint64_t a, uint64_t b);
// The system's result is not examined: an interrupted sleep ends early.
void OrvSleepNs(uint64_t ns);
void OrvSleepTicks(uint64_t ticks);
// Co-processor ticks to nanoseconds of the sensor-core clock.
uint64_t OrvFirmwareTicksToNs(uint64_t ticks);

// A duration or time value. Either field may be 0, meaning not yet converted from the other.
// Not locked: one thread at a time, like a plain value.
class OrvChrono : public OrvBase {
 public:
  constexpr OrvChrono() = default;
  constexpr OrvChrono(uint64_t ns, uint64_t ticks) : ns_(ns), ticks_(ticks) {}
  static constexpr OrvChrono FromNs(uint64_t ns) { return OrvChrono(ns, 0); }
  static constexpr OrvChrono FromTicks(uint64_t ticks) { return OrvChrono(0, ticks); }
  static OrvChrono Now();

  // Takes the ticks when the nanosecond field is 0, and stores the conversion back.
  uint64_t Ns();
  uint64_t Ticks();
  uint64_t ns() const { return ns_; }
  uint64_t ticks() const { return ticks_; }

 private:
  uint64_t ns_ = 0;
  uint64_t ticks_ = 0;
};

}  // namespace orv
