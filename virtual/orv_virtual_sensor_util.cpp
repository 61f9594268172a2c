/*
 * Waits until a worker is idle, except when called on the default worker itself.
 */
#include "virtual/orv_virtual_sensor_util.h"

#include "core/orv_work.h"

namespace orv {

void OrvVirtualSensorDrainWorker(OrvWorker* worker) {
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  if (worker != nullptr && work != nullptr && !work->OnDefaultWorker()) {
    OrvWaitWorkerIdle(worker);
  }
}

}  // namespace orv
