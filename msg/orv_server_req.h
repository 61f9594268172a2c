// The serving side of a request: a private, verified copy of the request header with the
// transport it came on, the typed payload access of handlers, and the response they send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"
#include "msg/orv_transport.h"
#include "msg/orv_tx_msg.h"

namespace orv {

// Any thread: it does not change after Create.
class OrvServerReq : public OrvRefCounted {
 public:
  // From a received request envelope. `transport` is the transport server it came on (null for
  // none); a reference is kept. kOrvErrNoMem without memory; kOrvErrMsg when the envelope has no
  // data ("No ORV message data.") or the data is not a valid header ("Malformed ORV request
  // message."). On failure `out` is unchanged.
  static OrvErr Create(OrvTransportServer* transport, const OrvMsg* msg, refcount::reffed_ptr<OrvServerReq>* out);
  // From a locally built request (finished here when needed), with no transport: used only as
  // configuration, never answered.
  static OrvErr Create(OrvReq* req, refcount::reffed_ptr<OrvServerReq>* out);

  ~OrvServerReq() override;

  const OrvMsgReq* Header() const { return root_; }
  // Null for a request made locally.
  OrvTransportServer* Transport() const { return transport_.get(); }

 private:
  OrvServerReq() = default;

  refcount::reffed_ptr<OrvTransportServer> transport_;
  const OrvMsgReq* root_ = nullptr;
  uint8_t* copy_ = nullptr;
};

// Verifies the request's payload as a buffer whose root is T and points `out` at it. No payload:
// "No ORV message data." and kOrvErrMsg; invalid: "Malformed ORV message." and kOrvErrMsg. A
// handler returns that code and the server manager answers it.
template <class T>
OrvErr OrvServerReqGetMsg(const OrvServerReq* req, const T** out) {
  return OrvMsgVerifyNested(req->Header()->data(), out);
}

// A response header (`OrvMsgResp`) and its envelope, built by a handler.
// Not locked: built and sent by one handler.
class OrvServerResp : public OrvBase {
 public:
  OrvServerResp() = default;
  OrvServerResp(const OrvServerResp&) = delete;
  OrvServerResp& operator=(const OrvServerResp&) = delete;
  virtual ~OrvServerResp() = default;

  // Header fields, written at Finish (a 0 is not written). The sender sets the request id.
  void SetRespType(OrvReqType type) { resp_type_ = type; }
  void SetErr(OrvErr err) { err_ = err; }
  void SetReqId(uint32_t req_id) { req_id_ = req_id; }
  // The response goes over the transport's non-wake-up channel.
  void SetNonWakeUp(bool non_wake_up) { header_.Msg()->SetNonWakeUp(non_wake_up); }

  // Copies a finished payload buffer into the header's data vector. kOrvErrTooBig when too large,
  // kOrvErrInvalidArg once finished or when a payload was set.
  OrvErr SetData(const uint8_t* data, size_t size) { return header_.SetData(data, size); }
  template <class Builder>
  OrvErr SetPayload(OrvFbb<Builder>* payload) {
    return SetData(payload->Data(), payload->Size());
  }

  // Once: finishes the header (an empty one when nothing was set) and copies it into the
  // envelope (kind 2), which the transport finishes when it sends it.
  void Finish();
  bool IsFinished() const { return header_.IsFinished(); }
  // The envelope, after finishing the response.
  OrvTxMsg* Msg() {
    Finish();
    return header_.Msg();
  }

 private:
  OrvTxHeader header_;
  OrvReqType resp_type_ = 0;
  uint32_t req_id_ = 0;
  OrvErr err_ = kOrvErrNone;
};

}  // namespace orv
