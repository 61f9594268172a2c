// The ICP20100 barometer on I2C bus "i2c1" at 0x63, of the first silicon (booted from its OTP at
// the probe), its FIFO's watermark on interrupt line 13; its air pressure drifts by about 0.8 hPa
// around 1012 hPa over a minute and its temperature around 25 degrees. On the example board.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/misc/icp20100_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_icp20100.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 13;

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimIcp20100>(0x00);
  board->AddI2cChip("i2c1", 0x63, chip);
  board->AddIntrLine(chip, kLine);
  // Every 5 ms the chip's FIFO and its line catch up with the time; every 100 ms the air moves.
  board->AddScene(std::chrono::milliseconds(5), [chip](uint64_t n) {
    if (n % 20 == 0) {
      const double phase = static_cast<double>(n / 20 % 600) * (2.0 * M_PI / 600.0);
      chip->SetPhysical(1012.0 + 0.4 * std::sin(phase), 25.0 + 0.3 * std::cos(phase / 2.0));
    }
    chip->Tick();
  });
}

const OrvSimDeviceMgr kMgr{&icp20100::DeviceMgr::Init, &icp20100::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "icp20100", {kMgr}, &Install});

}  // namespace
}  // namespace orv
