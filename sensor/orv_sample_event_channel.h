// The delivery path of one sampling client: a message channel sends compact sample batches over
// the client's transport, a local channel calls an in-process client on its worker, a direct
// channel writes records into the client's shared memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_condition_queue.h"
#include "core/orv_err.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_condition_latch.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server_req.h"
#include "msg/orv_sh_mem_map.h"
#include "msg/orv_transport.h"

namespace orv {

class OrvSampleReporter;

// Made on the request worker; samples are sent on the sensor's sampling worker. The transport is
// set once by Init and kept until the channel is destroyed: reporters read it on their workers
// while another thread may unregister the channel.
class OrvSampleEventChannel : public OrvRefCounted, private OrvListLinks<OrvSampleEventChannel> {
 public:
  ~OrvSampleEventChannel() override = default;

  // Takes the request's transport.
  virtual OrvErr Init(OrvServerReq* req);
  // Every sample of the batch in order, stopping at the first error.
  virtual OrvErr SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch);
  virtual OrvErr SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count, unsigned long timestamp,
                                 OrvSampleAccuracy accuracy) = 0;
  // The queue a reporter waits on before it sends; none in the base.
  virtual OrvConditionQueue* GetReadyToSendConditionQueue() const { return nullptr; }
  // For a channel that can go before its client's transport does (a local channel, unregistered
  // by its client): announces its end as a disconnection, so that the streams on it go. None in
  // the base.
  virtual OrvEventType* GetClosedEventType() const { return nullptr; }
  // Whether it has ended (its closed event dispatched).
  virtual bool closed() const { return false; }
  // Hands over what it held back while a reporter's sensor was inside a driver batch (see the
  // local channel); the base holds nothing back.
  virtual void FlushDeferred() {}

  OrvTransportServer* transport() const { return transport_.get(); }
  // 0 for message channels, which are never registered.
  uint32_t handle() const { return handle_; }

 protected:
  OrvSampleEventChannel() = default;

  refcount::reffed_ptr<OrvTransportServer> transport_;
  uint32_t handle_ = 0;

 private:
  friend class OrvSampleEventChannelMgr;
  friend class OrvListLinks<OrvSampleEventChannel>;
};

// Sends each batch as one compact sample batch in a raw envelope over the transport the start
// request came on.
class OrvMsgSampleEventChannel : public OrvSampleEventChannel {
 public:
  // kOrvErrUnsupported for a report format other than the compact batch.
  OrvErr SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) override;
  // As a batch of one.
  OrvErr SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count, unsigned long timestamp,
                         OrvSampleAccuracy accuracy) override;
  // The transport's transmit condition queue.
  OrvConditionQueue* GetReadyToSendConditionQueue() const override;
  // The transport's send result.
  OrvErr SendCompactSampleBatchMsg(OrvSampleReporter* reporter, OrvSampleEventBatch* batch);
};

// One local channel's row of "local_sample_event_channel_stat".
struct OrvLocalSampleEventChannelStat {
  static constexpr char kStatName[] = "local_sample_event_channel_stat";
  static const OrvStatColDesc kColList[];
  static const OrvStatRecDesc kRecDesc;

  char client_name[8];  // cut to 7 characters; "UNKNOWN" without a name
  uint32_t packet_count;
  uint32_t pause_count;
  uint64_t total_pause_time;    // ticks
  uint64_t longest_pause_time;  // ticks
};

// The channel of an in-process client: each batch is copied and handed to the client's callback
// on the client's worker (inline without one). While four or more batches are in flight its
// ready-to-send queue is closed, so its reporters stop taking samples, until fewer than three
// remain. The copies wait in the channel, in order; one work item on the worker hands over every
// copy waiting when it runs, so batches sent while it is on its way cost no item of their own.
// While the sending reporter's sensor is inside a driver batch (a drain of its hardware FIFO),
// further batches are on their way: the item is posted only once the queue closes or the
// driver's batch has ended (FlushDeferred), so that the client wakes once for a drain.
// Init by the channel manager; SetCallback and Deinit from any thread; the sends on sampling
// workers.
class OrvLocalSampleEventChannel : public OrvSampleEventChannel {
 public:
  // What the callback receives; the batch is valid for the duration of the callback only.
  struct CallbackData {
    uint32_t sensor_handle;
    uint32_t sensor_type;
    uint32_t sampling_id;
    uint64_t client_id;
    OrvSampleEventBatch* batch;
  };
  using Callback = void (*)(void* context, CallbackData const& data);

  // The queue closes at this many batches in flight and opens again at kResumeInFlight.
  static constexpr uint32_t kPauseInFlight = 4;
  static constexpr uint32_t kResumeInFlight = 2;

  // Frees the copies still waiting.
  ~OrvLocalSampleEventChannel() override;

  // Statistics row, ready-to-send queue (met), transport and worker (null: the callback runs on
  // the sending thread); no callback yet.
  OrvErr Init(OrvTransportServer* transport, OrvWorker* worker, char const* name) ORV_EXCLUDES(mutex_);
  // Removes the row, drops the worker and clears the callback. It waits for callbacks running on
  // other threads, so once it returns none runs and the callback's context may go; the caller
  // must not hold a lock such a callback takes. From inside a callback it does not wait for that
  // one.
  void Deinit() override ORV_EXCLUDES(mutex_);
  // By the client once the channel exists; null stops delivery (batches are then dropped).
  void SetCallback(Callback callback, void* context) ORV_EXCLUDES(mutex_);

  OrvErr SendSampleEvents(OrvSampleReporter* reporter, OrvSampleEventBatch* batch) override;
  OrvErr SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count, unsigned long timestamp,
                         OrvSampleAccuracy accuracy) override;
  OrvConditionQueue* GetReadyToSendConditionQueue() const override { return ready_queue_.get(); }
  // Dispatched by Deinit: an unregistered channel delivers nothing, so its streams end with it.
  OrvEventType* GetClosedEventType() const override { return closed_event_type_.get(); }
  bool closed() const override { return closed_.load(std::memory_order_acquire); }
  void FlushDeferred() override ORV_EXCLUDES(mutex_);

 private:
  // A local channel is made by the manager for a client, never from a request.
  using OrvSampleEventChannel::Init;

  // One batch copy on its way to the callback, in one block with its place in the channel's
  // queue and a reference on the reporter it came from. The batch holds only the samples present.
  struct PendingBatch {
    PendingBatch* next;
    OrvSampleReporter* reporter;
    OrvSampleEventBatch batch;
  };
  // The posted work item that hands the waiting copies over: a reference on the channel. A clone
  // that is destroyed without having run (a refused post, a worker that stopped) drops what waits.
  // Made on a sampling worker; runs and is destroyed on the channel's worker.
  class DrainWorkData : public OrvWorkData {
   public:
    explicit DrainWorkData(OrvLocalSampleEventChannel* channel) : channel_(channel) {}
    ~DrainWorkData() override;
    void Clone(OrvWorkData* dst) const override { (new (dst) DrainWorkData(channel_.get()))->posted_ = true; }

    refcount::reffed_ptr<OrvLocalSampleEventChannel> channel_;
    bool posted_ = false;
    bool ran_ = false;
  };

  // Copies of a whole batch kept for reuse once handed over, at most this many.
  static constexpr uint32_t kSpareCopies = kPauseInFlight;

  static void DrainWorkFunc(DrainWorkData* data);
  // False without a callback (the batch is dropped); else a copy for a whole batch in `*out`: a
  // spare one, else a new one on the transport's heap, null without memory.
  bool AllocPending(PendingBatch** out) ORV_EXCLUDES(mutex_);
  // Takes over `pending` (freed in every case) and `reporter`'s place in it; the result of posting
  // the work item that hands it over (0 when one is on its way).
  OrvErr SendPending(OrvSampleReporter* reporter, PendingBatch* pending) ORV_EXCLUDES(mutex_);
  // Hands every waiting copy to the callback in turn, on the worker.
  void DrainPending() ORV_EXCLUDES(mutex_);
  // Every waiting copy out of flight, unseen.
  void DropPending() ORV_EXCLUDES(mutex_);
  // Calls the callback, when one is set, with the copy, then counts it done.
  void Deliver(PendingBatch* pending) ORV_EXCLUDES(mutex_);
  // One batch out of flight: frees it, drops its reporter and reopens the queue when few enough
  // remain; `called` ends the callback that ran for it, in the same critical section.
  void BatchDone(PendingBatch* pending, bool called) ORV_EXCLUDES(mutex_);

  mutable OrvMutex mutex_;
  void* callback_context_ ORV_GUARDED_BY(mutex_) = nullptr;
  Callback callback_ ORV_GUARDED_BY(mutex_) = nullptr;
  refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(mutex_);
  // Callbacks running now, and what Deinit waits on for them to end.
  uint32_t callbacks_running_ ORV_GUARDED_BY(mutex_) = 0;
  // Deinit calls waiting for them: only then does the end of a callback notify.
  uint32_t deinit_waiting_ ORV_GUARDED_BY(mutex_) = 0;
  OrvConditionVariable callbacks_done_;
  uint32_t batches_in_flight_ ORV_GUARDED_BY(mutex_) = 0;
  // The copies waiting for the worker, oldest first, and whether a work item is on its way to
  // hand them over.
  PendingBatch* pending_head_ ORV_GUARDED_BY(mutex_) = nullptr;
  PendingBatch* pending_tail_ ORV_GUARDED_BY(mutex_) = nullptr;
  bool drain_posted_ ORV_GUARDED_BY(mutex_) = false;
  // Copies handed over, for the next batches; linked through their next field.
  PendingBatch* spare_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint32_t spare_count_ ORV_GUARDED_BY(mutex_) = 0;
  OrvConditionLatch ready_latch_;
  // Set once by Init.
  refcount::reffed_ptr<OrvConditionQueue> ready_queue_;
  // Its counters change with relaxed atomic operations.
  OrvLocalSampleEventChannelStat stat_{};
  // Set once by Init.
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  refcount::reffed_ptr<OrvStatRow> stat_row_ ORV_GUARDED_BY(mutex_);
  // Ticks when the queue last closed.
  uint64_t pause_start_ ORV_GUARDED_BY(mutex_) = 0;
  // Set once by Init.
  refcount::reffed_ptr<OrvEventType> closed_event_type_;
  std::atomic<bool> closed_{false};
};

// One record of a direct channel, as it lies in the client's memory (little-endian).
struct OrvDirectSampleRecord {
  static constexpr uint32_t kSize = 104;
  static constexpr uint32_t kCounterOffset = 12;

  uint32_t size;        // always kSize
  uint32_t value_bits;  // the start request's direct value, its bits unchanged
  uint32_t tag;         // the start request's direct tag
  uint32_t counter;     // never 0; written last
  uint64_t timestamp_ns;
  float values[kOrvSampleEventMaxValues];
  uint8_t reserved[16];
};
static_assert(sizeof(OrvDirectSampleRecord) == OrvDirectSampleRecord::kSize);

// Writes one record per sample into a shared-memory region a client registered, in slots of
// 104 bytes used in turn. A reader polls the counter words: a new non-zero counter is written
// only after the rest of its record.
// Init and Deinit on the server manager's worker; the sends on sampling workers.
class OrvDirectSampleEventChannel : public OrvSampleEventChannel {
 public:
  // Where the record after the one at `*offset` goes in a region of `map_size` bytes, and the
  // counter after `*counter`, which skips 0.
  static void Advance(uint64_t map_size, uint64_t* offset, uint32_t* counter);

  // From request 15: the map of the region it names. kOrvErrUnsupported for another request type,
  // kOrvErrMsg without a valid payload, kOrvErrInvalidData for a region smaller than one record.
  OrvErr Init(OrvServerReq* req) override ORV_EXCLUDES(mutex_);
  // Drops the map; later sends remove their reporter.
  void Deinit() override ORV_EXCLUDES(mutex_);
  OrvErr SendSampleEvent(OrvSampleReporter* reporter, float const* values, int count, unsigned long timestamp,
                         OrvSampleAccuracy accuracy) override ORV_EXCLUDES(mutex_);

 private:
  // Guards the map and the slot state; held only to pick a slot, never while writing it.
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvServerShMemMap> map_ ORV_GUARDED_BY(mutex_);
  uint64_t map_size_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t write_offset_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t record_counter_ ORV_GUARDED_BY(mutex_) = 1;
};

}  // namespace orv
