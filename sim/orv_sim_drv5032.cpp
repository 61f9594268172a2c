/*
 * Puts a level on its pin before raising the interrupt, so a handler reads the new level; an
 * atomic exchange filters out repeats of the same level.
 */
#include "sim/orv_sim_drv5032.h"

#include <utility>

#include "core/orv_clock.h"

namespace orv {

OrvSimDrv5032::OrvSimDrv5032(OrvSimGpioController* gpio, std::string pin, uint32_t intr_id)
    : gpio_(gpio), pin_(std::move(pin)), intr_id_(intr_id) {
  gpio_->SetLevel(pin_, 1);
}

void OrvSimDrv5032::SetMagnetNear(bool near) { SetLevel(near ? 0 : 1); }

void OrvSimDrv5032::SetLevel(uint32_t level) {
  gpio_->SetLevel(pin_, level);
  if (level_.exchange(level) != level) {
    gpio_->Raise(intr_id_, OrvGetCurrentOrvTimestamp());
  }
}

}  // namespace orv
