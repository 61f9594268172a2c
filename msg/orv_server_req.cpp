/*
 * Turns a request envelope into a reference-counted object that owns its header bytes and keeps
 * its transport, so that a handler can run after the receive buffer is gone, and writes the header
 * fields of the response.
 */
#include "msg/orv_server_req.h"

#include "core/orv_log.h"

namespace orv {

OrvErr OrvServerReq::Create(OrvTransportServer* transport, const OrvMsg* msg, refcount::reffed_ptr<OrvServerReq>* out) {
  OrvServerReq* req = new (GetOrvHeap(msg)) OrvServerReq();
  if (req == nullptr) {
    ORV_LOGE("Failed to create ORV server request.");
    return kOrvErrNoMem;
  }
  // Owns the request from here on, so each early return below frees it.
  refcount::reffed_ptr<OrvServerReq> ref(req, refcount::kAdoptRef);
  const flatbuffers::Vector<uint8_t>* data = msg->data();
  if (data == nullptr || data->size() == 0) {
    ORV_LOGE("%s", kOrvMsgNoDataLog);
    return kOrvErrMsg;
  }
  OrvMsgHeaderCopy<OrvMsgReq> copy;
  OrvErr err = OrvMsgCopyHeader(GetOrvHeap(req), data->data(), data->size(), &copy);
  if (err == kOrvErrNoMem) {
    ORV_LOGE("Failed to allocate ORV request message storage.");
    return err;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Malformed ORV request message.");
    return err;
  }
  req->copy_ = copy.block;
  req->root_ = copy.root;
  req->transport_.reset(transport);
  *out = std::move(ref);
  return kOrvErrNone;
}

OrvErr OrvServerReq::Create(OrvReq* req, refcount::reffed_ptr<OrvServerReq>* out) {
  req->Finish();
  MsgDesc desc = req->Msg()->GetDesc();
  const OrvMsg* msg = nullptr;
  OrvErr err = OrvMsgVerifyBuffer(desc.data, desc.size, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Without a transport, OrvServer::SendResp refuses the request with kOrvErrNotAvailable. The
  // header is copied, so the result does not depend on `req` afterwards.
  return Create(nullptr, msg, out);
}

// root_ points into this block, so pointers obtained through Header() last only as long as the
// request.
OrvServerReq::~OrvServerReq() { OrvFree(copy_); }

void OrvServerResp::Finish() {
  // Adds the scalars with the values they have now, so the setters must run first; the payload
  // goes in separately through SetData.
  header_.Finish<OrvMsgRespBuilder>(kOrvMsgTypeResp, [this](OrvMsgRespBuilder& header) {
    header.add_resp_type(resp_type_);
    header.add_req_id(req_id_);
    header.add_err(err_);
  });
}

}  // namespace orv
