// The motion state sensor: a virtual sensor over an IMU's motion and stationary detect sensors,
// no hardware of its own. On the example board, over the LSM6DSR's events (priority 0).
#include "sim/orv_sim_board.h"
#include "virtual/motion_state_sensor.h"

namespace orv {
namespace {

const OrvSimBoardTable::Entry kOnExample(
    {"example", "motion_state", {{nullptr, &MotionStateSensorMgr::Deinit, &MotionStateSensorMgr::Init}}});

}  // namespace
}  // namespace orv
