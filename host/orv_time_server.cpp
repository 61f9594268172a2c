/*
 * Gives clients the current time and passes their synchronisation points on to the time manager.
 * ProcessReq picks the handler, and each handler sends its own answer. OrvTimeMgr holds the single
 * server instance, which InitServer adds only while the manager is running.
 */
#include "host/orv_time_server.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_time.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_owned_server.h"

namespace orv {

// The null worker is what makes the handlers run inline on the transport's thread, so they must
// stay short.
OrvTimeServer::OrvTimeServer() : OrvServer(&kOrvTimeServerUuid) { SetWorker(nullptr); }

OrvErr OrvTimeServer::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeGetTime:
      return ProcessGetTimeReq(req);
    case kOrvReqTypeSyncTime:
      return ProcessSyncTimeReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvTimeServer::ProcessGetTimeReq(OrvServerReq* req) {
  OrvFbb<OrvMsgGetTimeRespBuilder> payload;
  payload.Table()->add_time_ns(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  return SendResp(req, kOrvReqTypeGetTime, &payload);
}

OrvErr OrvTimeServer::ProcessSyncTimeReq(OrvServerReq* req) {
  const OrvMsgSyncTimeReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Handed over before the answer is sent, so a client that has its answer can rely on that order.
  OrvTimeMgr::SyncAndroidTime(msg->android_time_ns(), msg->sensor_core_time_ns());
  OrvServerResp resp;
  return SendResp(req, &resp);
}

constinit refcount::reffed_ptr<OrvTimeServer> OrvTimeMgr::time_server_;

OrvErr OrvTimeMgr::InitServer() {
  {
    // Held for the check only and released before the server is added.
    OrvLockGuard lock(sync_time_mutex_);
    if (!is_initialized_) {
      ORV_LOGE("ORV time server created while the time manager is not running.");
      return kOrvErrNotAvailable;
    }
  }
  return OrvAddOwnedServer(&time_server_, "Failed to create a ORV time server.");
}

void OrvTimeMgr::DeinitServer() { OrvRemoveOwnedServer(&time_server_); }

}  // namespace orv
