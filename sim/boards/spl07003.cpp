// The SPL07003 barometer on I2C bus "i2c1" at 0x77, its air pressure drifting by about 0.4 hPa
// around 1016 hPa over a minute and its temperature around 22 degrees. On the misc board, which
// lists the BMP380: a registry of this chip alone (orv-sim-host --board misc --reg PATH) runs it.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/misc/spl07003_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_spl07003.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimSpl07003>();
  board->AddI2cChip("i2c1", 0x77, chip);
  board->AddScene(std::chrono::milliseconds(100), [chip](uint64_t n) {
    const double phase = static_cast<double>(n % 600) * (2.0 * M_PI / 600.0);
    chip->SetTemperature(22.0 + 0.5 * std::sin(phase / 3.0));
    chip->SetPressure(101600.0 + 20.0 * std::cos(phase));
  });
}

const OrvSimDeviceMgr kMgr{&spl07003::Spl07003DeviceMgr::Init, &spl07003::Spl07003DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMisc({"misc", "spl07003", {kMgr}, &Install});

}  // namespace
}  // namespace orv
