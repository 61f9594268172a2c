#include "sensor/orv_vs_helper.h"

#include "core/orv_log.h"
#include "msg/orv_channel_names.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace orv {

OrvErr OrvVsHelper::Init(OrvVsCallbackInterface* callbacks) {
  OrvChannelNames names = OrvGetChannelNames();
  OrvTransportClient::TransportClientParams params{names.wake_up, names.non_wake_up, 2};
  OrvErr err = OrvTransportClient::Create(&transport_client_, params);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create transport client. (%d)", err);
    return err;
  }
  err = transport_client_->Connect();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to connect transport client. (%d)", err);
    return err;
  }
  callbacks_ = callbacks;
  return kOrvErrNone;
}

void OrvVsHelper::Deinit() {
  if (!transport_client_) {
    return;
  }
  transport_client_->Disconnect();
  // Nothing can answer them any more: their completions free their requests and contexts.
  transport_client_->FailPendingRequests(kOrvErrCancelled);
  transport_client_ = nullptr;
}

OrvErr OrvVsHelper::GetSensorFromList(OrvVsSensorList* out, OrvSensorType type, uint32_t count,
                                      uint32_t first_priority) {
  if (out == nullptr || out->size() < count) {
    ORV_LOGE("Sensor list output holds fewer than %u entries.", count);
    return kOrvErrInvalidArg;
  }
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  OrvSensorList sensors;
  OrvErr err = mgr != nullptr ? mgr->GetSensorList(&sensors) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get sensor list. (%d)", err);
    return err;
  }
  for (refcount::reffed_ptr<OrvSensor>& sensor : sensors) {
    uint32_t priority = sensor->priority();
    // The window may reach past 2^32 - 1; it holds no priority beyond that.
    if (sensor->sensor_type() != type || priority < first_priority || priority - first_priority >= count) {
      continue;
    }
    uint32_t index = priority - first_priority;
    (*out)[index] = sensor;
    ORV_LOGD("%u: %u: handle = %u", type, index, sensor->handle());
  }
  return kOrvErrNone;
}

template <class Req, class Fill>
OrvErr OrvVsHelper::SendNew(const ReqTexts& texts, int cookie, OrvReqCallback completion, Fill fill) {
  if (!transport_client_) {
    ORV_LOGE("transport_client is not init.");
    return kOrvErrNotAvailable;
  }
  Req* req = new (kOrvHeapMain) Req();
  if (req == nullptr) {
    ORV_LOGE("%s", texts.req_alloc_failed);
    return kOrvErrNoMem;
  }
  fill(req);
  CallbackContext* context = new (kOrvHeapMain) CallbackContext(cookie, callbacks_);
  if (context == nullptr) {
    ORV_LOGE("%s", texts.context_alloc_failed);
    delete req;
    return kOrvErrNoMem;
  }
  OrvErr err = transport_client_->SendRequest(req, completion, context);
  if (err != kOrvErrNone) {
    ORV_LOGE("%s(%d)", texts.send_failed, err);
    delete req;
    delete context;
  }
  return err;
}

OrvErr OrvVsHelper::StartSampling(OrvSensorReportingMode mode, int64_t period_ns, uint32_t server_handle, int cookie,
                                  bool passive) {
  static constexpr ReqTexts kTexts{"Failed to allocate start sampling request.",
                                   "Failed to allocate start sampling callback context.",
                                   "Failed to send start sampling request. "};
  return SendNew<OrvStartSamplingReq>(kTexts, cookie, &HandleStartSamplingResponse, [&](OrvStartSamplingReq* req) {
    // Channel handle 0: the samples come back over this transport as compact batches.
    req->reporting_mode = mode;
    req->period_ns = period_ns;
    req->max_latency_ns = 0;
    req->passive = passive;
    req->low_power_memory = true;
    req->SetHandle(server_handle);
  });
}

OrvErr OrvVsHelper::ReconfigSampling(uint32_t sampling_id, int64_t period_ns, uint32_t server_handle, bool passive) {
  static constexpr ReqTexts kTexts{"Failed to allocate reconfig sampling request.",
                                   "Failed to allocate reconfig sampling callback context.",
                                   "Failed to send reconfig sampling request."};
  return SendNew<OrvReconfigSamplingReq>(kTexts, 0, &HandleReconfigSamplingResponse, [&](OrvReconfigSamplingReq* req) {
    req->sampling_id = sampling_id;
    req->period_ns = period_ns;
    req->max_latency_ns = 0;
    req->passive = passive;
    req->passive_given = true;
    req->SetHandle(server_handle);
  });
}

OrvErr OrvVsHelper::StopSampling(uint32_t sampling_id, uint32_t server_handle) {
  static constexpr ReqTexts kTexts{"Failed to allocate stop sampling request.",
                                   "Failed to allocate stop sampling callback context.",
                                   "Failed to send stop sampling request. "};
  return SendNew<OrvStopSamplingReq>(kTexts, 0, &HandleStopSamplingResponse, [&](OrvStopSamplingReq* req) {
    req->sampling_id = sampling_id;
    req->SetHandle(server_handle);
  });
}

void OrvVsHelper::HandleStartSamplingResponse(OrvReq* req, const OrvResp* resp, void* context) {
  delete req;
  CallbackContext* ctx = static_cast<CallbackContext*>(context);
  const OrvMsgStartSamplingResp* msg = nullptr;
  OrvErr err;
  if (resp->Err() != kOrvErrNone) {
    ORV_LOGE("Received start sampling request error.");
  } else if ((err = OrvRespGetMsg(resp, &msg)) != kOrvErrNone) {
    ORV_LOGE("Failed to get start sampling response. (%d)", err);
  } else if (ctx->callbacks_ != nullptr) {
    ctx->callbacks_->OnSamplingStarted(ctx->cookie_, msg->sampling_id());
  }
  delete ctx;
}

void OrvVsHelper::HandleReconfigSamplingResponse(OrvReq* req, const OrvResp* resp, void* context) {
  delete req;
  CallbackContext* ctx = static_cast<CallbackContext*>(context);
  if (resp->Err() != kOrvErrNone) {
    ORV_LOGE("Received reconfig sampling request error. (%d)", resp->Err());
  } else if (ctx->callbacks_ != nullptr) {
    ctx->callbacks_->OnSamplingReconfigured();
  }
  delete ctx;
}

void OrvVsHelper::HandleStopSamplingResponse(OrvReq* req, const OrvResp* resp, void* context) {
  delete req;
  CallbackContext* ctx = static_cast<CallbackContext*>(context);
  if (resp->Err() != kOrvErrNone) {
    ORV_LOGE("Received stop sampling request error. (%d)", resp->Err());
  }
  if (ctx->callbacks_ != nullptr) {
    ctx->callbacks_->OnSamplingStopped();
  }
  delete ctx;
}

}  // namespace orv
