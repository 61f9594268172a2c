// A request as its sender builds it: the header (`OrvMsgReq`) and the envelope it travels in.
// Typed requests derive from OrvReq, build their payload in an OrvFbb of the payload table,
// hand it to SetPayload and call the base Finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_tx_msg.h"

namespace orv {

class OrvReq;
class OrvResp;
class OrvTransportClient;

// A request's completion: runs exactly once, with the server's response or with a response that
// carries only the error of a cancellation or a timeout.
using OrvReqCallback = void (*)(OrvReq* req, const OrvResp* resp, void* cookie);

// Any thread.
class OrvReqMgr {
 public:
  // Next request id: starts at 1 and never hands out 0, also when the counter wraps.
  static uint32_t NextReqId();

  static std::atomic<uint32_t> next_req_id_;
  // Decides which of response, timeout or cancellation completes a request. No callback runs
  // under it.
  static constinit OrvMutex callback_mutex_;
};

// Built and sent by one thread; once sent, its completion calls come from any thread.
class OrvReq : public OrvBase {
 public:
  OrvReq() = default;
  OrvReq(const OrvReq&) = delete;
  OrvReq& operator=(const OrvReq&) = delete;
  // Takes the request off its transport client's pending list if it is still there, so a
  // response arriving later finds nothing.
  virtual ~OrvReq();

  // Header fields, written at Finish (a 0 is not written).
  void SetReqType(OrvReqType type) { req_type_ = type; }
  void SetHandle(uint32_t handle) { handle_ = handle; }
  // The request travels on the transport's non-wake-up channel.
  void SetNonWakeUp(bool non_wake_up) { non_wake_up_ = non_wake_up; }

  // Copies a finished payload buffer into the header's data vector. kOrvErrTooBig when too large,
  // kOrvErrInvalidArg once finished or when a payload was set.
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

  // Completion (msg/orv_req_mgr.cpp). The transport client sets the callback and itself when it
  // sends the request.
  void SetCallback(OrvReqCallback callback, void* cookie);
  // Takes a reference on `client` (may be null) and drops the previous one.
  void SetTransport(OrvTransportClient* client);
  OrvTransportClient* Transport() const;
  // Completes the request with `resp` unless it was completed before.
  void InvokeCallback(const OrvResp* resp) ORV_EXCLUDES(OrvReqMgr::callback_mutex_);
  // Takes the request off its client's pending list, then completes it with a response that
  // carries only `err`, unless it was completed before.
  void Cancel(OrvErr err) ORV_EXCLUDES(OrvReqMgr::callback_mutex_);
  // For the code that decides a completion under a lock of its own and runs it after releasing
  // that lock: true for the one caller that may complete the request.
  bool ClaimCompletion() ORV_EXCLUDES(OrvReqMgr::callback_mutex_);
  // Runs the callback of a request whose completion the caller has claimed.
  void RunCallback(const OrvResp* resp);
  // Cancel for a request whose completion the caller has claimed.
  void CancelClaimed(OrvErr err);

 private:
  friend class OrvTransportClient;

  bool non_wake_up_ = false;
  OrvTxHeader header_;
  OrvReqType req_type_ = 0;
  uint32_t handle_ = 0;
  uint32_t req_id_ = 0;
  // The link in the transport client's pending list, guarded by that client's mutex.
  OrvReq* next_pending_ = nullptr;
  OrvReqCallback callback_ = nullptr;
  void* cookie_ = nullptr;
  bool callback_fired_ ORV_GUARDED_BY(OrvReqMgr::callback_mutex_) = false;
  // Held as its base so that this header needs no transport.
  refcount::reffed_ptr<OrvRefCounted> transport_;
};

}  // namespace orv
