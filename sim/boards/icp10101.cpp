// The ICP10101 barometer on I2C bus "i2c1" at 0x63, its air pressure drifting by about 0.5 hPa
// around 1009 hPa over a minute and its temperature around 24 degrees. On the misc board, which
// lists the BMP380: a registry of this chip alone (orv-sim-host --board misc --reg PATH) runs it.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/misc/icp10101_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_icp10101.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimIcp10101>();
  board->AddI2cChip("i2c1", 0x63, chip);
  board->AddScene(std::chrono::milliseconds(100), [chip](uint64_t n) {
    const double phase = static_cast<double>(n % 600) * (2.0 * M_PI / 600.0);
    chip->SetTemperature(24.0 + 0.3 * std::cos(phase));
    chip->SetPressure(100900.0 + 25.0 * std::sin(phase));
  });
}

const OrvSimDeviceMgr kMgr{&icp10101::DeviceMgr::Init, &icp10101::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMisc({"misc", "icp10101", {kMgr}, &Install});

}  // namespace
}  // namespace orv
