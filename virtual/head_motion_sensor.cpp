/*
 * Decides from paired gyroscope and acceleration samples whether the device is being turned, and
 * gives the answer to two consumers. Samples arrive through the shared inputs in HandleEvent, and
 * the detector computes once it holds a fresh sample of each kind. The result then goes to the
 * sensor's own clients while they are enabled, and, debounced, to the owning ultrasound service.
 * Either consumer starts the inputs as a numbered user; the first one loads the thresholds into
 * the detector, and the last to leave stops the streams. Init must come before any start, and
 * registry settings are re-read one by one as they change.
 */
#include "virtual/head_motion_sensor.h"

#include <cmath>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "virtual/orv_virtual_sensor_util.h"
#include "virtual/ultrasound_prox_sensor.h"

namespace orv {

namespace {

constexpr float kK = 0.5774f;
// Directions of nearly unit length (0.5774 is about 1/sqrt(3)), so a dot product with one reads as
// the length along it. Signs only matter within a row: Compute takes absolute projections and the
// smaller of both angles, so a row and its negation are the same axis.
constexpr float kGyroAxes[4][3] = {{-kK, kK, kK}, {-kK, -kK, -kK}, {0, 0, 1}, {1, 0, 0}};
constexpr float kCrossAxes[2][3] = {{kK, -kK, kK}, {-kK, -kK, kK}};
constexpr float kDegreesPerRadian = 57.29578f;
constexpr OrvSampleAccuracy kAccuracy = 4;
constexpr uint32_t kRegistryMask = OrvRegistryMgr::kSubtreePropChanges;

}  // namespace

// The debounce runs from the last forwarded result, not from the moment the state flipped. With a
// fall debounce of 100 ms and "moving" forwarded at 1000 ms, a still result at 1060 ms is held
// back and one at 1110 ms passes. If motion resumes in between, the service never hears of the
// pause.
bool HeadMotionShouldForward(bool moving, bool last_forwarded, uint64_t last_forwarded_ns, uint64_t now_ns,
                             uint64_t rise_debounce_ns, uint64_t fall_debounce_ns) {
  if (last_forwarded_ns == 0) {
    return true;
  }
  if (moving == last_forwarded) {
    return false;
  }
  // A clock reading before the last one counts as no time passed; the unsigned difference would
  // otherwise wrap to a huge value and satisfy any debounce.
  const uint64_t since = now_ns >= last_forwarded_ns ? now_ns - last_forwarded_ns : 0;
  return since >= (moving ? rise_debounce_ns : fall_debounce_ns);
}

// ---- HeadMotionDetector -----------------------------------------------------------------------

bool HeadMotionDetector::Init(const Settings& settings) {
  ORV_LOGI("USP:Initialize Head Motion Detector (gn:%.1f ga:%.1f cn:%.1f an:%.1f).", settings.gyro_norm_thresh,
           settings.gyro_angle_thresh, settings.cross_norm_thresh, settings.accel_norm_thresh);
  gyro_norm_thresh_ = settings.gyro_norm_thresh;
  gyro_angle_thresh_ = settings.gyro_angle_thresh;
  cross_norm_thresh_ = settings.cross_norm_thresh;
  accel_norm_thresh_ = settings.accel_norm_thresh;
  // Zero is accepted. For the three norms it lets any positive value pass, but an angle threshold
  // of 0 can never be undercut, so nothing would count as moving.
  if (gyro_norm_thresh_ < 0 || gyro_angle_thresh_ < 0 || cross_norm_thresh_ < 0 || accel_norm_thresh_ < 0) {
    ORV_LOGE("USP:Invalid Head Motion Detector config!");
    return false;
  }
  Reset();
  return true;
}

// The stored vectors are left alone: with both flags down they are overwritten before Compute can
// use them.
void HeadMotionDetector::Reset() {
  accel_new_ = gyro_new_ = false;
  moving_ = cross_exceeded_ = angle_within_ = gyro_exceeded_ = false;
  gyro_proj_max_ = axis_angle_min_ = cross_proj_max_ = accel_norm_ = 0;
}

// A newer sample replaces an unpaired one of the same kind. Gyroscope samples g1, g2, g3 followed
// by acceleration a1 give one result, from g3 and a1, so results come no faster than the slower
// input.
bool HeadMotionDetector::IngestAccelSample(const float* values) {
  std::memcpy(accel_, values, sizeof(accel_));
  accel_new_ = true;
  return ComputeIfNew();
}

bool HeadMotionDetector::IngestGyroSample(const float* values) {
  std::memcpy(gyro_, values, sizeof(gyro_));
  gyro_new_ = true;
  return ComputeIfNew();
}

bool HeadMotionDetector::ComputeIfNew() {
  if (!accel_new_ || !gyro_new_) {
    return false;
  }
  Compute();
  // Both samples are spent, so the next result needs a new one of each kind.
  accel_new_ = gyro_new_ = false;
  return true;
}

float HeadMotionDetector::DotProduct(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void HeadMotionDetector::CrossProduct(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// A zero vector divides 0 by 0 and yields NaN in every component; Compute counts on that rather
// than on a special case.
void HeadMotionDetector::NormalizeVector(const float* in, float* out) {
  const float norm = std::sqrt(DotProduct(in, in));
  for (int i = 0; i < 3; i++) {
    out[i] = in[i] / norm;
  }
}

// Moving needs a rotation axis near one of the four directions plus enough strength, either in the
// rotation itself or in its cross product with the acceleration. With the default thresholds, gyro
// (1.5, 0, 0) and accel (0, 9.8, 0) give an angle of 0 and a projection of 1.5, below 2. The cross
// product (0, 0, 14.7) projects to about 8.5, above 3, so the result is moving.
void HeadMotionDetector::Compute() {
  accel_norm_ = std::sqrt(DotProduct(accel_, accel_));
  float c[3];
  CrossProduct(gyro_, accel_, c);
  cross_proj_max_ = std::fmax(std::fabs(DotProduct(c, kCrossAxes[0])), std::fabs(DotProduct(c, kCrossAxes[1])));
  // The acceleration norm gates both strength tests, so with too little acceleration nothing
  // counts as moving, however fast the rotation.
  cross_exceeded_ = accel_norm_ > accel_norm_thresh_ && cross_proj_max_ > cross_norm_thresh_;

  float u[3];
  NormalizeVector(gyro_, u);
  // fmin and fmax take the number over a NaN: an axis whose cosine leaves [-1, 1] (or a zero
  // gyroscope) contributes nothing.
  axis_angle_min_ = 10000.0f;
  // The starting values lie outside anything an axis can give. With a zero gyroscope the angle
  // stays at 10000 and so fails any ordinary threshold, while the projection becomes 0.
  gyro_proj_max_ = -10000.0f;
  for (const float* g : kGyroAxes) {
    const float d = DotProduct(u, g);
    // Turning either way about an axis counts the same: d = -1 gives 180 and 0 degrees, and the 0
    // is kept. Angles therefore run from 0 to 90.
    const float theta = std::fmin(std::acos(d), std::acos(-d)) * kDegreesPerRadian;
    axis_angle_min_ = std::fmin(axis_angle_min_, theta);
    gyro_proj_max_ = std::fmax(gyro_proj_max_, std::fabs(DotProduct(gyro_, g)));
  }
  angle_within_ = axis_angle_min_ < gyro_angle_thresh_;
  gyro_exceeded_ = accel_norm_ > accel_norm_thresh_ && gyro_proj_max_ > gyro_norm_thresh_;
  moving_ = angle_within_ && (gyro_exceeded_ || cross_exceeded_);
}

// ---- HeadMotionOnChangeSampleReporter ---------------------------------------------------------

bool HeadMotionOnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  // Diagnostics that change while the moving flag stays put cause no report. An event without
  // values counts as a change, which also keeps values[0] from being read.
  return count < 1 || values[0] != last_reported_.values[0];
}

// ---- HeadMotion -------------------------------------------------------------------------------

HeadMotion::HeadMotion(UltrasoundProxSensorMgrInst* owner) : owner_(owner) {
  SetName("Head Motion Sensor");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 1.0f;
  // These are the limits shown to clients; the inputs themselves run at the periods from the
  // registry settings.
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 1'000'000'000;
}

OrvErr HeadMotion::Init() {
  ORV_LOGI("USP:Initialize Head Motion sensor.");
  // The listener and the inputs all get this one worker, which is why the members carry no lock.
  sampling_worker_ = OrvServerMgr::Worker();
  // Registered before the first read, as a property written between the two would otherwise go
  // unnoticed.
  listener_ = OrvRegistryMgr::RegisterEventListener(kRootNodePath, kRegistryMask, &RegistryCallback, this,
                                                    sampling_worker_);
  // Without its node the defaults stay.
  (void)ParseRootNode(nullptr, nullptr);
  OrvErr err = OrvSensor::Init(nullptr);
  if (err != kOrvErrNone) {
    return err;
  }
  inputs_.reset(new (kOrvHeapLowPower) OrvVsInputs(), refcount::kAdoptRef);
  if (!inputs_ ||
      inputs_->Init(kClientId, true, sampling_worker_, sampling_worker_, this, &SampleCallback, nullptr) != kOrvErrNone) {
    ORV_LOGE("USP:Failed to create local sensor client for Head Motion.");
    return kOrvErrNoMem;
  }
  // Last, so the manager only gets a sensor whose inputs are ready to be started.
  return OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->AddSensor(this) : kOrvErrNotAvailable;
}

void HeadMotion::Deinit() {
  // Also the release hook: by then the sensor was taken down.
  if (RefCount() == 0) {
    return;
  }
  ORV_LOGI("USP:Deinitialize Head Motion sensor manager instance.");
  // The sources of new work go first, then the worker is drained, and only then are the inputs
  // released, because work already queued may still use them.
  listener_ = nullptr;
  OrvSensor::Deinit();
  OrvVirtualSensorDrainWorker(sampling_worker_.get());
  if (inputs_) {
    // Waits for a sample callback still running; every stream still open is stopped.
    inputs_->Deinit();
    inputs_ = nullptr;
  }
  // The indices belong to the released inputs. user_count(), gyro() and accel() dereference
  // inputs_ whenever an index is not negative, so the two must be cleared together.
  gyro_ = accel_ = -1;
}

OrvErr HeadMotion::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return OrvVirtualSensorReporter<HeadMotionOnChangeSampleReporter>(this, out);
}

void HeadMotion::RegistryCallback(void* sensor, OrvRegistryEvent* event) {
  static_cast<HeadMotion*>(sensor)->OnRegistryEvent(event);
}

void HeadMotion::OnRegistryEvent(OrvRegistryEvent* event) {
  if (std::strcmp(event->path(), kRootNodePath) == 0) {
    (void)ParseRootNode(event->node(), event->prop());
  } else {
    ORV_LOGE("USP:Registry event for unknown node path: %s!", event->path());
  }
}

OrvErr HeadMotion::ParseRootNode(OrvRegistryNode* node, const char* name) {
  // Holds the looked-up node until the reads are done; `node` is only a raw pointer to it.
  refcount::reffed_ptr<OrvRegistryNode> found;
  if (node == nullptr) {
    OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
    if (registry == nullptr || registry->FindNodeByPath(kRootNodePath, &found) != kOrvErrNone) {
      ORV_LOGE("USP:No registry path %s found", kRootNodePath);
      return kOrvErrNotFound;
    }
    node = found.get();
  }
  // An unknown name matches no row and still returns success. The first failing read ends the
  // loop, with earlier rows already updated and later ones unchanged.
  for (const OrvVirtualSetting<HeadMotion>& setting : kSettingReaders) {
    if (name != nullptr && name[0] != '\0' && std::strcmp(name, setting.name) != 0) {
      continue;
    }
    OrvErr err = (this->*setting.read)(node, setting.name);
    if (err != kOrvErrNone) {
      ORV_LOGE("USP:Failed to read '%s' (%d)", setting.name, static_cast<int>(err));
      return err;
    }
  }
  return kOrvErrNone;
}

namespace {

// Named arrays because a string literal cannot be a template argument. Each format must fit the
// cast in its reader: long long, double or int.
constexpr char kGyroPeriodLine[] = "USP:gyro period:%lld ns.";
constexpr char kGyroLatencyLine[] = "USP:gyro latency:%lld ns.";
constexpr char kAccelPeriodLine[] = "USP:accel period:%lld ns.";
constexpr char kAccelLatencyLine[] = "USP:accel latency:%lld ns.";
constexpr char kGyroNormLine[] = "USP:gyro_norm_thresh:%f.";
constexpr char kGyroAngleLine[] = "USP:gyro_angle_thresh: %f.";
constexpr char kCrossNormLine[] = "USP:cross_norm_thresh:%f.";
constexpr char kAccelNormLine[] = "USP:accel_norm_thresh:%f.";
constexpr char kUpDebounceLine[] = "USP:Motion up deb:%d ms.";
constexpr char kDownDebounceLine[] = "USP:Motion down deb:%d ms.";

}  // namespace

// A new setting needs its row here and a larger bound in both places; a bound larger than the rows
// would leave an empty entry for ParseRootNode to call.
const OrvVirtualSetting<HeadMotion> HeadMotion::kSettingReaders[10] = {
    {kPropNameGyroPeriodThresh, &HeadMotion::ReadMicroseconds<&HeadMotion::gyro_period_ns_, kGyroPeriodLine>},
    {kPropNameGyroLatencyThresh, &HeadMotion::ReadMicroseconds<&HeadMotion::gyro_latency_ns_, kGyroLatencyLine>},
    {kPropNameAccelPeriodThresh, &HeadMotion::ReadMicroseconds<&HeadMotion::accel_period_ns_, kAccelPeriodLine>},
    {kPropNameAccelLatencyThresh, &HeadMotion::ReadMicroseconds<&HeadMotion::accel_latency_ns_, kAccelLatencyLine>},
    {kPropNameGyroNormThresh,
     &HeadMotion::ReadThreshold<&HeadMotionDetector::Settings::gyro_norm_thresh, kGyroNormLine>},
    {kPropNameGyroAngleThresh,
     &HeadMotion::ReadThreshold<&HeadMotionDetector::Settings::gyro_angle_thresh, kGyroAngleLine>},
    {kPropNameCrossNormThresh,
     &HeadMotion::ReadThreshold<&HeadMotionDetector::Settings::cross_norm_thresh, kCrossNormLine>},
    {kPropNameAccelNormThresh,
     &HeadMotion::ReadThreshold<&HeadMotionDetector::Settings::accel_norm_thresh, kAccelNormLine>},
    {kPropNameMotionStateUpDeb, &HeadMotion::ReadDebounce<&HeadMotion::rise_debounce_ns_, 0, kUpDebounceLine>},
    {kPropNameMotionStateDownDeb, &HeadMotion::ReadDebounce<&HeadMotion::fall_debounce_ns_, 100, kDownDebounceLine>},
};

template <uint64_t HeadMotion::*kNs, const char* kLine>
OrvErr HeadMotion::ReadMicroseconds(OrvRegistryNode* node, const char* name) {
  unsigned long us = 0;
  OrvErr err = node->GetPropValue(name, &us);
  if (err != kOrvErrNone && err != kOrvErrNotFound) return err;
  // Widened before multiplying: 5,000,000 µs is 5,000,000,000 ns, too much for a 32-bit long. A
  // missing property gives 0, and the new value is used at the next Want, not by a running stream.
  this->*kNs = err == kOrvErrNone ? static_cast<uint64_t>(us) * 1000 : 0;
  ORV_LOGI(kLine, static_cast<long long>(this->*kNs));
  return kOrvErrNone;
}

template <float HeadMotionDetector::Settings::*kValue, const char* kLine>
OrvErr HeadMotion::ReadThreshold(OrvRegistryNode* node, const char* name) {
  float v = 0;
  OrvErr err = node->GetPropValue(name, &v);
  if (err != kOrvErrNone && err != kOrvErrNotFound) return err;
  // Changes settings_ only; the detector takes the thresholds over when the next first user
  // starts. A negative value is stored here and makes that start fail.
  settings_.*kValue = err == kOrvErrNone ? v : kDefaultSettings.*kValue;
  ORV_LOGI(kLine, static_cast<double>(settings_.*kValue));
  return kOrvErrNone;
}

template <uint64_t HeadMotion::*kNs, unsigned short kFallbackMs, const char* kLine>
OrvErr HeadMotion::ReadDebounce(OrvRegistryNode* node, const char* name) {
  unsigned short ms = 0;
  OrvErr err = node->GetPropValue(name, &ms);
  if (err != kOrvErrNone && err != kOrvErrNotFound) return err;
  // The fallbacks, 0 ms up and 100 ms down, equal the members' initial values. Unlike the
  // thresholds, a new debounce applies from the next result on.
  if (err == kOrvErrNotFound) ms = kFallbackMs;
  this->*kNs = static_cast<uint64_t>(ms) * 1'000'000;
  ORV_LOGI(kLine, static_cast<int>(ms));
  return kOrvErrNone;
}

bool HeadMotion::CheckAndSubscribeToSensors() {
  struct In {
    int* input;
    OrvSensorType type;
    const char* subscribed;
    const char* failed;
    const char* missing;
  };
  const In inputs[] = {{&gyro_, kOrvSensorTypeGyroscope, "USP:Subscribed to gyro sensor!", "USP:Failed to add subscription on gyro sensor",
                        "USP:Failed to get sensor handle for Gyro."},
                       {&accel_, kOrvSensorTypeHeadMotionAcceleration, "USP:Subscribed to accel sensor", "USP:Failed to add subscription on accel sensor",
                        "USP:Failed to get sensor handle for accel."}};
  for (const In& in : inputs) {
    // An input found earlier is kept, so after a partial failure the next start looks only for the
    // one still missing.
    if (*in.input >= 0) continue;
    const uint32_t handle = OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->GetSensorServerHandle(in.type, 0) : 0;
    if (handle == 0) {
      ORV_LOGE("%s", in.missing);
      continue;
    }
    *in.input = inputs_->Declare(handle, kOrvSensorReportingModeContinuous);
    if (*in.input < 0) {
      ORV_LOGE("%s", in.failed);
      continue;
    }
    ORV_LOGI("%s", in.subscribed);
  }
  return inputs_found();
}

OrvErr HeadMotion::StartLocalSensors(int user) {
  ORV_LOGI("USP:Start local sensors (client_count:%d)", user_count());
  if (inputs_found() && inputs_->wanted_by(gyro_, user)) {
    return kOrvErrNone;
  }
  // The gyroscope's user count stands for both inputs, which holds because they are taken and
  // given up together.
  const bool first = user_count() < 1;
  if (first) {
    if (!inputs_ || !CheckAndSubscribeToSensors()) {
      ORV_LOGE("USP:Cannot start, missing Gyro or Accel subscription!");
      return kOrvErrNotReady;
    }
    // Also discards a half pair left from the previous run, so old and new samples are never
    // combined.
    if (!detector_.Init(settings_)) {
      ORV_LOGE("USP:Failed to init head motion detector.");
      return kOrvErrInvalidArg;
    }
  }
  OrvErr err = inputs_->Want(gyro_, user, static_cast<int64_t>(gyro_period_ns_), static_cast<int64_t>(gyro_latency_ns_));
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to start gyro sensor (err:%d)", static_cast<int>(err));
    return err;
  }
  if (first) ORV_LOGI("USP:Started gyro sensor!");
  err = inputs_->Want(accel_, user, static_cast<int64_t>(accel_period_ns_), static_cast<int64_t>(accel_latency_ns_));
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to start accel sensor (err:%d)", static_cast<int>(err));
    // Without this the user would still count as holding the gyroscope, and its next start would
    // return success at once with no acceleration stream.
    inputs_->Leave(gyro_, user);
    return err;
  }
  if (first) ORV_LOGI("USP:Started accel sensor!");
  return kOrvErrNone;
}

void HeadMotion::StopLocalSensors(int user) {
  ORV_LOGI("USP:Stop local sensors (client_count:%d)", user_count());
  if (inputs_) {
    // The indices stay valid, so a later start reuses the declared inputs without another lookup.
    inputs_->LeaveAll(user);
  }
}

OrvErr HeadMotion::StartSampling() {
  ORV_LOGI("USP:Start sampling (was_active:%d)", active_ ? 1 : 0);
  if (active_) {
    return kOrvErrNone;
  }
  OrvErr err = StartLocalSensors(kUserSensor);
  if (err == kOrvErrNone) {
    // Set only on success, so a failed start is tried again on the next request.
    active_ = true;
  }
  return err;
}

OrvErr HeadMotion::StopSampling() {
  ORV_LOGI("USP:StopSampling (active:%d was:%d)", enabled_ ? 1 : 0, active_ ? 1 : 0);
  // Gives up only the sensor's own hold; the streams go on while the ultrasound service still
  // wants them.
  if (!enabled_ && active_) {
    StopLocalSensors(kUserSensor);
    active_ = false;
  }
  return kOrvErrNone;
}

void HeadMotion::SampleCallback(void* sensor, int input, OrvSensorSampleReport* report) {
  static_cast<HeadMotion*>(sensor)->HandleEvent(input, report);
}

void HeadMotion::HandleEvent(int input, OrvSensorSampleReport* report) {
  // One time for the whole report: results carry the time of handling, not that of the sample.
  const uint64_t now = OrvGetCurrentTimeNs();
  for (int i = 0; i < report->GetSampleCount(); i++) {
    OrvSampleEvent sample{};
    if (report->GetSample(i, &sample) != kOrvErrNone) {
      continue;
    }
    bool result = false;
    // An input not yet found has index -1, so a negative `input` must not be allowed to match it.
    if (input >= 0 && input == gyro_) {
      result = detector_.IngestGyroSample(sample.values);
    } else if (input >= 0 && input == accel_) {
      result = detector_.IngestAccelSample(sample.values);
    } else {
      ORV_LOGI("USP:Unknown data[%d]=%f %f %f", static_cast<int>(sample.value_count),
               static_cast<double>(sample.values[0]), static_cast<double>(sample.values[1]),
               static_cast<double>(sample.values[2]));
    }
    if (!result) {
      continue;
    }
    // Only the sensor's own clients depend on enabled_; the service is served from every result,
    // whoever started the inputs.
    if (enabled_) {
      SendSample(now);
    }
    DebounceAndReportToUsProxSensorMgr(now);
  }
}

void HeadMotion::SendSample(uint64_t time_ns) {
  const HeadMotionDetector& d = detector_;
  // The order is what clients receive: four flags, four measurements, then both raw vectors. The
  // moving flag must stay first, as the on-change reporter compares value 0.
  float v[kValueCount] = {d.moving() ? 1.0f : 0.0f,
                          d.angle_within() ? 1.0f : 0.0f,
                          d.gyro_exceeded() ? 1.0f : 0.0f,
                          d.cross_exceeded() ? 1.0f : 0.0f,
                          d.gyro_proj_max(),
                          d.axis_angle_min(),
                          d.accel_norm(),
                          d.cross_proj_max(),
                          d.accel()[0],
                          d.accel()[1],
                          d.accel()[2],
                          d.gyro()[0],
                          d.gyro()[1],
                          d.gyro()[2]};
  OrvErr err = ProcessSampleEvent(v, kValueCount, time_ns, kAccuracy, false);
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Cannot send new sample (err:%d)", static_cast<int>(err));
  }
}

void HeadMotion::DebounceAndReportToUsProxSensorMgr(uint64_t time_ns) {
  const bool moving = detector_.moving();
  if (!HeadMotionShouldForward(moving, last_forwarded_, last_forwarded_ns_, time_ns, rise_debounce_ns_,
                               fall_debounce_ns_)) {
    return;
  }
  // Recorded even without an owner. Stopping the inputs does not clear it, so the next run is
  // compared with the last result forwarded before.
  last_forwarded_ = moving;
  last_forwarded_ns_ = time_ns;
  if (owner_ != nullptr) {
    owner_->HandleHeadMotionEvent(moving);
  }
}

}  // namespace orv
