// The sample FIFO of a sensor: one queue of compact sample entries shared by all readers of the
// sensor. The sensor appends each accepted sample; every reader (a FIFO consumer) reads the queue
// at its own pace, and an entry leaves the queue once the slowest consumer has read it. Entries
// come from an entry pool, else from the FIFO's one reserve entry, else by taking the oldest
// queued entry (whose sample is then lost for whoever had not read it).
//
// Consumers decide when their batch is due; a one-shot batch timer on the sensor's sampling
// worker wakes them in time, and each report that the application processor is on makes every
// consumer deliver at once.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_timer.h"
#include "msg/orv_sample_event.h"
#include "sensor/orv_sensor.h"

namespace orv {

class OrvSampleEventFifo;
class OrvSampleEventFifoConsumer;

// One queued sample: the header word and the link, followed in memory by the FIFO's data count
// of values. The top 16 timestamp bits are kept once per FIFO, not per entry.
// Touched by the FIFO's owner only (see OrvSampleEventFifo).
struct OrvSampleEventFifoEntry {
  static constexpr int kTimestampHighShift = 48;
  static constexpr uint64_t kTimestampLowMask = (uint64_t{1} << kTimestampHighShift) - 1;
  static constexpr int kAccuracyShift = 48;
  static constexpr uint64_t kAccuracyMask = 7;

  // Bytes of an entry holding `data_count` values: 16 + 4 per value, up to a multiple of 8.
  static constexpr uint64_t Size(uint64_t data_count) { return ((data_count * 4) + 23) & ~uint64_t{7}; }

  // Fills `event` with the FIFO's data count of values, the timestamp rebuilt with the FIFO's
  // high bits and the accuracy's low 3 bits.
  void Get(const OrvSampleEventFifo* fifo, OrvSampleEvent* event) const;
  // Header bits 0-47 from the timestamp, 48-50 from the accuracy (51-63 as they were); then
  // `data_count` values: the event's, 0 past its value count. Values beyond `data_count` are
  // cut off; nothing is written past the entry.
  void Set(const OrvSampleEvent* event, uint64_t data_count);

  float* values() { return reinterpret_cast<float*>(this + 1); }
  const float* values() const { return reinterpret_cast<const float*>(this + 1); }

  uint64_t header;
  OrvSampleEventFifoEntry* next;
};
static_assert(sizeof(OrvSampleEventFifoEntry) == 16, "the values follow a 16-byte header and link");

// The "sample_fifo_stat" row of a FIFO.
struct OrvSampleFifoStat {
  char sensor_name[32];  // cut to 31 characters
  uint64_t head_index;
  uint64_t tail_index;
  uint32_t reserve_free;       // 1 while the reserve entry is not queued
  uint32_t batch_timer_count;  // batch timer expiries
};

// The "sample_pool_stat" row of an entry pool.
struct OrvSamplePoolStat {
  uint32_t data_count;
  uint32_t entry_size;
  uint32_t capacity;
  uint32_t free;
  uint32_t mem_size;
};

// A pool of FIFO entries of one data count, cut from its own block or from a caller's block. It
// may serve several FIFOs on different workers: Alloc and Free from any thread.
class OrvSampleEventFifoEntryPool : public OrvRefCounted {
 public:
  // A pool of `count` entries in a block of its own on `heap`.
  static OrvErr Create(OrvHeapEnum heap, int count, int data_count,
                       refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out);
  // A pool object on `heap` whose entries are cut from `block` (8-byte aligned, `size` bytes,
  // kept by the caller until the pool has gone), or from `size` bytes of its own when `block` is
  // null. On success `*out` holds it (releasing what it held); on failure `*out` is untouched.
  static OrvErr Create(OrvHeapEnum heap, void* block, unsigned long size, int data_count,
                       refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out);

  // Frees an owned block and removes the statistics row. Entries still handed out must have
  // come back: every FIFO holds a reference on its pool and returns its entries first.
  void Deinit() override;

  // An entry, or null when none is free.
  OrvSampleEventFifoEntry* Alloc() ORV_EXCLUDES(mutex_);
  // Takes back an entry of this pool.
  void Free(OrvSampleEventFifoEntry* entry) ORV_EXCLUDES(mutex_);
  // Takes back `count` entries of this pool linked from `first` to `last`, under one lock.
  void FreeList(OrvSampleEventFifoEntry* first, OrvSampleEventFifoEntry* last, uint32_t count) ORV_EXCLUDES(mutex_);

  bool HasFreeEntry() const { return free_count() != 0; }
  uint32_t free_count() const;
  uint32_t entry_count() const { return entry_count_; }
  uint32_t data_count() const { return data_count_; }
  const OrvSamplePoolStat& stat() const { return stat_; }

 private:
  OrvSampleEventFifoEntryPool() = default;
  OrvErr Init(void* block, unsigned long size, int data_count) ORV_EXCLUDES(mutex_);

  void* owned_block_ = nullptr;
  void* block_ = nullptr;
  // Guards the free list. The free column changes only under it (a statistics reset keeps it), so
  // a relaxed load and store update it; readers load it without the lock.
  OrvMutex mutex_;
  // Linked through the entries' next field.
  OrvSampleEventFifoEntry* free_head_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint32_t entry_count_ = 0;
  uint32_t data_count_ = 0;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  // Kept so the row can be removed after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  OrvSamplePoolStat stat_{};
};

// The base reader of a FIFO. A consumer sees only the samples appended after it joined; one whose
// next entry was dropped resumes at the current head.
// Used where its FIFO is used (see OrvSampleEventFifo).
class OrvSampleEventFifoConsumer : private OrvListLinks<OrvSampleEventFifoConsumer> {
 public:
  enum Kind : uint32_t {
    kKindDefault = 0,
    kKindLowPowerMemory = 1,  // its reporter asked for low-power memory
    kKindApFacing = 2,        // its channel leads to the application processor
  };

  OrvSampleEventFifoConsumer() = default;
  OrvSampleEventFifoConsumer(const OrvSampleEventFifoConsumer&) = delete;
  OrvSampleEventFifoConsumer& operator=(const OrvSampleEventFifoConsumer&) = delete;
  // Leaves its FIFO.
  virtual ~OrvSampleEventFifoConsumer();

  // Delivers what it holds when it is flushing.
  virtual void Consume() = 0;
  // Reads everything that is queued for it. The base skips it all unread.
  virtual void ConsumeAll();
  // Decides whether its batch is due now (sets flushing); the base never does.
  virtual void UpdateFlushingState() {}
  // Follows a change of the current entry; the base keeps no batch.
  virtual void UpdateBatchStartTime() {}
  // The time (ns) by which its batch must be delivered; 0 for none.
  virtual uint64_t GetBatchExpirationNs() { return 0; }
  // Told that the sensor's driver batch has ended; the base does nothing.
  virtual void DriverBatchEnded() {}

  // Leaves the FIFO it reads (nothing when it is `fifo` already) and joins `fifo` (null: none),
  // reading from the FIFO's tail on.
  void SetFifo(OrvSampleEventFifo* fifo);
  // Catches up with the FIFO: a dropped next entry moves it to the head; with no current entry
  // it finds the entry numbered by its read index. Flushing ends once nothing is left to read.
  void SyncWithFifo();
  // Skips everything queued for it.
  void PopAll();
  // Reads the current entry into `event` and moves to the next one (flushing ends when there is
  // none); false when nothing is left. The caller has run SyncWithFifo since the FIFO last changed.
  bool PopEvent(OrvSampleEvent* event);
  // Marks it as a target of the FIFO's pending flush, and flushing.
  void SetFlushTarget() {
    flushing_ = true;
    flush_target_ = true;
  }

  OrvSampleEventFifo* fifo() const { return fifo_.get(); }
  OrvSampleEventFifoEntry* current_entry() const { return current_entry_; }
  uint64_t read_index() const { return read_index_; }
  bool flushing() const { return flushing_; }
  void set_flushing(bool flushing) { flushing_ = flushing; }
  bool flush_target() const { return flush_target_; }
  // Samples it never read because the FIFO, full, dropped them first (since it joined its FIFO).
  uint64_t lost() const { return lost_; }
  uint32_t kind() const { return kind_; }
  void set_kind(uint32_t kind) { kind_ = kind; }

 private:
  friend class OrvSampleEventFifo;
  friend class OrvListLinks<OrvSampleEventFifoConsumer>;
  void Leave();

  bool flushing_ = false;
  refcount::reffed_ptr<OrvSampleEventFifo> fifo_;
  // Entry number `read_index_`, or null when it has read everything it has found.
  OrvSampleEventFifoEntry* current_entry_ = nullptr;
  uint64_t read_index_ = 0;
  // Entry number `read_index_` - 1, the last one it read; valid only while the FIFO still queues
  // it (read_index_ > the head index), so that the next one is found without a walk.
  OrvSampleEventFifoEntry* last_read_ = nullptr;
  uint64_t lost_ = 0;
  uint32_t kind_ = kKindDefault;
  bool flush_target_ = false;
};

// The queue itself. It takes no lock: its queue, indices and consumer list are touched on the
// sensor's sampling worker (samples, the batch timer, the AP power listener, consume work) and on
// its request worker (start, stop, reconfiguration and flush), which the sensor's worker group
// never runs at once. The statistics row may be read from any thread.
//
// Reference holders: the sensor, each consumer, the batch timer and each posted AP power call.
// The owner calls Stop before dropping its reference: the armed timer keeps the FIFO alive.
class OrvSampleEventFifo : public OrvRefCounted {
 public:
  // Samples are never scheduled for delivery less than this far ahead.
  static constexpr uint64_t kMinBatchTimerDelayNs = 10'000'000;
  // A full FIFO that drops its oldest sample says so at most once in this time.
  static constexpr uint64_t kDropLogWindowNs = 1'000'000'000;

  // What the batch timer is to do: re-arm for `deadline_ns`, `delay_ns` from now, or keep its
  // state.
  struct BatchTimerPlan {
    bool rearm;
    uint64_t deadline_ns;
    uint64_t delay_ns;
  };
  // The plan for the earliest consumer deadline `earliest_ns` (0: no consumer has one), the time
  // `now_ns` and the armed deadline `armed_deadline_ns` (0: not armed): a deadline at least
  // kMinBatchTimerDelayNs ahead; no change without a consumer deadline or when the deadline is
  // the armed one.
  static BatchTimerPlan PlanBatchTimer(uint64_t earliest_ns, uint64_t now_ns, uint64_t armed_deadline_ns);
  // When the next sample is expected: the newest queued timestamp plus the period (no earlier
  // than the last hardware drain, else no earlier than now); with nothing queued, the last
  // hardware drain, else now. Timestamps of 0 are unset.
  static uint64_t EstimateNextSampleNs(bool queue_empty, uint64_t last_timestamp_ns, uint64_t period_ns,
                                       uint64_t last_hw_drain_ns, uint64_t now_ns);
  enum class BatchExpiryAction { kFlushIfNeeded, kDrainHwFifo };
  // At a batch timer expiry: the consumers decide alone when the driver drained its hardware
  // FIFO within the last period (or the sum is not yet past); otherwise the hardware FIFO is
  // drained first.
  static BatchExpiryAction DecideBatchExpiry(uint64_t last_hw_drain_ns, uint64_t period_ns, uint64_t now_ns);

  // Count 1, nothing allocated; the data count is the sensor's data-vector size.
  OrvSampleEventFifo(OrvSensor* sensor, OrvSampleFifoType type);
  ~OrvSampleEventFifo() override;

  // Adds the statistics row, allocates the reserve entry on the sensor's heap and takes the
  // entry pool for the data count: 11 without the FIFO manager, 6 without memory, 3 for a data
  // count above 16. A FIFO whose Init failed is released by its creator.
  OrvErr Init();
  // Listens to the AP power state on the sampling worker and, when the sensor asks for it,
  // enables and arms the batch timer. On failure it is stopped again.
  OrvErr Start();
  // Cancels the batch timer and stops listening; the queue stays.
  void Stop();
  // The release hook: Stop, then drops the queue, the pool, the reserve entry and the row.
  void Deinit() override;

  // Appends a sample and lets the consumers deliver: 13 when no entry can be had (the sample is
  // lost).
  OrvErr AddEvent(const OrvSampleEvent* event);
  // Makes every consumer deliver now: all it holds when `all`, else a batch.
  void Flush(bool all);
  // Asks the consumers whether their batch is due and lets them deliver.
  void FlushIfNeeded();
  // Tells every consumer that the sensor's driver batch has ended.
  void DriverBatchEnded();
  // Releases the entries every consumer has read.
  void SyncWithConsumers();
  // Completes a pending flush once its target consumers have caught up.
  void CheckFlushTarget();

  void UpdateBatchTimer();
  void StopBatchTimer();
  static void BatchTimerCallback(void* ctx);
  void BatchTimerCallback();
  uint64_t GetEstimatedNextSampleTimestampNs() const;
  // Unless the AP is suspended, Flush(false). A call that reaches a stopped FIFO does nothing.
  static void ApPowerEventHandler(void* ctx, OrvEvent* event);

  // Drops every queued entry.
  void Clear();
  // Runs the FIFO on `pool` (null: none) in place of the manager's; the queue is dropped first,
  // since its entries belong to the old pool. 9, and nothing changed, for a pool whose entries
  // hold fewer values than the FIFO's data count.
  OrvErr SetEntryPool(OrvSampleEventFifoEntryPool* pool);

  // --- entry primitives ---
  // From the pool, else the reserve, else the oldest queued entry; null when all fail.
  OrvSampleEventFifoEntry* AllocFifoEntry();
  void EnqueueFifoEntry(OrvSampleEventFifoEntry* entry);
  // The head entry taken off the queue; null when empty.
  OrvSampleEventFifoEntry* DequeueFifoEntry();
  // The reserve becomes available again; any other entry goes back to the pool.
  void FreeFifoEntry(OrvSampleEventFifoEntry* entry);
  void Pop();
  void GetEvent(const OrvSampleEventFifoEntry* entry, OrvSampleEvent* event) const { entry->Get(this, event); }

  // --- state ---
  OrvSensor* sensor() const { return sensor_; }
  uint64_t data_count() const { return data_count_; }
  OrvSampleEventFifoEntry* head() const { return head_; }
  OrvSampleEventFifoEntry* tail() const { return tail_; }
  // Entry number i is queued while head_index() <= i < tail_index().
  uint64_t head_index() const { return head_index_; }
  uint64_t tail_index() const { return tail_index_; }
  bool empty() const { return head_ == nullptr; }
  uint64_t timestamp_high_bits() const { return timestamp_high_bits_; }
  OrvSampleEventFifoEntryPool* entry_pool() const { return entry_pool_.get(); }
  bool reserve_available() const { return available_reserve_ != nullptr; }
  // Whether a new sample takes a free entry (from the pool and the reserve alike) rather than the
  // oldest queued one.
  bool HasFreeEntries() const { return entry_pool_ && entry_pool_->HasFreeEntry() && reserve_available(); }
  bool has_consumers() const { return consumers_ != nullptr; }
  uint64_t last_timestamp_ns() const { return last_timestamp_ns_; }
  // Drivers that batch in hardware set it right before their EndBatch; 0 = never.
  uint64_t last_hw_drain_ns() const { return last_hw_drain_ns_; }
  void set_last_hw_drain_ns(uint64_t ns) { last_hw_drain_ns_ = ns; }
  // Queued samples it dropped, full, to take a new one: lost for every consumer that had not read
  // them yet.
  uint64_t dropped() const { return dropped_; }
  bool flush_pending() const { return flush_pending_; }
  // Set by a flush request before Flush; cleared when the flush completes.
  void set_flush_pending(bool pending) { flush_pending_ = pending; }
  bool batch_timer_enabled() const { return batch_timer_enabled_; }
  uint64_t batch_timer_deadline_ns() const { return batch_timer_deadline_ns_; }
  OrvTimer* batch_timer() const { return batch_timer_.get(); }
  const OrvSampleFifoStat& stat() const { return stat_; }

 private:
  friend class OrvSampleEventFifoConsumer;
  // Step 4 of a new sample: the consumers decide, AP-facing ones deliver together, then all
  // consume.
  void DeliverToConsumers();
  uint64_t PeriodNs() const;
  // Drops the head entries numbered below `index` (all for the largest u64), giving the pool's
  // back in one go.
  void DropHeadBelow(uint64_t index);

  OrvSampleEventFifoEntry* head_ = nullptr;
  OrvSampleEventFifoEntry* tail_ = nullptr;
  uint64_t head_index_ = 0;
  uint64_t tail_index_ = 0;
  // Newest first.
  OrvSampleEventFifoConsumer* consumers_ = nullptr;
  uint64_t timestamp_high_bits_ = 0;
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> entry_pool_;
  OrvSampleEventFifoEntry* reserve_entry_ = nullptr;
  // The reserve entry while it is not queued.
  OrvSampleEventFifoEntry* available_reserve_ = nullptr;
  OrvSensor* const sensor_;
  const uint64_t data_count_;
  refcount::reffed_ptr<OrvEventType> ap_power_event_type_;
  OrvEventListener* ap_power_listener_ = nullptr;
  bool batch_timer_enabled_ = false;
  refcount::reffed_ptr<OrvTimer> batch_timer_;
  uint64_t batch_timer_deadline_ns_ = 0;
  uint64_t last_timestamp_ns_ = 0;
  uint64_t last_hw_drain_ns_ = 0;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  // Kept so the row can be removed after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  OrvSampleFifoStat stat_{};
  bool flush_pending_ = false;
  uint64_t dropped_ = 0;
  OrvLogRateState drop_log_{};
};

}  // namespace orv
