/*
 * Takes in display state requests and republishes them to the subscribers of one event type.
 * Start-up gives the server its event type before registering it, so the first request already
 * finds somewhere to publish. A request is answered, copied into plain content and dispatched as
 * an event. The event type is shared between threads: teardown empties its slot under the lock,
 * while a request works on a reference of its own.
 */
#include "bus/orv_disp_info_server_mgr.h"

#include <utility>

#include "core/orv_log.h"
#include "msg/orv_owned_server.h"

namespace orv {

refcount::reffed_ptr<OrvDispInfoServer> OrvDispInfoServerMgr::disp_info_server_;

OrvErr OrvDispInfoServerMgr::Init() {
  auto server = OrvMakeReffed<OrvDispInfoServer>(kOrvHeapMain);
  if (!server) {
    ORV_LOGE("Failed to create a ORV display info server.");
    return kOrvErrNoMem;
  }
  OrvErr err = server->Init();
  if (err == kOrvErrNone) {
    err = OrvAddOwnedServer(&disp_info_server_, server);
  }
  // Covers both failures. When the server's own Init failed, its Deinit has already run, and this
  // second call finds an empty slot and changes nothing.
  if (err != kOrvErrNone) {
    server->Deinit();
  }
  return err;
}

void OrvDispInfoServerMgr::Deinit() {
  // This reference keeps the server alive past its removal, so that Deinit can still be called on
  // it.
  refcount::reffed_ptr<OrvDispInfoServer> server = disp_info_server_;
  OrvRemoveOwnedServer(&disp_info_server_);
  if (server) {
    server->Deinit();
  }
}

OrvErr OrvDispEvent::DispatchDispEvent(OrvEventType* type, const OrvDispInfoContent& content) {
  refcount::reffed_ptr<OrvDispEvent> event = OrvMakeReffed<OrvDispEvent>(kOrvHeapMain, content);
  if (!event) {
    ORV_LOGE("Failed to allocate a ORV display info event.");
    return kOrvErrNoMem;
  }
  type->Dispatch(event.get());
  return kOrvErrNone;
}

// ---- The "Display Info Server" ----------------------------------------------------------------

OrvErr OrvDispInfoServer::Init() {
  OrvEventType* type = OrvEventType::Create(kOrvHeapMain);
  if (type == nullptr) {
    ORV_LOGE("Failed to create ORV display event type.");
    Deinit();
    return kOrvErrNoMem;
  }
  OrvLockGuard lock(mutex_);
  // Adopts the reference Create returned instead of counting another, so that the slot's drop in
  // Deinit is not left one short.
  display_event_type_.reset(type, refcount::kAdoptRef);
  return kOrvErrNone;
}

void OrvDispInfoServer::Deinit() {
  // Declared outside the locked block, so that the reference is released only after the mutex is
  // free.
  refcount::reffed_ptr<OrvEventType> type;
  {
    OrvLockGuard lock(mutex_);
    type = std::move(display_event_type_);
  }
}

refcount::reffed_ptr<OrvEventType> OrvDispInfoServer::display_event_type() {
  OrvLockGuard lock(mutex_);
  return display_event_type_;
}

OrvErr OrvDispInfoServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeDisplayInfo) {
    return ProcessDisplayInfo(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvDispInfoServer::ProcessDisplayInfo(OrvServerReq* req) {
  const OrvMsgDisplayInfoEvent* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Answered first, so that no listener's work lies on the requester's path.
  OrvServerResp resp;
  err = SendResp(req, &resp);
  // A failed answer does not stop the publication; its error is still what this method returns.
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send display info response.");
  }
  OrvDispInfoContent content{};
  content.display_id = msg->display_id();
  content.status = msg->status();
  content.refresh_rate = msg->refresh_rate();
  content.brightness = msg->brightness();
  content.leakage = msg->leakage();
  content.luma = msg->luma();
  // A rate of 120 stays 120, but 300 becomes 44, as only the low 8 bits are kept.
  content.op_hz = static_cast<uint8_t>(msg->op_rate());
  ORV_LOGV("brightness:%u refresh_rate:%u status:%u display_id:%u", content.brightness, content.refresh_rate,
           content.status, static_cast<unsigned>(content.display_id));
  ORV_LOGV("leakage:%f luma:%f", static_cast<double>(content.leakage), static_cast<double>(content.luma));
  refcount::reffed_ptr<OrvEventType> type = display_event_type();
  if (type) {
    // Without memory the state is lost for this request only; the next one carries the whole state.
    (void)OrvDispEvent::DispatchDispEvent(type.get(), content);
  }
  return err;
}

}  // namespace orv
