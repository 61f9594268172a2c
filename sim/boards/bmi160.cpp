// The BMI160 accelerometer and gyroscope on SPI bus "spi0" behind its automatic chip select, lying
// still under gravity (1 g on z) while its x axis swings by about 2.3 m/s^2 over 120 samples and
// it turns slowly about z. On the motion board.
#include <cmath>
#include <cstdint>

#include "drivers/motion/bmi160_device.h"
#include "sim/orv_sim_bmi160.h"
#include "sim/orv_sim_board.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* imu = board->Make<OrvSimBmi160>();
  board->AddSpiChip("spi0", -1, imu);
  // The n-th sample: 1 g on z (2048 at +-16 g), x swinging.
  imu->SetSource(OrvSimBmi160::kAcc, [](uint64_t n) {
    const double phase = static_cast<double>(n % 120) * (2.0 * M_PI / 120.0);
    return OrvSimBmi160::Vec{static_cast<int16_t>(480.0 * std::sin(phase)), 0, 2048};
  });
  imu->SetVector(OrvSimBmi160::kGyr, {0, 0, 164});
}

const OrvSimDeviceMgr kMgr{&Bmi160DeviceMgr::Init, &Bmi160DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnMotion({"motion", "bmi160", {kMgr}, &Install});

}  // namespace
}  // namespace orv
