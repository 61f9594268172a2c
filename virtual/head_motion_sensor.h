// The head motion sensor (type 71, "Head Motion Sensor"): whether the device is being turned in
// a way the ultrasound proximity service must know about, from paired gyroscope (2) and
// acceleration (23) samples. HeadMotionDetector does the arithmetic; HeadMotion feeds it,
// reports each result with its diagnostics as 14 values on change, and forwards debounced
// changes to the ultrasound proximity service, which creates and owns it. Its settings live under
// "/vsc/head_motion".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sensor/orv_vs_helper.h"
#include "virtual/orv_virtual_sensor_util.h"

namespace orv {

class UltrasoundProxSensorMgrInst;

// Pure arithmetic; one thread at a time.
class HeadMotionDetector {
 public:
  struct Settings {
    float gyro_norm_thresh;
    float gyro_angle_thresh;  // degrees
    float cross_norm_thresh;
    float accel_norm_thresh;
  };

  // Copies the thresholds and clears the state; false (logged) when one is negative.
  bool Init(const Settings& settings);
  void Reset();
  // Store the sample; true when it completed a fresh pair and a result was computed.
  bool IngestAccelSample(const float* values);
  bool IngestGyroSample(const float* values);
  bool ComputeIfNew();
  void Compute();

  static float DotProduct(const float* a, const float* b);
  static void CrossProduct(const float* a, const float* b, float* out);
  static void NormalizeVector(const float* in, float* out);

  bool moving() const { return moving_; }
  bool cross_exceeded() const { return cross_exceeded_; }
  bool angle_within() const { return angle_within_; }
  bool gyro_exceeded() const { return gyro_exceeded_; }
  float gyro_proj_max() const { return gyro_proj_max_; }
  float axis_angle_min() const { return axis_angle_min_; }
  float cross_proj_max() const { return cross_proj_max_; }
  float accel_norm() const { return accel_norm_; }
  const float* accel() const { return accel_; }
  const float* gyro() const { return gyro_; }

 private:
  float gyro_norm_thresh_ = 0;
  float gyro_angle_thresh_ = 0;
  float cross_norm_thresh_ = 0;
  float accel_norm_thresh_ = 0;
  float accel_[3] = {};
  float gyro_[3] = {};
  bool accel_new_ = false;
  bool gyro_new_ = false;
  bool moving_ = false;
  bool cross_exceeded_ = false;
  bool angle_within_ = false;
  bool gyro_exceeded_ = false;
  float gyro_proj_max_ = 0;
  float axis_angle_min_ = 0;
  float cross_proj_max_ = 0;
  float accel_norm_ = 0;
};

// Whether a result goes to the ultrasound service: the first one always; later a change, once
// the debounce of its direction (rise for moving, fall for still) has passed since the last one
// forwarded.
bool HeadMotionShouldForward(bool moving, bool last_forwarded, uint64_t last_forwarded_ns, uint64_t now_ns,
                             uint64_t rise_debounce_ns, uint64_t fall_debounce_ns);

// Reports a sample only when its result (value 0) differs from the last one reported.
class HeadMotionOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// Everything runs on the server manager's worker: requests, samples, the registry listener and
// the ultrasound service's calls (made under its mutex).
class HeadMotion : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeHeadMotion;
  static constexpr uint32_t kClientId = 0x50006;
  static constexpr uint32_t kValueCount = 14;
  static constexpr char kRootNodePath[] = "/vsc/head_motion";
  static constexpr char kPropNameGyroPeriodThresh[] = "gyro_period_us";
  static constexpr char kPropNameGyroLatencyThresh[] = "gyro_latency_us";
  static constexpr char kPropNameAccelPeriodThresh[] = "accel_period_us";
  static constexpr char kPropNameAccelLatencyThresh[] = "accel_latency_us";
  static constexpr char kPropNameGyroNormThresh[] = "gyro_norm_thresh";
  static constexpr char kPropNameGyroAngleThresh[] = "gyro_angle_thresh";
  static constexpr char kPropNameCrossNormThresh[] = "cross_norm_thresh";
  static constexpr char kPropNameAccelNormThresh[] = "accel_norm_thresh";
  static constexpr char kPropNameMotionStateUpDeb[] = "motion_up_deb_ms";
  static constexpr char kPropNameMotionStateDownDeb[] = "motion_down_deb_ms";
  // The users of the inputs: the sensor's own clients, and the ultrasound service's sessions.
  static constexpr int kUserSensor = 0;
  static constexpr int kUserUltrasound = 1;

  explicit HeadMotion(UltrasoundProxSensorMgrInst* owner);

  OrvErr Init();
  void Deinit() override;
  // The manager goes: nothing is forwarded any more.
  void Detach() { owner_ = nullptr; }
  uint64_t GetDataVectorSize() const override { return kValueCount; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
  OrvErr StartSampling() override;
  OrvErr StopSampling() override;

  // Reads every setting (no `name`) or one; 7 without the node, else the first read error.
  OrvErr ParseRootNode(OrvRegistryNode* node, const char* name);
  // The inputs start for the first user; 12 without both inputs, 9 for a negative threshold. A
  // user that holds them already changes nothing.
  OrvErr StartLocalSensors(int user);
  // The inputs stop with the last user.
  void StopLocalSensors(int user);
  bool CheckAndSubscribeToSensors();
  void HandleEvent(int input, OrvSensorSampleReport* report);
  void SendSample(uint64_t time_ns);
  void DebounceAndReportToUsProxSensorMgr(uint64_t time_ns);

  const HeadMotionDetector& detector() const { return detector_; }
  const HeadMotionDetector::Settings& settings() const { return settings_; }
  int user_count() const { return gyro_ >= 0 ? inputs_->user_count(gyro_) : 0; }
  uint64_t rise_debounce_ns() const { return rise_debounce_ns_; }
  uint64_t fall_debounce_ns() const { return fall_debounce_ns_; }
  uint64_t gyro_period_ns() const { return gyro_period_ns_; }
  // The inputs' subscriptions; null while they are not held.
  const LocalSensorClient::Subscription* gyro() const { return gyro_ >= 0 ? inputs_->subscription(gyro_) : nullptr; }
  const LocalSensorClient::Subscription* accel() const { return accel_ >= 0 ? inputs_->subscription(accel_) : nullptr; }
  // Both inputs were found.
  bool inputs_found() const { return gyro_ >= 0 && accel_ >= 0; }

 private:
  static void SampleCallback(void* sensor, int input, OrvSensorSampleReport* report);
  static void RegistryCallback(void* sensor, OrvRegistryEvent* event);
  void OnRegistryEvent(OrvRegistryEvent* event);
  // Every setting, with its reader. A missing property takes its default, and every line shows
  // the value in force.
  static const OrvVirtualSetting<HeadMotion> kSettingReaders[10];
  // A period or latency in µs, kept in ns.
  template <uint64_t HeadMotion::*kNs, const char* kLine>
  OrvErr ReadMicroseconds(OrvRegistryNode* node, const char* name);
  // A threshold; missing, its value in kDefaultSettings.
  template <float HeadMotionDetector::Settings::*kValue, const char* kLine>
  OrvErr ReadThreshold(OrvRegistryNode* node, const char* name);
  // A debounce in ms, kept in ns.
  template <uint64_t HeadMotion::*kNs, unsigned short kFallbackMs, const char* kLine>
  OrvErr ReadDebounce(OrvRegistryNode* node, const char* name);

  UltrasoundProxSensorMgrInst* owner_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener_;
  bool active_ = false;
  bool last_forwarded_ = false;
  uint64_t last_forwarded_ns_ = 0;
  uint64_t gyro_period_ns_ = 0;
  uint64_t gyro_latency_ns_ = 0;
  uint64_t accel_period_ns_ = 0;
  uint64_t accel_latency_ns_ = 0;
  refcount::reffed_ptr<OrvVsInputs> inputs_;
  // The inputs' indices; -1 until found.
  int gyro_ = -1;
  int accel_ = -1;
  static constexpr HeadMotionDetector::Settings kDefaultSettings = {2.0f, 22.0f, 3.0f, 2.0f};
  HeadMotionDetector::Settings settings_ = kDefaultSettings;
  HeadMotionDetector detector_;
  uint64_t rise_debounce_ns_ = 0;
  uint64_t fall_debounce_ns_ = 100'000'000;
};

}  // namespace orv
