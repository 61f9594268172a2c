#include "services/orv_pavo_client.h"

#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"

namespace orv {

OrvErr OrvPavoClient::Init(OrvTransportClient* client) {
  ORV_LOGI("ORV pavo client init.");
  OrvErr err = Connect(client);
  if (err != kOrvErrNone) {
    client_ = nullptr;
  }
  return err;
}

OrvErr OrvPavoClient::Connect(OrvTransportClient* client) {
  ORV_LOGI("Connecting to ORV Pavo server.");
  client_.reset(client);
  if (!client_) {
    return kOrvErrNotAvailable;
  }
  uint32_t handle = 0;
  OrvErr err = OrvClientGetServer(client_.get(), &kOrvPavoServerUuid, &handle);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get ORV pavo server handle with error %d.", static_cast<int>(err));
    return err;
  }
  server_handle_ = handle;
  return InitializePavoServer();
}

OrvErr OrvPavoClient::InitializePavoServer() {
  OrvReqSyncCallback waiter;
  OrvErr err = SendPavoRequest(kOrvPavoReqInit, &waiter, nullptr);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to init pavo server.");
  }
  return err;
}

OrvErr OrvPavoClient::Reconnect(OrvTransportClient* client) {
  ORV_LOGI("Reconnecting to the ORV Pavo server.");
  client_ = nullptr;
  OrvErr err = Connect(client);
  if (err == kOrvErrNone) {
    ORV_LOGI("Successfully reconnected to the ORV Pavo server.");
  }
  return err;
}

OrvErr OrvPavoClient::SendPavoRequest(OrvMsgPavoReqType type, OrvReqSyncCallback* waiter,
                                      const OrvMsgPavoResp** resp) {
  if (!client_) {
    return kOrvErrNotAvailable;
  }
  OrvFbb<OrvMsgPavoReqBuilder> payload;
  payload.Table()->add_type(type);
  OrvReq req;
  req.SetReqType(kOrvReqTypePavo);
  req.SetHandle(server_handle_);
  OrvErr err = req.SetPayload(&payload);
  if (err == kOrvErrNone) {
    err = client_->SendRequest(&req, &OrvReqSyncCallback::Callback, waiter);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed sending pavo request to pavo server.");
    return err;
  }
  waiter->Wait(kPavoRequestTimeoutNs);
  err = waiter->result();
  if (err != kOrvErrNone) {
    ORV_LOGE("Error getting pavo response: %d.", static_cast<int>(err));
    return err;
  }
  if (resp != nullptr) {
    err = OrvRespGetMsg(waiter->resp(), resp);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to get ORV pavo response message with error %d.", static_cast<int>(err));
      return err;
    }
  }
  return kOrvErrNone;
}

template <class T>
OrvErr OrvPavoClient::Query(OrvMsgPavoReqType type, OrvReqSyncCallback* waiter, const T** out, const char* send_log,
                            const char* decode_log) {
  const OrvMsgPavoResp* resp = nullptr;
  OrvErr err = SendPavoRequest(type, waiter, &resp);
  if (err != kOrvErrNone) {
    ORV_LOGE(send_log, static_cast<int>(err));
    return err;
  }
  // "No ORV message data." or "Malformed ORV message." first.
  err = OrvMsgVerifyNested(resp->data(), out);
  if (err != kOrvErrNone) {
    ORV_LOGE(decode_log, static_cast<int>(err));
  }
  return err;
}

OrvErr OrvPavoClient::RequestPeakMipsState(int64_t* peak_ms) {
  OrvReqSyncCallback waiter;
  const OrvMsgPavoPeakMipsState* result = nullptr;
  OrvErr err = Query(kOrvPavoReqPeakMips, &waiter, &result, "Failed to request pavo peak MIPS.",
                     "Failed to get the pavo peak mips state message.");
  if (err == kOrvErrNone) {
    *peak_ms = result->peak_ms();
  }
  return err;
}

OrvErr OrvPavoClient::RequestQueueState(OrvMsgPavoReqType type, int64_t* busy_ms, int64_t* backlog_ms,
                                        int64_t* excess_ms, int32_t* max_depth, int32_t* field3,
                                        int32_t* max_latency_ns) {
  OrvReqSyncCallback waiter;
  const OrvMsgPavoQueueState* result = nullptr;
  OrvErr err = Query(type, &waiter, &result, "Failed to request pavo queue state.",
                     "Failed to get the pavo queue state message.");
  if (err == kOrvErrNone) {
    *busy_ms = result->busy_ms();
    *backlog_ms = result->backlog_ms();
    *excess_ms = result->excess_ms();
    *max_depth = result->max_depth();
    *field3 = result->reserved();
    *max_latency_ns = result->max_latency_ns();
  }
  return err;
}

OrvErr OrvPavoClient::RequestIpcError(int32_t* transmissions, int32_t* failed) {
  OrvReqSyncCallback waiter;
  const OrvMsgPavoIpcErrorRate* result = nullptr;
  OrvErr err = Query(kOrvPavoReqIpcError, &waiter, &result, "Failed to request pavo IPC error.",
                     "Failed to get the pavo IPC error rate message.");
  if (err == kOrvErrNone) {
    *transmissions = result->transmissions();
    *failed = result->failed();
  }
  return err;
}

template <class T, class Table>
OrvErr OrvPavoClient::Poll(OrvMsgPavoReqType type, const char* send_log, const char* decode_log,
                           OrvVector<T, kOrvHeapMain>* out) {
  out->clear();
  OrvReqSyncCallback waiter;
  const Table* result = nullptr;
  OrvErr err = Query(type, &waiter, &result, send_log, decode_log);
  if (err == kOrvErrNone && result->data() != nullptr) {
    for (const T* item : *result->data()) {
      err = out->push_back(*item);
      if (err != kOrvErrNone) {
        // No partial list: a caller could not tell it from the whole one.
        ORV_LOGE(decode_log, static_cast<int>(err));
        out->clear();
        break;
      }
    }
  }
  return err;
}

OrvErr OrvPavoClient::PollMemPressure(OrvVector<OrvPavoMemPressureData, kOrvHeapMain>* out) {
  return Poll<OrvPavoMemPressureData, OrvMsgPavoMemPressure>(kOrvPavoReqMemPressure,
                                                             "Failed to poll Pavo memory pressure, err = %d",
                                                             "Failed to decode Pavo memory pressure response, err = %d", out);
}

OrvErr OrvPavoClient::PollSensorUsage(OrvVector<OrvPavoSensorUsageData, kOrvHeapMain>* out) {
  return Poll<OrvPavoSensorUsageData, OrvMsgPavoSensorUsage>(kOrvPavoReqSensorUsage,
                                                             "Failed to poll Pavo sensor usage, err = %d",
                                                             "Failed to decode Pavo sensor usage response, err = %d", out);
}

OrvErr OrvPavoClient::PollGatingContext(OrvVector<OrvPavoGatingContextData, kOrvHeapMain>* out) {
  return Poll<OrvPavoGatingContextData, OrvMsgPavoGatingContext>(
      kOrvPavoReqGatingContext, "Failed to poll Pavo gating context, err = %d",
      "Failed to decode Pavo gating context response, err = %d", out);
}

void OrvPavoClient::OrvEventMsgHandler(const OrvMsgEvent* msg) {
  if (msg->type() != kOrvMsgEventTypePavo) {
    ORV_LOGW("Pavo client receive non-pavo event.");
    return;
  }
  const OrvMsgPavoEvent* event = nullptr;
  if (OrvMsgVerifyNested(msg->data(), &event) != kOrvErrNone) {
    ORV_LOGE("Failed to get the pavo event message.");
    return;
  }
  uint32_t type = event->type();
  OrvErr err = ProcessPavoEvent(event);
  if (err != kOrvErrNone && (type == kOrvPavoEventRuntimeError || type == kOrvPavoEventProx)) {
    ORV_LOGE("Failed to process the pavo event message.");
  }
}

OrvErr OrvPavoClient::ProcessPavoEvent(const OrvMsgPavoEvent* event) {
  switch (event->type()) {
    case kOrvPavoEventShutdown:
      OnPavoServerShutdown();
      return kOrvErrNone;
    case kOrvPavoEventProx:
      return ProcessPavoProxEvent(event);
    case kOrvPavoEventRuntimeError:
      return ProcessPavoRuntimeError(event);
    default:
      ORV_LOGW("Pavo client received unknown pavo event.");
      return kOrvErrNone;
  }
}

OrvErr OrvPavoClient::ProcessPavoRuntimeError(const OrvMsgPavoEvent* event) {
  const OrvMsgPavoRuntimeError* e = nullptr;
  OrvErr err = OrvMsgVerifyNested(event->data(), &e);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get the pavo runtime error message.");
    return err;
  }
  // The table keeps the third value before the second.
  OnPavoRuntimeError(e->kind(), e->first(), e->second(), e->third());
  return kOrvErrNone;
}

OrvErr OrvPavoClient::ProcessPavoProxEvent(const OrvMsgPavoEvent* event) {
  const OrvMsgPavoProxEvent* e = nullptr;
  OrvErr err = OrvMsgVerifyNested(event->data(), &e);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get the pavo prox event message.");
    return err;
  }
  OrvPavoServer::OrvPavoProxEvent r{};
  r.event_reason = e->event_reason();
  r.display_state = e->display_state();
  r.prev_display_state = e->prev_display_state();
  r.refresh_rate = static_cast<uint32_t>(e->refresh_rate());
  r.brightness = static_cast<uint32_t>(e->brightness());
  r.prox_state = e->prox_state();
  r.prev_prox_state = e->prev_prox_state();
  r.prox_power_mode = e->prox_power_mode();
  r.pdata0 = e->pdata0();
  r.pdata1 = e->pdata1();
  r.baseline0 = e->baseline0();
  r.baseline1 = e->baseline1();
  r.pxavg = static_cast<uint32_t>(e->pxavg());
  r.pbsln = static_cast<uint32_t>(e->pbsln());
  r.lux = e->lux();
  r.ir = e->ir();
  r.spare = e->spare();
  OnPavoProxEvent(r);
  return kOrvErrNone;
}

}  // namespace orv
