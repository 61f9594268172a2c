#include "bus/orv_disp_info_server_mgr.h"

#include "msg/orv_owned_server.h"

namespace orv {

refcount::reffed_ptr<OrvDispInfoServer> OrvDispInfoServerMgr::disp_info_server_;

OrvErr OrvDispInfoServerMgr::Init() {
  auto server = OrvMakeReffed<OrvDispInfoServer>(kOrvHeapMain);
  if (!server) {
    return kOrvErrNoMem;
  }
  server->display_event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
  if (!server->display_event_type_) {
    return kOrvErrNoMem;
  }
  return OrvAddOwnedServer(&disp_info_server_, std::move(server));
}

void OrvDispInfoServerMgr::Deinit() {
  refcount::reffed_ptr<OrvDispInfoServer> server = disp_info_server_;
  OrvRemoveOwnedServer(&disp_info_server_);
  if (server) {
    server->Deinit();
  }
}

}  // namespace orv
