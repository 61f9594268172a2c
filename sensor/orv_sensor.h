// The base of every sensor a driver or a virtual sensor publishes. A sensor is a server: the
// sensor manager registers it, so it answers the sensor requests on its request worker (the
// server's worker), while samples, the sample timer and FIFO work run on its sampling worker.
//
// What a driver writes: a derived class whose constructor sets the description members
// (`sensor_type_`, `resolution_`, delays, ...), the three pure operations `GetDataVectorSize`,
// `StartSampling` and `StopSampling`, then `Init(node)` and `OrvSensorMgrInst::AddSensor`. A
// polling driver overrides `ProcessSamples` and arms the sample timer from `StartSampling`; a
// FIFO driver hands its samples to `ProcessSampleEvent` between `StartBatch` and `EndBatch`.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_list_links.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_timer.h"
#include "core/orv_worker.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor_stat.h"

namespace orv {

class OrvSampleEventFifo;
class OrvSensorMgrInst;

// How the sample timer is re-armed after an expiry handled at `now_ns`, when it was expected at
// `expected_ns`: the cadence stays locked to the first expiry plus whole periods while expiries
// are late by less than one period.
struct OrvSampleTimerRearm {
  uint64_t next_expiry_ns;
  uint64_t delay_ns;
  uint64_t lateness_ns;
  bool lost_period;  // a whole period went by: restart from now
  bool early;        // fired before it was expected
};
OrvSampleTimerRearm OrvPlanSampleTimerRearm(uint64_t now_ns, uint64_t expected_ns, uint64_t period_ns);

// Moves `event` (which arrived after `previous`) to `ratio` periods after `previous` when it
// arrived later than that but less than two periods after it; counts it in `*interp_events`.
void OrvInterpolateSample(double ratio, int64_t period_ns, OrvSampleEvent const& previous, OrvSampleEvent* event,
                          uint64_t* interp_events);

using OrvSensorType = uint32_t;

enum OrvSensorReportingMode : uint32_t {
  kOrvSensorReportingModeIdle = 0,
  kOrvSensorReportingModeContinuous = 1,
  kOrvSensorReportingModeOnChange = 2,
  kOrvSensorReportingModeOneShot = 3,
};

enum OrvSampleFifoType : uint32_t {
  kOrvSampleFifoTypeDefault = 0,
};

// A worker group and its two proxies, one bound to the server manager's worker (a sensor's
// requests) and one to "ORV Sampling" (its sampling work): whatever runs through either proxy
// runs one item at a time, in posting order. The group itself does not refer to its proxies
// (each proxy holds the group), so this holder keeps all three.
// Created on any thread; the proxies are used from any thread.
class OrvSensorLowLatencySamplingWorkerGroup : public OrvRefCounted {
 public:
  // A group over the server manager's worker and the sensor manager's sampling worker.
  static OrvErr Create(char const* name, refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup>* out,
                       OrvHeapEnum heap);
  // A group over the two workers given.
  static OrvErr Create(char const* name, OrvWorker* request_worker, OrvWorker* sampling_worker,
                       refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup>* out, OrvHeapEnum heap);

  OrvWorkerProxy* request_proxy() const { return request_proxy_.get(); }
  OrvWorkerProxy* sampling_proxy() const { return sampling_proxy_.get(); }

 private:
  refcount::reffed_ptr<OrvWorkerGroup> group_;
  refcount::reffed_ptr<OrvWorkerProxy> request_proxy_;
  refcount::reffed_ptr<OrvWorkerProxy> sampling_proxy_;
};

// Set up (constructor, SetWorkerGroup, Init, AddSensor) on one thread before the sensor is
// listed. Afterwards requests run on the request worker and samples, the sample timer's work and
// FIFO work on the sampling worker; a sensor whose two workers are the proxies of one worker
// group (the default after Init) never runs the two at once. The statistics counters are atomic
// and may be read from any thread.
class OrvSensor : public OrvServer, private OrvListLinks<OrvSensor> {
 public:
  static constexpr char kFacCalPathPrefix[] = "/fac_cal";
  static constexpr char kFacCalPropName[] = "fac_cal_transform";
  static constexpr char kNamePropName[] = "name";
  static constexpr char kHiddenPropName[] = "hidden";

  ~OrvSensor() override;

  // Called once by the derived class, with the sensor's registry node or null, before the
  // sensor is added to the sensor manager.
  OrvErr Init(OrvRegistryNode* node);
  // Leaves the sensor manager and the registry. Derived classes stop their hardware first.
  void Deinit() override;

  // The sensor requests; drivers that add their own types pass the rest on to this one.
  OrvErr ProcessReq(OrvServerReq* req) override;

  // --- driver operations ---
  // Values per sample.
  virtual uint64_t GetDataVectorSize() const = 0;
  // Start the hardware at `period_ns_` and `latency_ns_`.
  virtual OrvErr StartSampling() = 0;
  virtual OrvErr StopSampling() = 0;
  // The poll of a driver without interrupt, on the sampling worker; the base does nothing.
  virtual void ProcessSamples(uint64_t now_ns);
  // Drains a hardware FIFO into ProcessSampleEvent; the base has none.
  virtual OrvErr FlushHwFifo();
  // The charging current reported by request 20; the base ignores it.
  virtual void OnChargingCurrentUpdate(long current_ua, uint32_t type, uint32_t method);
  // kOrvErrUnsupported unless the driver has a self test.
  virtual OrvErr RunSelfTest(bool* passed);

  // The larger of `floor_ns` and the minimum delay.
  virtual int64_t GetMinDelayNs(long floor_ns) const;
  // Arms the one-shot sample timer; its expiry runs ProcessSamples on the sampling worker.
  virtual OrvErr StartSampleTimer(uint64_t period_ns);
  void StopSampleTimer();

  // Before Init: requests go to the group's first proxy, sampling work to its second.
  void SetWorkerGroup(OrvSensorLowLatencySamplingWorkerGroup* group);

  // Raises `*stat` to now - start_ns when that is larger; returns now so callers chain stages.
  static uint64_t UpdateSampleLatencyStat(uint64_t* stat, uint64_t start_ns);
  // The least number of queued samples a sensor of this type is expected to hold.
  uint32_t GetCDDMinSampleFifoEventCap() const;

  // --- sample path ---
  // A sample from the driver (`injected` false) or from data injection: checked, axis-mapped,
  // interpolated, kept as the last sample and appended to the sample FIFO. kOrvErrTooBig for more
  // than 16 values, kOrvErrInvalidData for a timestamp not after the last one.
  OrvErr ProcessSampleEvent(float const* values, unsigned int count, uint64_t timestamp_ns, OrvSampleAccuracy accuracy,
                            bool injected);
  // Once, before sampling: a ratio outside [1.0, 2.0) is replaced by 1.02.
  void SetInterpEnabled(double ratio);
  // Drivers may bracket several ProcessSampleEvent calls; the FIFO delivers when the outermost
  // bracket closes.
  void StartBatch();
  void EndBatch();
  // Answers the pending flush requests once the sample FIFO has delivered (sampling worker or
  // request worker).
  void OnFifoFlushComplete();

  // --- accessors for the framework's own components ---
  OrvSensorType sensor_type() const { return sensor_type_; }
  uint32_t priority() const { return priority_; }
  float max_range() const { return max_range_; }
  float resolution() const { return resolution_; }
  int64_t min_delay_ns() const { return min_delay_ns_; }
  int64_t max_delay_ns() const { return max_delay_ns_; }
  char const* vendor() const { return vendor_; }
  bool src_supported() const { return src_supported_; }
  bool hidden() const { return hidden_; }
  bool fifo_batch_timer() const { return fifo_batch_timer_; }
  OrvWorker* sampling_worker() const { return sampling_worker_.get(); }
  // The request worker; the server's worker.
  refcount::reffed_ptr<OrvWorker> request_worker() { return worker(); }
  int64_t period_ns() const { return period_ns_; }
  // The period the hardware really runs at, or the period when the driver did not say.
  int64_t effective_period_ns() const { return hw_period_ns_ != 0 ? hw_period_ns_ : period_ns_; }
  int64_t hw_period_ns() const { return hw_period_ns_; }
  int64_t latency_ns() const { return latency_ns_; }
  bool enabled() const { return enabled_; }
  bool batching() const { return batching_; }
  uint32_t reporting_mode() const { return reporting_mode_; }
  int32_t driver_batch_depth() const { return driver_batch_depth_; }
  uint64_t next_timer_expiry_ns() const { return next_timer_expiry_ns_.load(std::memory_order_relaxed); }
  bool has_last_sample() const { return has_last_sample_; }
  OrvSampleEvent const& last_sample() const { return last_sample_; }
  double interp_ratio() const { return interp_ratio_; }
  OrvRegistryNode* reg_node() const { return reg_node_.get(); }
  OrvString const& node_path() const { return node_path_; }
  OrvString const& fac_cal_path() const { return fac_cal_path_; }
  OrvEventType* sampling_event_type() const { return sampling_event_type_.get(); }
  OrvEventType* transform_config_event_type() const { return transform_config_event_type_.get(); }
  float requantize_step() const { return requantize_step_; }
  uint32_t activity_rate_hz() const { return sensor_stat_.activity_rate_hz; }
  uint32_t wakeup_rate_hz() const { return sensor_stat_.mm_wu_activty_hz; }
  uint32_t non_wakeup_rate_hz() const { return sensor_stat_.mm_nwu_activty_hz; }
  OrvSensorStatRecord const& sensor_stat() const { return sensor_stat_; }
  OrvSampleLatencyStatRecord const& sample_latency_stat() const { return sample_latency_stat_; }

 protected:
  // Count 1, served by the server manager's worker; the derived constructor sets the description.
  OrvSensor() = default;

  // --- description, set by the derived constructor ---
  OrvSensorType sensor_type_ = 0;
  uint32_t priority_ = 0;
  float max_range_ = 0;
  float resolution_ = 0;
  int64_t min_delay_ns_ = 0;
  // 0 or negative: no upper bound.
  int64_t max_delay_ns_ = std::numeric_limits<int64_t>::max();
  char const* vendor_ = "Unknown";
  bool src_supported_ = false;
  bool check_timestamps_ = true;
  float change_threshold_ = 0;
  bool fifo_batch_timer_ = true;
  bool keep_fifo_while_idle_ = false;
  bool hidden_ = false;

  // --- sampling state ---
  refcount::reffed_ptr<OrvWorker> sampling_worker_;
  int64_t period_ns_ = 0;
  // Written by drivers; 0 = the period.
  int64_t hw_period_ns_ = 0;
  int64_t latency_ns_ = 0;
  bool enabled_ = false;
  bool batching_ = false;
  uint32_t reporting_mode_ = kOrvSensorReportingModeIdle;
  int32_t driver_batch_depth_ = 0;
  refcount::reffed_ptr<OrvTimer> sample_timer_;
  // When the sample timer should fire; 0 = not running.
  std::atomic<uint64_t> next_timer_expiry_ns_{0};
  // Set by arbitration when the period changes while sampling work may be queued, so that the
  // queued work does not re-arm the timer with the old period.
  std::atomic<bool> skip_timer_rearm_{false};
  OrvSampleEvent last_sample_{};
  bool has_last_sample_ = false;
  float requantize_step_ = 0;
  // The sample-FIFO capacity last answered in the sensor information.
  uint32_t fifo_capacity_ = 0;

  // --- data injection ---
  static constexpr int32_t kInjectionModeRepeat = 5;
  bool injection_active_ = false;
  int32_t injection_mode_ = 0;
  uint64_t injected_delivered_ = 0;

  // --- statistics rows; the sensor manager adds them ---
  OrvSensorStatRecord sensor_stat_{};
  OrvSampleLatencyStatRecord sample_latency_stat_{};

 private:
  friend class OrvSensorMgrInst;
  friend class OrvListLinks<OrvSensor>;
  using SensorLinks = OrvListLinks<OrvSensor>;

  static constexpr double kDefaultInterpRatio = 1.02;

  OrvErr ReadNameFromRegistry();
  OrvErr ReadHiddenFromRegistry();
  void FreeRegistryName();
  OrvErr Interpolate(OrvSampleEvent* event);
  OrvErr ProcessSensorInfoReq(OrvServerReq* req);
  static void SampleTimerCallback(void* sensor);
  class ProcessSamplesWorkData;
  static void ProcessSamplesWorkFunc(ProcessSamplesWorkData* data);
  void ProcessSamplesWork(uint64_t fire_time_ns);

  // The name the driver gave, restored when the registry's copy goes.
  char const* builtin_name_ = "";
  double interp_ratio_ = 0.0;
  // The previous sample for interpolation, heap 2; allocated on first use.
  OrvSampleEvent* interp_history_ = nullptr;

  refcount::reffed_ptr<OrvRegistryNode> reg_node_;
  OrvString node_path_;
  OrvString fac_cal_path_;
  OrvString fac_cal_prop_name_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> fac_cal_listener_;
  // The registry's copy of the name, heap 1; the server's name points at it.
  char* reg_name_ = nullptr;
  refcount::reffed_ptr<OrvEventType> sampling_event_type_;
  refcount::reffed_ptr<OrvEventType> transform_config_event_type_;

  // Sensor manager bookkeeping, under its sensor-list mutex.
  refcount::reffed_ptr<OrvStatRow> sensor_stat_row_;
  refcount::reffed_ptr<OrvStatRow> sample_latency_stat_row_;
};

}  // namespace orv
