// What a request carries, read the way a server reads it: the envelope, its header and the
// payload, each verified before it is read.
#pragma once

#include <gtest/gtest.h>

#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"

namespace orv::test {

// The verified header of `req`, which is finished first; null (and a test failure) when the
// envelope or the header does not verify.
inline const OrvMsgReq* OrvReqHeader(OrvReq* req) {
  OrvTxMsg* msg = req->Msg();
  const OrvMsg* envelope = nullptr;
  const OrvMsgReq* header = nullptr;
  if (OrvMsgVerifyBuffer(msg->GetData(), msg->GetSize(), &envelope) != kOrvErrNone ||
      OrvMsgVerifyNested(envelope->data(), &header) != kOrvErrNone) {
    ADD_FAILURE() << "request envelope or header does not verify";
    return nullptr;
  }
  return header;
}

// The verified payload of `req` as a T; null (and a test failure) when it is missing or does not
// verify.
template <class T>
const T* OrvReqPayload(OrvReq* req) {
  const OrvMsgReq* header = OrvReqHeader(req);
  const T* payload = nullptr;
  if (header == nullptr || OrvMsgVerifyNested(header->data(), &payload) != kOrvErrNone) {
    ADD_FAILURE() << "request payload missing or malformed";
    return nullptr;
  }
  return payload;
}

}  // namespace orv::test
