/*
 * Wires one touch controller into a simulated board: negotiation pins and line, SPI chip,
 * interrupt, driver count and periodic tick.
 */
#include "sim/orv_sim_touch.h"

#include <chrono>

#include "core/orv_clock.h"

namespace orv {

void OrvSimAddTouchChip(OrvSimBoard* board, const OrvSimTouchChip& chip) {
  board->AddGpioPin(kOrvSimTbnAp2XalPin, 1);
  board->AddGpioPin(kOrvSimTbnXal2ApPin);
  board->AddIntrLine(kOrvSimTbnLine);
  board->AddSpiChip(kOrvSimTouchBus, chip.cs_gpio, chip.model, chip.framing);
  board->AddIntrLine(chip.model, chip.intr_id);
  board->CountInRegistry("/tbn", "device_count");
  if (chip.tick) {
    // The scene holds its own copy of the callback, so the caller's struct may be temporary.
    board->AddScene(std::chrono::nanoseconds(kOrvSimTouchTickNs),
                    [tick = chip.tick](uint64_t) { tick(OrvGetCurrentTimeNs()); });
  }
}

}  // namespace orv
