#include "sim/orv_sim_tmd2725.h"

namespace orv {

OrvSimTmd2725::OrvSimTmd2725(uint8_t id) {
  SetResetValue(kRegId, id);
  SetReadOnlyMask(kRegId, 0xFF);
  SetReadOnlyMask(kRegPdata, 0xFF);
  SetReadHook(kRegPdata, [this](Regs& regs, uint8_t) {
    constexpr uint8_t kMeasuring = kEnablePon | kEnablePen;
    return (regs[kRegEnable] & kMeasuring) == kMeasuring ? count_.load(std::memory_order_relaxed) : uint8_t{0};
  });
}

}  // namespace orv
