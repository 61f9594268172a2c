/*
 * Holds a private copy of a received message, so the source vector need not outlive Init, and
 * checks it as an OrvMsgEvent unless the caller asks for raw bytes.
 */
#include "msg/orv_transport_msg_event.h"

#include <cstring>

#include "core/orv_log.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport_mgr.h"

namespace orv {

void OrvTransportMsgEvent::Deinit() {
  // data_ also marks that a buffer is counted, so a repeated Deinit frees and counts it out once.
  if (data_ == nullptr) {
    return;
  }
  OrvFree(data_);
  data_ = nullptr;
  size_ = 0;
  event_ = nullptr;
  OrvTransportMgr::CountMsgDataFree();
}

OrvErr OrvTransportMsgEvent::Init(const flatbuffers::Vector<uint8_t>* data, bool raw) {
  if (data == nullptr || data->size() == 0) {
    ORV_LOGE("%s", kOrvMsgNoDataLog);
    return kOrvErrMsg;
  }
  size_t size = data->size();
  data_ = static_cast<uint8_t*>(OrvAlloc(GetOrvHeap(this), size));
  if (data_ == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for message buffer.", size);
    return kOrvErrNoMem;
  }
  size_ = size;
  // Counted before validation, because the Deinit for a malformed message counts it out again.
  OrvTransportMgr::CountMsgDataAlloc();
  std::memcpy(data_, data->data(), size);
  if (raw) {
    return kOrvErrNone;
  }
  if (!OrvMsgIsValid<OrvMsgEvent>(data_, size_)) {
    ORV_LOGE("%s", kOrvMsgMalformedLog);
    Deinit();
    return kOrvErrMsg;
  }
  event_ = flatbuffers::GetRoot<OrvMsgEvent>(data_);
  return kOrvErrNone;
}

}  // namespace orv
