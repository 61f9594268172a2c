#include "sensor/orv_local_sensor_client.h"

#include <type_traits>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_work.h"
#include "msg/orv_loopback_transport.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

constexpr uint64_t kSyncTimeoutNs = OrvTransportClient::kSyncRequestTimeoutNs;

OrvHeapEnum ClientHeap(bool use_low_power_memory) { return use_low_power_memory ? kOrvHeapLowPower : kOrvHeapMain; }

// One batch of the local channel as the client's callback reads it; it lives on the stack for
// the duration of the callback.
class SampleEventBatchReport : public OrvSensorSampleReport {
 public:
  explicit SampleEventBatchReport(const OrvLocalSampleEventChannel::CallbackData& data) : data_(data) {}

  uint32_t GetClientId() const override { return static_cast<uint32_t>(data_.client_id); }
  uint32_t GetSamplingId() const override { return data_.sampling_id; }
  OrvSensorType GetSensorType() const override { return data_.sensor_type; }
  int GetSampleCount() const override { return static_cast<int>(Count()); }
  OrvErr GetSample(int index, OrvSampleEvent* event) const override {
    const OrvSampleEvent* sample = Sample(index);
    if (sample == nullptr) {
      return kOrvErrOutOfRange;
    }
    uint32_t n = sample->value_count <= kOrvSampleEventMaxValues ? sample->value_count : kOrvSampleEventMaxValues;
    event->value_count = n;
    event->timestamp_ns = sample->timestamp_ns;
    event->accuracy = sample->accuracy;
    for (uint32_t i = 0; i < n; i++) {
      event->values[i] = sample->values[i];
    }
    return kOrvErrNone;
  }
  OrvErr GetSampleTime(int index, uint64_t& time_ns) const override {
    const OrvSampleEvent* sample = Sample(index);
    if (sample == nullptr) {
      return kOrvErrOutOfRange;
    }
    time_ns = sample->timestamp_ns;
    return kOrvErrNone;
  }

 private:
  uint32_t Count() const {
    if (data_.batch == nullptr) {
      return 0;
    }
    uint32_t n = data_.batch->sample_count;
    return n <= kOrvSampleEventBatchMaxSamples ? n : kOrvSampleEventBatchMaxSamples;
  }
  // Sample `index`, or null (logged) when there is none.
  const OrvSampleEvent* Sample(int index) const {
    if (index < 0 || static_cast<uint32_t>(index) >= Count()) {
      ORV_LOGE("No sample at index %d.", index);
      return nullptr;
    }
    return &data_.batch->samples[index];
  }

  const OrvLocalSampleEventChannel::CallbackData& data_;
};

// The completion of a stop whose answer nobody reads.
void DeleteReq(OrvReq* req, const OrvResp*, void*) { delete req; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The state shared with the subscriptions.

refcount::reffed_ptr<OrvTransportClient> LocalSensorClient::Connection::transport() const {
  OrvLockGuard lock(mutex_);
  return transport_;
}

void LocalSensorClient::Connection::SetTransport(refcount::reffed_ptr<OrvTransportClient> transport) {
  {
    OrvLockGuard lock(mutex_);
    std::swap(transport_, transport);
  }
  // The previous one goes here, outside the lock.
}

bool LocalSensorClient::Connection::MarkStopped(uint32_t server_handle, uint32_t sampling_id) {
  OrvLockGuard lock(mutex_);
  if (WasStoppedLocked(server_handle, sampling_id)) {
    return false;
  }
  stopped_[next_stopped_] = {server_handle, sampling_id};
  next_stopped_ = (next_stopped_ + 1) % kStoppedStreams;
  return true;
}

bool LocalSensorClient::Connection::WasStopped(uint32_t server_handle, uint32_t sampling_id) const {
  OrvLockGuard lock(mutex_);
  return WasStoppedLocked(server_handle, sampling_id);
}

bool LocalSensorClient::Connection::WasStoppedLocked(uint32_t server_handle, uint32_t sampling_id) const {
  for (const Stream& s : stopped_) {
    if (s.sampling_id != 0 && s.sampling_id == sampling_id && s.server_handle == server_handle) {
      return true;
    }
  }
  return false;
}

void LocalSensorClient::Connection::MakeUnknownStreamsStale() { RaiseHighestSamplingId(OrvSampleReporter::LastSamplingId()); }

void LocalSensorClient::Connection::RaiseHighestSamplingId(uint32_t id) {
  uint32_t highest = highest_sampling_id_.load(std::memory_order_relaxed);
  while (id > highest && !highest_sampling_id_.compare_exchange_weak(highest, id, std::memory_order_acq_rel,
                                                                     std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------------------------
// The client.

LocalSensorClient::LocalSensorClient(bool use_low_power_memory, uint32_t client_id, const EventHandler& handler,
                                     refcount::reffed_ptr<Connection> connection)
    : low_power_memory_(use_low_power_memory),
      client_id_(client_id),
      handler_(handler),
      connection_(std::move(connection)) {}

LocalSensorClient* LocalSensorClient::Create(bool use_low_power_memory, uint32_t client_id,
                                             const EventHandler& handler) {
  OrvHeapEnum heap = ClientHeap(use_low_power_memory);
  refcount::reffed_ptr<Connection> connection = OrvMakeReffed<Connection>(heap);
  LocalSensorClient* client =
      connection ? new (heap) LocalSensorClient(use_low_power_memory, client_id, handler, std::move(connection))
                 : nullptr;
  if (client == nullptr) {
    ORV_LOGE("Failed to allocate a LocalSensorClient object.");
    return nullptr;
  }
  OrvErr err = client->Connect();
  if (err != kOrvErrNone) {
    delete client;
    ORV_LOGE("LocalSensorClient failed to connect to ORV, err = %d", err);
    return nullptr;
  }
  return client;
}

LocalSensorClient::~LocalSensorClient() {
  // One at a time, outside the lock: a subscription that goes here stops its stream while the
  // transport is still held.
  for (;;) {
    refcount::reffed_ptr<Subscription> last;
    {
      OrvLockGuard lock(subscriptions_mutex_);
      if (subscriptions_.empty()) {
        break;
      }
      last = std::move(subscriptions_[subscriptions_.size() - 1]);
      subscriptions_.pop_back();
    }
  }
  // The transport stays with the connection: a subscription that outlives the client (held by a
  // request in flight or a posted callback) still stops its stream through it.
  OrvLockGuard lock(connect_mutex_);
  UnregisterChannelLocked();
}

OrvErr LocalSensorClient::Connect() {
  OrvLockGuard lock(connect_mutex_);
  return ConnectLocked();
}

OrvErr LocalSensorClient::ConnectLocked() {
  if (channel_) {
    return kOrvErrExists;
  }
  refcount::reffed_ptr<OrvTransportClient> transport = OrvSharedLoopbackTransportClient::transport_client_;
  if (!transport) {
    return kOrvErrNotAvailable;
  }
  // The shared client is always the loopback one; its channel lives on the server end, where
  // the start requests arrive.
  refcount::reffed_ptr<OrvTransportServer> server_end =
      static_cast<OrvLoopbackTransportClient*>(transport.get())->ServerEnd();
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel;
  OrvErr err = server_end ? OrvSampleEventChannelMgr::CreateLocalChannel(server_end.get(), handler_.worker.get(),
                                                                         &channel, OrvClientName(client_id_))
                          : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    // The manager leaves nothing registered on a failure.
    ORV_LOGE("Failed to create local channel, err = %d", err);
    return err;
  }
  // The transport first: the first batches may already need it to stop a stale stream.
  connection_->SetTransport(std::move(transport));
  channel->SetCallback(&LocalSensorClient::HandleSampleEvent, this);
  channel_ = std::move(channel);
  return kOrvErrNone;
}

void LocalSensorClient::Disconnect() {
  OrvLockGuard lock(connect_mutex_);
  UnregisterChannelLocked();
  connection_->SetTransport(nullptr);
}

void LocalSensorClient::UnregisterChannelLocked() {
  if (channel_) {
    // Waits for a callback running on the handler's worker; none takes connect_mutex_.
    OrvSampleEventChannelMgr::UnregisterChannel(channel_.get());
    channel_ = nullptr;
  }
}

bool LocalSensorClient::IsConnected() const {
  OrvLockGuard lock(connect_mutex_);
  return static_cast<bool>(channel_);
}

uint32_t LocalSensorClient::highest_sampling_id() const { return connection_->highest_sampling_id(); }

LocalSensorClient::Subscription* LocalSensorClient::AddSubscription(uint32_t server_handle,
                                                                    OrvSensorReportingMode mode) {
  uint32_t channel_handle = 0;
  {
    OrvLockGuard lock(connect_mutex_);
    if (!channel_ && ConnectLocked() != kOrvErrNone) {
      return nullptr;
    }
    channel_handle = channel_->handle();
  }
  refcount::reffed_ptr<Subscription> subscription(
      new (ClientHeap(low_power_memory_))
          Subscription(connection_, server_handle, mode, client_id_, low_power_memory_, channel_handle),
      refcount::kAdoptRef);
  if (!subscription) {
    ORV_LOGE("Failed to create local sensor subscription.");
    return nullptr;
  }
  Subscription* added = subscription.get();
  OrvErr err;
  {
    OrvLockGuard lock(subscriptions_mutex_);
    err = subscriptions_.push_back(std::move(subscription));
  }
  // The vector has logged a failure to grow; the new subscription goes with `subscription`.
  return err == kOrvErrNone ? added : nullptr;
}

LocalSensorClient::Subscription* LocalSensorClient::AddSubscription(OrvSensorType type, uint8_t priority,
                                                                    OrvSensorReportingMode mode) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  uint32_t handle = mgr != nullptr ? mgr->GetSensorServerHandle(type, priority) : 0;
  if (handle == 0) {
    ORV_LOGE("Failed to get ORV server handler for sensor :%d.%d.", static_cast<int>(type), priority);
    return nullptr;
  }
  return AddSubscription(handle, mode);
}

void LocalSensorClient::RemoveSubscription(const Subscription* subscription) {
  refcount::reffed_ptr<Subscription> removed;
  {
    OrvLockGuard lock(subscriptions_mutex_);
    unsigned long n = subscriptions_.size();
    unsigned long i = 0;
    while (i < n && subscriptions_[i].get() != subscription) {
      i++;
    }
    if (i == n) {
      return;
    }
    removed = std::move(subscriptions_[i]);
    for (; i + 1 < n; i++) {
      subscriptions_[i] = std::move(subscriptions_[i + 1]);
    }
    subscriptions_.pop_back();
  }
  // A subscription that goes here stops its stream, outside the lock.
}

LocalSensorClient::Subscription* LocalSensorClient::FindActiveSubscription(uint32_t server_handle,
                                                                           uint32_t sampling_id) const {
  OrvLockGuard lock(subscriptions_mutex_);
  for (const refcount::reffed_ptr<Subscription>& s : subscriptions_) {
    if (s->server_handle() == server_handle && s->sampling_id() == sampling_id) {
      return s.get();
    }
  }
  return nullptr;
}

void LocalSensorClient::HandleSampleEvent(void* client, const OrvLocalSampleEventChannel::CallbackData& data) {
  if (GetOrvHeap(client) != kOrvHeapLowPower) {
    OrvPowerMgr::ExitLowPowerMemoryMode(client);
  }
  static_cast<LocalSensorClient*>(client)->HandleSampleEvent(data);
}

void LocalSensorClient::HandleSampleEvent(const OrvLocalSampleEventChannel::CallbackData& data) {
  // The highest id is read before the subscriptions, and they before the stopped streams: a
  // start stores the stream's id before it raises the highest id, and a stop notes the stream
  // before it clears the id, so a stream is always found in one of the three.
  uint32_t highest = connection_->highest_sampling_id();
  if (FindActiveSubscription(data.sensor_handle, data.sampling_id) == nullptr) {
    if (connection_->WasStopped(data.sensor_handle, data.sampling_id)) {
      // A batch that was on its way when its stream was stopped.
      return;
    }
    if (data.sampling_id <= highest) {
      OrvPowerMgr::ExitLowPowerMemoryMode(this);
      if (connection_->MarkStopped(data.sensor_handle, data.sampling_id)) {
        ORV_LOGW("Stopping stale sample stream with sampling ID: %u", data.sampling_id);
        // Nothing is left to do about a stop that cannot be sent: the stream's batches are
        // dropped here from now on.
        (void)Subscription::StopSensorSamplingAsyncIgnoreResponse(connection_->transport(), data.sensor_handle,
                                                                  data.sampling_id);
      }
      return;
    }
    // A stream above the highest id is delivered: its start response has not arrived yet.
  }
  SampleEventBatchReport report(data);
  if (handler_.stream_callback != nullptr) {
    OrvExitLowPowerFor(handler_.stream_callback, handler_.context);
    handler_.stream_callback(handler_.context, data.sensor_handle, &report);
    return;
  }
  if (handler_.callback == nullptr) {
    return;
  }
  OrvExitLowPowerFor(handler_.callback, handler_.context);
  handler_.callback(handler_.context, &report);
}

// ---------------------------------------------------------------------------------------------
// Subscriptions.

// A callback posted to the handler's worker; it holds the subscription until it has run or
// been dropped.
class LocalSensorClient::Subscription::CallbackWorkData : public OrvWorkData {
 public:
  CallbackWorkData(Subscription* subscription, Callback callback, void* context)
      : subscription_(subscription), callback_(callback), context_(context) {}
  void Clone(OrvWorkData* dst) const override { new (dst) CallbackWorkData(*this); }

  refcount::reffed_ptr<Subscription> subscription_;
  Callback callback_;
  void* context_;

 private:
  CallbackWorkData(const CallbackWorkData&) = default;
};

LocalSensorClient::Subscription::Subscription(refcount::reffed_ptr<Connection> connection, uint32_t server_handle,
                                              uint32_t reporting_mode, uint32_t client_id, bool low_power_memory,
                                              uint32_t channel_handle)
    : channel_handle(channel_handle),
      connection_(std::move(connection)),
      server_handle_(server_handle),
      reporting_mode_(reporting_mode),
      client_id_(client_id),
      low_power_memory_(low_power_memory) {}

LocalSensorClient::Subscription::~Subscription() {
  uint32_t id = sampling_id();
  // Unless a stale batch of the stream has just had it stopped.
  if (id != 0 && connection_->MarkStopped(server_handle_, id)) {
    // Without a transport (the client was disconnected) nothing is sent.
    OrvErr err = StopSensorSamplingAsyncIgnoreResponse(connection_->transport(), server_handle_, id);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to stop sampling when cleaning subscription, err = %d", err);
    }
  }
  // The kept reference, then the handler's worker, go with the members.
}

void LocalSensorClient::Subscription::SetSamplingId(uint32_t id) {
  sampling_id_.store(id, std::memory_order_release);
  connection_->RaiseHighestSamplingId(id);
}

void LocalSensorClient::Subscription::ClearSamplingId() {
  uint32_t id = sampling_id();
  if (id != 0) {
    (void)connection_->MarkStopped(server_handle_, id);  // noted, whoever noted it first
  }
  sampling_id_.store(0, std::memory_order_release);
}

void LocalSensorClient::Subscription::CompileStartSamplingReq(OrvStartSamplingReq& req) const {
  req.SetReqType(kOrvReqTypeStartSampling);
  if (server_handle_ != 0) {
    req.SetHandle(server_handle_);
  }
  req.SetNonWakeUp(false);
  req.reporting_mode = reporting_mode_;
  req.period_ns = period_ns;
  req.max_latency_ns = max_latency_ns;
  req.enable_src = enable_src;
  req.passive = passive;
  req.non_wake_up = false;
  req.channel_handle = channel_handle;
  req.direct_value = 0;
  req.direct_type = 0;
  req.transform_level = transform_level;
  req.client_id = client_id_;
  req.sampling_id = sampling_id();
  req.android_time = false;
  req.low_power_memory = low_power_memory_;
  req.include_runtime_bias = include_runtime_bias;
  req.unrestricted_period = false;
}

void LocalSensorClient::Subscription::CompileStopSamplingReq(OrvStopSamplingReq& req) const {
  req.SetReqType(kOrvReqTypeStopSampling);
  req.SetHandle(server_handle_);
  req.sampling_id = sampling_id();
}

void LocalSensorClient::Subscription::CompileFlushReq(OrvReq& req) const {
  req.SetReqType(kOrvReqTypeFlushSamples);
  req.SetHandle(server_handle_);
}

LocalSensorClient::Subscription* LocalSensorClient::Subscription::OverwriteUseLowPowerMemory(
    bool use_low_power_memory) {
  if (use_low_power_memory && !low_power_memory_) {
    ORV_LOGW("Data cannot be delivered in a low-power manner under non-low-power context.");
  }
  low_power_memory_ = use_low_power_memory;
  return this;
}

// A synchronous start in flight. The request stays listed when its waiter gives up, so that an
// answer that comes later still reaches the completion, which then stops the stream it started:
// nobody would own it. Whichever of the waiter and the completion comes second frees it.
class LocalSensorClient::Subscription::PendingStart : public OrvBase {
 public:
  PendingStart(refcount::reffed_ptr<Connection> connection, uint32_t server_handle)
      : connection_(std::move(connection)), server_handle_(server_handle) {}

  OrvStartSamplingReq req;

  static void Completion(OrvReq* /*req*/, const OrvResp* resp, void* cookie) {
    auto* self = static_cast<PendingStart*>(cookie);
    {
      OrvLockGuard lock(self->mutex_);
      if (!self->abandoned_) {
        // An answer that cannot be copied reads as one without payload.
        if (resp->Err() != kOrvErrNone || self->resp_.Copy(resp) != kOrvErrNone) {
          self->resp_.SetErr(resp->Err() != kOrvErrNone ? resp->Err() : kOrvErrNoMem);
        }
        self->done_ = true;
        self->cv_.NotifyAll();
        return;
      }
    }
    self->StopLateStream(resp);
    delete self;
  }

  // Waits up to `timeout_ns` for the answer: true once it has come, and then the completion is
  // through with this object; false when the time passed first, and then the completion frees it.
  bool Wait(uint64_t timeout_ns) {
    uint64_t deadline = OrvGetCurrentTimeNs() + timeout_ns;
    OrvLockGuard lock(mutex_);
    for (uint64_t now = OrvGetCurrentTimeNs(); !done_ && now < deadline; now = OrvGetCurrentTimeNs()) {
      (void)cv_.WaitFor(mutex_, deadline - now);  // the loop reads the clock again either way
    }
    abandoned_ = !done_;
    return done_;
  }
  // After a Wait that returned true.
  const OrvResp* resp() const { return &resp_; }

 private:
  void StopLateStream(const OrvResp* resp) {
    const OrvMsgStartSamplingResp* msg = nullptr;
    if (resp->Err() != kOrvErrNone || OrvRespGetMsg(resp, &msg) != kOrvErrNone || msg->sampling_id() == 0) {
      return;
    }
    uint32_t id = msg->sampling_id();
    if (connection_->MarkStopped(server_handle_, id)) {
      ORV_LOGW("Stopping sample stream with sampling ID %u: its start was answered after the client gave up.", id);
      // A stop that cannot be sent leaves the stream's batches dropped here all the same.
      (void)StopSensorSamplingAsyncIgnoreResponse(connection_->transport(), server_handle_, id);
    }
  }

  const refcount::reffed_ptr<Connection> connection_;
  const uint32_t server_handle_;
  OrvMutex mutex_;
  OrvConditionVariable cv_;
  OrvResp resp_;
  bool done_ ORV_GUARDED_BY(mutex_) = false;
  bool abandoned_ ORV_GUARDED_BY(mutex_) = false;
};

OrvErr LocalSensorClient::Subscription::Start() { return Start(kSyncTimeoutNs); }

OrvErr LocalSensorClient::Subscription::Start(uint64_t timeout_ns) {
  auto* pending = new (heap()) PendingStart(connection_, server_handle_);
  if (pending == nullptr) {
    ORV_LOGE("Failed to send start sampling sync request, err = %d", kOrvErrNoMem);
    return kOrvErrNoMem;
  }
  CompileStartSamplingReq(pending->req);
  refcount::reffed_ptr<OrvTransportClient> transport = connection_->transport();
  // The send's own error is told apart from the answer's: an error answer or a timeout leaves
  // the response without payload.
  OrvErr err = transport ? transport->SendRequest(&pending->req, &PendingStart::Completion, static_cast<void*>(pending))
                         : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    delete pending;
    ORV_LOGE("Failed to send start sampling sync request, err = %d", err);
    return err;
  }
  const OrvResp timed_out(kOrvErrTimeout);
  bool answered = pending->Wait(timeout_ns);
  const OrvMsgStartSamplingResp* msg = nullptr;
  err = OrvRespGetMsg(answered ? pending->resp() : &timed_out, &msg);
  if (err == kOrvErrNone) {
    SetSamplingId(msg->sampling_id());
  }
  if (answered) {
    delete pending;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to decode start sampling response, err = %d", err);
    connection_->MakeUnknownStreamsStale();
  }
  return err;
}

void LocalSensorClient::Subscription::Stop() {
  OrvStopSamplingReq req;
  CompileStopSamplingReq(req);
  refcount::reffed_ptr<OrvTransportClient> transport = connection_->transport();
  OrvErr err = transport ? transport->SendSyncRequest(&req, nullptr, kSyncTimeoutNs) : kOrvErrNotAvailable;
  if (err == kOrvErrNotFound && reporting_mode_ == kOrvSensorReportingModeOneShot) {
    ORV_LOGD("Received kErrNotFound when disabling one shot sensor.");
  } else if (err != kOrvErrNone) {
    ORV_LOGE("Failed to stop sampling, err = %d", err);
  }
  ClearSamplingId();
}

OrvErr LocalSensorClient::Subscription::Flush() {
  OrvReq req;
  CompileFlushReq(req);
  refcount::reffed_ptr<OrvTransportClient> transport = connection_->transport();
  return transport ? transport->SendSyncRequest(&req, nullptr, kSyncTimeoutNs) : kOrvErrNotAvailable;
}

template <class Req>
OrvErr LocalSensorClient::Subscription::SendAsyncRequest() {
  Req* req = new (heap()) Req();
  if (req == nullptr) {
    return kOrvErrNoMem;
  }
  if constexpr (std::is_same_v<Req, OrvStartSamplingReq>) {
    CompileStartSamplingReq(*req);
  } else if constexpr (std::is_same_v<Req, OrvStopSamplingReq>) {
    CompileStopSamplingReq(*req);
  } else {
    static_assert(std::is_same_v<Req, OrvReq>, "start, stop or flush");
    CompileFlushReq(*req);
  }
  refcount::reffed_ptr<OrvTransportClient> transport = connection_->transport();
  OrvErr err = kOrvErrNotAvailable;
  if (transport) {
    // Handed to the completion.
    AddRef();
    err = transport->SendRequest(req, &Subscription::OnAsyncResp, this);
    if (err != kOrvErrNone) {
      Release();
    }
  }
  if (err != kOrvErrNone) {
    delete req;
  }
  return err;
}

template OrvErr LocalSensorClient::Subscription::SendAsyncRequest<OrvStartSamplingReq>();
template OrvErr LocalSensorClient::Subscription::SendAsyncRequest<OrvStopSamplingReq>();
template OrvErr LocalSensorClient::Subscription::SendAsyncRequest<OrvReq>();

void LocalSensorClient::Subscription::OnAsyncResp(OrvReq* req, const OrvResp* resp, void* subscription) {
  // The reference SendAsyncRequest took, dropped at the end.
  refcount::reffed_ptr<Subscription> self(static_cast<Subscription*>(subscription), refcount::kAdoptRef);
  OrvReqType type = req->ReqType();
  delete req;
  if (resp == nullptr) {
    return;
  }
  switch (type) {
    case kOrvReqTypeStartSampling:
      self->OnStartSamplingResp(*resp);
      break;
    case kOrvReqTypeStopSampling:
      self->OnStopSamplingResp(*resp);
      break;
    default:
      self->OnFlushResp(*resp);
      break;
  }
}

void LocalSensorClient::Subscription::OnStartSamplingResp(const OrvResp& resp) {
  if (resp.Err() != kOrvErrNone) {
    ORV_LOGE("Failed to start sensor, err = %d", resp.Err());
    return;
  }
  const OrvMsgStartSamplingResp* msg = nullptr;
  OrvErr err = OrvRespGetMsg(&resp, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to decode start sampling response, err = %d", err);
    connection_->MakeUnknownStreamsStale();
    return;
  }
  SetSamplingId(msg->sampling_id());
  InvokeCallbackIfRegistered(async_callback_handler.on_subscription_started);
}

void LocalSensorClient::Subscription::OnStopSamplingResp(const OrvResp& resp) {
  OrvErr err = resp.Err();
  if (err == kOrvErrNotFound && reporting_mode_ == kOrvSensorReportingModeOneShot) {
    ORV_LOGD("Received kErrNotFound when disabling one shot sensor.");
    err = kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to stop sensor, err = %d", err);
    return;
  }
  ClearSamplingId();
  InvokeCallbackIfRegistered(async_callback_handler.on_subscription_stopped);
}

void LocalSensorClient::Subscription::OnFlushResp(const OrvResp& resp) {
  if (resp.Err() != kOrvErrNone) {
    ORV_LOGE("Failed to flush sensor, err = %d", resp.Err());
  }
  InvokeCallbackIfRegistered(async_callback_handler.on_subscription_flushed);
}

void LocalSensorClient::Subscription::InvokeCallbackIfRegistered(Callback callback) {
  if (callback == nullptr) {
    return;
  }
  void* context = async_callback_handler.context;
  if (OrvWorker* worker = async_callback_handler.worker.get()) {
    OrvErr err = worker->EnqueueClone<&Subscription::RunPostedCallback>(CallbackWorkData(this, callback, context));
    if (err != kOrvErrNone) {
      // The clone and its reference are gone again; the callback is not called.
      ORV_LOGE("Failed to post subscription callback, err = %d", err);
    }
    return;
  }
  OrvExitLowPowerFor(callback, context);
  callback(context, this);
}

void LocalSensorClient::Subscription::RunPostedCallback(CallbackWorkData* data) {
  OrvExitLowPowerFor(data->callback_, data->context_);
  data->callback_(data->context_, data->subscription_.get());
}

OrvErr LocalSensorClient::Subscription::StopSensorSamplingAsyncIgnoreResponse(
    const refcount::reffed_ptr<OrvTransportClient>& transport, uint32_t server_handle, uint32_t sampling_id) {
  if (!transport) {
    return kOrvErrNotAvailable;
  }
  OrvStopSamplingReq* req = new (kOrvHeapMain) OrvStopSamplingReq();
  if (req == nullptr) {
    return kOrvErrNoMem;
  }
  req->SetHandle(server_handle);
  req->sampling_id = sampling_id;
  OrvErr err = transport->SendRequest(req, &DeleteReq, static_cast<void*>(nullptr));
  if (err != kOrvErrNone) {
    delete req;
  }
  return err;
}

}  // namespace orv
