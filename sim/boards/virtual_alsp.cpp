// The virtual light and proximity sensors: no hardware of their own, over the light board's
// tmd3719 (light and proximity at priority 1, behind display 0) and tcs3701 (light at priority 2,
// behind display 1).
#include "sim/orv_sim_board.h"
#include "virtual/virtual_alsp_sensor.h"

namespace orv {
namespace {

const OrvSimBoardTable::Entry kOnLight(
    {"light", "virtual_alsp", {{nullptr, &VirtualAlspSensorMgr::Deinit, &VirtualAlspSensorMgr::Init}}});

}  // namespace
}  // namespace orv
