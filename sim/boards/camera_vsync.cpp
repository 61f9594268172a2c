// Camera 0's frame signal: interrupt line 52, which the board pulses at 30 Hz, with no chip behind
// it. On the example board and on misc.
#include <chrono>
#include <cstdint>

#include "core/orv_clock.h"
#include "drivers/misc/camera_vsync_device.h"
#include "sim/orv_sim_board.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 52;

void Install(OrvSimBoard* board) {
  board->AddIntrLine(kLine);
  board->AddScene(std::chrono::nanoseconds(1'000'000'000 / 30),
                  [board](uint64_t) { board->gpio()->Raise(kLine, OrvGetCurrentOrvTimestamp()); });
}

const OrvSimDeviceMgr kMgr{&CameraVsyncDeviceMgr::Init, &CameraVsyncDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "camera_vsync", {kMgr}, &Install});
const OrvSimBoardTable::Entry kOnMisc({"misc", "camera_vsync", {kMgr}, &Install});

}  // namespace
}  // namespace orv
