// The LIS2MDL magnetometer and its temperature sensor on I2C bus "i2c1" at 0x1E, its data-ready
// output on interrupt line 21: the earth's field as the phone turns slowly about z (once every
// 12 s), and a temperature that rises from 30 to 32 degrees Celsius and falls back every 20 s. On
// the example board, as "priority" 2 (an input of the fused magnetometer).
#include <array>
#include <chrono>
#include <cstdint>

#include "drivers/misc/lis2mdl_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_lis2mdl.h"
#include "sim/orv_sim_mag_field.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* mag = board->Make<OrvSimLis2mdl>();
  board->AddI2cChip("i2c1", 0x1E, mag);
  board->AddIntrLine(mag, 21);
  board->AddScene(std::chrono::milliseconds(100), [mag](uint64_t n) {
    mag->SetField(OrvSimTurningEarthField(n, 120));
    const uint64_t k = n % 200;
    mag->SetTemperature(30.0f + 0.02f * static_cast<float>(k <= 100 ? k : 200 - k));
  });
}

const OrvSimDeviceMgr kMgr{&Lis2mdlDeviceMgr::Init, &Lis2mdlDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "lis2mdl", {kMgr}, &Install});

}  // namespace
}  // namespace orv
