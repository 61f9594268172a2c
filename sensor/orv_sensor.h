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
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_stat_counter.h"
#include "core/orv_string.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_timer.h"
#include "core/orv_vector.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor_injection.h"
#include "sensor/orv_sensor_stat.h"
#include "sensor/orv_sensor_transform.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class OrvSampleEventFifo;
class OrvSampleReporter;
class OrvSensor;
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

// What arbitration reads of one reporter, and the configuration it folds them into.
struct OrvSamplingRequest {
  int64_t period_ns;
  int64_t latency_ns;
  uint32_t mode;
  bool passive;
};
struct OrvSamplingPlan {
  int64_t period_ns;  // 0: off
  int64_t latency_ns;
  uint32_t mode;  // aggregate OrvSensorReportingMode
  uint32_t mode_mask;
};
// Nothing runs until one request is not passive; then every request counts: the smallest
// period, raised to the minimum delay (at least 1 ns) and lowered to a positive maximum delay;
// the smallest max(period, latency) when it exceeds the smallest period, else 0.
class OrvSamplingFold {
 public:
  void Add(OrvSamplingRequest const& request);
  OrvSamplingPlan Finish(int64_t min_delay_ns, int64_t max_delay_ns) const;

 private:
  int64_t min_period_ns_ = std::numeric_limits<int64_t>::max();
  int64_t min_latency_ns_ = std::numeric_limits<int64_t>::max();
  uint32_t mode_mask_ = 0;
  bool any_active_ = false;
};
// Deliveries per second of a period: 1e9 / t up to 1 s, 1 beyond, 0 for 0.
uint32_t OrvRateHz(uint64_t t_ns);

// Moves `event` (which arrived after `previous`) to `ratio` periods after `previous` when it
// arrived later than that but less than two periods after it; counts it in `*interp_events`.
void OrvInterpolateSample(double ratio, int64_t period_ns, OrvSampleEvent const& previous, OrvSampleEvent* event,
                          uint64_t* interp_events);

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
  // Leaves the sensor manager and the registry; the reporters and the sample FIFO go on the
  // request worker. Derived classes stop their hardware first. Also the release hook, where it
  // does nothing.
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

  // --- sampling configuration (request worker) ---
  // Folds the reporters into one configuration and restarts the hardware when it changed.
  virtual OrvErr UpdateSampling();
  // Stops the hardware, then starts it at the configured period and latency when enabled.
  virtual OrvErr ApplyConfig();
  virtual void UpdateActivityRates();
  // Lists and attaches the reporter, then arbitrates; the reporter stays listed on an error.
  OrvErr AddSampleReporter(OrvSampleReporter* reporter);
  OrvErr ReconfigSampleReporter(OrvSampleReporter* reporter, OrvMsgStartSamplingReq const* msg);
  // Detaches and unlists the reporter (when listed), then arbitrates.
  OrvErr RemoveSampleReporter(OrvSampleReporter* reporter);
  // The sensor's FIFO of `type` (only 0), created when `create` and there is none.
  OrvErr GetSampleFifo(OrvSampleFifoType type, bool create, refcount::reffed_ptr<OrvSampleEventFifo>* out);
  OrvErr SampleFifoInit();
  void SampleFifoDeinit();
  // The newest reporter with that sampling id, or null.
  OrvSampleReporter* FindReporter(uint32_t sampling_id) const;
  // The same when it belongs to the client `req` came from (its channel's transport; no transport
  // for an internal request), else null: one client never stops or changes another's stream.
  OrvSampleReporter* FindClientReporter(uint32_t sampling_id, OrvServerReq* req) const;

  // Reporter factories; drivers override them to use their own reporting classes.
  virtual OrvErr CreateContinuousSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out);
  virtual OrvErr CreateSrcSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out);
  virtual OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out);
  virtual OrvErr CreateOneShotSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out);

  // The larger of `floor_ns` and the minimum delay.
  virtual int64_t GetMinDelayNs(long floor_ns) const;
  // Arms the one-shot sample timer; its expiry runs ProcessSamples on the sampling worker.
  virtual OrvErr StartSampleTimer(uint64_t period_ns);
  void StopSampleTimer();
  // Posts ProcessSamples(time_ns) to the sampling worker as a timer expiry does, for a driver's
  // interrupt path. Any thread; the worker's error when nothing was posted.
  OrvErr PostProcessSamples(uint64_t time_ns);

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

  // Debug lines with the number of non-passive reporters the request will leave.
  virtual void LogStartSamplingRequest();
  virtual void LogStopSamplingRequest();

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
  float change_threshold() const { return change_threshold_; }
  OrvSampleEventFifo* sample_fifo() const { return sample_fifo_.get(); }
  OrvSampleReporter* reporters() const { return reporters_; }
  // The reporters listed (request worker).
  int ReporterCount() const;
  OrvSampleReporter* temp_comp_reporter() const { return temp_comp_reporter_.get(); }
  bool has_last_on_change_sample() const { return has_last_on_change_; }
  OrvSampleEvent const& last_on_change_sample() const { return last_on_change_; }
  void SetLastOnChangeSample(OrvSampleEvent const& event) {
    last_on_change_ = event;
    has_last_on_change_ = true;
  }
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
  uint32_t activity_rate_hz() const { return OrvStatLoad(sensor_stat_.activity_rate_hz); }
  uint32_t wakeup_rate_hz() const { return OrvStatLoad(sensor_stat_.mm_wu_activty_hz); }
  uint32_t non_wakeup_rate_hz() const { return OrvStatLoad(sensor_stat_.mm_nwu_activty_hz); }
  OrvSensorStatRecord const& sensor_stat() const { return sensor_stat_; }
  OrvSampleLatencyStatRecord const& sample_latency_stat() const { return sample_latency_stat_; }
  // For the stages of the sample path that raise its columns (OrvStatMax), on any thread.
  OrvSampleLatencyStatRecord* mutable_sample_latency_stat() { return &sample_latency_stat_; }

  // --- transforms, orientation and factory calibration ---
  // The transforms are created, replaced, read and destroyed only under this mutex, the sensor
  // manager's transform mutex; the sensor manager must be running to use them.
  static OrvMutex& TransformMutex();

  // A copy of one level's transform.
  struct TransformState {
    bool present;
    int dim;
    OrvSampleAccuracy accuracy;
    float matrix[OrvSensorTransform::kMaxDim * OrvSensorTransform::kMaxDim];
    float offset[OrvSensorTransform::kMaxDim];
  };

  // Installs `matrix` (dim x dim, row by row) and `offset` (dim values) at `level` and announces
  // it on the transform-configuration event type. kOrvErrOutOfRange for a level of 3 or more;
  // kOrvErrNone with nothing installed when an offset lies beyond twice a positive max range;
  // a dimension above 3 leaves the level's transform empty, with kOrvErrNone and no event.
  // Request worker, or the worker of a driver's compensation.
  virtual OrvErr SetTransform(OrvSensorTransformLevel level, int dim, float const* matrix, float const* offset,
                              OrvSampleAccuracy accuracy) ORV_EXCLUDES(TransformMutex());
  // Removes the level's transform and announces dimension 0, also when the level was empty; the
  // result is the announcement's.
  OrvErr ClearTransform(OrvSensorTransformLevel level) ORV_EXCLUDES(TransformMutex());
  // kOrvErrOutOfRange for a level of 3 or more. Any thread.
  OrvErr GetTransform(OrvSensorTransformLevel level, TransformState* out) const ORV_EXCLUDES(TransformMutex());
  // For a reporter's batch, per sample: with `level` >= 0 the level-0 transform, requantization
  // and the transforms of levels 1 to min(level, 2). After each installed one, a sample accuracy
  // of 0, or one at or above the smallest non-zero accuracy of those levels, becomes that
  // smallest accuracy. A negative level changes nothing. Sampling worker.
  void ApplyTransforms(int32_t level, OrvSampleEvent* samples, uint32_t count) ORV_EXCLUDES(TransformMutex());

  // Installs a map of GetDataVectorSize() entries, each in -n..-1 or 1..n: entry k takes value
  // k, entry -k value k negated. The axis map is applied as samples arrive, the additional
  // orientation map by the reporters. kOrvErrInvalidArg for a wrong length or entry. Drivers,
  // before sampling.
  OrvErr SetOrientationTransform(int const* map, int dim, bool additional);
  // Reads the map from an int-array property of `node`; a missing property changes nothing.
  OrvErr UpdateOrientationFromRegistry(OrvRegistryNode const* node, char const* property, bool additional);
  // out[i] is the mapped value for i below `count`, in[i] where the map has no entry or names a
  // value at or past `count`; a copy without an axis map. `in` and `out` must not overlap.
  // Sampling worker.
  void ApplyAxisMap(float const* in, float* out, uint32_t count) const;
  // The additional orientation map applied in place to `count` values; nothing without one.
  void ApplyAdditionalOrientation(float* values, uint32_t count) const;

  // Loads the factory calibration from "/fac_cal" + node path, or the golden values of the own
  // node when that gives nothing. Init, then the request worker.
  OrvErr UpdateFactoryCalibrationFromRegistry();
  // The property the factory calibration is read from from now on ("fac_cal_transform" after
  // Init); a driver that keeps several calibrations (by lid state) chooses one. Request worker.
  OrvErr SetFacCalPropName(char const* name);
  char const* fac_cal_prop_name() const {
    return fac_cal_prop_name_.empty() ? kFacCalPropName : fac_cal_prop_name_.c_str();
  }
  // Applies the "fac_cal_transform", "temp" and "temp_sensitivity" properties of `node`;
  // `applied` (may be null) tells whether a transform or a temperature compensation was taken.
  OrvErr ReadAndApplyFactoryCalibration(OrvRegistryNode const* node, bool* applied);
  // The registry listener on the factory-calibration path (request worker).
  void FacCalPropEventHandler(OrvRegistryEvent* event);
  static void FacCalPropEventCallback(void* sensor, OrvRegistryEvent* event);

  // Finds the sensor of the sibling node "temp"; while it is not listed, watches the sensor
  // list. Request worker.
  OrvErr UpdateTempCompSensor();
  void ClearTempCompSensor();
  static void SensorListChangedHandler(void* sensor, OrvEvent* event);
  void SensorListChangedHandler(OrvEvent* event);

  // With a level-0 transform installed and a resolution, rounds every value to the nearest
  // multiple of the requantize step (ties to even). Sampling worker.
  void UpdateRequantizeData(OrvSampleEvent* event) ORV_EXCLUDES(TransformMutex());
  // The same rounding of one value, whatever the transforms.
  void RequantizeCalibratedReading(float* value) const;
  // The step after a change of the resolution (kept when the resolution is 0).
  void UpdateRequantizeResolution();

  OrvSensor* temp_comp_sensor() const { return temp_comp_sensor_.get(); }
  float calibration_temperature() const { return calibration_temperature_; }
  // kOrvSampleEventMaxValues values.
  float const* temp_sensitivity() const { return temp_sensitivity_; }

 protected:
  // Count 1, served by the server manager's worker; the derived constructor sets the description.
  // Out of line, where the sample FIFO's type is complete.
  OrvSensor();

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
  // Newest first; the list holds one reference on each.
  OrvSampleReporter* reporters_ = nullptr;
  refcount::reffed_ptr<OrvSampleEventFifo> sample_fifo_;
  // The internal reporter on the temperature sensor while this sensor runs.
  refcount::reffed_ptr<OrvSampleReporter> temp_comp_reporter_;
  int32_t driver_batch_depth_ = 0;
  refcount::reffed_ptr<OrvTimer> sample_timer_;
  // When the sample timer should fire; 0 = not running.
  std::atomic<uint64_t> next_timer_expiry_ns_{0};
  // The period the sample timer was started at, which each expiry keeps (a driver may poll at
  // another period than the configured one: its floor, its chip's rate).
  std::atomic<uint64_t> sample_timer_period_ns_{0};
  // Counts the sample timer's armings (each start and stop): an expiry re-arms the timer only when
  // it belongs to the arming in force, so an expiry queued before a period change or a stop does
  // not re-arm from the old expiry.
  std::atomic<uint64_t> sample_timer_arming_{0};
  // Cleared when ApplyConfig fails, so that the next arbitration applies the configuration again.
  bool config_applied_ = true;
  // Set by Deinit before the sensor leaves the sensor manager; requests that reach it afterwards
  // are refused.
  std::atomic<bool> removed_{false};
  // A stop that failed, with no client left to ask again, is retried on this timer on the request
  // worker, at most kStopRetries times in a row.
  static constexpr uint32_t kStopRetries = 3;
  static constexpr uint64_t kStopRetryDelayNs = 100'000'000;
  refcount::reffed_ptr<OrvTimer> stop_retry_timer_;
  uint32_t stop_retries_ = 0;
  OrvSampleEvent last_sample_{};
  bool has_last_sample_ = false;
  OrvSampleEvent last_on_change_{};
  bool has_last_on_change_ = false;
  float requantize_step_ = 0;
  // A flush waiting until the sample FIFO has delivered.
  struct OrvFlushRequest {
    OrvFlushRequest() noexcept : non_wake_up(false) {}
    refcount::reffed_ptr<OrvServerReq> req;
    bool non_wake_up;
  };
  OrvVector<OrvFlushRequest, kOrvHeapMain> flush_requests_;
  // The sample-FIFO capacity last answered in the sensor information.
  uint32_t fifo_capacity_ = 0;

  // --- data injection (requests 800 to 804) ---
  // The handlers run on the request worker, the injection timer's work on the sampling worker;
  // the sensor's worker group runs the two one at a time, so none of this is locked.
  static constexpr int32_t kInjectionModeRepeat = kOrvInjectionModeRepeat;
  bool injection_active_ = false;
  int32_t injection_mode_ = kOrvInjectionModeNow;
  OrvInjectionTiming injection_timing_;
  uint64_t injected_dropped_ = 0;
  uint64_t injected_delivered_ = 0;
  // Samples waiting for their time (modes 1 to 3) or for the replay (mode 5).
  OrvQueue<OrvSampleEvent> injection_queue_;
  OrvInjectionTimerSlot injection_timer_;

  // A driver's hooks: power the hardware down while injected samples flow (the base has nothing
  // to power down and refuses that with kOrvErrUnsupported), and bring it back on the stop
  // request.
  virtual OrvErr StartDataInjection(bool power_down_sensor);
  virtual OrvErr StopDataInjection(OrvServerReq* req);
  OrvErr ProcessStartDataInjectionReq(OrvServerReq* req);
  OrvErr ProcessStopDataInjectionReq(OrvServerReq* req);
  OrvErr ProcessDataInjectionReq(OrvServerReq* req);
  OrvErr ProcessDataInjectionStatusReq(OrvServerReq* req);
  OrvErr ProcessDataInjectionRepeatedReq(OrvServerReq* req);
  // The injection timer's expiry, on the sampling worker: releases the queued samples that are due.
  static void InjectedSampleTimerCallback(void* sensor);
  void InjectedSampleTimerCallback();

 private:
  // The injected batch's records, the result the inject response carries.
  OrvErr InjectSamples(const OrvMsgSampleInjectionReq* msg);
  // One-shot in `delay_ns` on the sampling worker.
  OrvErr ArmInjectionTimer(uint64_t delay_ns);

 protected:
  // --- statistics rows; the sensor manager adds them ---
  OrvSensorStatRecord sensor_stat_{};
  OrvSampleLatencyStatRecord sample_latency_stat_{};

 private:
  friend class OrvSensorMgrInst;
  friend class OrvSampleReporter;
  friend class OrvListLinks<OrvSensor>;
  using SensorLinks = OrvListLinks<OrvSensor>;

  static constexpr double kDefaultInterpRatio = 1.02;

  OrvErr ReadNameFromRegistry();
  OrvErr ReadHiddenFromRegistry();
  void FreeRegistryName();
  static void TeardownWorkFunc(OrvRefWorkData<OrvSensor>* data);
  // What Deinit leaves to the request worker.
  void Teardown();
  OrvErr StartTempCompSampling();
  void StopTempCompSampling();
  // Takes every reporter off the temperature sensor's FIFO and drops the internal reporter.
  void DropTempCompReporter();
  void ClearReportedState(uint32_t mode_mask);
  OrvErr Interpolate(OrvSampleEvent* event);
  OrvErr ProcessSensorInfoReq(OrvServerReq* req);
  OrvErr ProcessStartSamplingReq(OrvServerReq* req);
  OrvErr ProcessStopSamplingReq(OrvServerReq* req);
  OrvErr ProcessReconfigSamplingReq(OrvServerReq* req);
  OrvErr ProcessFlushSamplesReq(OrvServerReq* req);
  OrvErr ProcessSetSampleTransformReq(OrvServerReq* req);
  OrvErr ProcessClrSampleTransformReq(OrvServerReq* req);
  OrvErr ProcessGetSampleTransformReq(OrvServerReq* req);
  OrvErr ProcessSelfTestReq(OrvServerReq* req);
  OrvErr ProcessUsbChargingCurrentReq(OrvServerReq* req);
  int ActiveReporterCount() const;
  void ArmStopRetry();
  // Cancels a retry; the count starts again once a configuration was applied.
  void CancelStopRetry();
  static void StopRetryCallback(void* sensor);
  void RetryStop();
  class SampleTimerArming;
  static void SampleTimerCallback(void* arming);
  class ProcessSamplesWorkData;
  static void ProcessSamplesWorkFunc(ProcessSamplesWorkData* data);
  // `arming` 0: not a timer expiry (a driver's interrupt), which never re-arms the timer.
  void ProcessSamplesWork(uint64_t fire_time_ns, uint64_t arming);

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

  // --- transforms, orientation and factory calibration ---
  // Called once by the destructor: the maps, the transforms, the temperature sensor and the
  // sensor-list listener.
  void DestroyTransforms();
  // Removes the sensor-list listener, when there is one; before the sensor leaves the sensor
  // manager, whose list change would otherwise reach it.
  void StopWatchingSensorList();
  void RequantizeLocked(OrvSampleEvent* event) const ORV_REQUIRES(TransformMutex());
  bool HasTransform(OrvSensorTransformLevel level) const ORV_EXCLUDES(TransformMutex());

  OrvSensorTransform* transforms_[kOrvSensorTransformLevelCount] ORV_GUARDED_BY(TransformMutex()) = {};
  // Owned arrays of map counts entries on the sensor's heap, or null.
  int* axis_map_ = nullptr;
  uint32_t axis_map_count_ = 0;
  int* additional_orientation_map_ = nullptr;
  uint32_t additional_orientation_map_count_ = 0;
  float calibration_temperature_ = 0;
  float temp_sensitivity_[kOrvSampleEventMaxValues] = {};
  refcount::reffed_ptr<OrvSensor> temp_comp_sensor_;
  // On the sensor manager's sensor-list-changed event type while the temperature sensor is
  // missing; each posted call holds a reference on the sensor. Set on the request worker,
  // taken away there or by Deinit.
  std::atomic<OrvEventListener*> sensor_list_listener_{nullptr};
};

// Announced on a sensor's sampling event type whenever its configuration changes.
class OrvSensorSamplingEvent : public OrvEvent {
 public:
  static OrvErr DispatchSamplingChangedEvent(OrvSensor* sensor, long period_ns, long latency_ns, bool enabled);

  refcount::reffed_ptr<OrvSensor> sensor_;
  int64_t period_ns_ = 0;
  int64_t latency_ns_ = 0;
  bool enabled_ = false;
};

}  // namespace orv
