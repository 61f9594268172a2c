/*
 * Answers pavo requests, pushes pavo events to a client and keeps the usage figures behind the
 * answers. ProcessReq queues a request to the worker, where ProcessPavoReq picks a handler that
 * takes the figures out under their lock and sends them as a nested flatbuffer. Events go through
 * the worker too, but are held in a fixed array while the AP is suspended and sent after it
 * resumes. The Log methods feed the figures, which are split over several mutexes. The manager at
 * the end creates the server, publishes it under the critical mutex and takes it down when a
 * registry property asks for it.
 */
#include "services/orv_pavo_server_mgr.h"

#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_startup_mgr.h"
#include "msg/orv_fbb.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_tx_msg.h"

namespace orv {

// Both slots are read and written under the critical mutex. Being constinit, they are null before
// any dynamic initialization runs, so an early GetPavoServer returns null.
constinit refcount::reffed_ptr<OrvPavoServer> OrvPavoServerMgr::pavo_server_;
constinit refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> OrvPavoServerMgr::reg_listener_;

namespace {

// Node added or property changed, at exactly "/pavo".
constexpr unsigned int kPavoEventMask = (1u << OrvRegistryEvent::kNodeAdded) | (1u << OrvRegistryEvent::kPropChanged);

// The queue records, in the order of their request types.
enum Queue : int { kMsgQueue = 0, kWorkQueue, kEventQueue, kQueueCount };

OrvErr GetDefaultWorker(refcount::reffed_ptr<OrvWorker>* out) {
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  return work_mgr != nullptr ? work_mgr->GetDefaultWorker(out) : kOrvErrNotAvailable;
}

// Finishes `inner` and copies it as the data vector of `outer`, whose table starts here.
template <class Outer, class Inner>
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> Nest(OrvFbb<Outer>* outer, OrvFbb<Inner>* inner) {
  // The bytes are copied into the outer buffer, so `inner` may go out of scope afterwards. A
  // flatbuffer cannot build a vector while a table is open, so this must run before the first
  // field is added to `outer`.
  return OrvFbbCreateNested(outer->Fbb(), inner->Data(), inner->Size());
}

}  // namespace

// A request or an event on its way to the server's worker; the clone holds its own references.
template <class Item>
class OrvPavoServer::PavoWorkData : public OrvWorkData {
 public:
  PavoWorkData(Item* item, OrvPavoServer* server) : item_(item), server_(server) {}
  // Builds the copy in storage provided by the caller. The copy constructor is private, so code
  // outside the class can duplicate the data only through Clone.
  void Clone(OrvWorkData* dst) const override { new (dst) PavoWorkData(*this); }
  refcount::reffed_ptr<Item> item_;
  refcount::reffed_ptr<OrvPavoServer> server_;

 private:
  PavoWorkData(const PavoWorkData&) = default;
};

// Each step runs only if `err` is still clear, and the failures share one exit that calls Deinit.
// A missing power manager or startup precondition is not an error: that listener is simply left
// out.
OrvErr OrvPavoServer::Init() {
  refcount::reffed_ptr<OrvWorker> worker;
  OrvErr err = GetDefaultWorker(&worker);
  if (err == kOrvErrNone) {
    SetWorker(worker.get());
  }
  OrvPowerMgrInst* power = OrvPowerMgr::inst_;
  if (err == kOrvErrNone && power != nullptr && power->ap_power_event_type_) {
    // The event type is kept as a member because Deinit needs it to remove the listener again.
    ap_power_event_type_ = power->ap_power_event_type_;
    // Each posted call holds a reference on the server, so a late call never finds it gone.
    err = ap_power_event_type_->AddListenerRcCtx(worker.get(), &ApPowerEventHandler, this, &ap_power_listener_);
  }
  refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kVirtualDevicesReady);
  if (err == kOrvErrNone && ready && ready->event_type_) {
    startup_event_type_ = ready->event_type_;
    err = startup_event_type_->AddListenerRcCtx(worker.get(), &OnVirtualDevicesReady, this, &startup_listener_);
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  // The measuring periods start only once the setup has succeeded.
  ResetBookkeeping();
  return kOrvErrNone;
}

// Also serves as the cleanup of a partly finished Init: the transport and each listener are
// checked before use and cleared afterwards, so a second call finds nothing left to undo.
void OrvPavoServer::Deinit() {
  // Taken out, so that a second run sends nothing; sent at once whatever the AP state.
  refcount::reffed_ptr<OrvTransportServer> transport;
  {
    OrvLockGuard lock(mutex_);
    transport = std::move(client_transport_);
  }
  if (transport) {
    OrvPavoEventData shutdown{};
    shutdown.type = kOrvPavoEventShutdown;
    // Nothing is retried on the way down; the send counts in the server's statistics.
    (void)SendEventOn(transport.get(), shutdown);
  }
  monitor_.Deinit();
  if (ap_power_listener_ != nullptr) {
    ap_power_event_type_->RemoveListener(ap_power_listener_);
    ap_power_listener_ = nullptr;
  }
  ap_power_event_type_ = nullptr;
  if (startup_listener_ != nullptr) {
    startup_event_type_->RemoveListener(startup_listener_);
    startup_listener_ = nullptr;
  }
  startup_event_type_ = nullptr;
  // From here on ProcessReq and Report find no worker and give up with kOrvErrNotAvailable instead
  // of queuing work.
  SetWorker(nullptr);
}

void OrvPavoServer::OnVirtualDevicesReady(void* server, OrvEvent*) {
  // The monitor logs each of its failures; the server serves without it.
  (void)static_cast<OrvPavoServer*>(server)->InitGatingContextMonitor();
}

// ---- Requests ---------------------------------------------------------------------------------

OrvErr OrvPavoServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() != kOrvReqTypePavo) {
    return OrvServer::ProcessReq(req);
  }
  refcount::reffed_ptr<OrvWorker> w = worker();
  // The work data refers to both the request and the server, so both outlive this call until the
  // handler has run.
  OrvErr err = w ? w->EnqueueClone<&PavoReqWorkHandler>(PavoReqWorkData(req, this)) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue work to process pavo request.");
  }
  return err;
}

void OrvPavoServer::PavoReqWorkHandler(PavoReqWorkData* data) {
  // A request that fails gets no answer: its failure was logged where it arose, and the
  // requester's wait ends at its own timeout.
  (void)data->server_->ProcessPavoReq(data->item_.get());
}

OrvErr OrvPavoServer::ProcessPavoReq(OrvServerReq* req) {
  const OrvMsgPavoReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // The three queue types share one handler, which gets the type to select the record and to label
  // the answer.
  switch (msg->type()) {
    case kOrvPavoReqInit:
      return ProcessPavoInitReq(req);
    case kOrvPavoReqPeakMips:
      return ProcessPavoPeakMipsReq(req);
    case kOrvPavoReqMsgQueue:
    case kOrvPavoReqWorkQueue:
    case kOrvPavoReqEventQueue:
      return ProcessPavoQueueStressReq(req, msg->type());
    case kOrvPavoReqMemPressure:
      return ProcessPavoMemPressureReq(req);
    case kOrvPavoReqIpcError:
      return ProcessPavoIpcErrorReq(req);
    case kOrvPavoReqSensorUsage:
      return ProcessPavoSensorUsageReq(req);
    case kOrvPavoReqGatingContext:
      return ProcessPavoGatingContextReq(req);
    default:
      ORV_LOGW("Unknown pavo request.");
      return kOrvErrUnsupported;
  }
}

// With null `data` the response goes out without a payload, and `type` is then not sent either;
// the init answer and an empty sensor usage report use this. If the payload cannot be built, the
// error is returned and nothing is sent.
OrvErr OrvPavoServer::SendPavoResp(OrvServerReq* req, OrvMsgPavoReqType type, const uint8_t* data, size_t size) {
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypePavo);
  if (data != nullptr) {
    OrvFbb<OrvMsgPavoRespBuilder> payload;
    // Room for the data plus the frame is reserved up front, so a shortage of memory shows up here
    // as an error before anything is built.
    OrvErr err = payload.Reserve(size + kOrvFbbFrameSlack);
    if (err != kOrvErrNone) {
      return err;
    }
    // The vector has to be complete before Table() is used, since flatbuffers do not allow a
    // vector to be built inside an open table.
    auto vec = OrvFbbCreateNested(payload.Fbb(), data, size);
    payload.Table()->add_type(type);
    payload.Table()->add_data(vec);
    err = resp.SetPayload(&payload);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return SendResp(req, &resp);
}

OrvErr OrvPavoServer::ProcessPavoInitReq(OrvServerReq* req) {
  {
    OrvLockGuard lock(mutex_);
    // There is one event client at a time: a later init request replaces the transport of an
    // earlier one, and the following events go to the new one.
    client_transport_.reset(req->Transport());
  }
  return SendPavoResp(req, kOrvPavoReqInit, nullptr, 0);
}

// ---- Events -----------------------------------------------------------------------------------

bool OrvPavoServer::ApSuspended() {
  OrvPowerMgrInst* power = OrvPowerMgr::inst_;
  return power != nullptr && power->ap_power_state() == kOrvApPowerStateSuspended;
}

void OrvPavoServer::ReportPavoProxEvent(const OrvPavoProxEvent& event) {
  OrvPavoEventData data{};
  data.type = kOrvPavoEventProx;
  data.prox = event;
  Report(data, "Dropped pavo prox event.", "Failed to create pavo prox event.");
}

void OrvPavoServer::ReportPavoRuntimeError(OrvMsgPavoRuntimeErrorType kind, int first, int second, int third) {
  OrvPavoEventData data{};
  data.type = kOrvPavoEventRuntimeError;
  data.error_kind = kind;
  // The three values travel as single bytes, so only the low 8 bits are kept: 300 arrives as 44.
  data.first = static_cast<uint8_t>(first);
  data.second = static_cast<uint8_t>(second);
  data.third = static_cast<uint8_t>(third);
  Report(data, "Droped pavo runtime error event.", "Failed to create pavo runtime error event.");
}

// Either holds the event or queues it to the worker. The caller gets no result, so each failure is
// logged here, with texts that name the kind of event.
void OrvPavoServer::Report(const OrvPavoEventData& event, const char* dropped_log, const char* no_mem_log) {
  bool dropped = false;
  {
    // The state is read and the event held under the lock the release takes: a resume's release
    // either runs after this hold and sends the event, or ran before and the state read here is
    // no longer suspended.
    OrvLockGuard lock(mutex_);
    if (ApSuspended()) {
      // When the array is full the new event is dropped and the older ones stay, so what is sent
      // after the resume is the start of the suspended stretch.
      if (held_count_ < kMaxHeldEvents) {
        held_[held_count_++] = event;
      } else {
        dropped = true;
      }
      if (dropped) {
        ORV_LOGW("%s", dropped_log);
      }
      return;
    }
  }
  // The event is copied to the heap the server itself lives in, because the caller's object may be
  // gone when the worker gets to it.
  refcount::reffed_ptr<OrvPavoEvent> queued = OrvMakeReffed<OrvPavoEvent>(GetOrvHeap(this), event);
  if (!queued) {
    ORV_LOGE("%s", no_mem_log);
    return;
  }
  refcount::reffed_ptr<OrvWorker> w = worker();
  OrvErr err = w ? w->EnqueueClone<&PavoEventWorkHandler>(PavoEventWorkData(queued.get(), this)) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue work to send pavo event.");
  }
}

void OrvPavoServer::PavoEventWorkHandler(PavoEventWorkData* data) {
  // Events held before this one go first.
  data->server_->ReleaseHeldEvents();
  // Without a client the event is dropped; a failed send is not retried.
  (void)data->server_->SendPavoEventMsg(data->item_->data_);
}

// Runs for each AP power event, whatever the new state; ReleaseHeldEvents checks the state itself.
void OrvPavoServer::ApPowerEventHandler(void* server, OrvEvent*) { static_cast<OrvPavoServer*>(server)->ReleaseHeldEvents(); }

// Empties the array under the lock and sends from a local copy, because SendPavoEventMsg takes
// mutex_ itself. The order of arrival is kept. Example: with two events held, a call while still
// suspended returns and leaves both; the call after the resume sets the count to 0 and sends
// held_[0], then held_[1].
void OrvPavoServer::ReleaseHeldEvents() {
  OrvPavoEventData taken[kMaxHeldEvents];
  uint32_t n = 0;
  {
    OrvLockGuard lock(mutex_);
    if (held_count_ == 0 || ApSuspended()) {
      return;
    }
    n = held_count_;
    for (uint32_t i = 0; i < n; ++i) {
      taken[i] = held_[i];
    }
    held_count_ = 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // The count is back at 0 whatever the sends give.
    (void)SendPavoEventMsg(taken[i]);
  }
}

uint32_t OrvPavoServer::held_count() {
  OrvLockGuard lock(mutex_);
  return held_count_;
}

OrvErr OrvPavoServer::SendPavoEventMsg(const OrvPavoEventData& event) {
  refcount::reffed_ptr<OrvTransportServer> transport;
  {
    OrvLockGuard lock(mutex_);
    // Copying the reference under the lock keeps the transport alive during the send, even if an
    // init request or Deinit replaces the member meanwhile.
    transport = client_transport_;
  }
  if (!transport) {
    return kOrvErrNotAvailable;
  }
  return SendEventOn(transport.get(), event);
}

// Builds from the inside out: the event's own table goes as bytes into the pavo event, that one
// into the general event message, and this into the transmitted message. It takes the transport as
// a parameter so that Deinit can still send after it has emptied client_transport_.
OrvErr OrvPavoServer::SendEventOn(OrvTransportServer* transport, const OrvPavoEventData& event) {
  OrvFbb<OrvMsgPavoEventBuilder> pavo;
  if (event.type == kOrvPavoEventRuntimeError) {
    OrvFbb<OrvMsgPavoRuntimeErrorBuilder> table;
    table.Table()->add_kind(event.error_kind);
    table.Table()->add_first(event.first);
    table.Table()->add_third(event.third);
    table.Table()->add_second(event.second);
    auto data = Nest(&pavo, &table);
    pavo.Table()->add_data(data);
  } else if (event.type == kOrvPavoEventProx) {
    const OrvPavoProxEvent& p = event.prox;
    OrvFbb<OrvMsgPavoProxEventBuilder> table;
    OrvMsgPavoProxEventBuilder* b = table.Table();
    b->add_event_reason(static_cast<uint8_t>(p.event_reason));
    b->add_display_state(static_cast<uint8_t>(p.display_state));
    b->add_prev_display_state(static_cast<uint8_t>(p.prev_display_state));
    b->add_refresh_rate(static_cast<int32_t>(p.refresh_rate));
    b->add_brightness(static_cast<int32_t>(p.brightness));
    b->add_prox_state(static_cast<uint8_t>(p.prox_state));
    b->add_prev_prox_state(static_cast<uint8_t>(p.prev_prox_state));
    b->add_prox_power_mode(static_cast<uint8_t>(p.prox_power_mode));
    b->add_pdata0(p.pdata0);
    b->add_pdata1(p.pdata1);
    b->add_baseline0(p.baseline0);
    b->add_baseline1(p.baseline1);
    b->add_pxavg(static_cast<int32_t>(p.pxavg));
    b->add_pbsln(static_cast<int32_t>(p.pbsln));
    b->add_lux(p.lux);
    b->add_ir(p.ir);
    b->add_spare(p.spare);
    auto data = Nest(&pavo, &table);
    pavo.Table()->add_data(data);
  }
  // Comes after the branches because adding a field opens the table, and the nested data must be
  // in the buffer by then. A shutdown event takes neither branch and carries its type alone.
  pavo.Table()->add_type(event.type);
  OrvFbb<OrvMsgEventBuilder> wrapper;
  auto data = Nest(&wrapper, &pavo);
  wrapper.Table()->add_type(kOrvMsgEventTypePavo);
  wrapper.Table()->add_data(data);
  OrvTxMsg msg;
  msg.SetType(kOrvMsgTypeEvent);
  OrvErr err = msg.SetData(wrapper.Data(), wrapper.Size());
  return err != kOrvErrNone ? err : SendMsg(transport, &msg);
}

// ---- Bookkeeping ------------------------------------------------------------------------------

void OrvPavoServer::ResetBookkeeping() {
  // One time stamp serves the peak and both heap records, so their periods begin together. Each
  // mutex is released before the next is taken, which leaves no lock order to keep.
  uint64_t now = OrvGetCurrentTimeTicks();
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    peak_ = OrvPavoPeakMipsState();
    peak_.peak_start = now;
    for (OrvPavoQueueStress& q : queues_) {
      q = OrvPavoQueueStress();
    }
    ipc_tx_ = 0;
    ipc_failed_ = 0;
  }
  {
    OrvLockGuard lock(main_pressure_mutex_);
    main_pressure_.Reset(now);
  }
  OrvLockGuard lock(low_power_pressure_mutex_);
  low_power_pressure_.Reset(now);
}

void OrvPavoServer::LogPeakMipsState(bool in_peak, uint64_t time) {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  peak_.Log(in_peak, time);
}

// `queue` must be one of the Queue enumerators, as it is not checked before indexing.
void OrvPavoServer::LogQueueState(int queue, const OrvPavoQueueState& s) {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  queues_[queue].Save(s);
}

// Only the work queue supplies an enqueue time; the message and event queues pass 0.
void OrvPavoServer::LogMsgQueueState(bool enqueued, uint64_t time) { LogQueueState(kMsgQueue, {enqueued, time, 0}); }

void OrvPavoServer::LogWorkQueueState(bool enqueued, uint64_t time, uint64_t enqueue_time) {
  LogQueueState(kWorkQueue, {enqueued, time, enqueue_time});
}

void OrvPavoServer::LogEventQueueState(bool enqueued, uint64_t time) {
  LogQueueState(kEventQueue, {enqueued, time, 0});
}

// Each of the two heaps has its own mutex, so logging for one does not wait for the other. Changes
// in other heaps are ignored.
void OrvPavoServer::LogHeapUsageChange(OrvHeapEnum heap, uint64_t time, uint64_t used, uint64_t total) {
  if (heap == kOrvHeapMain) {
    OrvLockGuard lock(main_pressure_mutex_);
    main_pressure_.LogUsage(time, used, total);
  } else if (heap == kOrvHeapLowPower) {
    OrvLockGuard lock(low_power_pressure_mutex_);
    low_power_pressure_.LogUsage(time, used, total);
  }
}

void OrvPavoServer::LogIpcTx(bool success) {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  // A failed transmission counts in both figures: ten sends of which two fail give 10 and 2.
  ++ipc_tx_;
  if (!success) {
    ++ipc_failed_;
  }
}

// Finds the entry for this type, id and client kind, or appends one whose period starts now. The
// caller must hold usage_mutex_ and must not keep the pointer beyond it, since a later append may
// move the entries. Null means that the entry could not be added.
OrvPavoServer::SensorUsage* OrvPavoServer::SensorUsageFor(uint8_t sensor_type, uint32_t sensor_id,
                                                          SensorClientType kind) {
  for (SensorUsage& u : usage_) {
    if (u.sensor_type == sensor_type && u.sensor_id == sensor_id && u.client_kind == kind) {
      return &u;
    }
  }
  SensorUsage u;
  u.sensor_type = sensor_type;
  u.sensor_id = sensor_id;
  u.client_kind = kind;
  u.period_start = OrvGetCurrentTimeTicks();
  if (usage_.push_back(u) != kOrvErrNone) {
    return nullptr;
  }
  return &usage_[usage_.size() - 1];
}

void OrvPavoServer::LogSensorEnable(uint8_t sensor_type, uint32_t sensor_id, SensorClientType kind, bool enable) {
  {
    OrvLockGuard lock(usage_mutex_);
    SensorUsage* u = SensorUsageFor(sensor_type, sensor_id, kind);
    if (u == nullptr) {
      return;
    }
    u->LogEnable(enable, OrvGetCurrentTimeTicks());
  }
  // Done after usage_mutex_ is released, because the monitor takes the critical mutex. Only one
  // client kind drives the monitor; the others are just counted.
  if (kind == kMonitorClientKind) {
    monitor_.OnSensorEnable(sensor_type, enable);
  }
}

void OrvPavoServer::LogSensorSampleGenerated(uint32_t sensor_type, uint32_t sensor_id, SensorClientType kind) {
  OrvLockGuard lock(usage_mutex_);
  // The type is narrowed to 8 bits to match the key that LogSensorEnable uses, so both methods
  // reach the same entry.
  SensorUsage* u = SensorUsageFor(static_cast<uint8_t>(sensor_type), sensor_id, kind);
  if (u != nullptr) {
    ++u->sample_count;
  }
}

OrvErr OrvPavoServer::ProcessPavoPeakMipsReq(OrvServerReq* req) {
  uint64_t now = OrvGetCurrentTimeTicks();
  uint64_t peak = 0;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    // Only the figure is taken under the critical mutex; converting and sending happen after it is
    // released. The other report handlers that use this mutex do the same.
    peak = peak_.TakeDuration(now);
  }
  OrvFbb<OrvMsgPavoPeakMipsStateBuilder> result;
  result.Table()->add_peak_ms(static_cast<int64_t>(OrvPavoTicksToMs(peak)));
  return SendPavoResp(req, kOrvPavoReqPeakMips, result.Data(), result.Size());
}

OrvErr OrvPavoServer::ProcessPavoQueueStressReq(OrvServerReq* req, OrvMsgPavoReqType type) {
  // This check guards the index below. The record is the distance from the message queue type: the
  // type one above it gives index 1, the work queue.
  if (type < kOrvPavoReqMsgQueue || type >= kOrvPavoReqMsgQueue + kQueueCount) {
    ORV_LOGW("Unknown queue type.");
    return kOrvErrUnsupported;
  }
  uint64_t now = OrvGetCurrentTimeTicks();
  OrvPavoQueueReport r;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    r = queues_[type - kOrvPavoReqMsgQueue].TakeReport(now);
  }
  OrvFbb<OrvMsgPavoQueueStateBuilder> result;
  OrvMsgPavoQueueStateBuilder* b = result.Table();
  b->add_busy_ms(static_cast<int32_t>(OrvPavoTicksToMs(r.busy)));
  b->add_backlog_ms(static_cast<int32_t>(OrvPavoTicksToMs(r.backlog)));
  b->add_max_depth(static_cast<int32_t>(r.max_depth));
  b->add_excess_ms(static_cast<int32_t>(OrvPavoTicksToMs(r.excess)));
  // Unlike the other durations this one is sent in nanoseconds, and only its low 32 bits are kept.
  b->add_max_latency_ns(static_cast<int32_t>(static_cast<uint32_t>(OrvTicksToNs(r.max_latency))));
  return SendPavoResp(req, type, result.Data(), result.Size());
}

OrvErr OrvPavoServer::ProcessPavoMemPressureReq(OrvServerReq* req) {
  constexpr int kLevels = MemoryPressure::kLevels;
  // One array for both heaps: the main heap's levels come first and the low-power heap's start at
  // index kLevels. The receiver depends on this layout, so both calls must keep to their half.
  OrvPavoMemPressureData data[2 * kLevels];
  uint64_t now = OrvGetCurrentTimeTicks();
  {
    OrvLockGuard lock(main_pressure_mutex_);
    main_pressure_.TakeReport(now, 2, data);
  }
  {
    OrvLockGuard lock(low_power_pressure_mutex_);
    low_power_pressure_.TakeReport(now, 1, data + kLevels);
  }
  OrvFbb<OrvMsgPavoMemPressureBuilder> result;
  auto vec = result.Fbb().CreateVectorOfStructs(data, 2 * kLevels);
  result.Table()->add_data(vec);
  return SendPavoResp(req, kOrvPavoReqMemPressure, result.Data(), result.Size());
}

OrvErr OrvPavoServer::ProcessPavoIpcErrorReq(OrvServerReq* req) {
  uint64_t tx = 0;
  uint64_t failed = 0;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    // Reading and clearing happen under one lock, so a transmission logged at the same moment
    // counts in this period or in the next, but not in both and not in neither.
    tx = std::exchange(ipc_tx_, 0);
    failed = std::exchange(ipc_failed_, 0);
  }
  OrvFbb<OrvMsgPavoIpcErrorRateBuilder> result;
  result.Table()->add_transmissions(static_cast<int32_t>(static_cast<uint32_t>(tx)));
  result.Table()->add_failed(static_cast<int32_t>(static_cast<uint32_t>(failed)));
  return SendPavoResp(req, kOrvPavoReqIpcError, result.Data(), result.Size());
}

OrvErr OrvPavoServer::ProcessPavoSensorUsageReq(OrvServerReq* req) {
  OrvVector<OrvPavoSensorUsageData, kOrvHeapMain> data;
  OrvErr err = kOrvErrNone;
  {
    OrvLockGuard lock(usage_mutex_);
    // With no entries the answer is sent without a payload instead of with an empty vector.
    if (usage_.size() == 0) {
      return SendPavoResp(req, kOrvPavoReqSensorUsage, nullptr, 0);
    }
    // The room is made before any entry is read: if this fails, no TakeReport has run and the
    // figures stay for the next request.
    err = data.resize(usage_.size());
    if (err == kOrvErrNone) {
      uint64_t now = OrvGetCurrentTimeTicks();
      for (unsigned long i = 0; i < usage_.size(); ++i) {
        data[i] = usage_[i].TakeReport(now);
      }
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgPavoSensorUsageBuilder> result;
  // The size of this report grows with the number of entries, so the space is reserved first and a
  // shortage ends the request with an error.
  err = result.Reserve(data.size() * sizeof(OrvPavoSensorUsageData) + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  auto vec = result.Fbb().CreateVectorOfStructs(data.data(), data.size());
  result.Table()->add_data(vec);
  return SendPavoResp(req, kOrvPavoReqSensorUsage, result.Data(), result.Size());
}

OrvErr OrvPavoServer::ProcessPavoGatingContextReq(OrvServerReq* req) {
  // The position in the array identifies the scenario to the receiver, so the order must follow
  // ContextScenario. Each call locks on its own, so the two periods end at slightly different
  // times.
  OrvPavoGatingContextData data[OrvPavoGatingContextMonitor::kScenarioCount] = {
      monitor_.GetScenarioResult(OrvPavoGatingContextMonitor::kProxCovered),
      monitor_.GetScenarioResult(OrvPavoGatingContextMonitor::kInMotion)};
  OrvFbb<OrvMsgPavoGatingContextBuilder> result;
  auto vec = result.Fbb().CreateVectorOfStructs(data, OrvPavoGatingContextMonitor::kScenarioCount);
  result.Table()->add_data(vec);
  return SendPavoResp(req, kOrvPavoReqGatingContext, result.Data(), result.Size());
}

// ---- Manager ----------------------------------------------------------------------------------

OrvErr OrvPavoServerMgr::Init() {
  auto server = OrvMakeReffed<OrvPavoServer>(kOrvHeapLowPower);
  if (!server) {
    ORV_LOGE("Failed to create a ORV pavo server.");
    return kOrvErrNoMem;
  }
  OrvErr err = server->Init();
  // Added through a local slot: the manager's slot is published under the critical mutex.
  refcount::reffed_ptr<OrvPavoServer> added;
  if (err == kOrvErrNone) {
    err = OrvAddOwnedServer(&added, std::move(server));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    pavo_server_ = std::move(added);
  }
  // Without a registry the server stays up and has no listener. With one, a failed registration
  // counts as an error and takes the server down again.
  if (OrvRegistryMgr::inst_ != nullptr) {
    refcount::reffed_ptr<OrvWorker> worker;
    err = GetDefaultWorker(&worker);
    refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener;
    if (err == kOrvErrNone) {
      listener = OrvRegistryMgr::RegisterEventListener(
          kPavoRegNodePath, kPavoEventMask, [](void*, OrvRegistryEvent*) { OnRegistryUpdate(); }, nullptr, worker);
      err = listener ? kOrvErrNone : kOrvErrNotAvailable;
    }
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    // The swap leaves any earlier listener in the local variable. The lock is declared after it
    // and so is released first, which means the old listener is dropped outside the critical
    // mutex.
    std::swap(reg_listener_, listener);
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvPavoServerMgr::Deinit() {
  refcount::reffed_ptr<OrvPavoServer> server;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    // Moving the slot out under the lock settles who does the teardown: if two calls meet, only
    // one gets the server and the other returns below. GetPavoServer gives null from this point
    // on.
    server = std::move(pavo_server_);
    if (server) {
      listener = std::move(reg_listener_);
    }
  }
  if (!server) {
    return;
  }
  // Runs without the critical mutex, on the local reference taken above.
  OrvRemoveOwnedServer(&server);
  // Dropped from inside its own callback when "disable_for_debug" took the server down: the
  // registry's posted call holds its entry, so the call finishes safely.
  listener = nullptr;
}

// Runs on the default worker for each matching registry event. A missing registry, node or
// property, or a value of 0, leaves the server running; any other value takes it down. Setting the
// property back to 0 does not start it again.
void OrvPavoServerMgr::OnRegistryUpdate() {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  refcount::reffed_ptr<OrvRegistryNode> node;
  uint8_t disable = 0;
  if (registry == nullptr || registry->FindNodeByPath(kPavoRegNodePath, &node) != kOrvErrNone ||
      node->GetPropValue(kDisableForDebugPropName, &disable) != kOrvErrNone || disable == 0) {
    return;
  }
  Deinit();
}

// Returns a reference of the caller's own, so the server object stays valid for the caller even if
// Deinit runs right afterwards. Null before Init has published it and after Deinit.
refcount::reffed_ptr<OrvPavoServer> OrvPavoServerMgr::GetPavoServer() {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  return pavo_server_;
}

}  // namespace orv
