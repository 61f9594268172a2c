// The FST2 touch controller on the touch bus "spi1" behind chip select 5, its interrupt on line 45,
// both gestures, playing the boards' gestures once in its low-power scan: a single tap, then a long
// press. On touch.
#include <cstdint>

#include "drivers/touch/fst2_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimFst2>(OrvSimFst2::Variant::kFst2);
  OrvSimAddTouchChip(board, {chip, 5, 45, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kMgr{&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "fst2", {kMgr}, &Install});

}  // namespace
}  // namespace orv
