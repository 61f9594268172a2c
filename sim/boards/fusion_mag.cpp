// The fused magnetometer: a virtual sensor over the board's two magnetometers (priorities 1 and
// 2), no hardware of its own. On the example board, over the MMC5616 and the LIS2MDL.
#include "sim/orv_sim_board.h"
#include "virtual/fusion_mag_sensor.h"

namespace orv {
namespace {

const OrvSimBoardTable::Entry kOnExample(
    {"example", "fusion_mag", {{nullptr, &FusionMagSensorMgr::Deinit, &FusionMagSensorMgr::Init}}});

}  // namespace
}  // namespace orv
