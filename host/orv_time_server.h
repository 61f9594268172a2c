// The time server: answers get-time (25) with its current time and feeds sync-time points (11)
// into the time manager's model. Nothing inside the framework creates it; a host that receives
// synchronisation points calls OrvTimeMgr::InitServer.
#pragma once

#include "core/orv_err.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"

namespace orv {

// Runs its handlers inline on the receiving transport's thread: a client measuring a point blocks
// on the answer, so no worker it might be running on stands between it and the answer, and the
// get-time answer leaves as soon as the request arrives.
class OrvTimeServer : public OrvServer {
 public:
  OrvTimeServer();
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessGetTimeReq(OrvServerReq* req);
  OrvErr ProcessSyncTimeReq(OrvServerReq* req);
};

}  // namespace orv
