/*
 * Answers requests and sends messages for one service, counting what goes out. A request enters at
 * ProcessReq, a handler builds a payload, SendResp stamps the response with the request's id, and
 * CountedSend passes it to the transport the request came on. SendMsg joins at CountedSend, so
 * answers and unsolicited messages share the same counters. The worker pointer is shared with the
 * server manager and is touched only under its server_mutex_.
 */
#include "msg/orv_server.h"

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_fbb.h"
#include "msg/orv_transport.h"

namespace orv {

OrvServer::OrvServer(const OrvUuid* id) {
  // DefaultWorker() takes server_mutex_ itself, so it is called before the lock below.
  refcount::reffed_ptr<OrvWorker> worker = OrvServerMgr::DefaultWorker();
  {
    OrvLockGuard lock(OrvServerMgr::server_mutex_);
    worker_ = std::move(worker);
  }
  if (id != nullptr) {
    uuid_ = *id;
    has_uuid_ = true;
  }
}

OrvServer::~OrvServer() {
  // RemoveServer clears both fields, so this acts only on a row that is still held.
  if (row_ && table_) {
    table_->RemoveRow(row_.get());
  }
  refcount::reffed_ptr<OrvWorker> worker;
  {
    // Because of this lock, the last reference to a server must not be dropped while server_mutex_
    // is held.
    OrvLockGuard lock(OrvServerMgr::server_mutex_);
    worker = std::move(worker_);
  }
}

void OrvServer::SetWorker(OrvWorker* worker) {
  // The old worker goes outside the mutex: dropping a thread worker's last reference joins it.
  refcount::reffed_ptr<OrvWorker> old;
  // Declared after `old`, the lock is destroyed first, so `old` lets go of its worker with the
  // mutex free.
  OrvLockGuard lock(OrvServerMgr::server_mutex_);
  old = std::move(worker_);
  worker_.reset(worker);
}

refcount::reffed_ptr<OrvWorker> OrvServer::worker() {
  OrvLockGuard lock(OrvServerMgr::server_mutex_);
  return worker_;
}

OrvErr OrvServer::ProcessReq(OrvServerReq* req) {
  uint32_t type = req->Header()->req_type();
  if (type == kOrvReqTypeEcho) {
    return ProcessEchoReq(req);
  }
  ORV_LOGD("Received unsupported ORV request type %d.", static_cast<int>(type));
  return kOrvErrUnsupported;
}

OrvErr OrvServer::ProcessEchoReq(OrvServerReq* req) {
  const OrvMsgEchoReq* echo = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &echo);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgEchoRespBuilder> payload;
  // An echo without bytes is answered without bytes.
  if (const flatbuffers::Vector<uint8_t>* bytes = echo->data()) {
    // FlatBuffers cannot build a vector while a table is open, so the vector comes before Table().
    auto copy = payload.Fbb().CreateVector(bytes->data(), bytes->size());
    payload.Table()->add_data(copy);
  }
  return SendResp(req, kOrvReqTypeEcho, &payload);
}

OrvErr OrvServer::SendResp(OrvServerReq* req, OrvServerResp* resp) {
  OrvTransportServer* transport = req->Transport();
  if (transport == nullptr) {
    ORV_LOGE("ORV server request came on no transport; it cannot be answered.");
    return kOrvErrNotAvailable;
  }
  // Finish writes the id into the header, so it must be set first.
  resp->SetReqId(req->Header()->req_id());
  resp->Finish();
  return CountedSend(transport, resp->Msg());
}

OrvErr OrvServer::SendMsg(OrvTransportServer* transport, OrvTxMsg* msg) { return CountedSend(transport, msg); }

OrvErr OrvServer::CountedSend(OrvTransportServer* transport, OrvTxMsg* msg) {
  if (transport->peer_kind() == OrvTransport::kOrvPeerKindAp) {
    // Counted before the send, so messages whose send then fails are included.
    OrvStatAdd<uint64_t>(stat_.ap_msg_count, 1);
    if (!msg->NonWakeUp()) {
      OrvStatAdd<uint64_t>(stat_.ap_wu_msg_count, 1);
    }
    // Only the first message to a sleeping processor wakes it; the send marks it woken.
    OrvPowerMgrInst* power = OrvPowerMgr::inst_;
    if (power != nullptr && power->ap_power_state() == kOrvApPowerStateSuspended && !power->woken()) {
      OrvStatAdd<uint64_t>(stat_.ap_wu_count, 1);
    }
  }
  OrvErr err = transport->SendMsg(msg);
  OrvStatAdd<uint64_t>(err == kOrvErrNone ? stat_.tx_msg_count : stat_.tx_err_count, 1);
  return err;
}

}  // namespace orv
