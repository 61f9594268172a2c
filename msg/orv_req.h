// A request as its sender builds it: the header (`OrvMsgReq`) and the envelope it travels in.
// Typed requests derive from OrvReq, build their payload in an OrvFbb of the payload table,
// hand it to SetPayload and call the base Finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_tx_msg.h"

namespace orv {

class OrvReqMgr {
 public:
  // Next request id: starts at 1 and never hands out 0, also when the counter wraps.
  static uint32_t NextReqId();

  static std::atomic<uint32_t> next_req_id_;
};

class OrvReq : public OrvBase {
 public:
  OrvReq() = default;
  OrvReq(const OrvReq&) = delete;
  OrvReq& operator=(const OrvReq&) = delete;
  virtual ~OrvReq() = default;

  // Header fields, written at Finish (a 0 is not written).
  void SetReqType(OrvReqType type) { req_type_ = type; }
  void SetHandle(uint32_t handle) { handle_ = handle; }
  // The request travels on the transport's non-wake-up channel.
  void SetNonWakeUp(bool non_wake_up) { non_wake_up_ = non_wake_up; }

  // Copies a finished payload buffer into the header's data vector. 3 when too large, 9 once
  // finished or when a payload was set.
  OrvErr SetData(const uint8_t* data, size_t size) { return header_.SetData(data, size); }
  template <class Builder>
  OrvErr SetPayload(OrvFbb<Builder>* payload) {
    return SetData(payload->Data(), payload->Size());
  }

  // Once: takes the request id, finishes the header and copies it into the envelope (kind 1),
  // which the transport finishes when it sends it.
  virtual void Finish();
  bool IsFinished() const { return header_.IsFinished(); }

  OrvReqType ReqType() const { return req_type_; }
  uint32_t Handle() const { return handle_; }
  // 0 until Finish.
  uint32_t ReqId() const { return req_id_; }
  bool NonWakeUp() const { return non_wake_up_; }
  // The envelope, after finishing the request.
  OrvTxMsg* Msg() {
    Finish();
    return header_.Msg();
  }

 private:
  bool non_wake_up_ = false;
  OrvTxHeader header_;
  OrvReqType req_type_ = 0;
  uint32_t handle_ = 0;
  uint32_t req_id_ = 0;
};

}  // namespace orv
