/*
 * Carries the samples of a sensor's FIFO to one client. CreateReporter picks the kind of reporter
 * for the requested mode, Init takes over the settings, channel and stream slot, and Attach and
 * Detach add and remove listeners and waiters. The FIFO consumer decides when a batch is due;
 * Consume then has the reporter pop a batch, compensate and transform it, and pass it to the
 * mode's PostProcessSampleEvents, which sends everything, changes, the first sample or a filtered,
 * thinned stream. A closed ready queue pauses delivery until its waiter calls Consume again.
 */
#include "sensor/orv_sample_reporter.h"

#include <cmath>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_transport_mgr.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

std::atomic<uint32_t> OrvSampleReporter::next_sampling_id_{1};

namespace {

constexpr uint32_t kClientIdTempCompBit = 1u << 20;
constexpr uint32_t kBatchSamplesWithBias = 17;

// Without a power manager the AP counts as awake.
bool IsApSuspended() {
  OrvPowerMgrInst* power = OrvPowerMgr::inst_;
  return power != nullptr && power->ap_power_state() == kOrvApPowerStateSuspended;
}

// Clears the whole field and copies at most size - 1 bytes, so the result is terminated: a
// 40-character name keeps 31 characters in a 32-byte field. A null source gives an empty name. The
// size must be at least 1, since size - 1 would wrap.
void CopyName(char* dst, size_t size, char const* src) {
  std::memset(dst, 0, size);
  const char* name = src != nullptr ? src : "";
  std::memcpy(dst, name, strnlen(name, size - 1));
}

}  // namespace

char const* OrvClientName(uint32_t client_id) {
  // Bit 20 lies above the four class bits (16 to 19) that the switch looks at, so it has to be
  // tested first.
  if ((client_id & kClientIdTempCompBit) != 0) {
    return "TEMPC";
  }
  switch ((client_id >> 16) & 0xF) {
    case 1:
      return "HAL";
    case 2:
      return "VSC";
    case 3:
      return "RLS";
    case 4:
      return "CHRE";
    case 5: {
      static char const* const kInternal[] = {"FusMag", "VirAlsp", "CtxMon", "UsProx", "MState", "HeadMot", "ImuProx"};
      uint32_t n = client_id & 0xFFFF;
      // The low 16 bits number the internal clients from 1: 0x50003 gives "CtxMon". A number out
      // of range, or bits set above the class as in 0x250003, gives "ORVINT".
      return n >= 1 && n <= 7 && (client_id >> 16) == 5 ? kInternal[n - 1] : "ORVINT";
    }
    case 8:
      return "TEST";
    default:
      return "Unknown";
  }
}

// ---------------------------------------------------------------------------------------------
// The reporter's FIFO reader.

void OrvSampleReporterFifoConsumer::UpdateBatchStartTime() {
  if (fifo() == nullptr) {
    batch_start_ns_ = 0;
    return;
  }
  // A batch starts at the timestamp of its first unread sample and keeps that start while samples
  // are left. Once all are read it ends, though not inside a driver batch, where more samples of
  // the same drain may follow. 0 stands for no batch.
  if (batch_start_ns_ == 0 && current_entry() != nullptr) {
    OrvSampleEvent event;
    fifo()->GetEvent(current_entry(), &event);
    batch_start_ns_ = event.timestamp_ns;
  } else if (batch_start_ns_ != 0 && current_entry() == nullptr && reporter_->sensor()->driver_batch_depth() < 1) {
    batch_start_ns_ = 0;
  }
}

// Needs a FIFO: without one the start is 0 and the estimate would be asked of a null pointer.
// GetBatchExpirationNs tests for it first.
uint64_t OrvSampleReporterFifoConsumer::GetBatchStartTimeNs() {
  UpdateBatchStartTime();
  return batch_start_ns_ != 0 ? batch_start_ns_ : fifo()->GetEstimatedNextSampleTimestampNs();
}

uint64_t OrvSampleReporterFifoConsumer::GetBatchExpirationNs() {
  OrvSampleReporter* r = reporter_;
  // A latency no longer than the period leaves no time to gather a second sample, so there is no
  // deadline: 5 ms at a period of 10 ms gives 0. With a latency of 100 ms and a first unread
  // sample at 1000 ms the deadline is 1100 ms. A non-wake-up client has none while the AP sleeps,
  // so it does not set the batch timer.
  if (r->latency_ns() == 0 || r->latency_ns() <= r->sensor()->period_ns() || fifo() == nullptr ||
      (r->non_wake_up() && IsApSuspended())) {
    return 0;
  }
  return GetBatchStartTimeNs() + static_cast<uint64_t>(r->latency_ns());
}

void OrvSampleReporterFifoConsumer::UpdateFlushingState() {
  if (fifo() == nullptr) {
    return;
  }
  // Comes first because the FIFO may have dropped the entry this consumer stood on, or taken a new
  // sample after it had read everything; current_entry() shows neither before the sync.
  SyncWithFifo();
  if (flushing() || current_entry() == nullptr) {
    return;
  }
  // Without a deadline the batch is due at once; with one, when the next sample would come too
  // late for it (or the FIFO has no free entry left).
  uint64_t expiration = GetBatchExpirationNs();
  if (expiration != 0 && fifo()->HasFreeEntries()) {
    uint64_t period = static_cast<uint64_t>(reporter_->sensor()->effective_period_ns());
    // Once the driver has drained a hardware FIFO, two periods are kept in hand. With a period of
    // 10 ms and a deadline of 1100 ms, a next sample expected at 1080 ms still lets the batch wait
    // (20 + 1080 = 1100); one at 1081 ms makes it due.
    uint64_t margin = fifo()->last_hw_drain_ns() != 0 ? 2 * period : 0;
    uint64_t next = fifo()->GetEstimatedNextSampleTimestampNs();
    uint64_t now = OrvGetCurrentTimeNs();
    if (margin + (next > now ? next : now) <= expiration) {
      return;
    }
  }
  // Samples for a sleeping AP stay queued even when the FIFO has no free entry; the oldest are
  // then dropped for new ones and count as lost for this consumer.
  if (reporter_->non_wake_up() && IsApSuspended()) {
    return;
  }
  set_flushing(true);
}

void OrvSampleReporterFifoConsumer::Consume() {
  OrvSampleEventFifo* f = fifo();
  if (f == nullptr || !flushing()) {
    return;
  }
  SyncWithFifo();
  OrvSampleReporter* r = reporter_;
  // The unread samples: a tail index of 120 and a read index of 100 give 20. The sync above has
  // moved the read index up to the head if entries were dropped, so dropped samples are not
  // counted.
  uint64_t pending = f->tail_index() - read_index();
  // Inside a driver's batch (a drain of its hardware FIFO) a batch goes out once it is full or
  // the driver's batch ends, also to a client without latency: the drain's samples reach it
  // together all the same, a work item, a copy and a hand-off each fewer.
  if (r->sensor()->driver_batch_depth() >= 1 && f->HasFreeEntries() && pending < kOrvSampleEventBatchMaxSamples) {
    return;
  }
  r->UpdateFifoPendingEntry(pending);
  if (!r->internal() && r->IsReadyToProcess()) {
    OrvErr err = r->ProcessSampleEvents();
    if (err != kOrvErrNone) {
      // Once per batch for a client that asked for what cannot be delivered (a report format
      // other than the compact batch).
      ORV_LOGE_PEER("Failed to deliver samples of sensor \"%s\" with error %u.", r->sensor()->name(), err);
    }
  }
  // The popped entries can go back to the pool once the other consumers have read them too, so the
  // FIFO is told before this consumer looks for more work.
  f->SyncWithConsumers();
  // The FIFO may have gone from this consumer while the batch was sent.
  if (fifo() == nullptr) {
    return;
  }
  // Brings the current entry up to date again and ends flushing when nothing is left.
  SyncWithFifo();
  if (current_entry() == nullptr) {
    r->UpdateFifoPendingEntry(0);
    return;
  }
  if (r->internal()) {
    return;
  }
  // This call also records which queues are closed, and ConsumeWhenReadyToProcess waits on just
  // those, so nothing may come between the two.
  if (!r->IsReadyToProcess()) {
    r->ConsumeWhenReadyToProcess();
    return;
  }
  // One batch goes out per call. The rest follows in a work item of its own, so other work on the
  // sampling worker can run in between; the flag keeps a second item from being queued while one
  // is waiting.
  if (!consume_work_queued_) {
    OrvErr err = r->sensor()->sampling_worker()->EnqueueClone<&ConsumeWorkFunc>(OrvRefWorkData<OrvSampleReporter>(r));
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to queue work to consume sample FIFO entries.");
    }
    consume_work_queued_ = true;
  }
}

void OrvSampleReporterFifoConsumer::DriverBatchEnded() {
  if (reporter_->channel() != nullptr) {
    reporter_->channel()->FlushDeferred();
  }
}

void OrvSampleReporterFifoConsumer::ConsumeWorkFunc(OrvRefWorkData<OrvSampleReporter>* data) {
  OrvSampleReporterFifoConsumer* consumer = data->get()->fifo_consumer();
  // Cleared before Consume, which queues the next item for the remaining samples only while the
  // flag is false.
  consumer->consume_work_queued_ = false;
  consumer->Consume();
}

void OrvSampleReporterFifoConsumer::ConsumeAll() {
  OrvSampleEventFifo* f = fifo();
  if (f == nullptr) {
    return;
  }
  // Sending may make this consumer leave its FIFO, and with it drop a reference. The extra one
  // keeps the FIFO alive for the comparisons in the loop and the last call below.
  refcount::reffed_ptr<OrvSampleEventFifo> hold(f);
  SyncWithFifo();
  OrvSampleReporter* r = reporter_;
  if (!r->internal()) {
    // Goes on batch by batch until the queue is read, a ready queue closes, a batch fails or the
    // consumer has moved to another FIFO.
    while (fifo() == f && current_entry() != nullptr && r->IsReadyToProcess()) {
      if (r->ProcessSampleEvents() != kOrvErrNone) {
        break;
      }
    }
  }
  // What could not be sent is skipped unread, and for an internal reporter that is everything, so
  // this consumer no longer holds entries back.
  if (fifo() == f && current_entry() != nullptr) {
    PopAll();
  }
  f->SyncWithConsumers();
}

// ---------------------------------------------------------------------------------------------
// The reporter.

OrvErr OrvSampleReporter::CreateReporter(OrvSensor* sensor, OrvServerReq* req,
                                         refcount::reffed_ptr<OrvSampleReporter>* out) {
  OrvMsgStartSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvSampleReporter> reporter;
  // The mode in the request picks the subclass. A continuous client gets rate conversion when it
  // asks for it and the sensor supports it; otherwise it silently gets the plain continuous
  // reporter.
  switch (msg->reporting_mode()) {
    case kOrvSensorReportingModeOneShot:
      err = sensor->CreateOneShotSampleReporter(&reporter);
      break;
    case kOrvSensorReportingModeOnChange:
      err = sensor->CreateOnChangeSampleReporter(&reporter);
      break;
    case kOrvSensorReportingModeContinuous:
      err = msg->enable_src() && sensor->src_supported() ? sensor->CreateSrcSampleReporter(&reporter)
                                                         : sensor->CreateContinuousSampleReporter(&reporter);
      break;
    default:
      ORV_LOGE("Sample reporting mode %d not supported.", static_cast<int>(msg->reporting_mode()));
      return kOrvErrUnsupported;
  }
  if (err != kOrvErrNone || !reporter) {
    ORV_LOGE("Failed to create sample reporter.");
    return kOrvErrNoMem;
  }
  // The caller's pointer is set after Init has succeeded, so a failure leaves it untouched.
  err = reporter->Init(sensor, req);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(reporter);
  return kOrvErrNone;
}

OrvSampleReporter* OrvSampleReporter::FindReporter(OrvSampleReporter* head, uint32_t sampling_id) {
  for (OrvSampleReporter* r = head; r != nullptr; r = r->ReporterLinks::next_) {
    if (r->sampling_id_ == sampling_id) {
      return r;
    }
  }
  return nullptr;
}

OrvSampleReporter::~OrvSampleReporter() = default;

int64_t OrvSampleReporter::RestrictPeriod(int64_t period_ns, bool unrestricted) const {
  if (unrestricted || OrvSensorMgr::inst_ == nullptr) {
    return period_ns;
  }
  // The floor is the shortest period the client may have: with a floor of 5 ms a request for 1 ms
  // becomes 5 ms, while 20 ms stays. An unrestricted client, or one served without a sensor
  // manager, keeps what it asked for.
  int64_t floor = sensor_->GetMinDelayNs(OrvSensorMgr::inst_->GetMinMinDelayNs());
  return period_ns <= floor ? floor : period_ns;
}

// An early return leaves what was already taken (the statistics row, the channel, the stream slot)
// for Deinit to give back. The subclasses that override this call Deinit themselves on failure.
OrvErr OrvSampleReporter::Init(OrvSensor* sensor, OrvServerReq* req) {
  sensor_ = sensor;
  sensor_handle_ = sensor->handle();
  sensor_type_ = sensor->sensor_type();
  fifo_consumer_.set_reporter(this);
  temp_consumer_.set_reporter(sensor->temp_comp_reporter_.get());
  temp_comp_reporter_ = sensor->temp_comp_reporter_.get();
  OrvMsgStartSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  stat_ = {};
  CopyName(stat_.sensor_name, sizeof(stat_.sensor_name), sensor->name());
  err = OrvSensorMgr::inst_->sampling_config_table_->AddRow(&stat_, &stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }
  start_req_.reset(req);
  start_msg_ = msg;
  latency_ns_ = static_cast<int64_t>(msg->max_latency_ns());
  passive_ = msg->passive();
  reporting_mode_ = msg->reporting_mode();
  non_wake_up_ = msg->non_wake_up();
  transform_level_ = static_cast<int32_t>(msg->transform_level());
  low_power_memory_ = msg->low_power_memory();
  include_bias_ = msg->include_runtime_bias();
  period_ns_ = static_cast<int64_t>(msg->period_ns());
  // A period is raised to the floor here for continuous reporting; other modes keep the requested
  // one.
  if (reporting_mode_ == kOrvSensorReportingModeContinuous) {
    period_ns_ = RestrictPeriod(period_ns_, msg->unrestricted_period());
  }
  stat_.period_ns = period_ns_;
  stat_.max_latency_ns = latency_ns_;
  stat_.non_wake_up = non_wake_up_;
  stat_.lp_memory = low_power_memory_;
  stat_.passive = passive_;
  stat_.src = msg->enable_src() && sensor->src_supported();
  stat_.rpt_mode = msg->reporting_mode();
  stat_.client_id = static_cast<uint32_t>(msg->client_id());
  stat_.transform_lvl = static_cast<uint32_t>(transform_level_);
  stat_.include_bias = include_bias_;
  CopyName(stat_.client_name, sizeof(stat_.client_name), OrvClientName(static_cast<uint32_t>(msg->client_id())));
  // A request without a transport comes from inside the firmware. Its reporter has no channel, and
  // ProcessSampleEvents returns at once for it.
  if (req->Transport() == nullptr) {
    internal_ = true;
  } else {
    err = OrvSampleEventChannelMgr::GetChannel(req, &channel_);
    if (err != kOrvErrNone) {
      return err;
    }
    OrvTransportServer* transport = client_transport();
    if (transport != nullptr) {
      // Each transport has a limited number of stream slots. The flag is set only after one has
      // been taken, so that ReleaseStream does not give back a slot this reporter never had.
      if (!transport->AcquireStream(kMaxReportersPerTransport)) {
        return kOrvErrFull;
      }
      holds_stream_.store(true, std::memory_order_relaxed);
    }
  }
  // Up to two queues must be open for a delivery: the channel's own and the shared one for nominal
  // load. A queue's index here is also the index of its waiter and its bit in closed_queues_.
  ready_queue_count_ = 0;
  if (channel_ && channel_->GetReadyToSendConditionQueue() != nullptr) {
    ready_queues_[ready_queue_count_++].reset(channel_->GetReadyToSendConditionQueue());
  }
  refcount::reffed_ptr<OrvConditionQueue> nominal = OrvTransportMgr::nominal_load_condition_queue();
  if (nominal) {
    ready_queues_[ready_queue_count_++] = std::move(nominal);
  }
  uint32_t kind = OrvSampleEventFifoConsumer::kKindDefault;
  // A channel to the AP decides the kind even when the client also asked for low-power memory.
  if (channel_ && channel_->transport() != nullptr &&
      channel_->transport()->peer_kind() == OrvTransport::kOrvPeerKindAp) {
    kind = OrvSampleEventFifoConsumer::kKindApFacing;
  } else if (low_power_memory_) {
    kind = OrvSampleEventFifoConsumer::kKindLowPowerMemory;
  }
  fifo_consumer_.set_kind(kind);
  uint32_t id;
  // The counter is shared by all reporters and wraps after 0xFFFFFFFF; the 0 that follows is
  // skipped.
  do {
    id = next_sampling_id_.fetch_add(1);
  } while (id == 0);
  sampling_id_ = id;
  stat_.id = id;
  return kOrvErrNone;
}

void OrvSampleReporter::set_temp_comp_reporter(OrvSampleReporter* reporter) {
  temp_comp_reporter_ = reporter;
  temp_consumer_.set_reporter(reporter);
}

// Each failing step calls Detach, which tests every part before undoing it and so copes with a
// half-done Attach. The listeners run on the request worker, where reporters are removed.
OrvErr OrvSampleReporter::Attach() {
  if (channel_ && channel_->transport() != nullptr) {
    OrvErr err = channel_->transport()->connection_event_type()->AddListenerRcCtx(
        sensor_->request_worker().get(), &OrvConnectionEventHandler, this, &connection_listener_);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to add sample transport server connection event listener with error %d.", err);
      Detach();
      return err;
    }
  }
  if (channel_ && channel_->GetClosedEventType() != nullptr) {
    OrvErr err = channel_->GetClosedEventType()->AddListenerRcCtx(sensor_->request_worker().get(),
                                                                  &OrvConnectionEventHandler, this, &closed_listener_);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to listen to the end of a sample event channel with error %d.", err);
      Detach();
      return err;
    }
    // A channel that ended before the listener was in place: its client has gone.
    if (channel_->closed()) {
      ORV_LOGD("Sample event channel %u has been unregistered.", channel_->handle());
      Detach();
      return kOrvErrNotFound;
    }
  }
  for (uint32_t i = 0; i < ready_queue_count_; i++) {
    // The waiter runs on the sampling worker because it calls Consume, which reads the FIFO, and
    // the FIFO takes no lock.
    ready_waiters_[i].reset(new (GetOrvHeap(this)) ReadyWaiter(this, sensor_->sampling_worker()), refcount::kAdoptRef);
    if (!ready_waiters_[i]) {
      ORV_LOGE("Failed to create a sample reporter ready to send waiter.");
      Detach();
      return kOrvErrNoMem;
    }
  }
  return kOrvErrNone;
}

void OrvSampleReporter::Detach() {
  for (uint32_t i = 0; i < kMaxReadyQueues; i++) {
    if (ready_waiters_[i] && ready_queues_[i]) {
      ready_queues_[i]->Remove(ready_waiters_[i].get());
    }
    ready_waiters_[i] = nullptr;
    ready_queues_[i] = nullptr;
  }
  ready_queue_count_ = 0;
  // A listener that is set implies that the channel and its transport exist: Attach tested both,
  // and the channel is kept until Deinit.
  if (connection_listener_ != nullptr) {
    channel_->transport()->connection_event_type()->RemoveListener(connection_listener_);
    connection_listener_ = nullptr;
  }
  if (closed_listener_ != nullptr) {
    channel_->GetClosedEventType()->RemoveListener(closed_listener_);
    closed_listener_ = nullptr;
  }
  // The client may start another stream at once.
  ReleaseStream();
  // What its channel may have held back for a driver batch that ends without it.
  if (channel_) {
    channel_->FlushDeferred();
  }
  OrvWorker* workers[] = {sensor_->request_worker().get(), sensor_->sampling_worker()};
  for (OrvWorker* worker : workers) {
    // One reference is taken for each worker and dropped by that worker later, so a callback or
    // waiter already on its way there still finds a live reporter. If the drop cannot be deferred,
    // the reference is released here at once.
    AddRef();
    OrvErr err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->DeferUnref(worker, this) : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to defer reference removal with error %d.", err);
      Release();
    }
  }
}

void OrvSampleReporter::ReleaseStream() {
  // Detach and Deinit both come here; the exchange lets just the first of them give the slot back.
  if (holds_stream_.exchange(false, std::memory_order_relaxed)) {
    client_transport()->ReleaseStream();
  }
}

void OrvSampleReporter::Deinit() {
  // The consumers leave their FIFOs first, so that neither FIFO goes on waiting for this reporter
  // to read its entries.
  fifo_consumer_.SetFifo(nullptr);
  temp_consumer_.SetFifo(nullptr);
  // A reporter that never reached its sensor's list.
  ReleaseStream();
  if (channel_) {
    channel_ = nullptr;
  }
  if (stat_row_) {
    // The sensor manager may have stopped before the last reference to the reporter goes; then the
    // row is just let go.
    if (OrvSensorMgr::inst_ != nullptr && OrvSensorMgr::inst_->sampling_config_table_) {
      OrvSensorMgr::inst_->sampling_config_table_->RemoveRow(stat_row_.get());
    }
    stat_row_ = nullptr;
  }
}

// A one-shot reporter calls this in the middle of a delivery, so the removal is handed to the
// request worker. Without such a worker the reporter is removed within the call.
void OrvSampleReporter::Remove() {
  refcount::reffed_ptr<OrvWorker> worker = sensor_->request_worker();
  if (!worker) {
    OrvErr err = sensor_->RemoveSampleReporter(this);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to remove sample reporter.");
    }
    return;
  }
  OrvErr err = worker->EnqueueClone<&RemoveWorkFunc>(OrvRefWorkData<OrvSampleReporter>(this));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to remove sample reporter.");
  }
}

void OrvSampleReporter::RemoveWorkFunc(OrvRefWorkData<OrvSampleReporter>* data) {
  OrvSampleReporter* r = data->get();
  // A disconnect or a stop request may have removed the reporter while this item was waiting.
  if (!r->listed()) {
    return;
  }
  OrvErr err = r->sensor_->RemoveSampleReporter(r);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to re-arbitrate sensor \"%s\" after removing a reporter with error %u.", r->sensor_->name(), err);
  }
}

// Attach registers this for the transport's connection event and the channel's closed event alike,
// so both must be readable as a connection event. One that reports a connection changes nothing.
void OrvSampleReporter::OrvConnectionEventHandler(void* ctx, OrvEvent* event) {
  auto* r = static_cast<OrvSampleReporter*>(ctx);
  if (static_cast<OrvTransportConnectionEvent*>(event)->connected()) {
    return;
  }
  if (!r->listed()) {
    return;
  }
  ORV_LOGI("ORV sampler reporter is removed due to a disconnected transport.");
  // Leaving the sensor's list may drop the last other reference, and the reporter's sensor is
  // still read for the log line below.
  refcount::reffed_ptr<OrvSampleReporter> hold(r);
  OrvErr err = r->sensor_->RemoveSampleReporter(r);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to re-arbitrate sensor \"%s\" after removing a reporter with error %u.", r->sensor_->name(), err);
  }
}

OrvErr OrvSampleReporter::Reconfig(OrvMsgReconfigSamplingReq const* msg) {
  latency_ns_ = static_cast<int64_t>(msg->max_latency_ns());
  // The passive setting changes only when the message says it is meant to; latency and period are
  // taken from every message.
  if (msg->set_passive() != 0) {
    passive_ = msg->passive();
  }
  // Whether the period may go below the floor was settled by the start request and still holds.
  period_ns_ = RestrictPeriod(static_cast<int64_t>(msg->period_ns()),
                              start_msg_ != nullptr && start_msg_->unrestricted_period());
  SetStatPeriodAndLatency();
  stat_.passive = passive_;
  return kOrvErrNone;
}

OrvErr OrvSampleReporter::Reconfig(OrvMsgStartSamplingReq const* msg) {
  latency_ns_ = static_cast<int64_t>(msg->max_latency_ns());
  passive_ = msg->passive();
  period_ns_ = RestrictPeriod(static_cast<int64_t>(msg->period_ns()), msg->unrestricted_period());
  SetStatPeriodAndLatency();
  stat_.passive = passive_;
  return kOrvErrNone;
}

void OrvSampleReporter::SetStatPeriodAndLatency() {
  OrvStatStore(stat_.period_ns, period_ns_);
  OrvStatStore(stat_.max_latency_ns, latency_ns_);
}

void OrvSampleReporter::SetSampleFifo(OrvSampleEventFifo* fifo) {
  // The pending count belongs to the old FIFO, so it is cleared before the switch.
  UpdateFifoPendingEntry(0);
  fifo_consumer_.SetFifo(fifo);
}

bool OrvSampleReporter::IsReadyToProcess() {
  uint32_t closed = 0;
  for (uint32_t i = 0; i < ready_queue_count_; i++) {
    // Bit i stands for queue i: with the first queue open and the second closed the mask is 2. It
    // is kept for ConsumeWhenReadyToProcess, which must act on this look and not on a new one.
    if (!ready_queues_[i]->IsConditionMet()) {
      closed |= 1u << i;
    }
  }
  closed_queues_ = closed;
  return closed == 0;
}

void OrvSampleReporter::ConsumeWhenReadyToProcess() {
  // A second look could find a queue that opened after the first one and wait on none: then
  // nothing would resume the delivery. A queue that is still open is not waited on, or its
  // waiter would be handed out at once, again and again, while another queue stays closed.
  for (uint32_t i = 0; i < ready_queue_count_; i++) {
    // A waiter still queued is handed out when its queue opens: every sample that finds the queue
    // closed need not queue it again.
    if ((closed_queues_ & (1u << i)) != 0 && ready_waiters_[i] && !ready_waiters_[i]->queued()) {
      ready_queues_[i]->Enqueue(ready_waiters_[i].get());
    }
  }
}

void OrvSampleReporter::ReadyToProcessWaiterFunc(OrvConditionQueue::Waiter* waiter) {
  // Flushing stays set while samples are left, so Consume carries on where the closed queue
  // stopped it.
  static_cast<ReadyWaiter*>(waiter)->reporter_->fifo_consumer_.Consume();
}

// Pops at most one batch and sends it. A failed allocation leaves the samples in the FIFO; after a
// failed send they have already been popped and are not sent again.
OrvErr OrvSampleReporter::ProcessSampleEvents() {
  if (fifo_consumer_.current_entry() == nullptr || internal_) {
    return kOrvErrNone;
  }
  // With the bias appended a sample holds up to twice its values, and its batch takes no more than
  // 17 samples.
  uint32_t limit = include_bias_ ? kBatchSamplesWithBias : kOrvSampleEventBatchMaxSamples;
  OrvSampleEventBatch* batch = nullptr;
  OrvErr err = OrvSensorMgr::inst_->SampleEventBatchAlloc(static_cast<int>(limit), &batch);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set the sample batch size to %d with error %d.",
             static_cast<int>(kOrvSampleEventBatchMaxSamples), err);
    return err;
  }
  batch->values_per_sample = static_cast<uint32_t>(sensor_->GetDataVectorSize());
  uint32_t accepted = 0;
  // A sample that is not taken leaves the count alone, so the next one overwrites its slot. Of
  // five samples whose first two are too old, the last three end up in slots 0 to 2.
  while (fifo_consumer_.current_entry() != nullptr && accepted < limit) {
    OrvSampleEvent* slot = &batch->samples[accepted];
    if (!fifo_consumer_.PopEvent(slot)) {
      break;
    }
    // The FIFO is shared, so it can hold samples from before this client's time. A continuous
    // client gets those from its configuration on, a one-shot client those from its creation on,
    // an on-change client whatever is queued for it.
    bool take = reporting_mode_ == kOrvSensorReportingModeOnChange ||
                (reporting_mode_ == kOrvSensorReportingModeContinuous && slot->timestamp_ns >= configured_at_ns_) ||
                (reporting_mode_ == kOrvSensorReportingModeOneShot && slot->timestamp_ns >= created_at_ns_);
    if (take) {
      accepted++;
    }
  }
  OrvStatStore(stat_.head, fifo_consumer_.read_index());
  batch->sample_count = accepted;
  err = accepted > 0 ? ProcessSampleEvents(batch) : kOrvErrNone;
  // The batch goes back on success and failure alike, so nothing further down may keep the
  // pointer.
  OrvSensorMgr::inst_->SampleEventBatchFree(batch);
  return err;
}

void OrvSampleReporter::CompensateTemperature(OrvSampleEventBatch* batch) {
  OrvSensor* temp_sensor = sensor_->temp_comp_sensor();
  for (uint32_t i = 0; i < batch->sample_count; i++) {
    OrvSampleEvent* sample = &batch->samples[i];
    bool read_any = false;
    if (temp_consumer_.fifo() != nullptr) {
      temp_consumer_.SyncWithFifo();
      // Reads forward to the first temperature that is not older than the sample, or to the newest
      // there is. With temperatures at 10, 20 and 30, a sample at 15 reads 10 and 20 and uses 20;
      // a sample at 18 uses 20 again without reading. The last temperature is kept from batch to
      // batch.
      while (temp_consumer_.current_entry() != nullptr &&
             !(has_temperature_ && last_temperature_.timestamp_ns >= sample->timestamp_ns)) {
        if (!temp_consumer_.PopEvent(&last_temperature_)) {
          break;
        }
        read_any = true;
        has_temperature_ = true;
        temp_consumer_.fifo()->SyncWithConsumers();
      }
    }
    // With no temperature read so far, the temperature sensor's last sample serves instead. If
    // there is none either, this sample stays uncompensated.
    if (!read_any && !has_temperature_) {
      if (temp_sensor == nullptr || !temp_sensor->has_last_sample()) {
        continue;
      }
      last_temperature_ = temp_sensor->last_sample();
      has_temperature_ = true;
    }
    float t = last_temperature_.values[0];
    uint64_t n = sensor_->GetDataVectorSize();
    for (uint64_t j = 0; j < n && j < kOrvSampleEventMaxValues; j++) {
      // At a calibration temperature of 25, a reading of 35 and a sensitivity of 0.02 per degree,
      // 0.2 is taken off the value.
      sample->values[j] -= (t - sensor_->calibration_temperature()) * sensor_->temp_sensitivity()[j];
    }
  }
}

void OrvSampleReporter::AppendRuntimeCalibrationBiasToSampleBatch(OrvSampleEventBatch* batch) {
  OrvSensor::TransformState runtime{};
  bool has_runtime =
      sensor_->GetTransform(kOrvSensorTransformLevelRuntimeCal, &runtime) == kOrvErrNone && runtime.present;
  uint32_t widest = batch->values_per_sample;
  for (uint32_t i = 0; i < batch->sample_count; i++) {
    OrvSampleEvent* sample = &batch->samples[i];
    uint32_t n = batch->values_per_sample;
    // The bias goes right behind the sample's own values, as far as the array has room: three
    // values become six, with the bias in places 3 to 5. The sample must not be wider than the
    // array, or the subtraction would wrap.
    uint32_t b = std::min(kOrvSampleEventMaxValues - n, n);
    if (has_runtime && static_cast<uint32_t>(runtime.dim) != n) {
      ORV_LOGE("Sample dim (%d) does not match runtime cal dim (%d)", static_cast<int>(n), runtime.dim);
      b = std::min(b, static_cast<uint32_t>(runtime.dim));
    }
    for (uint32_t j = 0; j < b; j++) {
      // Without a runtime calibration zeros are appended, so the client sees the same layout
      // either way.
      sample->values[n + j] = has_runtime ? runtime.offset[j] : 0.0f;
    }
    sample->value_count = n + b;
    widest = std::max(widest, n + b);
    // Tells the rate converter how many values at the end are bias and must not be smoothed.
    bias_value_count_ = b;
  }
  // Widened so that the senders, which go by this count, include the bias.
  batch->values_per_sample = widest;
}

OrvErr OrvSampleReporter::ProcessSampleEvents(OrvSampleEventBatch* batch) {
  int32_t top = std::min<int32_t>(transform_level_, 2);
  // A negative transform level leaves out the temperature compensation. Otherwise it runs before
  // the transforms, on the values as the FIFO gave them.
  if (top >= 0 && sensor_->temp_comp_reporter_) {
    CompensateTemperature(batch);
  }
  sensor_->ApplyTransforms(transform_level_, batch->samples, batch->sample_count);
  for (uint32_t i = 0; i < batch->sample_count; i++) {
    sensor_->ApplyAdditionalOrientation(batch->samples[i].values, batch->values_per_sample);
  }
  // Comes last because it widens values_per_sample: the orientation step above must see the
  // sample's own values without the bias behind them.
  if (include_bias_) {
    AppendRuntimeCalibrationBiasToSampleBatch(batch);
  }
  return PostProcessSampleEvents(batch);
}

void OrvSampleReporter::ExitLowPowerForChannel() {
  // A channel outside the low-power heap must not be used until low-power memory mode has been
  // left. One on that heap lets the mode go on.
  if (GetOrvHeap(channel_.get()) != kOrvHeapLowPower) {
    OrvPowerMgr::ExitLowPowerMemoryMode(channel_.get());
  }
}

OrvErr OrvSampleReporter::SendSampleEvent(float const* values, int count, unsigned long timestamp,
                                          OrvSampleAccuracy accuracy) {
  // Counted before the send, so a sample whose send fails is counted too.
  OrvStatAdd(stat_.samples, uint64_t{1});
  ExitLowPowerForChannel();
  return channel_->SendSampleEvent(this, values, count, timestamp, accuracy);
}

OrvErr OrvSampleReporter::SendSampleEvents(OrvSampleEventBatch* batch) {
  OrvStatAdd(stat_.samples, uint64_t{batch->sample_count});
  ExitLowPowerForChannel();
  return channel_->SendSampleEvents(this, batch);
}

// ---------------------------------------------------------------------------------------------
// Reporting modes.

OrvErr OrvContinuousSampleReporter::PostProcessSampleEvents(OrvSampleEventBatch* batch) {
  return SendSampleEvents(batch);
}

bool OrvOnChangeSampleReporter::IsChangeEvent(float const* values, int count) {
  // Compares the squared distance with the threshold, without a root: differences of 0.3 and 0.4
  // give 0.25. A threshold of 0 makes every sample a change. The reference is the last reported
  // sample, not the previous one, so a slow drift adds up until it is reported.
  float sum = 0;
  for (int i = 0; i < count; i++) {
    float d = values[i] - last_reported_.values[i];
    sum += d * d;
  }
  return sum >= sensor_->change_threshold();
}

bool OrvOnChangeSampleReporter::ShouldReportNewEvent(OrvSampleEvent const& event) {
  // A change of accuracy is reported even when the values stand still.
  if (event.accuracy != last_reported_.accuracy) {
    return true;
  }
  return IsChangeEvent(event.values, static_cast<int>(event.value_count));
}

OrvErr OrvOnChangeSampleReporter::PostProcessSampleEvents(OrvSampleEventBatch* batch) {
  for (uint32_t i = 0; i < batch->sample_count; i++) {
    OrvSampleEvent& sample = batch->samples[i];
    if (has_last_reported_ && !ShouldReportNewEvent(sample)) {
      continue;
    }
    OrvErr err = SendSampleEvent(sample.values, static_cast<int>(batch->values_per_sample), sample.timestamp_ns,
                                 sample.accuracy);
    if (err != kOrvErrNone) {
      return err;
    }
    // Remembered only after the send has worked, so a sample the client did not get does not
    // become the reference for the next comparison.
    last_reported_ = sample;
    has_last_reported_ = true;
    sensor_->SetLastOnChangeSample(sample);
  }
  return kOrvErrNone;
}

OrvErr OrvOnChangeSampleReporter::Init(OrvSensor* sensor, OrvServerReq* req) {
  OrvErr err = OrvSampleReporter::Init(sensor, req);
  OrvSensorType type = sensor->sensor_type();
  // A new client gets the last known sample without waiting for the next change, except for these
  // three sensor types. It is sent from a work item on the sampling worker, as the reporter is not
  // in its sensor's list during Init.
  if (err == kOrvErrNone && type != 29 && type != 31 && type != 43 &&
      (sensor->has_last_on_change_sample() || sensor->has_last_sample())) {
    err = sensor->sampling_worker()->EnqueueClone<&ProcessLastEventWorkFunc>(
        OrvRefWorkData<OrvOnChangeSampleReporter>(this));
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvOnChangeSampleReporter::ProcessLastEventWorkFunc(OrvRefWorkData<OrvOnChangeSampleReporter>* data) {
  OrvOnChangeSampleReporter* r = data->get();
  // The start may have failed, or the client may have gone, before this work item ran.
  if (r->internal() || !r->listed()) {
    return;
  }
  OrvSampleEventBatch* batch = nullptr;
  OrvErr err = OrvSensorMgr::inst_->SampleEventBatchAlloc(1, &batch);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to allocate a sample event batch with error %d.", err);
    return;
  }
  OrvSensor* s = r->sensor_;
  // The last sample an on-change reporter sent is preferred to the sensor's last sample.
  const OrvSampleEvent& last = s->has_last_on_change_sample() ? s->last_on_change_sample() : s->last_sample();
  batch->samples[0] = last;
  batch->values_per_sample = last.value_count;
  batch->sample_count = 1;
  err = r->ProcessSampleEvents(batch);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to report the last sample of sensor \"%s\" with error %u.", s->name(), err);
  }
  OrvSensorMgr::inst_->SampleEventBatchFree(batch);
}

OrvErr OrvOneShotSampleReporter::Init(OrvSensor* sensor, OrvServerReq* req) {
  OrvErr err = OrvSampleReporter::Init(sensor, req);
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  // Replaces what the client asked for. With a latency of 0 there is no batch deadline, so a
  // sample is due as soon as it is queued.
  period_ns_ = 1;
  latency_ns_ = 0;
  SetStatPeriodAndLatency();
  return kOrvErrNone;
}

OrvErr OrvOneShotSampleReporter::PostProcessSampleEvents(OrvSampleEventBatch* batch) {
  if (delivered_ || batch->sample_count == 0) {
    return kOrvErrNone;
  }
  OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
  Remove();
  // The removal may still be waiting on the request worker while further samples arrive; the flag
  // turns them away. It is set before the send, so a failed send is not repeated with a later
  // sample.
  delivered_ = true;
  const OrvSampleEvent& first = batch->samples[0];
  return SendSampleEvent(first.values, static_cast<int>(batch->values_per_sample), first.timestamp_ns, first.accuracy);
}

// Rate conversion.

void OrvSrcSampleReporter::ChooseDecimation(uint64_t interval_ns) {
  uint64_t requested = static_cast<uint64_t>(period_ns_);
  // The factor is chosen again when the client's period changes, or when the interval differs from
  // the previous one by more than a sixteenth: after 10,000,000 ns that is below 9,375,000 or
  // above 10,625,000. A longer interval matters only if samples are being left out, since an
  // exponent of 0 cannot go lower.
  bool choose = requested != requested_period_ns_ ||
                (interval_ns != last_interval_ns_ && interval_ns < ((last_interval_ns_ * 15) >> 4)) ||
                (k_ > 0 && interval_ns > ((last_interval_ns_ * 17) >> 4));
  if (choose) {
    requested_period_ns_ = requested;
    uint8_t k = OrvSrcDecimationExponent(interval_ns, requested);
    if (k != k_) {
      ORV_LOGV("%s df:%d->%d interval %lu/%lu for %lu", sensor_->name(), k_, k, static_cast<unsigned long>(interval_ns),
               static_cast<unsigned long>(last_interval_ns_), static_cast<unsigned long>(requested));
      filter_initialised_ = false;
      // Changing the factor restarts the filter and the count. Going from exponent 1 to 2 the
      // count starts at 1, so three samples are held and the fourth is sent; going down it starts
      // at 0 and the next sample is sent at once.
      sample_counter_ = k_ <= k ? 1 : 0;
      k_ = k;
    }
  }
  last_interval_ns_ = interval_ns;
}

uint8_t OrvSrcDecimationExponent(uint64_t interval_ns, uint64_t requested_period_ns) {
  // Finds the largest k for which the interval times 2^k is at most 1.1 times the requested
  // period. With 10 ms samples and 50 ms requested the limit is 55 ms: 40 fits and 80 does not, so
  // k is 2 and the client gets a sample every 40 ms. Shifting back and comparing stops the loop
  // before bits are lost, and an interval of 0 gives 0.
  uint64_t limit = requested_period_ns * 11 / 10;
  uint8_t k = 0;
  while (k < 63 && interval_ns != 0 && (interval_ns << (k + 1)) <= limit &&
         (interval_ns << (k + 1)) >> (k + 1) == interval_ns) {
    k++;
  }
  return k;
}

// The weight of a new sample in the low-pass filter, smaller the more samples are left out: 1 for
// k = 0 (no smoothing), about 0.61 for 1, 0.44 for 2 and 0.28 for 3.
float OrvSrcAlpha(uint8_t k) { return k == 0 ? 1.0f : 3.14159f / (static_cast<float>(uint64_t{1} << k) + 3.14159f); }

OrvErr OrvSrcSampleReporter::ApplySrcAndSend(OrvSampleEventBatch* out, OrvSampleEvent const& sample) {
  uint32_t count = sample.value_count;
  if (filter_initialised_ && filter_count_ == count) {
    float alpha = OrvSrcAlpha(k_);
    // Values from here on are bias and are copied as they come. With six values of which three are
    // bias, 0 to 2 are smoothed and 3 to 5 are not.
    uint32_t plain = count - static_cast<uint32_t>(std::min<uint64_t>(bias_value_count(), count));
    for (uint32_t j = 0; j < count; j++) {
      filter_[j] = j < plain ? alpha * sample.values[j] + (1 - alpha) * filter_[j] : sample.values[j];
    }
  } else {
    // The first sample after a restart, or one with another number of values, becomes the filter's
    // state as it is, so the output does not climb from zero.
    std::memcpy(filter_, sample.values, sizeof(filter_));
    filter_count_ = count;
    filter_timestamp_ns_ = sample.timestamp_ns;
    filter_accuracy_ = sample.accuracy;
    filter_initialised_ = true;
  }
  // One sample in 2^k is sent: for k = 2 those at counts 0, 4 and 8. The others have still gone
  // through the filter above, so they shape the next output.
  if ((sample_counter_ & ((uint64_t{1} << k_) - 1)) != 0) {
    last_input_ns_ = sample.timestamp_ns;
    sample_counter_++;
    return kOrvErrNone;
  }
  if (out->sample_count == kOrvSampleEventBatchMaxSamples) {
    OrvErr err = SendSampleEvents(out);
    if (err != kOrvErrNone) {
      return err;
    }
    out->sample_count = 0;
  }
  OrvSampleEvent& slot = out->samples[out->sample_count++];
  std::memcpy(slot.values, filter_, sizeof(slot.values));
  slot.value_count = filter_count_;
  slot.timestamp_ns = sample.timestamp_ns;
  slot.accuracy = sample.accuracy;
  last_input_ns_ = sample.timestamp_ns;
  sample_counter_++;
  return kOrvErrNone;
}

OrvErr OrvSrcSampleReporter::PostProcessSampleEvents(OrvSampleEventBatch* batch) {
  OrvSampleEventBatch* out = nullptr;
  OrvErr err = OrvSensorMgr::inst_->SampleEventBatchAlloc(kOrvSampleEventBatchMaxSamples, &out);
  if (err == kOrvErrNone) {
    uint64_t hw = static_cast<uint64_t>(sensor_->hw_period_ns());
    // The limits are worked out again only when the hardware period has changed.
    if (hw != hw_period_ns_) {
      hw_period_ns_ = hw;
      hw_upper_ns_ = hw * 11 / 10;
      hw_lower_ns_ = hw * 9 / 10;
    }
    out->values_per_sample = batch->values_per_sample;
    out->sample_count = 0;
    for (uint32_t i = 0; i < batch->sample_count && err == kOrvErrNone; i++) {
      const OrvSampleEvent& sample = batch->samples[i];
      // Skips repeated and out-of-order samples; the unsigned subtraction below would otherwise
      // give 0 or wrap.
      if (sample.timestamp_ns <= last_input_ns_) {
        continue;
      }
      uint64_t interval = sample.timestamp_ns - last_input_ns_;
      // An interval within a tenth of the hardware period counts as exactly that period, so jitter
      // does not change the factor: at 10 ms, 9.6 ms is taken as 10, while 9 and 11 ms themselves
      // stay as measured.
      if (hw_lower_ns_ < interval && interval < hw_upper_ns_) {
        interval = hw_period_ns_;
      }
      ChooseDecimation(interval);
      err = ApplySrcAndSend(out, sample);
    }
    if (err == kOrvErrNone && out->sample_count > 0) {
      err = SendSampleEvents(out);
    }
    OrvSensorMgr::inst_->SampleEventBatchFree(out);
  }
  if (err != kOrvErrNone) {
    // Output was lost, so the stream starts afresh: the next sample seeds the filter and, with the
    // count at 0 and the factor unchanged, is sent at once.
    filter_initialised_ = false;
    sample_counter_ = 0;
  }
  return err;
}

}  // namespace orv
