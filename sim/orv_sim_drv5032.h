// A simulated DRV5032 hall-effect switch: its output on a pin of a simulated GPIO controller,
// low while a magnet is near and high otherwise, and an interrupt line raised on each change of
// the output.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/orv_refcount.h"
#include "sim/orv_sim_gpio.h"

namespace orv {

// Any thread.
class OrvSimDrv5032 {
 public:
  // The output is `pin` of `gpio` (high at first), its changes raise `intr_id` there.
  OrvSimDrv5032(OrvSimGpioController* gpio, std::string pin, uint32_t intr_id);

  // The output low (near) or high, raising the line when it changes.
  void SetMagnetNear(bool near);
  // Any level, as a platform might report; the line is raised when it changes.
  void SetLevel(uint32_t level);

 private:
  const refcount::reffed_ptr<OrvSimGpioController> gpio_;
  const std::string pin_;
  const uint32_t intr_id_;
  std::atomic<uint32_t> level_{1};
};

}  // namespace orv
