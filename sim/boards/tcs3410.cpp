// The tcs3410 light, colour and flicker chip on I2C bus "i2c1" at 0x29 with its interrupt on line
// 10, under the light and flicker of tcs3410_scene.h; its sequencer runs in time, moved on every
// millisecond. On the light board. The chip is healthy; a registry with "/sim/tcs3410"
// "capture_faults" 1 (a test of the driver's discarding) has it play the scene's faulty captures,
// read when the driver's manager starts.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/orv_clock.h"
#include "drivers/light/tcs3410_device.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "sim/boards/tcs3410_scene.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tcs3410.h"

namespace orv {
namespace {

// Set where the device-manager list runs the manager, read on the chip's sequencer.
std::atomic<bool> capture_faults{false};

bool RegistryAsksFaults() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr || registry->FindNodeByPath("/sim/tcs3410", &node) != kOrvErrNone) {
    return false;
  }
  int faults = 0;
  return node->GetPropValue("capture_faults", &faults) == kOrvErrNone && faults != 0;
}

OrvErr Init() {
  capture_faults.store(RegistryAsksFaults(), std::memory_order_relaxed);
  return tcs3410::Tcs3410DeviceMgr::Init();
}

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimTcs3410>();
  board->AddI2cChip("i2c1", 0x29, chip);
  board->AddIntrLine(chip, 10);
  chip->Play(&tcs3410_scene::Light, &tcs3410_scene::Waveform, [](uint64_t capture) {
    return capture_faults.load(std::memory_order_relaxed) ? tcs3410_scene::Faults(capture) : OrvSimTcs3410::CaptureEnd{};
  });
  board->AddScene(std::chrono::milliseconds(1), [chip](uint64_t) { chip->Advance(OrvGetCurrentTimeNs()); });
}

const OrvSimDeviceMgr kMgr{&Init, &tcs3410::Tcs3410DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnLight({"light", "tcs3410", {kMgr}, &Install});

}  // namespace
}  // namespace orv
