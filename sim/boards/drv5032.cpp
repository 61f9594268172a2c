// The DRV5032 hall switch on GPIO pin "hall", a lid closed and opened about every 500 ms. The
// board delivers no interrupt line for it, so the driver reads the pin at its sensor's ticks while
// it runs. On the example board, as "priority" 0: its lid events reach the magnetometers.
#include <chrono>
#include <cstdint>

#include "drivers/misc/drv5032_device.h"
#include "sim/orv_sim_board.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  board->AddGpioPin("hall");
  // The pin is low while the lid's magnet is near.
  board->AddScene(std::chrono::milliseconds(500), [board](uint64_t n) { board->gpio()->SetLevel("hall", n % 2); });
}

const OrvSimDeviceMgr kMgr{&Drv5032DeviceMgr::Init, &Drv5032DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "drv5032", {kMgr}, &Install});

}  // namespace
}  // namespace orv
