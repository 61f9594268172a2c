#include "services/orv_test_server.h"

#include <utility>

#include "core/orv_log.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"

namespace orv {

refcount::reffed_ptr<OrvTestServer> OrvTestServer::test_server_;

OrvErr OrvTestServer::Start() {
  auto server = OrvMakeReffed<OrvTestServer>(kOrvHeapMain);
  if (!server) {
    ORV_LOGE("Failed to create a ORV test server, err = %d.", static_cast<int>(kOrvErrNoMem));
    return kOrvErrNoMem;
  }
  OrvErr err = OrvAddOwnedServer(&test_server_, std::move(server));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to add ORV test server to server manager, err = %d.", static_cast<int>(err));
    return err;
  }
  ORV_LOGI("ORV test server online.");
  return kOrvErrNone;
}

void OrvTestServer::Stop() { OrvRemoveOwnedServer(&test_server_); }

}  // namespace orv
