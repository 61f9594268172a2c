// The LSM6DSV inertial unit on I2C bus "i2c1" at 0x6B, without an interrupt line (its sensors
// poll), lying still under gravity (1 g on z) at 24.5 degrees C while it turns slowly about z. A
// scene catches the chip up with the clock every 2 ms, which takes the interrupts it would raise.
// On motion, as the third accelerometer and gyroscope (priority 2).
#include <chrono>
#include <cstdint>

#include "drivers/motion/lsm6dsv_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_lsm6dsv.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* imu = board->Make<OrvSimLsm6dsv>();
  imu->SetPhysical(OrvSimLsm6dsv::kAcc, {0.0, 0.0, 9.80665});
  imu->SetPhysical(OrvSimLsm6dsv::kGyr, {0.0, 0.0, 0.05});
  imu->SetPhysical(OrvSimLsm6dsv::kTemp, {24.5, 0.0, 0.0});
  board->AddI2cChip("i2c1", 0x6B, imu);
  board->AddScene(std::chrono::milliseconds(2), [imu](uint64_t) { imu->Tick(); });
}

const OrvSimDeviceMgr kMgr{&lsm6dsv::Lsm6dsvDeviceMgr::Init, &lsm6dsv::Lsm6dsvDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMotion({"motion", "lsm6dsv", {kMgr}, &Install});

}  // namespace
}  // namespace orv
