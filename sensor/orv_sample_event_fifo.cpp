#include "sensor/orv_sample_event_fifo.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "sensor/orv_sample_event_fifo_mgr.h"

namespace orv {

// --- entries ---

void OrvSampleEventFifoEntry::Get(const OrvSampleEventFifo* fifo, OrvSampleEvent* event) const {
  uint64_t count = std::min<uint64_t>(fifo->data_count(), kOrvSampleEventMaxValues);
  const float* v = values();
  for (uint64_t i = 0; i < count; ++i) {
    event->values[i] = v[i];
  }
  event->value_count = static_cast<uint32_t>(count);
  event->timestamp_ns = (header & kTimestampLowMask) | (fifo->timestamp_high_bits() << kTimestampHighShift);
  event->accuracy = static_cast<OrvSampleAccuracy>((header >> kAccuracyShift) & kAccuracyMask);
}

void OrvSampleEventFifoEntry::Set(const OrvSampleEvent* event, uint64_t data_count) {
  constexpr uint64_t kWritten = kTimestampLowMask | (kAccuracyMask << kAccuracyShift);
  header = (header & ~kWritten) | (event->timestamp_ns & kTimestampLowMask) |
           ((uint64_t{event->accuracy} & kAccuracyMask) << kAccuracyShift);
  uint64_t count = std::min<uint64_t>(data_count, kOrvSampleEventMaxValues);
  uint64_t given = std::min<uint64_t>(event->value_count, count);
  float* v = values();
  for (uint64_t i = 0; i < count; ++i) {
    v[i] = i < given ? event->values[i] : 0.0f;
  }
}

// --- entry pool ---

OrvErr OrvSampleEventFifoEntryPool::Create(OrvHeapEnum heap, int count, int data_count,
                                           refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out) {
  if (count < 0 || data_count < 0) {
    ORV_LOGE("Invalid sample event FIFO entry pool of %d entries of %d values.", count, data_count);
    return kOrvErrInvalidArg;
  }
  uint64_t size = static_cast<uint64_t>(count) * OrvSampleEventFifoEntry::Size(static_cast<uint64_t>(data_count));
  return Create(heap, nullptr, size, data_count, out);
}

OrvErr OrvSampleEventFifoEntryPool::Create(OrvHeapEnum heap, void* block, unsigned long size, int data_count,
                                           refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out) {
  if (data_count < 0) {
    ORV_LOGE("Invalid sample event FIFO entry pool of %d values.", data_count);
    return kOrvErrInvalidArg;
  }
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool(new (heap) OrvSampleEventFifoEntryPool(), refcount::kAdoptRef);
  if (!pool) {
    ORV_LOGE("Failed to create a ORV sample event FIFO entry pool.");
    return kOrvErrNoMem;
  }
  OrvErr err = pool->Init(block, size, data_count);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(pool);
  return kOrvErrNone;
}

OrvErr OrvSampleEventFifoEntryPool::Init(void* block, unsigned long size, int data_count) {
  uint64_t entry_size = OrvSampleEventFifoEntry::Size(static_cast<uint64_t>(data_count));
  uint64_t capacity = std::min<uint64_t>(size / entry_size, std::numeric_limits<uint32_t>::max());
  stat_.data_count = static_cast<uint32_t>(data_count);
  stat_.entry_size = static_cast<uint32_t>(entry_size);
  stat_.capacity = static_cast<uint32_t>(capacity);
  stat_.free = 0;
  stat_.mem_size = static_cast<uint32_t>(size);
  data_count_ = static_cast<uint32_t>(data_count);
  OrvSampleEventFifoMgrInst* mgr = OrvSampleEventFifoMgr::inst_;
  OrvErr err = mgr != nullptr ? kOrvErrNone : kOrvErrNotAvailable;
  if (err == kOrvErrNone) {
    stat_table_ = mgr->sample_pool_stat_table_;
    err = stat_table_->AddRow(&stat_, &stat_row_);
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  if (block == nullptr && size != 0) {
    owned_block_ = OrvAlloc(GetOrvHeap(this), size);
    if (owned_block_ == nullptr) {
      ORV_LOGE("Failed to allocate sample event FIFO entry pool of size %zu.", static_cast<size_t>(size));
      Deinit();
      return kOrvErrNoMem;
    }
    block = owned_block_;
  }
  block_ = block;
  unsigned char* bytes = static_cast<unsigned char*>(block);
  for (uint64_t i = 0; i < capacity; ++i) {
    Free(new (bytes + i * entry_size) OrvSampleEventFifoEntry{});
  }
  entry_count_ = static_cast<uint32_t>(capacity);
  return kOrvErrNone;
}

void OrvSampleEventFifoEntryPool::Deinit() {
  if (owned_block_ != nullptr) {
    OrvFree(owned_block_);
    owned_block_ = nullptr;
  }
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  stat_table_ = nullptr;
  block_ = nullptr;
  {
    OrvLockGuard lock(mutex_);
    free_head_ = nullptr;
  }
  entry_count_ = 0;
}

OrvSampleEventFifoEntry* OrvSampleEventFifoEntryPool::Alloc() {
  OrvLockGuard lock(mutex_);
  OrvSampleEventFifoEntry* entry = free_head_;
  if (entry != nullptr) {
    free_head_ = entry->next;
    entry->next = nullptr;
    OrvStatStore(stat_.free, OrvStatLoad(stat_.free) - 1u);
  }
  return entry;
}

void OrvSampleEventFifoEntryPool::Free(OrvSampleEventFifoEntry* entry) { FreeList(entry, entry, 1); }

void OrvSampleEventFifoEntryPool::FreeList(OrvSampleEventFifoEntry* first, OrvSampleEventFifoEntry* last,
                                           uint32_t count) {
  OrvLockGuard lock(mutex_);
  last->next = free_head_;
  free_head_ = first;
  OrvStatStore(stat_.free, OrvStatLoad(stat_.free) + count);
}

uint32_t OrvSampleEventFifoEntryPool::free_count() const { return OrvStatLoad(stat_.free); }

// --- consumer ---

OrvSampleEventFifoConsumer::~OrvSampleEventFifoConsumer() { Leave(); }

void OrvSampleEventFifoConsumer::Leave() {
  if (fifo_ && linked()) {
    Unlink(&fifo_->consumers_);
  }
  current_entry_ = nullptr;
  flushing_ = false;
  flush_target_ = false;
}

void OrvSampleEventFifoConsumer::SetFifo(OrvSampleEventFifo* fifo) {
  if (fifo == fifo_.get()) {
    return;
  }
  Leave();
  UpdateBatchStartTime();
  read_index_ = 0;
  // Dropping the old reference may release the old FIFO: it is no longer linked to it.
  fifo_.reset(fifo);
  last_read_ = nullptr;
  if (fifo != nullptr) {
    read_index_ = fifo->tail_index();
    last_read_ = fifo->tail();
    LinkAtHead(&fifo->consumers_);
  }
}

void OrvSampleEventFifoConsumer::SyncWithFifo() {
  if (!fifo_) {
    return;
  }
  OrvSampleEventFifo* fifo = fifo_.get();
  if (read_index_ < fifo->head_index()) {
    // Its next entry was dropped: resume at the head.
    lost_ += fifo->head_index() - read_index_;
    current_entry_ = fifo->head();
    UpdateBatchStartTime();
    read_index_ = fifo->head_index();
    last_read_ = nullptr;
    if (current_entry_ == nullptr) {
      flushing_ = false;
    }
  } else if (current_entry_ == nullptr) {
    if (read_index_ < fifo->tail_index()) {
      OrvSampleEventFifoEntry* entry;
      if (read_index_ > fifo->head_index() && last_read_ != nullptr) {
        entry = last_read_->next;
      } else {
        entry = fifo->head();
        for (uint64_t i = fifo->head_index(); entry != nullptr && i < read_index_; ++i) {
          entry = entry->next;
        }
      }
      current_entry_ = entry;
      UpdateBatchStartTime();
      if (entry == nullptr) {
        flushing_ = false;
      }
    } else if (read_index_ == fifo->tail_index()) {
      flushing_ = false;
    }
  }
}

void OrvSampleEventFifoConsumer::PopAll() {
  current_entry_ = nullptr;
  flushing_ = false;
  UpdateBatchStartTime();
  read_index_ = fifo_ ? fifo_->tail_index() : 0;
  last_read_ = fifo_ ? fifo_->tail() : nullptr;
}

bool OrvSampleEventFifoConsumer::PopEvent(OrvSampleEvent* event) {
  if (current_entry_ == nullptr) {
    return false;
  }
  fifo_->GetEvent(current_entry_, event);
  last_read_ = current_entry_;
  current_entry_ = current_entry_->next;
  if (current_entry_ == nullptr) {
    flushing_ = false;
  }
  UpdateBatchStartTime();
  ++read_index_;
  return true;
}

void OrvSampleEventFifoConsumer::ConsumeAll() {
  if (!fifo_) {
    return;
  }
  SyncWithFifo();
  PopAll();
  fifo_->SyncWithConsumers();
}

// --- time arithmetic ---

OrvSampleEventFifo::BatchTimerPlan OrvSampleEventFifo::PlanBatchTimer(uint64_t earliest_ns, uint64_t now_ns,
                                                                      uint64_t armed_deadline_ns) {
  if (earliest_ns == 0) {
    return {false, armed_deadline_ns, 0};
  }
  BatchTimerPlan plan{true, now_ns + kMinBatchTimerDelayNs, kMinBatchTimerDelayNs};
  if (earliest_ns > now_ns + kMinBatchTimerDelayNs) {
    plan.deadline_ns = earliest_ns;
    plan.delay_ns = earliest_ns - now_ns;
  }
  if (plan.deadline_ns == armed_deadline_ns) {
    return {false, armed_deadline_ns, 0};
  }
  return plan;
}

uint64_t OrvSampleEventFifo::EstimateNextSampleNs(bool queue_empty, uint64_t last_timestamp_ns, uint64_t period_ns,
                                                  uint64_t last_hw_drain_ns, uint64_t now_ns) {
  if (queue_empty || last_timestamp_ns == 0) {
    return last_hw_drain_ns != 0 ? last_hw_drain_ns : now_ns;
  }
  uint64_t next = last_timestamp_ns + period_ns;
  if (last_hw_drain_ns != 0) {
    return std::max(next, last_hw_drain_ns);
  }
  return next > now_ns ? next : now_ns;
}

OrvSampleEventFifo::BatchExpiryAction OrvSampleEventFifo::DecideBatchExpiry(uint64_t last_hw_drain_ns,
                                                                            uint64_t period_ns, uint64_t now_ns) {
  return last_hw_drain_ns + period_ns >= now_ns ? BatchExpiryAction::kFlushIfNeeded : BatchExpiryAction::kDrainHwFifo;
}

// --- FIFO ---

OrvSampleEventFifo::OrvSampleEventFifo(OrvSensor* sensor, OrvSampleFifoType type)
    : sensor_(sensor), data_count_(sensor->GetDataVectorSize()) {}

OrvSampleEventFifo::~OrvSampleEventFifo() = default;

OrvErr OrvSampleEventFifo::Init() {
  OrvSampleEventFifoMgrInst* mgr = OrvSampleEventFifoMgr::inst_;
  if (mgr == nullptr) {
    ORV_LOGE("No ORV sample event FIFO manager for the FIFO of %s.", sensor_->name());
    return kOrvErrNotAvailable;
  }
  stat_ = {};
  const char* name = sensor_->name();
  std::snprintf(stat_.sensor_name, sizeof(stat_.sensor_name), "%s", name != nullptr ? name : "");
  stat_table_ = mgr->sample_fifo_stat_table_;
  OrvErr err = stat_table_->AddRow(&stat_, &stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }
  void* mem = OrvAlloc(GetOrvHeap(sensor_), OrvSampleEventFifoEntry::Size(data_count_));
  if (mem == nullptr) {
    ORV_LOGE("Failed to allocate reserve sample event FIFO entry.");
    return kOrvErrNoMem;
  }
  reserve_entry_ = new (mem) OrvSampleEventFifoEntry{};
  available_reserve_ = reserve_entry_;
  OrvStatStore(stat_.reserve_free, 1u);
  return mgr->GetFifoEntryPool(this, &entry_pool_);
}

OrvErr OrvSampleEventFifo::Start() {
  batch_timer_deadline_ns_ = 0;
  last_timestamp_ns_ = 0;
  last_hw_drain_ns_ = 0;
  if (ap_power_listener_ == nullptr) {
    OrvPowerMgrInst* power = OrvPowerMgr::inst_;
    OrvErr err = power != nullptr ? kOrvErrNone : kOrvErrNotAvailable;
    if (err == kOrvErrNone) {
      ap_power_event_type_ = power->ap_power_event_type_;
      err = ap_power_event_type_->AddListenerRcCtx(sensor_->sampling_worker(), &ApPowerEventHandler, this,
                                                   &ap_power_listener_);
    }
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to listen to the AP power state for the sample FIFO of %s, err = %d.", sensor_->name(),
               static_cast<int>(err));
      Stop();
      return err;
    }
  }
  if (sensor_->fifo_batch_timer()) {
    batch_timer_enabled_ = true;
    UpdateBatchTimer();
  }
  return kOrvErrNone;
}

void OrvSampleEventFifo::Stop() {
  StopBatchTimer();
  if (ap_power_listener_ != nullptr) {
    ap_power_event_type_->RemoveListener(ap_power_listener_);
    ap_power_listener_ = nullptr;
  }
  ap_power_event_type_ = nullptr;
}

void OrvSampleEventFifo::Deinit() {
  Stop();
  Clear();
  entry_pool_ = nullptr;
  OrvFree(reserve_entry_);
  reserve_entry_ = nullptr;
  available_reserve_ = nullptr;
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  stat_table_ = nullptr;
}

OrvErr OrvSampleEventFifo::AddEvent(const OrvSampleEvent* event) {
  uint64_t high_bits = event->timestamp_ns >> OrvSampleEventFifoEntry::kTimestampHighShift;
  if (high_bits != timestamp_high_bits_) {
    // Every queued entry shares the old high bits: empty the queue before the new sample joins.
    if (flush_pending_ && consumers_ == nullptr) {
      flush_pending_ = false;
      sensor_->OnFifoFlushComplete();
    }
    for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr;) {
      OrvSampleEventFifoConsumer* next = c->next_;
      c->flushing_ = true;
      c->ConsumeAll();
      c = next;
    }
    UpdateBatchTimer();
    OrvPowerMgr::ExitLowPowerMemoryMode(__builtin_return_address(0));
    Clear();
    timestamp_high_bits_ = high_bits;
  }
  OrvSampleEventFifoEntry* entry = AllocFifoEntry();
  if (entry == nullptr) {
    ORV_LOGE("Failed to allocate a ORV sample event FIFO entry.");
    return kOrvErrPoolExhausted;
  }
  entry->Set(event, data_count_);
  EnqueueFifoEntry(entry);
  DeliverToConsumers();
  UpdateBatchTimer();
  return kOrvErrNone;
}

void OrvSampleEventFifo::DeliverToConsumers() {
  if (consumers_ == nullptr) {
    return;
  }
  bool ap_facing_flushing = false;
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr;) {
    OrvSampleEventFifoConsumer* next = c->next_;
    c->UpdateFlushingState();
    c = next;
  }
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
    ap_facing_flushing = ap_facing_flushing || (c->kind_ == OrvSampleEventFifoConsumer::kKindApFacing && c->flushing_);
  }
  // One delivery toward the application processor takes every consumer toward it along.
  if (ap_facing_flushing) {
    for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
      if (c->kind_ == OrvSampleEventFifoConsumer::kKindApFacing) {
        c->flushing_ = true;
      }
    }
  }
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr;) {
    OrvSampleEventFifoConsumer* next = c->next_;
    c->Consume();
    c = next;
  }
}

void OrvSampleEventFifo::FlushIfNeeded() {
  if (head_ != nullptr) {
    DeliverToConsumers();
  }
  UpdateBatchTimer();
}

void OrvSampleEventFifo::DriverBatchEnded() {
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr;) {
    OrvSampleEventFifoConsumer* next = c->next_;
    c->DriverBatchEnded();
    c = next;
  }
}

void OrvSampleEventFifo::Flush(bool all) {
  if (flush_pending_ && consumers_ == nullptr) {
    flush_pending_ = false;
    sensor_->OnFifoFlushComplete();
  }
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
    c->flushing_ = true;
  }
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr;) {
    OrvSampleEventFifoConsumer* next = c->next_;
    if (all) {
      c->ConsumeAll();
    } else {
      c->Consume();
    }
    c = next;
  }
  UpdateBatchTimer();
}

void OrvSampleEventFifo::SyncWithConsumers() {
  uint64_t min_read_index = std::numeric_limits<uint64_t>::max();
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
    min_read_index = std::min(min_read_index, c->read_index_);
  }
  DropHeadBelow(min_read_index);
  if (consumers_ != nullptr && head_index_ < min_read_index) {
    ORV_LOGE("Failed to synchronize sample event FIFO with consumers.");
  }
  CheckFlushTarget();
  UpdateBatchTimer();
}

void OrvSampleEventFifo::CheckFlushTarget() {
  if (!flush_pending_) {
    return;
  }
  bool open = false;
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
    if (!c->flush_target_) {
      continue;
    }
    if (c->flushing_) {
      open = true;
    } else {
      // Caught up: its next sample goes out without waiting.
      c->flush_target_ = false;
      c->flushing_ = true;
    }
  }
  if (!open) {
    flush_pending_ = false;
    sensor_->OnFifoFlushComplete();
  }
}

uint64_t OrvSampleEventFifo::PeriodNs() const {
  int64_t period = sensor_->effective_period_ns();
  return period > 0 ? static_cast<uint64_t>(period) : 0;
}

void OrvSampleEventFifo::UpdateBatchTimer() {
  if (!batch_timer_enabled_ || consumers_ == nullptr) {
    return;
  }
  uint64_t earliest = 0;
  for (OrvSampleEventFifoConsumer* c = consumers_; c != nullptr; c = c->next_) {
    uint64_t expiration = c->GetBatchExpirationNs();
    if (expiration != 0 && (earliest == 0 || expiration < earliest)) {
      earliest = expiration;
    }
  }
  if (earliest == 0) {
    return;
  }
  BatchTimerPlan plan = PlanBatchTimer(earliest, OrvGetCurrentTimeNs(), batch_timer_deadline_ns_);
  if (!plan.rearm) {
    return;
  }
  OrvErr err = batch_timer_ ? batch_timer_->Restart(static_cast<unsigned long>(plan.delay_ns))
                            : OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(plan.delay_ns), OrvTimer::kOneShot,
                                                      sensor_->sampling_worker(), &BatchTimerCallback, this,
                                                      &batch_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    // The stored deadline stays, so the next update tries again.
    ORV_LOGE("Failed to arm the sample FIFO batch timer of %s, err = %d.", sensor_->name(), static_cast<int>(err));
    return;
  }
  batch_timer_deadline_ns_ = plan.deadline_ns;
}

void OrvSampleEventFifo::StopBatchTimer() {
  if (batch_timer_) {
    batch_timer_->Cancel();
    batch_timer_ = nullptr;
  }
  batch_timer_deadline_ns_ = 0;
}

void OrvSampleEventFifo::BatchTimerCallback(void* ctx) { static_cast<OrvSampleEventFifo*>(ctx)->BatchTimerCallback(); }

void OrvSampleEventFifo::BatchTimerCallback() {
  uint64_t period = PeriodNs();
  batch_timer_deadline_ns_ = 0;
  if (DecideBatchExpiry(last_hw_drain_ns_, period, OrvGetCurrentTimeNs()) == BatchExpiryAction::kFlushIfNeeded) {
    FlushIfNeeded();
  } else {
    // Ending the batch runs FlushIfNeeded with what the driver drained.
    sensor_->StartBatch();
    OrvErr err = sensor_->FlushHwFifo();
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to drain the hardware FIFO of %s, err = %d.", sensor_->name(), static_cast<int>(err));
    }
    sensor_->EndBatch();
  }
  OrvStatAdd(stat_.batch_timer_count, 1u);
}

uint64_t OrvSampleEventFifo::GetEstimatedNextSampleTimestampNs() const {
  return EstimateNextSampleNs(head_ == nullptr, last_timestamp_ns_, PeriodNs(), last_hw_drain_ns_,
                              OrvGetCurrentTimeNs());
}

void OrvSampleEventFifo::ApPowerEventHandler(void* ctx, OrvEvent* event) {
  auto* fifo = static_cast<OrvSampleEventFifo*>(ctx);
  // A call posted before Stop holds the FIFO, not its sensor, which may be gone by now.
  if (fifo->ap_power_listener_ == nullptr) {
    return;
  }
  OrvPowerMgrInst* power = OrvPowerMgr::inst_;
  OrvApPowerState state =
      power != nullptr ? power->ap_power_state() : static_cast<OrvApPowerStateEvent*>(event)->state_;
  if (state == kOrvApPowerStateSuspended) {
    return;
  }
  fifo->Flush(false);
}

void OrvSampleEventFifo::Clear() { DropHeadBelow(std::numeric_limits<uint64_t>::max()); }

void OrvSampleEventFifo::DropHeadBelow(uint64_t index) {
  OrvSampleEventFifoEntry* first = nullptr;
  OrvSampleEventFifoEntry* last = nullptr;
  uint32_t count = 0;
  while (head_ != nullptr && head_index_ < index) {
    OrvSampleEventFifoEntry* entry = head_;
    head_ = entry->next;
    ++head_index_;
    if (entry == reserve_entry_ || !entry_pool_) {
      entry->next = nullptr;
      FreeFifoEntry(entry);
      continue;
    }
    entry->next = first;
    first = entry;
    last = last != nullptr ? last : entry;
    ++count;
  }
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  OrvStatStore(stat_.head_index, head_index_);
  if (count != 0) {
    entry_pool_->FreeList(first, last, count);
  }
}

OrvErr OrvSampleEventFifo::SetEntryPool(OrvSampleEventFifoEntryPool* pool) {
  if (pool != nullptr && pool->data_count() < data_count_) {
    ORV_LOGE("A pool of %u values cannot serve the sample FIFO of %s with %zu values.", pool->data_count(),
             sensor_->name(), static_cast<size_t>(data_count_));
    return kOrvErrInvalidArg;
  }
  Clear();
  entry_pool_.reset(pool);
  return kOrvErrNone;
}

OrvSampleEventFifoEntry* OrvSampleEventFifo::AllocFifoEntry() {
  if (entry_pool_) {
    OrvSampleEventFifoEntry* entry = entry_pool_->Alloc();
    if (entry != nullptr) {
      return entry;
    }
  }
  if (available_reserve_ != nullptr) {
    OrvSampleEventFifoEntry* entry = available_reserve_;
    available_reserve_ = nullptr;
    OrvStatStore(stat_.reserve_free, 0u);
    return entry;
  }
  // The oldest sample is lost for every consumer that had not read it.
  OrvSampleEventFifoEntry* oldest = DequeueFifoEntry();
  if (oldest != nullptr) {
    ++dropped_;
    uint64_t announce;
    if (OrvLogRateAdmit(&drop_log_, OrvGetCurrentTimeNs(), 1, kDropLogWindowNs, &announce)) {
      ORV_LOGW("The sample FIFO of %s is full and drops its oldest sample (%llu dropped so far).", sensor_->name(),
               static_cast<unsigned long long>(dropped_));
    }
  }
  return oldest;
}

void OrvSampleEventFifo::EnqueueFifoEntry(OrvSampleEventFifoEntry* entry) {
  entry->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = entry;
  } else {
    head_ = entry;
  }
  tail_ = entry;
  ++tail_index_;
  OrvStatStore(stat_.tail_index, tail_index_);
  last_timestamp_ns_ = (entry->header & OrvSampleEventFifoEntry::kTimestampLowMask) |
                       (timestamp_high_bits_ << OrvSampleEventFifoEntry::kTimestampHighShift);
}

OrvSampleEventFifoEntry* OrvSampleEventFifo::DequeueFifoEntry() {
  OrvSampleEventFifoEntry* entry = head_;
  if (entry == nullptr) {
    return nullptr;
  }
  head_ = entry->next;
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  entry->next = nullptr;
  ++head_index_;
  OrvStatStore(stat_.head_index, head_index_);
  return entry;
}

void OrvSampleEventFifo::FreeFifoEntry(OrvSampleEventFifoEntry* entry) {
  if (entry == reserve_entry_) {
    available_reserve_ = entry;
    OrvStatStore(stat_.reserve_free, 1u);
  } else if (entry_pool_) {
    entry_pool_->Free(entry);
  }
}

void OrvSampleEventFifo::Pop() {
  OrvSampleEventFifoEntry* entry = DequeueFifoEntry();
  if (entry != nullptr) {
    FreeFifoEntry(entry);
  }
}

}  // namespace orv
