// The LSM6DSR inertial unit on I2C bus "i2c1" at 0x6A, its INT1 on interrupt line 12, lying still
// under gravity (1 g on z) at 24.5 degrees C while it turns slowly about z. A scene catches the
// chip up with the clock every 2 ms, which raises its interrupts: the accelerometer and gyroscope
// batch in its FIFO when a client asks for latency, and come by data-ready interrupts otherwise.
// On the example board as the accelerometer and gyroscope of priority 0, on motion as the second
// (priority 1).
#include <chrono>
#include <cstdint>

#include "drivers/motion/lsm6dsr_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_lsm6dsr.h"

namespace orv {
namespace {

constexpr uint32_t kIntrLine = 12;

void Install(OrvSimBoard* board) {
  auto* imu = board->Make<OrvSimLsm6dsr>();
  imu->SetPhysical(OrvSimLsm6dsr::kAcc, {0.0, 0.0, 9.80665});
  imu->SetPhysical(OrvSimLsm6dsr::kGyr, {0.0, 0.0, 0.05});
  imu->SetPhysical(OrvSimLsm6dsr::kTemp, {24.5, 0.0, 0.0});
  board->AddI2cChip("i2c1", 0x6A, imu);
  board->AddIntrLine(imu, kIntrLine);
  board->AddScene(std::chrono::milliseconds(2), [imu](uint64_t) { imu->Tick(); });
}

const OrvSimDeviceMgr kMgr{&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "lsm6dsr", {kMgr}, &Install});
const OrvSimBoardTable::Entry kOnMotion({"motion", "lsm6dsr", {kMgr}, &Install});

}  // namespace
}  // namespace orv
