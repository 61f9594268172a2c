// The TMD3733 light and proximity chip behind the display, on I2C bus "i2c1" at 0x3C with its
// interrupt on line 38. It measures once per VSYNC frame while the driver runs it, raising the line
// for each, under a light that brightens and dims slowly (the clear channel between 40 and 200
// counts per ms at gain code 8 over about 4 s, the colours with it) and before something that
// comes near for a second every three (PDATA 40 far, 400 near). On the example board, where its
// fusion information is the voice-call proximity service's input.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/light/tmd3733_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tmd3733.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 38;
constexpr uint64_t kStepsPerSwing = 800;  // of 5 ms
constexpr uint64_t kStepsPerVisit = 600;
constexpr uint64_t kStepsNear = 200;

OrvSimTmd3733::Light LightAt(uint64_t n) {
  const double phase = static_cast<double>(n % kStepsPerSwing) * (2.0 * M_PI / kStepsPerSwing);
  const double clear = 120.0 + 80.0 * std::sin(phase);
  return {clear, 0.4 * clear, 0.5 * clear, 0.3 * clear, 0.2 * clear};
}

uint16_t PdataAt(uint64_t n) { return n % kStepsPerVisit < kStepsNear ? 400 : 40; }

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimTmd3733>();
  board->AddI2cChip("i2c1", 0x3C, chip);
  board->AddIntrLine(chip, kLine);
  // The scene moves; each step also lets the chip measure the frame due by then.
  board->AddScene(std::chrono::milliseconds(5), [chip](uint64_t n) {
    chip->SetLight(LightAt(n));
    chip->SetPdata(PdataAt(n));
    chip->Tick();
  });
}

const OrvSimDeviceMgr kMgr{&tmd3733::DeviceMgr::Init, &tmd3733::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "tmd3733", {kMgr}, &Install});

}  // namespace
}  // namespace orv
