// The vd6282 spectral and flicker chip on I2C bus "i2c1" at 0x20, its flicker signal captured by
// the platform's PDM interface 7 (the PDM stand-in, in blocks of 80 samples every 10 ms), under
// the light and ripple of vd6282_scene.h, the light moved on every 50 ms. On the example board.
#include <chrono>
#include <cstdint>

#include "drivers/light/vd6282_device.h"
#include "sim/boards/vd6282_scene.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_pdm.h"
#include "sim/orv_sim_vd6282.h"

namespace orv {
namespace {

constexpr int32_t kPdmId = 7;

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimVd6282>();
  board->AddI2cChip("i2c1", 0x20, chip);
  auto* pdm = board->Make<OrvSimPdm>(kPdmId);
  pdm->SetWaveform(&vd6282_scene::Ripple);
  pdm->SetPeriod(10'000'000, vd6282_scene::kPcmRateHz / 100);
  pdm->Install();
  board->AddScene(std::chrono::milliseconds(50), [chip](uint64_t n) { chip->SetIrradiance(vd6282_scene::Light(n)); });
}

const OrvSimDeviceMgr kMgr{&Vd6282DeviceMgr::Init, &Vd6282DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "vd6282", {kMgr}, &Install});

}  // namespace
}  // namespace orv
