#include "virtual/orv_virtual_sensor_util.h"

#include "core/orv_work.h"

namespace orv {

void OrvVirtualSensorDrainWorker(OrvWorker* worker) {
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  if (worker != nullptr && work != nullptr && !work->OnDefaultWorker()) {
    OrvWaitWorkerIdle(worker);
  }
}

LocalSensorClient* OrvVirtualSensorClient(uint32_t client_id, const refcount::reffed_ptr<OrvWorker>& worker,
                                          void* context, void (*callback)(void*, OrvSensorSampleReport*)) {
  LocalSensorClient::EventHandler handler;
  handler.worker = worker;
  handler.context = context;
  handler.callback = callback;
  return LocalSensorClient::Create(true, client_id, handler);
}

}  // namespace orv
