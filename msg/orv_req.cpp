#include "msg/orv_req.h"

namespace orv {

std::atomic<uint32_t> OrvReqMgr::next_req_id_{1};

uint32_t OrvReqMgr::NextReqId() {
  uint32_t id;
  do {
    id = next_req_id_.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

void OrvReq::Finish() {
  if (header_.IsFinished()) {
    return;
  }
  req_id_ = OrvReqMgr::NextReqId();
  header_.Msg()->SetNonWakeUp(non_wake_up_);
  header_.Finish<OrvMsgReqBuilder>(kOrvMsgTypeReq, [this](OrvMsgReqBuilder& header) {
    header.add_req_type(req_type_);
    header.add_req_id(req_id_);
    header.add_handle(handle_);
  });
}

}  // namespace orv
