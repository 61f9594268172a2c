/*
 * Sends sampling requests to the framework's sensors in two ways. OrvVsHelper allocates a request
 * and a context, hands both to its transport client, and leaves the completion to free them and
 * tell the host. OrvVsInputs records what its users wish of an input, and Apply turns the combined
 * wish into a start, a change or a stop of one subscription; answers come back through OnStarted,
 * batches through OnBatch. Those two may run on different workers, so batches find their input
 * through routed_ under mutex_.
 */
#include "sensor/orv_vs_helper.h"

#include <algorithm>

#include "core/orv_log.h"
#include "msg/orv_channel_names.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace orv {

// The callbacks are stored last, so a failed connect leaves callbacks_ as it was. Each request
// copies the pointer into its context, so the host's object must outlive the requests in flight.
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

// A cancelled stop still reaches the host, as HandleStopSamplingResponse calls OnSamplingStopped
// on an error too; a cancelled start or reconfigure is only logged.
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
    // With first_priority 10 and count 3, priority 12 goes to index 2 and 13 is skipped. The lower
    // bound is tested before the unsigned subtraction, as 9 - 10 would wrap to 4294967295.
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

// A successful send passes ownership on: the completion deletes the request and the context on the
// reader thread, so neither may be touched here afterwards. After an error both still belong to
// this method, which deletes them.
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

// The stream's id is known only once the answer is in. The cookie travels in the context and lets
// the host match OnSamplingStarted to this call.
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

// The message is read only from an answer without error. A failed start leaves just a log line, so
// the host must not count on a callback for each cookie.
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
  // Not an else: a host that waits for its stops is told also when one was answered with an error.
  if (ctx->callbacks_ != nullptr) {
    ctx->callbacks_->OnSamplingStopped();
  }
  delete ctx;
}

// ---- OrvVsInputs ------------------------------------------------------------------------------

OrvErr OrvVsInputs::Init(uint32_t client_id, bool low_power_memory, const refcount::reffed_ptr<OrvWorker>& worker,
                         const refcount::reffed_ptr<OrvWorker>& sample_worker, void* context, SampleCallback sample,
                         StartedCallback started) {
  // Without a sample_worker the batches share the service's worker. The handler holds this object
  // as a bare pointer, so the client has to go before the holder does; Deinit sees to that.
  LocalSensorClient::EventHandler handler;
  handler.worker = sample_worker ? sample_worker : worker;
  handler.context = this;
  handler.stream_callback = &OnBatch;
  worker_ = worker;
  context_ = context;
  sample_ = sample;
  started_ = started;
  client_ = LocalSensorClient::Create(low_power_memory, client_id, handler);
  return client_ != nullptr ? kOrvErrNone : kOrvErrNoMem;
}

// The stops come first, while client_ is there to remove the subscriptions. mutex_ must not be
// held across the delete, which waits for a running OnBatch that takes the same mutex.
void OrvVsInputs::Deinit() {
  for (int i = 0; i < count_; i++) {
    Stop(i);
  }
  // Waits for a sample callback still running.
  delete client_;
  client_ = nullptr;
  worker_ = nullptr;
}

// Indexes count up from 0: with kMaxInputs 4 the fourth input gets 3 and a fifth gets -1. Handle 0
// stands for no sensor, as in DeclareByType.
int OrvVsInputs::Declare(uint32_t server_handle, OrvSensorReportingMode mode) {
  if (count_ >= kMaxInputs || server_handle == 0) {
    return -1;
  }
  inputs_[count_].server_handle = server_handle;
  inputs_[count_].mode = mode;
  return count_++;
}

int OrvVsInputs::DeclareByType(OrvSensorType type, uint8_t priority, OrvSensorReportingMode mode) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  const uint32_t handle = mgr != nullptr ? mgr->GetSensorServerHandle(type, priority) : 0;
  if (handle == 0) {
    ORV_LOGE("Failed to get ORV server handler for sensor :%d.%d.", static_cast<int>(type), priority);
    return -1;
  }
  return Declare(handle, mode);
}

uint32_t OrvVsInputs::sampling_id(int input) const {
  const LocalSensorClient::Subscription* s = inputs_[input].subscription;
  return s != nullptr ? s->sampling_id() : 0;
}

// Period and latency are reduced separately, so the result can be a pair no user asked for: 20 ms
// with latency 100 ms and 10 ms with latency 200 ms give 10 ms with 100 ms. The first wish is
// copied whole because the zeros of an empty Wish would win each min.
OrvVsInputs::Wish OrvVsInputs::Combined(int input) const {
  Wish out;
  for (const Wish& w : inputs_[input].wish) {
    if (!w.wanted) {
      continue;
    }
    if (!out.wanted) {
      out = w;
    } else {
      out.period_ns = std::min(out.period_ns, w.period_ns);
      out.latency_ns = std::min(out.latency_ns, w.latency_ns);
    }
  }
  return out;
}

// A user has one wish per input, and a new one replaces it. The wish stays recorded when Apply
// fails and counts in later combinations until Leave clears it.
OrvErr OrvVsInputs::Want(int input, int user, int64_t period_ns, int64_t latency_ns) {
  if (input < 0 || input >= count_ || user < 0 || user >= kMaxUsers) {
    return kOrvErrInvalidArg;
  }
  inputs_[input].wish[user] = Wish{true, period_ns, latency_ns};
  return Apply(input);
}

int OrvVsInputs::user_count(int input) const {
  int n = 0;
  for (const Wish& w : inputs_[input].wish) {
    n += w.wanted ? 1 : 0;
  }
  return n;
}

void OrvVsInputs::Leave(int input, int user) {
  if (input < 0 || input >= count_ || user < 0 || user >= kMaxUsers) {
    return;
  }
  inputs_[input].wish[user] = Wish{};
  // Without a user nothing is sent but the stop, which has no outcome to report.
  (void)Apply(input);
}

void OrvVsInputs::LeaveAll(int user) {
  for (int i = 0; i < count_; i++) {
    Leave(i, user);
  }
}

OrvErr OrvVsInputs::Apply(int input) {
  Input& in = inputs_[input];
  const Wish want = Combined(input);
  if (!want.wanted) {
    Stop(input);
    return kOrvErrNone;
  }
  if (in.subscription != nullptr) {
    // Before the start's answer the stream has no id to change: the answer sends the change.
    return in.subscription->sampling_id() != 0 ? SendChange(input) : kOrvErrNone;
  }
  if (client_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  LocalSensorClient::Subscription* s = client_->AddSubscription(in.server_handle, in.mode);
  if (s == nullptr) {
    return kOrvErrNoMem;
  }
  s->period_ns = want.period_ns;
  s->max_latency_ns = want.latency_ns;
  s->async_callback_handler.worker = worker_;
  s->async_callback_handler.context = this;
  s->async_callback_handler.on_subscription_started = &OnStarted;
  // A start answer still on its way keeps the holder.
  s->kept_reference.reset(this);
  {
    // Routed before the start goes out, so that a batch that overtakes the answer already finds
    // its input.
    OrvLockGuard lock(mutex_);
    routed_[input] = s;
  }
  in.subscription = s;
  in.sent = want;
  OrvErr err = s->SendAsyncRequest<OrvStartSamplingReq>();
  // With the subscription taken back, the next Want tries a fresh start instead of waiting for an
  // answer that will not come.
  if (err != kOrvErrNone) {
    Stop(input);
  }
  return err;
}

// Skipping equal values also ends the exchange, since a change is itself sent as a start whose
// answer leads back here through OnStarted. If the start went out at 20 ms and a user now wants 10
// ms, the first answer sends 10 ms and the second finds nothing to send.
OrvErr OrvVsInputs::SendChange(int input) {
  Input& in = inputs_[input];
  const Wish want = Combined(input);
  if (want.period_ns == in.sent.period_ns && want.latency_ns == in.sent.latency_ns) {
    return kOrvErrNone;
  }
  in.subscription->period_ns = want.period_ns;
  in.subscription->max_latency_ns = want.latency_ns;
  in.sent = want;
  // A start on a running stream changes it.
  return in.subscription->SendAsyncRequest<OrvStartSamplingReq>();
}

// The route is cleared before the subscription is given up, because OnBatch reads the subscription
// through routed_ under the same mutex and the removal may free it. The users' wishes are not
// touched.
void OrvVsInputs::Stop(int input) {
  Input& in = inputs_[input];
  if (in.subscription == nullptr) {
    return;
  }
  {
    OrvLockGuard lock(mutex_);
    routed_[input] = nullptr;
  }
  // Unlisted, the subscription stops its stream when its last reference goes, also when that is
  // the start request still on its way.
  if (client_ != nullptr) {
    client_->RemoveSubscription(in.subscription);
  }
  in.subscription = nullptr;
  in.sent = Wish{};
}

// Matching by pointer filters late answers: an input stopped meanwhile, or stopped and started
// again, no longer holds the subscription the answer is for, so the loop ends without a call.
void OrvVsInputs::OnStarted(void* inputs, LocalSensorClient::Subscription* subscription) {
  auto* self = static_cast<OrvVsInputs*>(inputs);
  for (int i = 0; i < self->count_; i++) {
    if (self->inputs_[i].subscription != subscription) {
      continue;
    }
    // What the users asked for while the answer was on its way.
    OrvErr err = self->SendChange(i);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to reconfigure input %d after its start. (%d)", i, err);
    }
    if (self->started_ != nullptr) {
      self->started_(self->context_, i);
    }
    return;
  }
}

void OrvVsInputs::OnBatch(void* inputs, uint32_t server_handle, OrvSensorSampleReport* report) {
  auto* self = static_cast<OrvVsInputs*>(inputs);
  int input = -1;
  {
    OrvLockGuard lock(self->mutex_);
    for (int i = 0; i < self->count_; i++) {
      const LocalSensorClient::Subscription* s = self->routed_[i];
      if (s == nullptr || s->server_handle() != server_handle) {
        continue;
      }
      // A stream without an id yet is the one whose start answer is on its way.
      const uint32_t id = s->sampling_id();
      // With the stream's id 7, a batch of id 7 passes and one of id 6 is dropped.
      if (id == 0 || id == report->GetSamplingId()) {
        input = i;
      }
      break;
    }
  }
  // Called with the lock released, so a long sample callback does not hold up a Stop on the
  // service's worker.
  if (input >= 0 && self->sample_ != nullptr) {
    self->sample_(self->context_, input, report);
  }
}

}  // namespace orv
