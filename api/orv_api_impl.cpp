#include "api/orv_api_impl.h"

#include <cstring>

#include "api/orv_client_mgr.h"
#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"

namespace orv {

namespace {

// What a failed exchange logs, at `prio`: each text takes the caller's arguments, then the error.
struct AskLogs {
  int prio;
  const char* send_failed;
  const char* parse_failed;
};

// Sends `req` on `client`, waits for the answer and takes its payload as T. The send's error, else
// the payload's: a timeout or an error answer leaves the response without a message (kOrvErrMsg),
// which fails as a parse.
template <class T, class... Args>
OrvErr Ask(OrvTransportClient* client, OrvReq* req, const T** out, const AskLogs& logs, OrvResp* resp, Args... args) {
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = client->SendSyncRequest(req, resp, OrvApiImpl::kRequestTimeoutNs, &resp_err);
  const bool sent = err == kOrvErrNone;
  if (sent) {
    err = OrvRespGetMsg(resp, out);
  }
  if (err != kOrvErrNone) {
    ORV_LOG(logs.prio, sent ? logs.parse_failed : logs.send_failed, args..., err);
  }
  return err;
}

}  // namespace

OrvErr OrvApi::Create(OrvApi** out, OrvApiCallbackInterface* cb) {
  OrvApiImpl* impl = nullptr;
  OrvErr err = OrvApiImpl::Create(&impl, cb);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create a ORV API implementation.");
    return kOrvErrNoMem;
  }
  *out = impl;
  return kOrvErrNone;
}

void OrvApi::Destroy(OrvApi** api) {
  if (api == nullptr || *api == nullptr) {
    return;
  }
  // Every OrvApi is made by OrvApiImpl::Create.
  OrvApiImpl* impl = static_cast<OrvApiImpl*>(*api);
  OrvApiImpl::Destroy(&impl);
  *api = nullptr;
}

OrvErr OrvApiImpl::Create(OrvApiImpl** out, OrvApiCallbackInterface* cb) {
  OrvApiImpl* impl = new (kOrvHeapMain) OrvApiImpl();
  if (impl == nullptr) {
    return kOrvErrNoMem;
  }
  impl->worker_name_ = kWorkerName;
  OrvErr err = impl->Init(cb);
  if (err != kOrvErrNone) {
    Destroy(&impl);
    return err;
  }
  *out = impl;
  return kOrvErrNone;
}

void OrvApiImpl::Destroy(OrvApiImpl** api) {
  if (api == nullptr || *api == nullptr) {
    return;
  }
  OrvApiImpl* impl = *api;
  // The object goes whatever its hold on the client managers gave.
  (void)impl->DeinitApi();
  delete impl;
  *api = nullptr;
}

OrvErr OrvApiImpl::Init(OrvApiCallbackInterface* cb) {
  callback_ = cb;
  OrvErr err = OrvClientMgr::Init();
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to initialize ORV client manager (%d)", err);
    return err;
  }
  holds_client_mgr_ = true;
  err = OrvWorkMgr::inst_->CreateThreadWorker(worker_name_, kOrvHeapMain, nullptr, &worker_);
  if (err != kOrvErrNone) {
    return err;
  }
  err = Connect();
  if (err != kOrvErrNone) {
    return err;
  }
  err = LookUpServersWithRetry();
  if (err != kOrvErrNone) {
    return err;
  }
  initialized_.store(true, std::memory_order_release);
  ORV_LOGI("ORV_API: Successfully initialized ORV services for ORV API.");
  return kOrvErrNone;
}

OrvErr OrvApiImpl::DeinitApi() {
  initialized_.store(false, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  if (worker_) {
    OrvWorkerIdleWaiter waiter;
    OrvErr err = waiter.Wait(worker_.get());
    if (err != kOrvErrNone) {
      // Without the idle event the stop below still waits for the handler that runs.
      ORV_LOGW("ORV_API: Failed to wait for the API worker to go idle (%d)", err);
    }
  }
  Disconnect();
  if (worker_) {
    worker_->Stop();
    worker_ = nullptr;
  }
  if (!holds_client_mgr_) {
    return kOrvErrNone;
  }
  holds_client_mgr_ = false;
  return OrvClientMgr::Deinit();
}

OrvErr OrvApiImpl::LookUpServersWithRetry() {
  OrvErr err = LookUpServers();
  for (int calls = 1; err != kOrvErrNone && calls < kMaxLookUpCalls && !Stopping(); calls++) {
    OrvSleepNs(kLookUpRetryDelayNs);
    err = LookUpServers();
  }
  return err;
}

OrvErr OrvApiImpl::Connect() {
  ORV_LOGI("ORV_API: Connecting to ORV.");
  const OrvChannelNames names = OrvGetChannelNames();
  const OrvTransportClient::TransportClientParams params{names.wake_up, names.non_wake_up, kTransportFlag};
  refcount::reffed_ptr<OrvTransportClient> client;
  for (int attempt = 0;; attempt++) {
    OrvErr err = OrvTransportClient::Create(&client, params);
    if (err != kOrvErrNone) {
      ORV_LOGE("ORV_API: Failed to create a transport client with error %d.", err);
      return err;
    }
    // A client whose channels did not appear fails to connect below.
    (void)client->transport_ready()->Wait(kTransportReadyWaitNs);
    err = client->Connect();
    if (err == kOrvErrNone) {
      ORV_LOGI("ORV_API: Successfully connected to ORV after %d retries.", attempt);
      break;
    }
    ORV_LOGW("ORV_API: ORV not ready after %d retries.", attempt);
    client = nullptr;
    if (Stopping()) {
      return kOrvErrNotAvailable;
    }
    OrvSleepNs(kConnectRetryDelayNs);
    if (attempt == kMaxConnectRetries) {
      ORV_LOGE("ORV_API: ORV not ready after %d retries. Stops retrying until client readyevent shows up.",
               kMaxConnectRetries);
      // Without a waiting client nothing would ever start a reconnection: its error is logged.
      (void)ConnectWhenReady();
      return kOrvErrNotAvailable;
    }
  }
  {
    OrvLockGuard lock(client_mutex_);
    transport_client_ = client;
  }
  OrvErr err = WatchConnection(client.get(), &connection_listener_);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to add ORV transport client connection event listener with error %d.", err);
    return err;
  }
  err = client->msg_received_event_type()->AddListener(worker_.get(), &OrvApiImpl::HandleOrvEvent, callback_,
                                                       &message_listener_);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to register event listener (%d)", err);
    return err;
  }
  return kOrvErrNone;
}

OrvErr OrvApiImpl::ConnectWhenReady() {
  const OrvChannelNames names = OrvGetChannelNames();
  const OrvTransportClient::TransportClientParams params{names.wake_up, names.non_wake_up, kTransportFlag};
  refcount::reffed_ptr<OrvTransportClient> client;
  OrvErr err = OrvTransportClient::Create(&client, params);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to create a ORV transport client with error %d.", err);
    return err;
  }
  OrvEventListener* ready = nullptr;
  err = client->transport_ready()->event_type_->AddListener(
      worker_.get(), static_cast<OrvEventFn>(&OrvApiImpl::OrvTransportClientReadyHandler), this, &ready);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to add ORV transport client ready to connect event listener with error %d.", err);
    return err;
  }
  OrvEventListener* connection = nullptr;
  err = WatchConnection(client.get(), &connection);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to add ORV transport client connection event listener with error %d.", err);
    client->transport_ready()->event_type_->RemoveListener(ready);
    return err;
  }
  // Disconnect ran before every Connect, so no listener of an earlier client is left.
  ready_listener_ = ready;
  connection_listener_ = connection;
  pending_transport_client_ = client;
  return kOrvErrNone;
}

OrvErr OrvApiImpl::LookUpServers() {
  if (!IsRegistryLoaded()) {
    ORV_LOGI("ORV_API: Registry not loaded yet.");
    return kOrvErrNotAvailable;
  }
  OrvSleepNs(kRegistryLoadedPauseNs);
  ORV_LOGI("ORV_API: Registry was loaded, get sensor list.");
  refcount::reffed_ptr<OrvTransportClient> client;
  uint32_t sensor_mgr = 0;
  OrvErr err = FindServer(&kOrvSensorMgrServerUuid, "ORV_API: Failed to get ORV sensor manager handle (%d)", &client,
                          &sensor_mgr);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvReq req;
  req.SetReqType(kOrvReqTypeSensorList);
  req.SetHandle(sensor_mgr);
  static constexpr AskLogs kLogs{ANDROID_LOG_ERROR, "ORV_API: Failed to send sensor list request (%d)",
                                 "ORV_API: Failed to parse sensor list response (%d)"};
  OrvResp resp;
  const OrvMsgSensorListResp* list = nullptr;
  err = Ask(client.get(), &req, &list, kLogs, &resp);
  if (err != kOrvErrNone) {
    return err;
  }
  const auto* handles = list->handle_list();
  const uint32_t count = handles != nullptr ? handles->size() : 0;
  ORV_LOGI("ORV_API: Received SENSOR_LIST of size %u.", count);
  OrvApiSensorList fresh;
  err = fresh.resize(count);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to allocate a sensor list of %u entries.", count);
    return err;
  }
  for (uint32_t i = 0; i < count; i++) {
    fresh[i] = FetchSensorInfo(client.get(), static_cast<uint32_t>(handles->Get(i)));
  }
  SetSensorInfo(&fresh);
  return kOrvErrNone;
}

OrvApiSensorInfo OrvApiImpl::FetchSensorInfo(OrvTransportClient* client, uint32_t handle) {
  OrvReq req;
  req.SetReqType(kOrvReqTypeSensorInfo);
  req.SetHandle(handle);
  static constexpr AskLogs kLogs{ANDROID_LOG_WARN, "ORV_API: Failed to send sensor info request for handle %u (%d)",
                                 "ORV_API: Failed to parse sensor info response for handle %u (%d)"};
  OrvResp resp;
  const OrvMsgSensorInfoResp* info = nullptr;
  if (Ask(client, &req, &info, kLogs, &resp, handle) != kOrvErrNone) {
    return {};
  }
  return {handle, info->sensor_type(), info->sensor_value(), 0};
}

OrvErr OrvApiImpl::FindServer(const OrvUuid* id, const char* failed_log,
                              refcount::reffed_ptr<OrvTransportClient>* client, uint32_t* handle) {
  *client = GetTransportClient();
  if (!*client) {
    ORV_LOGE("ORV_API: No transport_client set!");
    return kOrvErrNotAvailable;
  }
  OrvErr err = OrvClientGetServer(client->get(), id, handle);
  if (err != kOrvErrNone) {
    ORV_LOGE(failed_log, err);
  }
  return err;
}

bool OrvApiImpl::IsRegistryLoaded() {
  refcount::reffed_ptr<OrvTransportClient> client;
  uint32_t registry = 0;
  if (FindServer(&kOrvRegistryServerUuid, "ORV_API: Failed to get ORV registry server handle with err:%d.", &client,
                 &registry) != kOrvErrNone) {
    return false;
  }
  OrvRegistryGetReq req(kRegistryRootNode);
  req.SetHandle(registry);
  static constexpr AskLogs kLogs{ANDROID_LOG_WARN, "ORV_API: Failed to send get registry request (err:%d).",
                                 "ORV_API: Failed to get ORV registry response message (err:%d)."};
  OrvResp resp;
  const OrvMsgRegistryGetResp* node = nullptr;
  if (Ask(client.get(), &req, &node, kLogs, &resp) != kOrvErrNone) {
    return false;
  }
  const auto* props = node->props();
  if (props == nullptr) {
    return false;
  }
  for (size_t i = 0; i < props->size(); i++) {
    const OrvMsgRegistryProp* prop = props->Get(static_cast<flatbuffers::uoffset_t>(i));
    const char* name = nullptr;
    if (OrvFlatBuffersGetCString(prop->name(), &name) != kOrvErrNone) {
      ORV_LOGE("ORV_API: Failed to get property name @ %zu.", i);
      continue;
    }
    if (std::strcmp(name, kRegistryPropLoadedName) != 0) {
      continue;
    }
    const char* value = nullptr;
    if (OrvFlatBuffersGetCString(prop->value(), &value) != kOrvErrNone) {
      ORV_LOGE("ORV_API: Failed to get property value for %s.", name);
      return false;
    }
    return std::strcmp(value, kRegistryPropLoadedValue) == 0;
  }
  return false;
}

void OrvApiImpl::SetSensorInfo(OrvApiSensorList* list) {
  OrvLockGuard lock(list_mutex_);
  sensor_list_.clear();
  sensor_list_.swap(*list);
  list_generation_++;
}

void OrvApiImpl::ClearSensorList() {
  OrvLockGuard lock(list_mutex_);
  sensor_list_.clear();
  list_generation_++;
}

OrvErr OrvApiImpl::WatchConnection(OrvTransportClient* client, OrvEventListener** listener) {
  refcount::reffed_ptr<ConnectionWatch> watch = OrvMakeReffed<ConnectionWatch>(kOrvHeapMain, this);
  if (!watch) {
    return kOrvErrNoMem;
  }
  connection_watch_ = watch;
  OrvErr err = client->connection_event_type()->AddListenerRcCtx(
      worker_.get(), static_cast<OrvEventFn>(&OrvApiImpl::OrvConnectionEventHandler), watch.get(), listener);
  if (err != kOrvErrNone) {
    connection_watch_ = nullptr;
  }
  return err;
}

void OrvApiImpl::OrvConnectionEventHandler(void* ctx, OrvEvent* event) {
  auto* watch = static_cast<ConnectionWatch*>(static_cast<OrvRefCounted*>(ctx));
  OrvApiImpl* self = watch->api;
  if (watch != self->connection_watch_.get()) {
    // Queued before Reconnect replaced its client: the current client's own events tell its state.
    ORV_LOGD("ORV_API: Connection event of a replaced transport client ignored.");
    return;
  }
  self->OrvConnectionEventHandler(event);
}

void OrvApiImpl::OrvTransportClientReadyHandler(void* ctx, OrvEvent* event) {
  static_cast<OrvApiImpl*>(ctx)->OrvTransportClientReadyHandler(event);
}

void OrvApiImpl::OrvConnectionEventHandler(OrvEvent* event) {
  const bool connected = static_cast<OrvTransportConnectionEvent*>(event)->connected();
  ORV_LOGI("ORV_API: ORV transport %s connected.", connected ? "is" : "is not");
  if (initialized_.load(std::memory_order_acquire) && !connected) {
    // Its failures are logged where they happen; the next ready or connection event tries again.
    (void)Reconnect();
  }
}

void OrvApiImpl::OrvTransportClientReadyHandler(OrvEvent* event) {
  ORV_LOGI("ORV_API: ORV transport is ready.");
  // Not while Deinit takes the object down; failures are logged where they happen.
  if (initialized_.load(std::memory_order_acquire)) {
    (void)Reconnect();
  }
}

OrvErr OrvApiImpl::Reconnect() {
  ORV_LOGI("ORV_API: Reconnecting to the orv client.");
  ClearSensorList();
  if (callback_ != nullptr) {
    callback_->DisconnectCallback();
  }
  for (;;) {
    Disconnect();
    OrvErr err = Connect();
    if (err != kOrvErrNone) {
      return err;
    }
    err = LookUpServersWithRetry();
    if (err == kOrvErrNone) {
      break;
    }
    if (Stopping()) {
      return err;
    }
    // Connected to a co-processor that is still starting: no later event would come, so connect
    // afresh and look again until it answers or the object goes.
    ORV_LOGW("ORV_API: Servers not found after reconnecting (%d); connecting again.", err);
  }
  if (callback_ != nullptr) {
    callback_->ConnectCallback();
  }
  ORV_LOGI("ORV_API: Successfully reconnected to the orv client.");
  return kOrvErrNone;
}

void OrvApiImpl::Disconnect() {
  refcount::reffed_ptr<OrvTransportClient> client;
  {
    OrvLockGuard lock(client_mutex_);
    client = transport_client_;
  }
  if (message_listener_ != nullptr) {
    client->msg_received_event_type()->RemoveListener(message_listener_);
    message_listener_ = nullptr;
  }
  if (connection_listener_ != nullptr) {
    // On the pending client when there is one (the two never both hold listeners).
    OrvTransportClient* listened = pending_transport_client_ ? pending_transport_client_.get() : client.get();
    listened->connection_event_type()->RemoveListener(connection_listener_);
    connection_listener_ = nullptr;
    connection_watch_ = nullptr;
  }
  if (ready_listener_ != nullptr) {
    pending_transport_client_->transport_ready()->event_type_->RemoveListener(ready_listener_);
    ready_listener_ = nullptr;
  }
  if (client) {
    client->Disconnect();
  }
  {
    OrvLockGuard lock(client_mutex_);
    transport_client_ = nullptr;
  }
  client = nullptr;
  pending_transport_client_ = nullptr;
}

OrvErr OrvApiImpl::GetSensorInfo(OrvSensorType type, unsigned int priority, OrvApiSensorInfo* out) {
  Entry entry;
  if (!TakeEntry(type, priority, &entry)) {
    return kOrvErrNotFound;
  }
  *out = entry.info;
  return kOrvErrNone;
}

long OrvApiImpl::FindEntryLocked(OrvSensorType type, unsigned int priority) const {
  for (unsigned long i = 0; i < sensor_list_.size(); i++) {
    if (sensor_list_[i].sensor_type == type && sensor_list_[i].priority == priority) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

bool OrvApiImpl::TakeEntry(OrvSensorType type, unsigned int priority, Entry* out) {
  OrvLockGuard lock(list_mutex_);
  out->index = FindEntryLocked(type, priority);
  if (out->index < 0) {
    return false;
  }
  out->info = sensor_list_[static_cast<unsigned long>(out->index)];
  out->generation = list_generation_;
  return true;
}

bool OrvApiImpl::TakeEntryOrLog(OrvSensorType type, unsigned int priority, Entry* out) {
  if (TakeEntry(type, priority, out)) {
    return true;
  }
  ORV_LOGE("ORV_API: %d:%d sensor not found", type, priority);
  return false;
}

void OrvApiImpl::SetSamplingId(const Entry& entry, uint32_t sampling_id) {
  OrvLockGuard lock(list_mutex_);
  // A list rebuilt since belongs to a new connection, on which the old request does not exist.
  if (entry.generation == list_generation_) {
    sensor_list_[static_cast<unsigned long>(entry.index)].sampling_id = sampling_id;
  }
}

OrvErr OrvApiImpl::StartSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                                 OrvSensorReportingMode mode, unsigned int priority, unsigned int client_id,
                                 bool non_wake_up) {
  OrvLockGuard sampling(sampling_mutex_);
  Entry entry;
  if (!TakeEntryOrLog(type, priority, &entry)) {
    return kOrvErrNotFound;
  }
  if (entry.info.sampling_id != 0) {
    ORV_LOGW("ORV_API: %d:%d sensor is already started", type, priority);
    return kOrvErrExists;
  }
  OrvStartSamplingReq req;
  req.SetHandle(entry.info.server_handle);
  req.SetNonWakeUp(non_wake_up);
  req.reporting_mode = mode;
  req.period_ns = static_cast<int64_t>(period_ns);
  req.max_latency_ns = max_latency_ns;
  req.non_wake_up = non_wake_up;
  req.client_id = client_id;
  OrvResp resp;
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = Exchange(&req, &resp, &resp_err);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to send start sampling request (%d)", err);
    return kOrvErrClient;
  }
  // A timeout or an error answer leaves `resp` without a message: it fails here. An error answer
  // is the co-processor's refusal, named first so that the failure below has its reason.
  if (resp_err != kOrvErrNone) {
    ORV_LOGE("ORV_API: The co-processor refused to start sensor %u,%u (%d)", static_cast<unsigned>(type), priority,
             resp_err);
  }
  const OrvMsgStartSamplingResp* started = nullptr;
  err = OrvRespGetMsg(&resp, &started);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to parse start sampling response (%d)", err);
    return kOrvErrClient;
  }
  SetSamplingId(entry, started->sampling_id());
  return kOrvErrNone;
}

OrvErr OrvApiImpl::ReconfigSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                                    unsigned int priority) {
  OrvLockGuard sampling(sampling_mutex_);
  Entry entry;
  if (!TakeEntry(type, priority, &entry) || entry.info.sampling_id == 0) {
    ORV_LOGE("ORV_API: %d:%d sensor not found", type, priority);
    return kOrvErrNotFound;
  }
  OrvReconfigSamplingReq req;
  req.SetHandle(entry.info.server_handle);
  req.sampling_id = entry.info.sampling_id;
  req.period_ns = static_cast<int64_t>(period_ns);
  req.max_latency_ns = max_latency_ns;
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = Exchange(&req, nullptr, &resp_err);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to send reconfig sampling request (%d)", err);
    return kOrvErrClient;
  }
  return kOrvErrNone;
}

OrvErr OrvApiImpl::StopSampling(OrvSensorType type, unsigned int priority) {
  OrvLockGuard sampling(sampling_mutex_);
  Entry entry;
  if (!TakeEntryOrLog(type, priority, &entry)) {
    return kOrvErrNotFound;
  }
  if (entry.info.sampling_id == 0) {
    return kOrvErrNotFound;
  }
  OrvStopSamplingReq req;
  req.SetHandle(entry.info.server_handle);
  req.sampling_id = entry.info.sampling_id;
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = Exchange(&req, nullptr, &resp_err);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_API: Failed to send stop sampling request (%d)", err);
  }
  // Stopped for this client whatever the co-processor made of it.
  SetSamplingId(entry, 0);
  return kOrvErrNone;
}

refcount::reffed_ptr<OrvTransportClient> OrvApiImpl::GetTransportClient() {
  OrvLockGuard lock(client_mutex_);
  return transport_client_;
}

OrvErr OrvApiImpl::Exchange(OrvReq* req, OrvResp* resp, OrvErr* resp_err) {
  *resp_err = kOrvErrNone;
  refcount::reffed_ptr<OrvTransportClient> client = GetTransportClient();
  if (!client) {
    ORV_LOGE("ORV_API: No transport_client set!");
    return kOrvErrNotAvailable;
  }
  return client->SendSyncRequest(req, resp, kRequestTimeoutNs, resp_err);
}

OrvErr OrvApiImpl::RunOnWorker(OrvWorker::Fn fn, void* ctx) {
  if (!worker_) {
    return kOrvErrNotAvailable;
  }
  return worker_->RunAndWait(fn, ctx);
}

OrvErr OrvApiImpl::SendSyncRequest(OrvReq* req, OrvResp* resp) {
  if (req == nullptr) {
    ORV_LOGE("ORV_API: Cannot send synced request, req is NULL!");
    return kOrvErrInvalidData;
  }
  OrvErr resp_err = kOrvErrNone;
  OrvErr err = Exchange(req, resp, &resp_err);
  return err != kOrvErrNone ? err : resp_err;
}

void OrvApiImpl::HandleOrvEvent(void* ctx, OrvEvent* event) {
  if (ctx == nullptr || event == nullptr) {
    return;
  }
  auto* cb = static_cast<OrvApiCallbackInterface*>(ctx);
  const auto* msg = static_cast<const OrvTransportMsgEvent*>(event);
  refcount::reffed_ptr<OrvSensorSampleReport> report = CreateSensorSampleReport(msg);
  if (report) {
    DispatchSensorSampleReport(*cb, *report);
    return;
  }
  // A raw message that is no sample report carries no event table: nothing to hand on.
  const OrvMsgEvent* table = msg->event();
  if (table == nullptr) {
    return;
  }
  cb->UnhandledOrvMsgCallback(table->type(), table->data());
}

void OrvApiImpl::DispatchSensorSampleReport(OrvApiCallbackInterface& cb, const OrvSensorSampleReport& report) {
  const int count = report.GetSampleCount();
  if (count < 1) {
    ORV_LOGV("ORV_API: Sample count (%d) is too small in the report", count);
    return;
  }
  OrvSampleEvent sample{};
  OrvErr err = report.GetSample(count - 1, &sample);
  if (err != kOrvErrNone) {
    ORV_LOGW("ORV_API: Failed to get sample for OrvMsgEventType_kSensorReport (%d)", err);
    return;
  }
  OrvVector<float, kOrvHeapMain> values;
  err = values.resize(sample.value_count);
  if (err != kOrvErrNone) {
    ORV_LOGW("ORV_API: Failed to allocate the values of a sample (%d)", err);
    return;
  }
  for (uint32_t i = 0; i < sample.value_count; i++) {
    values[i] = sample.values[i];
  }
  cb.SensorEventCallback(report.GetSensorType(), values);
}

}  // namespace orv
