// The voice-call proximity sensor (type 69, "Proximity(Voice Calls) Sensor"): whether the phone
// is held at the ear during a call. A virtual sensor that reads the accelerometer (1), the
// gyroscope (2), gravity (22) and the light and proximity fusion information (74) through an
// in-process sensor client, runs them through the fusion chain (ear gestures, tilt and the
// optical decision) and reports an 11-value sample on change: value 0 is the distance (0.0 near,
// 5.0 far), the others are diagnostics.
//
// Its settings live under "/vsc/fusion_prox_voice_call": "mode" (0 fusion, 1 the optical
// decision passed through, 2 fusion reporting the optical distance), "debug_log_ctrl", the
// interactive false-far time-out and angles, the to-ear and from-ear angles, and the two
// injection properties "inject_gesture_event" and "inject_prox_event", taken once and removed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_vs_helper.h"
#include "virtual/orv_virtual_sensor_util.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "virtual/imu_prox_state_machine.h"

namespace orv {

class ImuProxMgrInst;

// Reports a sample only when its distance differs from the last one reported.
class ImuProxOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// Requests, the sample callback and the registry listener all run on the server manager's
// worker, which is also this sensor's sampling worker.
class ImuProxSensor : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeVoiceCallProximity;
  static constexpr uint32_t kValueCount = 11;
  static constexpr float kNear = 0.0f;
  static constexpr float kFar = 5.0f;

  explicit ImuProxSensor(ImuProxMgrInst* mgr);

  // The base's Init without a registry node, on `worker` for requests and samples both, then
  // the sensor manager's list.
  OrvErr Init(OrvWorker* worker);
  // The manager goes: later starts find nothing to start. On the worker, or once nothing can
  // reach the sensor any more.
  void Detach() { mgr_.store(nullptr, std::memory_order_release); }

  uint64_t GetDataVectorSize() const override { return kValueCount; }
  // Resets the fusion chain and starts the inputs, unless they run.
  OrvErr StartSampling() override;
  // Stops the inputs once the framework has disabled the sensor; a reconfiguration of an enabled
  // sensor (stop, then start) leaves them running.
  OrvErr StopSampling() override;
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;

  // Sets the distance and sends the output vector with `timestamp_ns`.
  void SendSample(bool near, uint64_t timestamp_ns);

  float* values() { return value_; }
  const float* values() const { return value_; }
  bool active() const { return active_; }

 private:
  std::atomic<ImuProxMgrInst*> mgr_;
  bool active_ = false;
  float value_[kValueCount] = {kFar, kFar, kFar};
};

// The service: created by ImuProxMgr::Init on the default worker (the server manager's worker,
// from the device-manager list) and taken down by ImuProxMgr::Deinit on any thread; everything
// else runs on that worker.
class ImuProxMgrInst : public OrvBase {
 public:
  static constexpr char kRootNodePath[] = "/vsc/fusion_prox_voice_call";
  static constexpr char kPropNameInjectGestureEvent[] = "inject_gesture_event";
  static constexpr char kPropNameInjectProxEvent[] = "inject_prox_event";
  static constexpr char kPropNameMode[] = "mode";
  static constexpr char kPropNameDebugLogCtrl[] = "debug_log_ctrl";
  static constexpr char kPropNameIActvFalseFarTimeout[] = "interactive_false_far_timeout_ms";
  static constexpr char kPropNameIActvThreshAngles[] = "interactive_thresh_angles";
  static constexpr char kPropNameToEarThreshAngle[] = "to_ear_thresh_angle";
  static constexpr char kPropNameFromEarDeltaThreshAngle[] = "from_ear_delta_thresh_angle";
  static constexpr uint32_t kClientId = 0x50007;
  static constexpr uint32_t kDefaultDebugLogCtrl = 35;
  static constexpr uint32_t kDefaultFalseFarTimeoutMs = 1000;
  static constexpr uint16_t kDefaultEnterAngle = 45;
  static constexpr uint16_t kDefaultExitAngle = 50;
  static constexpr uint16_t kDefaultToEarAngle = 60;
  static constexpr uint16_t kDefaultFromEarDeltaAngle = 30;

  enum Mode : uint8_t {
    kModeFusion = 0,
    kModeOptical = 1,             // only the fusion information, its decision reported as it comes
    kModeFusionOpticalOut = 2,    // the whole fusion, reporting the optical distance
  };

  // One input: its sensor type, its index in the holder (-1 until found, then kept until
  // Deinit) and the period asked for (0: the sensor's own).
  struct Input {
    OrvSensorType type;
    int index;
    uint64_t period_ns;
    const char* name;
  };

  ImuProxMgrInst();
  virtual ~ImuProxMgrInst();

  OrvErr Init();
  // Init, logging a failure as the manager's.
  OrvErr InitOrReport();
  void Deinit();
  // Reads the settings of `node` (found by path when null): all of them but the injections
  // without `name`, else only that property. 7 without the node; the first read error.
  OrvErr ParseRootNode(OrvRegistryNode* node, const char* name);
  // Subscribes the inputs of the mode and sends their starts; 12 when one cannot be subscribed.
  OrvErr StartLocalSensors();
  bool SubscribeToSensors();
  // Sends a stop on every subscription.
  void StopLocalSensors();
  // Every sample of a batch of that input through the chain.
  void HandleEvent(ImuProxSensorType input, OrvSensorSampleReport* report);

  // The sensor's start: the chain reset, the inputs started.
  OrvErr StartService();

  uint8_t mode() const { return mode_; }
  uint32_t debug_log_ctrl() const { return debug_log_ctrl_; }
  uint8_t pending_gesture_event() const { return pending_gesture_event_; }
  uint8_t pending_optical_event() const { return pending_optical_event_; }
  const Input& input(ImuProxSensorType type) const { return inputs_[type]; }
  // The input's subscription; null while it does not run.
  const LocalSensorClient::Subscription* subscription(ImuProxSensorType type) const {
    return inputs_[type].index >= 0 ? holder_->subscription(inputs_[type].index) : nullptr;
  }
  ImuProxFusion& fusion() { return fusion_; }
  ImuProxSensor* sensor() const { return sensor_.get(); }

 private:
  static void RegistryCallback(void* inst, OrvRegistryEvent* event);
  // The service is its inputs' one user.
  static constexpr int kUser = 0;

  static void SampleCallback(void* inst, int input, OrvSensorSampleReport* report);
  // One property of the table; 7 when absent.
  OrvErr ReadProperty(OrvRegistryNode* node, const char* name);
  // Every setting the service reads, with its reader; the injections are taken once each.
  static const OrvVirtualSetting<ImuProxMgrInst> kSettingReaders[8];
  // The readers of the settings table, one a property.
  OrvErr ReadInjection(OrvRegistryNode* node, const char* name);
  OrvErr ReadMode(OrvRegistryNode* node, const char* name);
  OrvErr ReadDebugLogCtrl(OrvRegistryNode* node, const char* name);
  OrvErr ReadFalseFarTimeout(OrvRegistryNode* node, const char* name);
  OrvErr ReadThreshAngles(OrvRegistryNode* node, const char* name);
  // An angle in degrees, at most kMaxAngle, handed to the orientation's setter.
  template <void (ImuProxOrientation::*kSet)(uint16_t), const char* kLine>
  OrvErr ReadAngle(OrvRegistryNode* node, const char* name);
  void SetDebugLogCtrl(uint32_t bits);
  // Output values 9 and 2 from the chain, then the sample at the current time.
  void ComposeAndSend();

  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener_;
  refcount::reffed_ptr<OrvWorker> worker_;
  refcount::reffed_ptr<ImuProxSensor> sensor_;
  refcount::reffed_ptr<OrvVsInputs> holder_;
  Input inputs_[kImuProxInputCount];
  ImuProxFusion fusion_;
  uint8_t pending_gesture_event_ = kImuProxNoEvent;
  uint8_t pending_optical_event_ = kImuProxNoOpticalEvent;
  uint32_t debug_log_ctrl_ = kDefaultDebugLogCtrl;
  uint8_t mode_ = kModeFusion;
};

// The host registers ImuProxMgr::Init and ImuProxMgr::Deinit with OrvDeviceList. Init on the
// default worker; Deinit on any thread, harmless when Init never ran or failed.
class ImuProxMgr {
 public:
  // kOrvErrExists while an instance runs: a second Init keeps the first.
  static OrvErr Init();
  static void Deinit();

  // Set from a successful Init until Deinit.
  static ImuProxMgrInst* inst_;
};

}  // namespace orv
