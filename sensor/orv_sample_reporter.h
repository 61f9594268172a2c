// One client's sampling request on one sensor: its period, latency, reporting mode and flags,
// its delivery channel, and its reader of the sensor's sample FIFO. When its reader decides a
// batch is due, it takes up to 21 samples, corrects them (temperature compensation, transforms,
// requantization, additional orientation, runtime bias) and hands them to its reporting mode.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_condition_queue.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_list_links.h"
#include "core/orv_refcount.h"
#include "core/orv_work.h"
#include "msg/orv_msg.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server_req.h"
#include "sensor/orv_sample_event_channel.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_stat.h"

namespace orv {

class OrvSensor;
class OrvSampleReporter;

// The client name shown for a client id.
char const* OrvClientName(uint32_t client_id);
// Rate conversion: the largest k with interval x 2^k within 11/10 of the requested period (0
// when even the interval exceeds it), and the filter weight of a new sample at that k.
uint8_t OrvSrcDecimationExponent(uint64_t interval_ns, uint64_t requested_period_ns);
float OrvSrcAlpha(uint8_t k);

// A reporter's reader of a sample FIFO. Runs where its FIFO runs.
class OrvSampleReporterFifoConsumer : public OrvSampleEventFifoConsumer {
 public:
  void Consume() override;
  void ConsumeAll() override;
  void UpdateFlushingState() override;
  void UpdateBatchStartTime() override;
  uint64_t GetBatchExpirationNs() override;
  // What its channel held back for the driver's batch goes to the client.
  void DriverBatchEnded() override;
  // When the open batch started, or when the next sample is expected when none is open.
  uint64_t GetBatchStartTimeNs();

  OrvSampleReporter* reporter() const { return reporter_; }
  void set_reporter(OrvSampleReporter* reporter) { reporter_ = reporter; }

 private:
  static void ConsumeWorkFunc(OrvRefWorkData<OrvSampleReporter>* data);

  OrvSampleReporter* reporter_ = nullptr;
  // 0 = no batch open.
  uint64_t batch_start_ns_ = 0;
  bool consume_work_queued_ = false;
};

// Init, Attach, Reconfig and Detach on the sensor's request worker; batches are taken and sent on
// its sampling worker. The "samples" column is updated atomically.
class OrvSampleReporter : public OrvRefCounted, private OrvListLinks<OrvSampleReporter> {
 public:
  static constexpr uint32_t kDefaultTransformLevel = 3;
  // The most streams one client transport holds at a time, over all sensors; a start beyond is
  // refused with kOrvErrFull. Far above what a real client runs.
  static constexpr uint32_t kMaxReportersPerTransport = 256;

  // The reporter of the request's reporting mode, initialised.
  static OrvErr CreateReporter(OrvSensor* sensor, OrvServerReq* req, refcount::reffed_ptr<OrvSampleReporter>* out);
  // The newest reporter of the list with that sampling id, or null.
  static OrvSampleReporter* FindReporter(OrvSampleReporter* head, uint32_t sampling_id);
  // The newest sampling id handed out so far in this process (0 before the first).
  static uint32_t LastSamplingId() { return next_sampling_id_.load(std::memory_order_relaxed) - 1; }

  ~OrvSampleReporter() override;
  void Deinit() override;
  virtual void InvalidateLastReportedEvent() {}
  virtual OrvErr Init(OrvSensor* sensor, OrvServerReq* req);
  // Told the number of FIFO entries waiting before each delivery.
  virtual void UpdateFifoPendingEntry(unsigned long count) {}
  // The reporting mode's handling of a corrected batch.
  virtual OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) = 0;

  // After the sensor listed it: the disconnection listener and the ready-queue waiters.
  OrvErr Attach();
  // Undoes Attach and keeps the reporter alive for work already queued on either worker.
  void Detach();
  // Removes it from its sensor on the request worker.
  void Remove();
  OrvErr Reconfig(OrvMsgReconfigSamplingReq const* msg);
  OrvErr Reconfig(OrvMsgStartSamplingReq const* msg);
  void SetSampleFifo(OrvSampleEventFifo* fifo);

  // Takes up to one batch from the FIFO and delivers it.
  OrvErr ProcessSampleEvents();
  // The correction pipeline, then the reporting mode.
  OrvErr ProcessSampleEvents(OrvSampleEventBatch* batch);
  // Whether every ready queue is met; it notes the queues it found closed.
  bool IsReadyToProcess();
  // Waits on the queues the last IsReadyToProcess found closed, without looking at them again: a
  // queue that has opened since hands the waiter out at once, so no sample is left behind.
  void ConsumeWhenReadyToProcess();
  OrvErr SendSampleEvent(float const* values, int count, unsigned long timestamp, OrvSampleAccuracy accuracy);
  OrvErr SendSampleEvents(OrvSampleEventBatch* batch);

  OrvSensor* sensor() const { return sensor_; }
  // The next reporter in its sensor's list (from OrvSensor::reporters()), or null; on the sensor's
  // request or sampling worker.
  OrvSampleReporter* next_reporter() const { return ReporterLinks::next_; }
  // Whether its sensor lists it (request worker, or the sampling worker of a sensor that runs the
  // two one at a time). Work posted for a reporter checks it first: once a reporter has left its
  // sensor, the sensor may be gone.
  bool listed() const { return ReporterLinks::linked(); }
  // Taken at Init, for readers that may outlive the sensor (a local client's batch in flight).
  uint32_t sensor_handle() const { return sensor_handle_; }
  uint32_t sensor_type() const { return sensor_type_; }
  uint32_t sampling_id() const { return sampling_id_; }
  int64_t period_ns() const { return period_ns_; }
  int64_t latency_ns() const { return latency_ns_; }
  uint32_t reporting_mode() const { return reporting_mode_; }
  bool passive() const { return passive_; }
  bool non_wake_up() const { return non_wake_up_; }
  bool low_power_memory() const { return low_power_memory_; }
  bool internal() const { return internal_; }
  int32_t transform_level() const { return transform_level_; }
  void set_transform_level(int32_t level) { transform_level_ = level; }
  uint64_t bias_value_count() const { return bias_value_count_; }
  uint32_t client_id() const { return stat_.client_id; }
  OrvServerReq* start_req() const { return start_req_.get(); }
  OrvMsgStartSamplingReq const* start_msg() const { return start_msg_; }
  OrvSampleEventChannel* channel() const { return channel_.get(); }
  // The transport of the client it belongs to; null for an internal reporter.
  OrvTransportServer* client_transport() const { return channel_ ? channel_->transport() : nullptr; }
  OrvSampleReporterFifoConsumer* fifo_consumer() { return &fifo_consumer_; }
  OrvSampleReporterFifoConsumer* temp_consumer() { return &temp_consumer_; }
  OrvSampleReporter* temp_comp_reporter() const { return temp_comp_reporter_; }
  void set_temp_comp_reporter(OrvSampleReporter* reporter);
  OrvSamplingConfigStatRecord const& stat() const { return stat_; }
  void set_configured_at_ns(uint64_t ns) { configured_at_ns_ = ns; }
  void set_created_at_ns(uint64_t ns) { created_at_ns_ = ns; }

 protected:
  OrvSampleReporter() = default;

  void SetStatPeriodAndLatency();

  OrvSensor* sensor_ = nullptr;
  int64_t period_ns_ = 0;
  int64_t latency_ns_ = 0;
  uint32_t reporting_mode_ = 0;

 private:
  friend class OrvSensor;
  friend class OrvListLinks<OrvSampleReporter>;
  friend class OrvSampleReporterFifoConsumer;
  using ReporterLinks = OrvListLinks<OrvSampleReporter>;
  // A ready-queue waiter; holds its reporter until Detach drops it.
  class ReadyWaiter : public OrvConditionQueue::Waiter {
   public:
    ReadyWaiter(OrvSampleReporter* reporter, OrvWorker* worker)
        : Waiter(&ReadyToProcessWaiterFunc, worker), reporter_(reporter) {}
    refcount::reffed_ptr<OrvSampleReporter> reporter_;
  };
  static constexpr uint32_t kMaxReadyQueues = 2;

  static void RemoveWorkFunc(OrvRefWorkData<OrvSampleReporter>* data);
  static void OrvConnectionEventHandler(void* ctx, OrvEvent* event);
  static void ReadyToProcessWaiterFunc(OrvConditionQueue::Waiter* waiter);
  void CompensateTemperature(OrvSampleEventBatch* batch);
  void ExitLowPowerForChannel();
  void AppendRuntimeCalibrationBiasToSampleBatch(OrvSampleEventBatch* batch);
  void ReleaseStream();
  // Raises a period not above the sensor's bounded minimum to it, unless `unrestricted`.
  int64_t RestrictPeriod(int64_t period_ns, bool unrestricted) const;

  uint32_t sensor_handle_ = 0;
  uint32_t sensor_type_ = 0;
  uint64_t bias_value_count_ = 0;
  OrvSamplingConfigStatRecord stat_{};
  uint64_t configured_at_ns_ = UINT64_MAX;
  uint64_t created_at_ns_ = UINT64_MAX;
  refcount::reffed_ptr<OrvServerReq> start_req_;
  OrvMsgStartSamplingReq const* start_msg_ = nullptr;
  uint32_t sampling_id_ = 0;
  OrvSampleReporterFifoConsumer fifo_consumer_;
  OrvSampleReporterFifoConsumer temp_consumer_;
  OrvSampleReporter* temp_comp_reporter_ = nullptr;
  OrvSampleEvent last_temperature_{};
  bool has_temperature_ = false;
  bool passive_ = false;
  bool non_wake_up_ = false;
  int32_t transform_level_ = kDefaultTransformLevel;
  bool low_power_memory_ = false;
  bool include_bias_ = false;
  refcount::reffed_ptr<OrvSampleEventChannel> channel_;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  bool internal_ = false;
  // Whether it counts as one of its client transport's streams.
  std::atomic<bool> holds_stream_{false};
  OrvEventListener* connection_listener_ = nullptr;
  // On the channel's closed event type, when it has one.
  OrvEventListener* closed_listener_ = nullptr;
  refcount::reffed_ptr<OrvConditionQueue> ready_queues_[kMaxReadyQueues];
  refcount::reffed_ptr<OrvConditionQueue::Waiter> ready_waiters_[kMaxReadyQueues];
  uint32_t ready_queue_count_ = 0;
  // Bit i: ready queue i was closed at the last look (sampling worker).
  uint32_t closed_queues_ = 0;

  static std::atomic<uint32_t> next_sampling_id_;
};

class OrvContinuousSampleReporter : public OrvSampleReporter {
 public:
  OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) override;
};

// Continuous delivery at a lower rate than the sensor runs: every 2^k-th sample of a low-pass
// filter over the input.
class OrvSrcSampleReporter : public OrvSampleReporter {
 public:
  OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) override;

 private:
  OrvErr ApplySrcAndSend(OrvSampleEventBatch* out, OrvSampleEvent const& sample);
  void ChooseDecimation(uint64_t interval_ns);

  float filter_[kOrvSampleEventMaxValues] = {};
  uint32_t filter_count_ = 0;
  uint64_t filter_timestamp_ns_ = 0;
  OrvSampleAccuracy filter_accuracy_ = 0;
  bool filter_initialised_ = false;
  uint8_t k_ = 0;
  uint64_t sample_counter_ = 0;
  uint64_t last_input_ns_ = 0;
  uint64_t last_interval_ns_ = 0;
  uint64_t hw_period_ns_ = 0;
  uint64_t hw_upper_ns_ = 0;
  uint64_t hw_lower_ns_ = 0;
  uint64_t requested_period_ns_ = 0;
};

// Delivers only changes; drivers derive their own and override IsChangeEvent.
class OrvOnChangeSampleReporter : public OrvSampleReporter {
 public:
  OrvErr Init(OrvSensor* sensor, OrvServerReq* req) override;
  void InvalidateLastReportedEvent() override { has_last_reported_ = false; }
  OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) override;
  virtual bool ShouldReportNewEvent(OrvSampleEvent const& event);
  virtual bool IsChangeEvent(float const* values, int count);

 protected:
  OrvSampleEvent last_reported_{};
  bool has_last_reported_ = false;

 private:
  static void ProcessLastEventWorkFunc(OrvRefWorkData<OrvOnChangeSampleReporter>* data);
};

// Delivers the first sample, then removes itself.
class OrvOneShotSampleReporter : public OrvSampleReporter {
 public:
  OrvErr Init(OrvSensor* sensor, OrvServerReq* req) override;
  OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) override;

 private:
  bool delivered_ = false;
};

}  // namespace orv
