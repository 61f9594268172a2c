// The tcs3410 light, colour and flicker chip on I2C bus "i2c1" at 0x29 with its interrupt on line
// 10, under the light and flicker of tcs3410_scene.h; its sequencer runs in time, moved on every
// millisecond. On the light board.
#include <chrono>
#include <cstdint>

#include "core/orv_clock.h"
#include "drivers/light/tcs3410_device.h"
#include "sim/boards/tcs3410_scene.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tcs3410.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimTcs3410>();
  board->AddI2cChip("i2c1", 0x29, chip);
  board->AddIntrLine(chip, 10);
  chip->Play(&tcs3410_scene::Light, &tcs3410_scene::Waveform, &tcs3410_scene::Faults);
  board->AddScene(std::chrono::milliseconds(1), [chip](uint64_t) { chip->Advance(OrvGetCurrentTimeNs()); });
}

const OrvSimDeviceMgr kMgr{&tcs3410::Tcs3410DeviceMgr::Init, &tcs3410::Tcs3410DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnLight({"light", "tcs3410", {kMgr}, &Install});

}  // namespace
}  // namespace orv
