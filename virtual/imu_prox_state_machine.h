// The decision layer of the voice-call proximity sensor: the fusion step asks the ear gesture
// detector for a to-ear or from-ear gesture, otherwise the gravity-based orientation object for
// entering or leaving the interactive pose or tilting away from the ear, and feeds those events
// and the optical proximity decision to the state machine, whose two states decide the
// reported distance.
#pragma once

#include <cstdint>

#include "virtual/imu_prox_data_store.h"
#include "virtual/imu_prox_ear_gesture.h"

namespace orv {

enum ImuProxGestureEvent : uint8_t {
  kImuProxToEar = 1,
  kImuProxFromEar = 2,
  kImuProxInteractive = 3,
  kImuProxNotInteractive = 4,
  kImuProxNoEvent = 255,
};

enum ImuProxOpticalEvent : uint8_t {
  kImuProxOpticalNear = 0,
  kImuProxOpticalFar = 5,
  kImuProxNoOpticalEvent = 255,
};

// Tilt angles between the device z axis and gravity (0 flat face up, 90 degrees upright) and
// the gravity-z thresholds that stand for them. On the service's worker.
class ImuProxOrientation {
 public:
  static constexpr float kGravity = 9.81f;

  explicit ImuProxOrientation(const ImuProxDataStore* store) : store_(store) {}

  static float Deg2Rad(float degrees);
  static float Rad2Deg(float radians);
  // 9.81 cos(a) for 0 <= a < 90 degrees (a in radians).
  static float HorizontalAngleToGz(float radians);
  // The tilt angle in radians; NaN when |gz| exceeds 9.81.
  static float GzToHorizontalAngle(float gz);

  // Exit is raised to enter when smaller; both in degrees.
  void SetInteractiveThresholdAngles(uint16_t enter_deg, uint16_t exit_deg);
  void SetToEarAngle(uint16_t degrees);
  void SetFromEarDeltaAngle(uint16_t degrees);
  // Arms the from-ear detection from the current tilt: from ear once the phone has tilted back
  // towards flat by the delta angle. Nothing without a gravity sample.
  void StartFromEarDetection();
  void StopFromEarDetection() { from_ear_armed_ = false; }
  bool IsFromEar() const;
  // The tilt of the latest gravity sample, or 0 without one.
  float TiltRad() const;

  const ImuProxGravitySample& gravity() const { return store_->gravity(); }
  float interactive_enter_gz() const { return interactive_enter_gz_; }
  float interactive_exit_gz() const { return interactive_exit_gz_; }
  float to_ear_gz() const { return to_ear_gz_; }
  float from_ear_gz() const { return from_ear_gz_; }
  bool from_ear_armed() const { return from_ear_armed_; }
  void set_debug_log_ctrl(uint32_t bits) { debug_log_ctrl_ = bits; }

 private:
  const ImuProxDataStore* const store_;
  uint32_t debug_log_ctrl_ = 0;
  float interactive_enter_gz_ = 0;
  float interactive_exit_gz_ = 0;
  float to_ear_gz_ = 0;
  float from_ear_gz_ = 0;
  float from_ear_delta_rad_ = 0;
  bool from_ear_armed_ = false;
};

// On the service's worker.
class ImuProxStateMachine {
 public:
  static constexpr char kVersion[] = "1.1";
  static constexpr uint64_t kDefaultFalseFarTimeoutNs = 1'000'000'000;

  enum GestureState : int8_t { kOther = 0, kOnEar = 1, kInteractive = 9 };
  enum FusionProxState : int8_t { kNear = 0, kNearFar = 1, kFar = 5, kFarNear = 6 };

  // Each applies an event that differs from the last of its kind; true when it was applied.
  bool OnGestureDetect(uint8_t event, uint64_t time_ns);
  bool OnOpticalProxEvent(uint8_t event, uint64_t time_ns);
  // NearFar in the interactive pose for the false-far time-out becomes Near; true then. A time
  // before the near-far start has not waited.
  bool CheckForTimeouts(uint64_t now_ns);
  // The start's state: Other, Far, no events, no near-far start.
  void Reset();

  // Near or FarNear: what mode 0 reports as near.
  bool ReportsNear() const { return prox_state_ == kNear || prox_state_ == kFarNear; }
  // Gesture state x 10 + proximity state.
  float StateValue() const { return static_cast<float>(gesture_state_ * 10 + prox_state_); }

  void SetFalseFarTimeoutMs(uint32_t ms);
  uint64_t false_far_timeout_ns() const { return false_far_timeout_ns_; }
  uint64_t near_far_start_ns() const { return near_far_start_ns_; }
  int8_t gesture_state() const { return gesture_state_; }
  int8_t prox_state() const { return prox_state_; }
  uint8_t last_gesture_event() const { return last_gesture_event_; }
  uint8_t last_optical_event() const { return last_optical_event_; }
  void set_debug_log_ctrl(uint32_t bits) { debug_log_ctrl_ = bits; }

  static const char* GestureStateName(int8_t state);
  static const char* ProxStateName(int8_t state);

 private:
  void LogTransition(char kind, const char* event, int8_t old_gesture, int8_t old_prox) const;

  uint64_t false_far_timeout_ns_ = kDefaultFalseFarTimeoutNs;
  uint64_t near_far_start_ns_ = 0;
  uint32_t debug_log_ctrl_ = 0;
  int8_t gesture_state_ = kOther;
  int8_t prox_state_ = kFar;
  uint8_t last_gesture_event_ = kImuProxNoEvent;
  uint8_t last_optical_event_ = kImuProxNoOpticalEvent;
};

// The chain the service feeds with every input sample. Init and Deinit by the service; the
// rest on its worker.
class ImuProxFusion {
 public:
  ImuProxFusion() : detector_(&store_), orientation_(&store_) {}

  // The data store's rings.
  bool Init() { return store_.Init(); }
  void Deinit() { store_.Deinit(); }
  // The start's reset of the whole chain; thresholds and debug bits stay.
  void Reset();

  // Runs the chain for an input sample of `type` at `timestamp_ns` (already ingested);
  // `*changed` tells whether the state machine moved. Always true.
  bool ProcessData(ImuProxSensorType type, uint64_t timestamp_ns, bool* changed);
  uint8_t CheckForEarGestures(ImuProxSensorType type, uint64_t timestamp_ns);
  uint8_t CheckforOrientationChanges();

  // The bit mask, into the fusion step, the detector, the orientation object and the machine.
  void SetDebugLogCtrl(uint32_t bits);

  ImuProxDataStore& store() { return store_; }
  ImuProxEarGestureDetector& detector() { return detector_; }
  ImuProxOrientation& orientation() { return orientation_; }
  ImuProxStateMachine& state_machine() { return state_machine_; }

 private:
  uint32_t debug_log_ctrl_ = 0;
  ImuProxDataStore store_;
  ImuProxEarGestureDetector detector_;
  ImuProxOrientation orientation_;
  ImuProxStateMachine state_machine_;
};

}  // namespace orv
