// The ultrasound proximity service, its FIR proximity sensor and the head motion sensor: no
// hardware of their own, and the board has no ultrasound receiver. On the example board.
#include "sim/orv_sim_board.h"
#include "virtual/ultrasound_prox_sensor.h"

namespace orv {
namespace {

const OrvSimBoardTable::Entry kOnExample(
    {"example", "ultrasound_prox", {{&UltrasoundProxSensorMgr::Init, &UltrasoundProxSensorMgr::Deinit}}});

}  // namespace
}  // namespace orv
