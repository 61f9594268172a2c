// The MLX90632 infrared thermometer on I2C bus "i2c1" at 0x3A, in a room at 24 C, looking at a
// forehead whose temperature swings between about 35.5 and 37.5 C over 12 s. On the example board
// and on misc.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/misc/mlx90632_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_mlx90632.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* thermometer = board->Make<OrvSimMlx90632>();
  board->AddI2cChip("i2c1", 0x3A, thermometer);
  board->AddScene(std::chrono::milliseconds(100), [thermometer](uint64_t n) {
    thermometer->SetTemperatures(36.5 + std::sin(static_cast<double>(n % 120) * (2.0 * M_PI / 120.0)), 24.0);
  });
}

const OrvSimDeviceMgr kMgr{&mlx90632::DeviceMgr::Init, &mlx90632::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "mlx90632", {kMgr}, &Install});
const OrvSimBoardTable::Entry kOnMisc({"misc", "mlx90632", {kMgr}, &Install});

}  // namespace
}  // namespace orv
