// The MMC5616 magnetometer on I2C bus "i2c1" at 0x30, in the earth's field as the phone turns
// slowly about z: 30 uT horizontal, going round once every 12 s, and 40 uT down. On the example
// board, as "priority" 1 (an input of the fused magnetometer).
#include <array>
#include <chrono>
#include <cstdint>

#include "drivers/misc/mmc5616_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_mag_field.h"
#include "sim/orv_sim_mmc.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* mag = board->Make<OrvSimMmc>(OrvSimMmc::kMmc5616Id);
  board->AddI2cChip("i2c1", 0x30, mag);
  board->AddScene(std::chrono::milliseconds(100), [mag](uint64_t n) {
    const std::array<float, 3> field = OrvSimTurningEarthField(n, 120);
    mag->SetField(field[0], field[1], field[2]);
  });
}

const OrvSimDeviceMgr kMgr{&mmc5616::Mmc5616DeviceMgr::Init, &mmc5616::Mmc5616DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "mmc5616", {kMgr}, &Install});

}  // namespace
}  // namespace orv
