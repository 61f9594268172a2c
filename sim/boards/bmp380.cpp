// The BMP380 barometer on I2C bus "i2c1" at 0x76, polled, in a room whose air pressure drifts by
// about 0.6 hPa around 1013 hPa over a minute while the temperature wanders around 23 degrees. On the
// misc board.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/misc/bmp380_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_bmp380.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimBmp380>();
  board->AddI2cChip("i2c1", 0x76, chip);
  // Every 100 ms: the temperature first, the pressure's raw value depends on it.
  board->AddScene(std::chrono::milliseconds(100), [chip](uint64_t n) {
    const double phase = static_cast<double>(n % 600) * (2.0 * M_PI / 600.0);
    chip->SetTemperature(23.0 + 0.4 * std::sin(phase / 2.0));
    chip->SetPressure(101325.0 + 30.0 * std::sin(phase));
  });
}

const OrvSimDeviceMgr kMgr{&Bmp380DeviceMgr::Init, &Bmp380DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMisc({"misc", "bmp380", {kMgr}, &Install});

}  // namespace
}  // namespace orv
