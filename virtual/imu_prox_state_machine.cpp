/*
 * Reduces gravity, ear-gesture and optical input to a gesture state and a proximity state. Angles
 * become gravity-z thresholds ahead of time, so judging a sample takes one comparison; a larger
 * tilt means a smaller gravity z. The thresholds start at 0, so the angle setters have to run
 * before samples arrive. For a sample already in the shared data store, ProcessData tries the ear
 * gesture, then the orientation, then the optical event, and last the near time-out. The state
 * machine drops an event equal to the last of its kind, so the fusion step may offer the same one
 * repeatedly.
 */
#include "virtual/imu_prox_state_machine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/orv_log.h"

namespace orv {

namespace {

constexpr float kGravitySquared = 96.23611f;
// The to-ear and from-ear setters cap at this. HorizontalAngleToGz squares the tangent and so
// loses its sign: 100 degrees would come out as the gravity z of 80 degrees, 1.70.
constexpr uint16_t kMaxAngleDeg = 90;

const char* GestureEventName(uint8_t event) {
  switch (event) {
    case kImuProxToEar:
      return "ToEar";
    case kImuProxFromEar:
      return "FromEar";
    case kImuProxInteractive:
      return "Interactive";
    case kImuProxNotInteractive:
      return "NotInteractive";
    default:
      return "???";
  }
}

const char* OpticalEventName(uint8_t event) {
  switch (event) {
    case kImuProxOpticalNear:
      return "Near";
    case kImuProxOpticalFar:
      return "Far";
    default:
      return "???";
  }
}

}  // namespace

// ---- ImuProxOrientation -----------------------------------------------------------------------

float ImuProxOrientation::Deg2Rad(float degrees) {
  return static_cast<float>(static_cast<double>(degrees / 180.0f) * std::numbers::pi);
}

float ImuProxOrientation::Rad2Deg(float radians) {
  return static_cast<float>(static_cast<double>(radians) / std::numbers::pi * 180.0);
}

// Uses cos(a) = 1 / sqrt(tan(a)^2 + 1). For 60 degrees the tangent is 1.732, the root 2 and the
// result 4.905.
float ImuProxOrientation::HorizontalAngleToGz(float radians) {
  const float t = std::tan(radians);
  return kGravity / std::sqrt(t * t + 1.0f);
}

// The root is the part of gravity across the z axis. atan2 keeps the sign of gz, so a face-down
// phone gives more than pi/2. A gz of 4.905 leaves 8.496 across, which makes 1.047 rad or 60
// degrees.
float ImuProxOrientation::GzToHorizontalAngle(float gz) {
  return std::atan2(std::sqrt(kGravitySquared - gz * gz), gz);
}

void ImuProxOrientation::SetInteractiveThresholdAngles(uint16_t enter_deg, uint16_t exit_deg) {
  // For angles up to 90 degrees this keeps the exit threshold at or below the enter threshold, so
  // no gravity z can both enter and leave the pose. Enter 40 and exit 50 give 7.51 and 6.31, and
  // between them the current pose holds. Enter 40 and exit 30 both become 7.51.
  exit_deg = std::max(exit_deg, enter_deg);
  interactive_enter_gz_ = HorizontalAngleToGz(Deg2Rad(enter_deg));
  interactive_exit_gz_ = HorizontalAngleToGz(Deg2Rad(exit_deg));
  ORV_LOGI("IMUP:interactive-thres: enter@%1.2f/%u exit@%1.2f/%u!", interactive_enter_gz_, enter_deg,
           interactive_exit_gz_, exit_deg);
}

void ImuProxOrientation::SetToEarAngle(uint16_t degrees) {
  degrees = std::min(degrees, kMaxAngleDeg);
  to_ear_gz_ = HorizontalAngleToGz(Deg2Rad(degrees));
  ORV_LOGI("IMUP:to_ear_z_thresh:%1.2f (%u deg)!", to_ear_gz_, degrees);
}

void ImuProxOrientation::SetFromEarDeltaAngle(uint16_t degrees) {
  degrees = std::min(degrees, kMaxAngleDeg);
  // Used at the next StartFromEarDetection; a threshold already armed keeps the old delta.
  from_ear_delta_rad_ = Deg2Rad(degrees);
  ORV_LOGI("IMUP:from_ear_delta_angle:%u deg!", degrees);
}

void ImuProxOrientation::StartFromEarDetection() {
  const ImuProxGravitySample& g = gravity();
  if (!g.valid) {
    ORV_LOGI("IMUP:Cannot start FromEar detector, no Gravity sample!");
    return;
  }
  const float angle = GzToHorizontalAngle(g.z);
  // A tilt of 70 degrees and a delta of 30 give a target of 40 and a threshold of 7.51. Without
  // the floor at 0, the squared tangent would treat a target of -10 degrees as +10 and lower the
  // threshold.
  const float target = std::max(angle - from_ear_delta_rad_, 0.0f);
  const float t = std::tan(target);
  from_ear_gz_ = kGravity / std::sqrt(t * t + 1.0f);
  from_ear_armed_ = true;
  if ((debug_log_ctrl_ & kImuProxDebugOrientation) != 0) {
    ORV_LOGI("IMUP:FromEar Start:{%+1.2f %+1.2f %+1.2f} %3.1f -> %3.1f (z:%1.2f)", g.x, g.y, g.z, angle, target,
             from_ear_gz_);
  }
}

// Does not disarm: ProcessData does that once it has the FromEar event. Gravity z rises as the
// phone tilts back towards flat, hence the test for a value above the threshold.
bool ImuProxOrientation::IsFromEar() const {
  if (!from_ear_armed_) {
    return false;
  }
  const ImuProxGravitySample& g = gravity();
  if (!g.valid) {
    ORV_LOGI("IMUP:Cannot check for FromEar, no Gravity sample!");
    return false;
  }
  if (g.z > from_ear_gz_) {
    if ((debug_log_ctrl_ & kImuProxDebugOrientation) != 0) {
      ORV_LOGI("IMUP:From-Ear detected (%1.2f > %1.2f)", g.z, from_ear_gz_);
    }
    return true;
  }
  return false;
}

float ImuProxOrientation::TiltRad() const { return gravity().valid ? GzToHorizontalAngle(gravity().z) : 0.0f; }

// ---- ImuProxStateMachine ----------------------------------------------------------------------

bool ImuProxStateMachine::OnGestureDetect(uint8_t event, uint64_t /*time_ns*/) {
  if (event == last_gesture_event_) {
    return false;
  }
  // Remembered, and answered with true, even when the current state ignores the event: FromEar in
  // kOther changes neither state, yet the caller is told of a change.
  last_gesture_event_ = event;
  const int8_t old_gesture = gesture_state_;
  const int8_t old_prox = prox_state_;
  switch (gesture_state_) {
    case kInteractive:
      if (event == kImuProxToEar) {
        gesture_state_ = kOnEar;
      } else if (event == kImuProxNotInteractive) {
        gesture_state_ = kOther;
        // NearFar means the last optical event was a near one still waiting out the false-far
        // time. That wait belongs to the interactive pose, so on leaving it the near counts at
        // once.
        if (prox_state_ == kNearFar) {
          prox_state_ = kNear;
        }
      }
      break;
    case kOnEar:
      if (event == kImuProxFromEar) {
        gesture_state_ = kOther;
        // The optical side has already said far; being on the ear was what kept near reported.
        if (prox_state_ == kFarNear) {
          prox_state_ = kFar;
        }
      }
      break;
    case kOther:
      if (event == kImuProxToEar) {
        gesture_state_ = kOnEar;
      } else if (event == kImuProxInteractive) {
        gesture_state_ = kInteractive;
      }
      break;
    default:
      break;
  }
  LogTransition('G', GestureEventName(event), old_gesture, old_prox);
  return true;
}

bool ImuProxStateMachine::OnOpticalProxEvent(uint8_t event, uint64_t time_ns) {
  if (event == last_optical_event_) {
    return false;
  }
  last_optical_event_ = event;
  const int8_t old_prox = prox_state_;
  switch (prox_state_) {
    case kNear:
      if (event == kImuProxOpticalFar) {
        // On the ear an optical far does not end the near report: FarNear holds it until FromEar
        // or a new optical near.
        prox_state_ = gesture_state_ == kOnEar ? kFarNear : kFar;
      }
      break;
    case kNearFar:
      if (event == kImuProxOpticalFar) {
        prox_state_ = kFar;
        near_far_start_ns_ = 0;
      }
      break;
    case kFar:
      if (event == kImuProxOpticalNear) {
        // In the interactive pose a near is held as NearFar, which does not report near, until
        // CheckForTimeouts finds that it lasted. With the default of 1 s, a near at 5.0 s becomes
        // Near at the first check stamped 6.0 s or later.
        if (gesture_state_ == kInteractive) {
          prox_state_ = kNearFar;
          near_far_start_ns_ = time_ns;
        } else {
          prox_state_ = kNear;
        }
      }
      break;
    case kFarNear:
      if (event == kImuProxOpticalNear) {
        prox_state_ = kNear;
      }
      break;
    default:
      break;
  }
  LogTransition('P', OpticalEventName(event), gesture_state_, old_prox);
  return true;
}

// The guard compares the two times before subtracting them, as the unsigned difference would
// otherwise wrap to a huge wait. A start of 0 means that no wait is running.
bool ImuProxStateMachine::CheckForTimeouts(uint64_t now_ns) {
  // The start is an optical sample's time and `now_ns` any input's: an input stamped before the
  // start has not waited at all.
  if (near_far_start_ns_ == 0 || gesture_state_ != kInteractive || prox_state_ != kNearFar ||
      now_ns < near_far_start_ns_ || now_ns - near_far_start_ns_ < false_far_timeout_ns_) {
    return false;
  }
  // The start stays set; the NearFar test in the guard is what stops a second firing.
  prox_state_ = kNear;
  LogTransition('T', "", kInteractive, kNearFar);
  return true;
}

void ImuProxStateMachine::Reset() {
  gesture_state_ = kOther;
  prox_state_ = kFar;
  // With the last events forgotten, the first of each kind after a reset is applied even if it
  // equals the one before.
  last_gesture_event_ = kImuProxNoEvent;
  last_optical_event_ = kImuProxNoOpticalEvent;
  near_far_start_ns_ = 0;
}

void ImuProxStateMachine::SetFalseFarTimeoutMs(uint32_t ms) {
  // Widened before the multiplication: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
  false_far_timeout_ns_ = static_cast<uint64_t>(ms) * 1'000'000;
  ORV_LOGI("IMUP:interactive_false_far_timeout:%u ms!", ms);
}

const char* ImuProxStateMachine::GestureStateName(int8_t state) {
  switch (state) {
    case kOther:
      return "Other";
    case kInteractive:
      return "Interactive";
    case kOnEar:
      return "OnEar";
    default:
      return "???";
  }
}

const char* ImuProxStateMachine::ProxStateName(int8_t state) {
  // Indexed by the FusionProxState value, so 2 to 4 are fillers. A new state needs its name at its
  // own value, within the bound tested below.
  static constexpr const char* kNames[] = {"Near", "NearFar", "???", "???", "???", "Far", "FarNear"};
  return state >= 0 && state <= 6 ? kNames[state] : "???";
}

// Call it after the members have changed: the old pair comes in as arguments, the new pair is read
// here.
void ImuProxStateMachine::LogTransition(char kind, const char* event, int8_t old_gesture, int8_t old_prox) const {
  if ((debug_log_ctrl_ & kImuProxDebugTransitions) == 0) {
    return;
  }
  ORV_LOGI("IMUP:%cEvent(%s):[%s-%s] -> [%s-%s]", kind, event, GestureStateName(old_gesture), ProxStateName(old_prox),
           GestureStateName(gesture_state_), ProxStateName(prox_state_));
}

// ---- ImuProxFusion ----------------------------------------------------------------------------

void ImuProxFusion::Reset() {
  detector_.Reset();
  orientation_.StopFromEarDetection();
  state_machine_.Reset();
  store_.Reset();
}

void ImuProxFusion::SetDebugLogCtrl(uint32_t bits) {
  debug_log_ctrl_ = bits;
  detector_.set_debug_log_ctrl(bits);
  orientation_.set_debug_log_ctrl(bits);
  state_machine_.set_debug_log_ctrl(bits);
}

bool ImuProxFusion::ProcessData(ImuProxSensorType type, uint64_t timestamp_ns, bool* changed) {
  *changed = false;
  const uint8_t gesture = CheckForEarGestures(type, timestamp_ns);
  // An ear gesture takes precedence, so a sample yields at most one gesture event.
  const uint8_t event = gesture == kImuProxNoEvent ? CheckforOrientationChanges() : gesture;
  bool moved = false;
  if (event != kImuProxNoEvent) {
    moved = state_machine_.OnGestureDetect(event, timestamp_ns);
    // Armed at every ToEar, a repeated one too, from the tilt of this moment.
    if (event == kImuProxToEar) {
      orientation_.StartFromEarDetection();
    } else {
      // A sample without an event does not get here and leaves the detection armed.
      orientation_.StopFromEarDetection();
    }
  }
  if (type == kImuProxAlsp) {
    // Both are applied: an orientation change on this sample does not hold its optical event back.
    const bool optical = state_machine_.OnOpticalProxEvent(
        store_.optical_near() ? kImuProxOpticalNear : kImuProxOpticalFar, timestamp_ns);
    // The time-out below is checked only if no event was applied, so an expired wait may end one
    // sample later.
    moved = moved || optical;
  }
  *changed = moved ? true : state_machine_.CheckForTimeouts(timestamp_ns);
  return true;
}

uint8_t ImuProxFusion::CheckForEarGestures(ImuProxSensorType type, uint64_t timestamp_ns) {
  bool detected = false;
  if (!detector_.ProcessData(type, timestamp_ns, &detected) || !detected) {
    return kImuProxNoEvent;
  }
  // The next classification needs new samples in every ring.
  store_.ClearBuffers();
  switch (detector_.class_id()) {
    case 1: {
      // Gravity is read after the rings were cleared, so this gate depends on ClearBuffers leaving
      // that sample in place.
      const ImuProxGravitySample& g = store_.gravity();
      // With a to-ear angle of 60 degrees, gravity z has to be under 4.905. A refused gesture has
      // still used up the rings, and ProcessData goes on to the orientation check.
      if (g.valid && g.z < orientation_.to_ear_gz()) {
        return kImuProxToEar;
      }
      ORV_LOGI("IMUP:Disqualify ToEar gesture, invalid orientation (%1.2f rad)!", orientation_.TiltRad());
      return kImuProxNoEvent;
    }
    case 2:
      return kImuProxFromEar;
    default:
      return kImuProxNoEvent;
  }
}

// The gesture state selects which threshold counts. On the ear it is the from-ear one alone, so a
// phone laid flat first goes to kOther and can become interactive on a later sample.
uint8_t ImuProxFusion::CheckforOrientationChanges() {
  const ImuProxGravitySample& g = store_.gravity();
  switch (state_machine_.gesture_state()) {
    case ImuProxStateMachine::kInteractive:
      if (g.valid && g.z < orientation_.interactive_exit_gz()) {
        if ((debug_log_ctrl_ & kImuProxDebugOrientation) != 0) {
          ORV_LOGI("IMUP:Exit interactive @ %1.2f rad!", orientation_.TiltRad());
        }
        return kImuProxNotInteractive;
      }
      return kImuProxNoEvent;
    case ImuProxStateMachine::kOnEar:
      return orientation_.IsFromEar() ? kImuProxFromEar : kImuProxNoEvent;
    case ImuProxStateMachine::kOther:
      if (g.valid && g.z > orientation_.interactive_enter_gz()) {
        if ((debug_log_ctrl_ & kImuProxDebugOrientation) != 0) {
          ORV_LOGI("IMUP:Enter interactive @ %1.2f rad!", orientation_.TiltRad());
        }
        return kImuProxInteractive;
      }
      return kImuProxNoEvent;
    default:
      return kImuProxNoEvent;
  }
}

}  // namespace orv
