// The ICM-45631 inertial unit on I2C bus "i2c1" at 0x68, lying still under gravity (1 g on z: 16384
// in the units the driver converts) at 26 degrees C, its interrupt on a line the board's GPIO
// controller does not deliver: its sensors sample on their timers, its FIFO stays off, and its
// event sensors report nothing while it lies still. On motion.
#include "drivers/motion/icm45631_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_icm45631.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* imu = board->Make<OrvSimIcm45631>();
  board->AddI2cChip("i2c1", 0x68, imu);
  imu->SetOutputs({0, 0, 16384}, {0, 0, 0}, 128);
}

const OrvSimDeviceMgr kMgr{&icm45631::Icm45631DeviceMgr::Init, &icm45631::Icm45631DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMotion({"motion", "icm45631", {kMgr}, &Install});

}  // namespace
}  // namespace orv
