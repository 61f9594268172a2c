#include "bus/orv_disp_info_server_mgr.h"

#include "msg/orv_server_mgr.h"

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
  OrvErr err = OrvServerMgr::AddServer(server.get());
  if (err != kOrvErrNone) {
    OrvServerMgr::RemoveServer(server.get());
    return err;
  }
  disp_info_server_ = std::move(server);
  return kOrvErrNone;
}

void OrvDispInfoServerMgr::Deinit() {
  refcount::reffed_ptr<OrvDispInfoServer> server =
      std::move(disp_info_server_);
  if (server) {
    OrvServerMgr::RemoveServer(server.get());
    server->Deinit();
  }
}

}  // namespace orv
