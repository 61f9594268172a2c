/*
 * Delivers sensor samples to clients along three paths that share one base interface. The base
 * breaks a batch into single samples; the message path does the reverse and wraps a single sample
 * in a batch of one before writing it out. The local path copies each batch into a list guarded by
 * its mutex, and one work item at a time empties that list into the client's callback, with the
 * number in flight opening and closing the queue reporters wait on. The direct path claims a slot
 * and counter under its lock, then fills the slot with the lock released.
 */
#include "sensor/orv_sample_event_channel.h"

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_time.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_tx_msg.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {
namespace {

// The local channel whose callback the calling thread is running, if any: Deinit called from
// inside that callback does not wait for it.
thread_local const OrvLocalSampleEventChannel* t_callback_channel = nullptr;

// The number of values of a sample of `count` that a record keeps.
uint32_t KeptValues(int count) {
  // Tested before the cast: as unsigned, -1 would become 4294967295, be cut to the maximum and
  // make the callers copy a full set of values that the sample does not have. The maximum is 16,
  // since the 104-byte direct record leaves 64 bytes for its floats; a count of 20 therefore keeps
  // the first 16.
  if (count < 0) {
    return 0;
  }
  return static_cast<uint32_t>(count) < kOrvSampleEventMaxValues ? static_cast<uint32_t>(count)
                                                                 : kOrvSampleEventMaxValues;
}

// `batch` as a batch of the one sample given.
void FillOneSampleBatch(OrvSampleEventBatch* batch, float const* values, int count, uint64_t timestamp,
                        OrvSampleAccuracy accuracy) {
  uint32_t n = KeptValues(count);
  batch->values_per_sample = n;
  batch->sample_count = 1;
  OrvSampleEvent& e = batch->samples[0];
  // The batch may be a reused one with an earlier sample still in it, so the values past the first
  // n are zeroed rather than left stale.
  std::memset(e.values, 0, sizeof(e.values));
  std::memcpy(e.values, values, n * sizeof(float));
  e.value_count = n;
  e.timestamp_ns = timestamp;
  e.accuracy = accuracy;
}

}  // namespace

// ---- Base ---------------------------------------------------------------------------------

OrvErr OrvSampleEventChannel::Init(OrvServerReq* req) {
  transport_.reset(req->Transport());
  return kOrvErrNone;
}

// Samples sent before a failure stay sent: when the third of five fails, two are already out, the
// last two are not tried and the caller sees only the error. The direct channel uses this loop as
// it stands, so each sample of a batch becomes its own record.
OrvErr OrvSampleEventChannel::SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) {
  for (uint32_t i = 0; i < batch->sample_count; i++) {
    const OrvSampleEvent& e = batch->samples[i];
    OrvErr err =
        SendSampleEvent(reporter, e.values, static_cast<int>(batch->values_per_sample), e.timestamp_ns, e.accuracy);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

// ---- Message channel ----------------------------------------------------------------------

OrvErr OrvMsgSampleEventChannel::SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) {
  if (reporter->start_msg()->report_format() != 1) {
    return kOrvErrUnsupported;
  }
  return SendCompactSampleBatchMsg(reporter, batch);
}

OrvErr OrvMsgSampleEventChannel::SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count,
                                                 unsigned long timestamp, OrvSampleAccuracy accuracy) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  OrvSampleEventBatch* batch = nullptr;
  // Without a manager there is nowhere to take a batch from, so that case shares the error path of
  // a failed allocation, and below this check mgr is known to be non-null.
  OrvErr err = mgr != nullptr ? mgr->SampleEventBatchAlloc(1, &batch) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set sample batch size to 1.");
    return err;
  }
  FillOneSampleBatch(batch, values, count, timestamp, accuracy);
  err = SendSampleEvents(reporter, batch);
  // Freed whatever the send returned. The send has by then written the samples into its own buffer
  // and no longer needs the batch.
  mgr->SampleEventBatchFree(batch);
  return err;
}

OrvConditionQueue* OrvMsgSampleEventChannel::GetReadyToSendConditionQueue() const {
  return transport_ ? transport_->tx_condition_queue() : nullptr;
}

OrvErr OrvMsgSampleEventChannel::SendCompactSampleBatchMsg(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) {
  OrvMsgStartSamplingReq const* start = reporter->start_msg();
  OrvSensor* sensor = reporter->sensor();
  // The cast selects the overload that takes a time and an output pointer, as the name alone does
  // not say which function is meant.
  constexpr OrvCompactSampleBatchMsg::TimeConvertFn kToAndroidTime =
      static_cast<OrvErr (*)(uint64_t, uint64_t*)>(&OrvTimeMgr::GetAndroidTimeNs);
  OrvTxMsg msg;
  msg.SetType(kOrvMsgTypeRaw);
  msg.SetNonWakeUp(start->non_wake_up());
  // Sized for the largest batch so that it can live on the stack; SetData below passes on only the
  // bytes that this batch's value and sample counts take up.
  uint8_t data[OrvCompactSampleBatchMsg::Size(kOrvSampleEventMaxValues, kOrvSampleEventBatchMaxSamples)];
  OrvErr err = OrvCompactSampleBatchMsg::Write(*batch, sensor->sensor_type(), static_cast<uint32_t>(start->client_id()),
                                               reporter->sampling_id(),
                                               start->android_time() ? kToAndroidTime : nullptr, data, sizeof(data));
  if (err != kOrvErrNone) {
    return err;
  }
  err = msg.SetData(data, OrvCompactSampleBatchMsg::Size(batch->values_per_sample, batch->sample_count));
  if (err != kOrvErrNone) {
    return err;
  }
  // An empty batch is still sent, but it has no first sample whose timestamp the latency could be
  // measured from.
  if (batch->sample_count > 0) {
    OrvSensor::UpdateSampleLatencyStat(&sensor->mutable_sample_latency_stat()->send_client_ns,
                                       batch->samples[0].timestamp_ns);
  }
  return sensor->SendMsg(transport_.get(), &msg);
}

// ---- Local channel ------------------------------------------------------------------------

OrvLocalSampleEventChannel::DrainWorkData::~DrainWorkData() {
  // Only Clone sets posted_, so the temporary handed to EnqueueClone can go without touching the
  // list. A clone that ran must not drop anything either, since what waits by then belongs to a
  // later item.
  if (posted_ && !ran_) {
    channel_->DropPending();
  }
}

// DropPending comes first for two reasons: it takes mutex_ itself, and it moves finished copies to
// the spare list, which the loop then frees. In the other order those copies would be left behind.
OrvLocalSampleEventChannel::~OrvLocalSampleEventChannel() {
  DropPending();
  OrvLockGuard lock(mutex_);
  while (PendingBatch* spare = spare_) {
    spare_ = spare->next;
    OrvFree(spare);
  }
}

// A missing statistics row is tolerated, while a missing queue or event type ends the call with an
// error before transport and worker are taken over.
OrvErr OrvLocalSampleEventChannel::Init(OrvTransportServer* transport, OrvWorker* worker, char const* name) {
  stat_ = OrvLocalSampleEventChannelStat{};
  std::snprintf(stat_.client_name, sizeof(stat_.client_name), "%s", name != nullptr ? name : "UNKNOWN");
  stat_table_ = OrvSampleEventChannelMgr::services_.table;
  refcount::reffed_ptr<OrvStatRow> row;
  if (stat_table_) {
    OrvErr err = stat_table_->AddRow(&stat_, &row);
    if (err != kOrvErrNone) {
      // The channel delivers all the same; only its row is missing.
      ORV_LOGW("Failed to add a local sample event channel statistics row with error %d.", err);
    }
  }
  {
    OrvLockGuard lock(mutex_);
    stat_row_ = std::move(row);
  }
  OrvErr err = OrvConditionQueue::Create(GetOrvHeap(this), &ready_queue_);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create ready-to-send condition queue, err = %d", err);
    return err;
  }
  // Starts open, because the latch passes on changes only: without this, reporters would wait for
  // an opening that no batch could ever bring about.
  ready_queue_->SetConditionMet(true);
  closed_event_type_.reset(OrvEventType::Create(GetOrvHeap(this)), refcount::kAdoptRef);
  if (!closed_event_type_) {
    ORV_LOGE("Failed to create the closed event type of a local sample event channel.");
    return kOrvErrNoMem;
  }
  transport_.reset(transport);
  OrvLockGuard lock(mutex_);
  worker_.reset(worker);
  callback_ = nullptr;
  callback_context_ = nullptr;
  return kOrvErrNone;
}

// Can be called again: the row has been moved out, the callback and worker are already clear, and
// the exchange on closed_ lets a single call dispatch the event.
void OrvLocalSampleEventChannel::Deinit() {
  refcount::reffed_ptr<OrvStatRow> row;
  {
    OrvLockGuard lock(mutex_);
    // Moved out under the lock so that of two concurrent calls just one removes the row; the table
    // itself is called with the lock released.
    row = std::move(stat_row_);
  }
  if (row) {
    stat_table_->RemoveRow(row.get());
  }
  refcount::reffed_ptr<OrvWorker> worker;
  {
    OrvLockGuard lock(mutex_);
    // Deliver reads the callback and counts itself as running in one critical section. Once this
    // is cleared, a delivery either has been counted already or finds null, so the count below can
    // only fall unless a new callback is set.
    callback_ = nullptr;
    callback_context_ = nullptr;
    worker = std::move(worker_);
    // A thread inside this channel's callback is itself part of the count and would otherwise wait
    // for itself forever. With two callbacks running, one of them the caller's, the wait ends when
    // the count reaches 1.
    uint32_t own = t_callback_channel == this ? 1 : 0;
    ++deinit_waiting_;
    while (callbacks_running_ > own) {
      callbacks_done_.Wait(mutex_);
    }
    --deinit_waiting_;
  }
  // Set before the dispatch: a reporter that attaches later finds it set (see
  // OrvSampleReporter::Attach).
  if (closed_event_type_ && !closed_.exchange(true, std::memory_order_acq_rel)) {
    OrvTransportConnectionEvent::Dispatch(closed_event_type_.get(), false, GetOrvHeap(this));
  }
}

// Does not wait for a callback that is already running: the previous one may still be using its
// context when this returns. Only Deinit gives that guarantee.
void OrvLocalSampleEventChannel::SetCallback(Callback callback, void* context) {
  OrvLockGuard lock(mutex_);
  callback_ = callback;
  callback_context_ = context;
}

// The return value and the pointer answer different questions: false means nobody is listening,
// which senders report as success, while true with a null pointer means out of memory. A spare
// still holds its old contents, so the caller must fill in every field it relies on.
bool OrvLocalSampleEventChannel::AllocPending(PendingBatch** out) {
  {
    OrvLockGuard lock(mutex_);
    if (callback_ == nullptr) {
      return false;
    }
    if (PendingBatch* spare = spare_) {
      spare_ = spare->next;
      --spare_count_;
      *out = spare;
      return true;
    }
  }
  *out = static_cast<PendingBatch*>(OrvAlloc(GetOrvHeap(transport_.get()), sizeof(PendingBatch)));
  return true;
}

OrvErr OrvLocalSampleEventChannel::SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) {
  PendingBatch* pending;
  if (!AllocPending(&pending)) {
    return kOrvErrNone;
  }
  if (pending == nullptr) {
    return kOrvErrNoMem;
  }
  // The copy has room for a fixed number of samples, so a larger count is cut to fit before the
  // memcpy; samples past the limit are not delivered.
  uint32_t count =
      batch->sample_count < kOrvSampleEventBatchMaxSamples ? batch->sample_count : kOrvSampleEventBatchMaxSamples;
  pending->batch.values_per_sample = batch->values_per_sample;
  pending->batch.sample_count = count;
  std::memcpy(pending->batch.samples, batch->samples, count * sizeof(OrvSampleEvent));
  return SendPending(reporter, pending);
}

OrvErr OrvLocalSampleEventChannel::SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count,
                                                   unsigned long timestamp, OrvSampleAccuracy accuracy) {
  PendingBatch* pending;
  if (!AllocPending(&pending)) {
    return kOrvErrNone;
  }
  if (pending == nullptr) {
    return kOrvErrNoMem;
  }
  FillOneSampleBatch(&pending->batch, values, count, timestamp, accuracy);
  return SendPending(reporter, pending);
}

OrvErr OrvLocalSampleEventChannel::SendPending(OrvSampleReporter* reporter, PendingBatch* pending) {
  // Taken before the copy is linked in, because the worker may deliver it and release the reporter
  // as soon as the lock is free.
  reporter->AddRef();
  pending->reporter = reporter;
  pending->next = nullptr;
  // Counts batches, not samples: a batch of ten adds one.
  OrvStatAdd(stat_.packet_count, uint32_t{1});
  refcount::reffed_ptr<OrvWorker> worker;
  bool changed;
  bool post = false;
  {
    OrvLockGuard lock(mutex_);
    worker = worker_;
    // Counted before the latch is updated so that the limit includes this batch. Going from 3 to 4
    // closes the queue and starts the pause clock, which BatchDone reads when it reopens.
    ++batches_in_flight_;
    changed = ready_latch_.Update(mutex_, batches_in_flight_, kPauseInFlight, kResumeInFlight);
    if (changed) {
      OrvStatAdd(stat_.pause_count, uint32_t{1});
      pause_start_ = OrvGetCurrentTimeTicks();
    }
    if (worker) {
      if (pending_tail_ != nullptr) {
        pending_tail_->next = pending;
      } else {
        pending_head_ = pending;
      }
      pending_tail_ = pending;
      // Inside a driver batch more batches follow while the queue stays open; once it closes the
      // reporter waits for the copies, so they go now.
      bool more_follow = reporter->sensor()->driver_batch_depth() >= 1 && ready_latch_.met(mutex_);
      post = !drain_posted_ && !more_follow;
      drain_posted_ = drain_posted_ || post;
    }
  }
  if (changed) {
    ready_latch_.Apply(mutex_, ready_queue_.get());
  }
  // Only here may pending still be touched after the lock: with a worker, a drain may already have
  // delivered and recycled it.
  if (!worker) {
    Deliver(pending);
    return kOrvErrNone;
  }
  // A refused post drops the copies again: the clone goes without having run.
  return post ? worker->EnqueueClone<&DrainWorkFunc>(DrainWorkData(this)) : kOrvErrNone;
}

void OrvLocalSampleEventChannel::FlushDeferred() {
  refcount::reffed_ptr<OrvWorker> worker;
  {
    OrvLockGuard lock(mutex_);
    if (pending_head_ == nullptr || drain_posted_ || !worker_) {
      return;
    }
    // Claimed under the same lock as the check, so a send arriving before the post below sees an
    // item on its way and adds none of its own.
    drain_posted_ = true;
    worker = worker_;
  }
  OrvErr err = worker->EnqueueClone<&DrainWorkFunc>(DrainWorkData(this));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to hand sample batches to the local client's worker with error %d.", err);
  }
}

void OrvLocalSampleEventChannel::DrainWorkFunc(DrainWorkData* data) {
  // Set before draining. Once the drain has found the list empty, a new batch can queue a copy and
  // post its own item before this clone is destroyed, and the destructor would drop that copy if
  // the flag were unset.
  data->ran_ = true;
  data->channel_->DrainPending();
}

// Runs until it finds the list empty, and clears drain_posted_ in the critical section that saw it
// empty. A send therefore either adds its copy in time for another round or sees the flag clear
// and posts, so no copy is stranded between the two.
void OrvLocalSampleEventChannel::DrainPending() {
  for (;;) {
    PendingBatch* pending;
    {
      // Every copy waiting now, in order, under one lock; copies sent meanwhile wait for the
      // next round, which this item still runs.
      OrvLockGuard lock(mutex_);
      pending = pending_head_;
      if (pending == nullptr) {
        // A batch sent from now on posts a new item.
        drain_posted_ = false;
        return;
      }
      pending_head_ = nullptr;
      pending_tail_ = nullptr;
    }
    while (pending != nullptr) {
      // Read first, because BatchDone relinks the copy into the spare list through this same field
      // or frees it.
      PendingBatch* next = pending->next;
      Deliver(pending);
      pending = next;
    }
  }
}

void OrvLocalSampleEventChannel::DropPending() {
  PendingBatch* pending;
  {
    OrvLockGuard lock(mutex_);
    pending = pending_head_;
    pending_head_ = nullptr;
    pending_tail_ = nullptr;
    // Cleared so that the next batch can post again; left set after a refused post, it would make
    // later sends wait for an item that never comes.
    drain_posted_ = false;
  }
  while (pending != nullptr) {
    PendingBatch* next = pending->next;
    // False because no callback ran for these copies: callbacks_running_ was not raised and must
    // not be lowered.
    BatchDone(pending, false);
    pending = next;
  }
}

void OrvLocalSampleEventChannel::Deliver(PendingBatch* pending) {
  OrvSampleReporter* reporter = pending->reporter;
  Callback callback;
  void* context;
  {
    OrvLockGuard lock(mutex_);
    // Looked up again although AllocPending checked it, since the callback may have been cleared
    // or replaced while the copy waited.
    callback = callback_;
    context = callback_context_;
    if (callback != nullptr) {
      ++callbacks_running_;
    }
  }
  if (callback != nullptr) {
    CallbackData cb_data{reporter->sensor_handle(), reporter->sensor_type(), reporter->sampling_id(),
                         reporter->start_msg()->client_id(), &pending->batch};
    // Without a worker, a callback that sends on another local channel runs that channel's
    // callback on this same thread. Saving and restoring the outer value keeps the marker right
    // for both levels.
    const OrvLocalSampleEventChannel* outer = t_callback_channel;
    t_callback_channel = this;
    callback(context, cb_data);
    t_callback_channel = outer;
  }
  // Runs even when there was no callback; otherwise the batch would count as in flight for good
  // and could keep the queue closed.
  BatchDone(pending, callback != nullptr);
}

void OrvLocalSampleEventChannel::BatchDone(PendingBatch* pending, bool called) {
  // Fetched before the copy is given up: once it is on the spare list, another sender may take it
  // and overwrite its reporter.
  OrvSampleReporter* reporter = pending->reporter;
  bool changed;
  bool notify = false;
  {
    OrvLockGuard lock(mutex_);
    if (called) {
      --callbacks_running_;
      notify = deinit_waiting_ != 0;
    }
    // Up to four copies are kept for reuse; with four already held, this one is freed after the
    // lock is released.
    if (spare_count_ < kSpareCopies) {
      pending->next = spare_;
      spare_ = pending;
      ++spare_count_;
      pending = nullptr;
    }
    --batches_in_flight_;
    // Falling from 4 to 3 leaves the queue closed; reaching 2 reopens it. The gap keeps it from
    // switching on every batch, and a change seen here is therefore the end of a pause.
    changed = ready_latch_.Update(mutex_, batches_in_flight_, kPauseInFlight, kResumeInFlight);
    if (changed) {
      uint64_t pause = OrvGetCurrentTimeTicks() - pause_start_;
      OrvStatAdd(stat_.total_pause_time, pause);
      OrvStatMax(stat_.longest_pause_time, pause);
    }
  }
  if (notify) {
    callbacks_done_.NotifyAll();
  }
  if (changed) {
    ready_latch_.Apply(mutex_, ready_queue_.get());
  }
  // Null when the copy went to the spare list.
  OrvFree(pending);
  // Last, and outside the lock, as this may be the final reference on the reporter.
  reporter->Release();
}

// ---- Direct channel -----------------------------------------------------------------------

void OrvDirectSampleEventChannel::Advance(uint64_t map_size, uint64_t* offset, uint32_t* counter) {
  *offset = *offset + 2 * OrvDirectSampleRecord::kSize > map_size ? 0 : *offset + OrvDirectSampleRecord::kSize;
  *counter = *counter + 1 == 0 ? 1 : *counter + 1;
}

OrvErr OrvDirectSampleEventChannel::Init(OrvServerReq* req) {
  OrvReqType type = req->Header()->req_type();
  if (type != kOrvReqTypeRegSampleChannel) {
    ORV_LOGE("Cannot initialize a ORV direct sample event channel from a ORV request of type %d.",
             static_cast<int>(type));
    Deinit();
    return kOrvErrUnsupported;
  }
  // The transport must be in place before the map is made, since the map is constructed with it.
  OrvErr err = OrvSampleEventChannel::Init(req);
  OrvMsgRegSampleChannelReq const* msg = nullptr;
  if (err == kOrvErrNone) {
    err = OrvServerReqGetMsg(req, &msg);
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  // Such a region could never take a record: every send would fail.
  if (msg->map_size() < OrvDirectSampleRecord::kSize) {
    ORV_LOGE("A direct sample event channel needs a region of at least %u bytes, not %u.", OrvDirectSampleRecord::kSize,
             msg->map_size());
    Deinit();
    return kOrvErrInvalidData;
  }
  // Built and initialized in a local variable and published under the lock only once it works, so
  // a concurrent send sees either no map or a usable one.
  refcount::reffed_ptr<OrvServerShMemMap> map =
      OrvMakeReffed<OrvServerShMemMap>(kOrvHeapMain, msg->map_id(), msg->map_size(), transport_.get());
  if (!map) {
    ORV_LOGE("Failed to create a ORV server shared memory map.");
    Deinit();
    return kOrvErrNoMem;
  }
  err = map->Init();
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  OrvLockGuard lock(mutex_);
  // Read before the move on the next line leaves map empty.
  map_size_ = map->size();
  map_ = std::move(map);
  write_offset_ = 0;
  record_counter_ = 1;
  return kOrvErrNone;
}

void OrvDirectSampleEventChannel::Deinit() {
  // Declared before the lock so that it is destroyed after it: a last reference goes with the
  // mutex free. A send that has already copied the pointer keeps the region until it finishes.
  refcount::reffed_ptr<OrvServerShMemMap> map;
  OrvLockGuard lock(mutex_);
  map = std::move(map_);
}

OrvErr OrvDirectSampleEventChannel::SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count,
                                                    unsigned long timestamp, OrvSampleAccuracy accuracy) {
  refcount::reffed_ptr<OrvServerShMemMap> map;
  uint64_t offset;
  uint32_t counter;
  {
    // Each send takes its own slot, so senders on several sampling workers never share one.
    OrvLockGuard lock(mutex_);
    map = map_;
    offset = write_offset_;
    counter = record_counter_;
    if (map) {
      // In a region of 250 bytes the slots start at 0 and 104; a third would end at 312, so the
      // offset returns to 0 and the last 42 bytes stay unused. After 4294967295 the counter goes
      // on with 1.
      Advance(map_size_, &write_offset_, &record_counter_);
    }
  }
  if (!map) {
    ORV_LOGE("ORV Direct Channel shmem map is null");
    // With the map gone no later sample can be delivered either, so the reporter is removed
    // instead of failing on each one.
    reporter->Remove();
    return kOrvErrInvalidData;
  }
  OrvShMemRange range;
  // The slot and counter are already claimed, so a failure here leaves a gap: if counter 5 fails,
  // the next record carries 6 in the following slot.
  OrvErr err = map->MapRange(static_cast<int64_t>(offset), OrvDirectSampleRecord::kSize, &range);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvMsgStartSamplingReq const* start = reporter->start_msg();
  uint64_t ts = timestamp;
  uint64_t android_ns = 0;
  // When the conversion fails the sample still goes out, with its original timestamp.
  if (start->android_time() && OrvTimeMgr::GetAndroidTimeNs(ts, &android_ns) == kOrvErrNone) {
    ts = android_ns;
  }
  static_assert(std::endian::native == std::endian::little, "records are copied in host order");
  // Zeroed so that unused values and the reserved bytes do not carry stack contents into the
  // client's memory. The counter stays 0 too, which marks the slot as unfinished until the final
  // store.
  OrvDirectSampleRecord record{};
  record.size = OrvDirectSampleRecord::kSize;
  float value = start->direct_value();
  std::memcpy(&record.value_bits, &value, sizeof(value));
  record.tag = start->direct_tag();
  record.timestamp_ns = ts;
  std::memcpy(record.values, values, KeptValues(count) * sizeof(float));
  std::memcpy(range.buffer, &record, sizeof(record));
  // Flushes the whole record before the counter is stored; the second flush then covers just the
  // four counter bytes at offset 12.
  map->Flush(&range, 0, OrvDirectSampleRecord::kSize);
  // The counter word goes last, so a reader that sees it sees the whole record.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(range.buffer + OrvDirectSampleRecord::kCounterOffset))
      .store(counter, std::memory_order_release);
  map->Flush(&range, OrvDirectSampleRecord::kCounterOffset, sizeof(uint32_t));
  map->UnmapRange(&range);
  return kOrvErrNone;
}

}  // namespace orv
