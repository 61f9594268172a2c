#include "platform/android/orv_ultrasound_prox_rcv_mgr.h"

namespace orv {

OrvErr OrvUltraSoundProxRcvMgr::Init() { return kOrvErrNone; }

void OrvUltraSoundProxRcvMgr::Deinit() {}

OrvErr OrvUltraSoundProxRcvMgr::StartSession(void (*cb)(void*, OrvUltrasoundProxEvent const&), void* ctx,
                                             OrvWorker* worker, OrvUltrasoundProxMode mode) {
  return kOrvErrNone;
}

OrvErr OrvUltraSoundProxRcvMgr::StopSession(void* ctx) { return kOrvErrNone; }

OrvErr OrvUltraSoundProxRcvMgr::SendMotionEvent(OrvUltrasoundProxMotionState state) { return kOrvErrNone; }

}  // namespace orv
