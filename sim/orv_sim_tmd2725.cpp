/*
 * Answers proximity reads from an atomic count that the test can change at any time, without a
 * lock.
 */
#include "sim/orv_sim_tmd2725.h"

#include <algorithm>
#include <cmath>

namespace orv {

OrvSimTmd2725::OrvSimTmd2725(uint8_t id) {
  SetResetValue(kRegId, id);
  SetReadOnlyMask(kRegId, 0xFF);
  SetReadOnlyMask(kRegPdata, 0xFF);
  SetReadHook(kRegPdata, [this](Regs& regs, uint8_t) {
    // Both bits are needed: 0x05 measures, 0x04 alone reads 0.
    constexpr uint8_t kMeasuring = kEnablePon | kEnablePen;
    return (regs[kRegEnable] & kMeasuring) == kMeasuring ? count_.load(std::memory_order_relaxed) : uint8_t{0};
  });
}

void OrvSimTmd2725::SetProximity(double count) {
  SetProxCount(static_cast<uint8_t>(std::clamp(std::round(count), 0.0, 255.0)));
}

}  // namespace orv
