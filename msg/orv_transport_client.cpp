#include "msg/orv_transport_client.h"

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "msg/orv_fbb.h"

namespace orv {

OrvErr OrvTransportClient::Init() {
  OrvErr err = OrvTransport::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  return OrvPrecondition::Create(new (kOrvHeapMain) OrvPrecondition(), kTransportReadyName, &transport_ready_);
}

void OrvTransportClient::Deinit() {
  transport_ready_ = nullptr;
  OrvTransport::Deinit();
}

void OrvTransportClient::SetIsConnected(bool connected) {
  if (connected && transport_ready_) {
    transport_ready_->SetIsMet();
  }
  OrvTransport::SetIsConnected(connected);
}

bool OrvTransportClient::UnlinkLocked(OrvReq* req) {
  for (OrvReq** link = &pending_head_; *link != nullptr; link = &(*link)->next_pending_) {
    if (*link == req) {
      *link = req->next_pending_;
      req->next_pending_ = nullptr;
      return true;
    }
  }
  return false;
}

void OrvTransportClient::CancelRequest(OrvReq* req) {
  OrvLockGuard lock(client_mutex_);
  UnlinkLocked(req);
}

void OrvTransportClient::FailPendingRequests(OrvErr err) {
  OrvReq* claimed = nullptr;
  {
    OrvLockGuard lock(client_mutex_);
    OrvReq* req = pending_head_;
    pending_head_ = nullptr;
    while (req != nullptr) {
      OrvReq* next = req->next_pending_;
      req->next_pending_ = nullptr;
      // Claimed while listed, as a response would be.
      if (req->ClaimCompletion()) {
        req->next_pending_ = claimed;
        claimed = req;
      }
      req = next;
    }
  }
  while (claimed != nullptr) {
    OrvReq* next = claimed->next_pending_;
    claimed->next_pending_ = nullptr;
    OrvResp resp(err);
    // May destroy the request.
    claimed->RunCallback(&resp);
    claimed = next;
  }
}

OrvErr OrvTransportClient::SendRequest(OrvReq* req, OrvReqCallback callback, void* cookie) {
  // Finished before it is listed: an unfinished request has id 0.
  req->Finish();
  if (!req->IsFinished()) {
    // Its payload is still being filled (a list not complete): it has no envelope to send yet.
    ORV_LOGE("Request of type %u is not complete and is not sent.", static_cast<unsigned>(req->ReqType()));
    return kOrvErrNotReady;
  }
  req->SetCallback(callback, cookie);
  req->SetTransport(this);
  {
    OrvLockGuard lock(client_mutex_);
    req->next_pending_ = pending_head_;
    pending_head_ = req;
  }
  // Listed before sending: over an in-process transport the response is processed inside SendMsg.
  OrvErr err = SendMsg(req->Msg());
  if (err == kOrvErrNone) {
    return kOrvErrNone;
  }
  OrvLockGuard lock(client_mutex_);
  if (!UnlinkLocked(req)) {
    // A response or a cancellation took it off the list and completes it: the caller must
    // expect that callback, so the send counts as done.
    return kOrvErrNone;
  }
  // Claimed so that a later cancellation runs no callback either.
  req->ClaimCompletion();
  return err;
}

OrvErr OrvTransportClient::SendRequest(OrvReq* req, OrvReqCallback callback, OrvReqSyncCallback* waiter) {
  waiter->SetReq(req);
  return SendRequest(req, callback, static_cast<void*>(waiter));
}

OrvErr OrvTransportClient::ProcessRespMsg(const OrvMsg* msg) {
  OrvResp resp;
  const flatbuffers::Vector<uint8_t>* data = msg->data();
  if (data != nullptr) {
    // Records a malformed response as the response's error; the call itself always succeeds.
    (void)resp.SetData(data->data(), data->size());
  }
  uint32_t id = resp.Header() != nullptr ? resp.Header()->req_id() : 0;
  if (id == 0) {
    return kOrvErrNone;
  }
  OrvReq* req = nullptr;
  {
    OrvLockGuard lock(client_mutex_);
    for (OrvReq** link = &pending_head_; *link != nullptr; link = &(*link)->next_pending_) {
      if ((*link)->ReqId() == id) {
        OrvReq* found = *link;
        *link = found->next_pending_;
        found->next_pending_ = nullptr;
        // Claimed while listed: a timeout that comes now finds the request completed and leaves
        // it alone, so its owner cannot free it before this callback has run.
        if (found->ClaimCompletion()) {
          req = found;
        }
        break;
      }
    }
  }
  if (req != nullptr) {
    req->RunCallback(&resp);
  }
  return kOrvErrNone;
}

OrvErr OrvTransportClient::SendSyncRequest(OrvReq* req, OrvResp* resp, uint64_t timeout_ns) {
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = SendSyncRequest(req, resp, timeout_ns, &resp_err);
  return err != kOrvErrNone ? err : resp_err;
}

OrvErr OrvTransportClient::SendSyncRequest(OrvReq* req, OrvResp* resp, uint64_t timeout_ns, OrvErr* resp_err) {
  *resp_err = kOrvErrNone;
  OrvErr high_power = OrvPowerMgr::RequestHighPowerMemory(this);
  OrvReqSyncCallback waiter;
  waiter.SetOutput(resp);
  OrvErr err = SendRequest(req, OrvReqSyncCallback::Callback, &waiter);
  if (err == kOrvErrNone) {
    waiter.Wait(timeout_ns);
    *resp_err = waiter.result();
  }
  if (high_power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(this);
    // Nothing is left to do about a release that fails; the platform logs it.
    (void)OrvPowerMgr::ReleaseHighPowerMemory();
  }
  return err;
}

OrvErr OrvClientGetServer(OrvTransportClient* client, const OrvUuid* id, uint32_t* handle) {
  OrvFbb<OrvMsgGetServerReqBuilder> payload;
  auto uuid = payload.Fbb().CreateVector(id->bytes, sizeof(id->bytes));
  payload.Table()->add_uuid(uuid);
  OrvReq req;
  req.SetReqType(kOrvReqTypeGetServer);
  req.SetHandle(kOrvServerMgrHandle);
  OrvErr err = req.SetPayload(&payload);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvReqSyncCallback waiter;
  err = client->SendRequest(&req, OrvReqSyncCallback::Callback, &waiter);
  if (err != kOrvErrNone) {
    ORV_LOGE("Error sending request: %d.", static_cast<int>(err));
    return err;
  }
  waiter.Wait(OrvTransportClient::kSyncRequestTimeoutNs);
  err = waiter.result();
  if (err != kOrvErrNone) {
    ORV_LOGE("Error getting server: %d.", static_cast<int>(err));
    return err;
  }
  const OrvMsgGetServerResp* out = nullptr;
  err = OrvRespGetMsg(waiter.resp(), &out);
  if (err != kOrvErrNone) {
    return err;
  }
  *handle = out->handle();
  return kOrvErrNone;
}

}  // namespace orv
