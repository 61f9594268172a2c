// The voice-call proximity service: a virtual sensor over the accelerometer, gyroscope, gravity
// and light and proximity fusion information of its board, no hardware of its own. On the example
// board, in mode 1 (the fusion information's decision passed through).
#include "sim/orv_sim_board.h"
#include "virtual/imu_prox_sensor.h"

namespace orv {
namespace {

const OrvSimBoardTable::Entry kOnExample({"example", "imu_prox", {{&ImuProxMgr::Init, &ImuProxMgr::Deinit}}});

}  // namespace
}  // namespace orv
