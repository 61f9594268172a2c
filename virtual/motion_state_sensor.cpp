/*
 * Tracks motion by keeping one of two one-shot inputs armed and swapping them whenever one fires.
 * An input's report passes through SampleCallback to HandleMotionSensorEvent, whose handlers store
 * the new state, report it if sampling is enabled, and let Switch arm the opposite input. Client
 * requests read the stored state and leave the inputs alone. The manager builds the sensors from
 * registry nodes into a table indexed by priority, and a failure while building takes down those
 * already in it.
 */
#include "virtual/motion_state_sensor.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "virtual/orv_virtual_sensor_util.h"

namespace orv {

namespace {

constexpr OrvSampleAccuracy kAccuracy = 4;

struct InputDesc {
  OrvSensorType type;
  const char* name;
};
// The order has to match the Input enum: the same i indexes this table and index_.
constexpr InputDesc kInputs[MotionStateSensor::kInputCount] = {{kOrvSensorTypeStationaryDetect, "StationaryDetect"}, {kOrvSensorTypeMotionDetect, "MotionDetect"}};

}  // namespace

// ---- MotionStateSensor ------------------------------------------------------------------------

MotionStateSensor::MotionStateSensor(uint32_t priority) {
  SetName("Motion state");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  priority_ = priority;
  max_range_ = 0.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 100'000'000;
  max_delay_ns_ = 1'000'000'000;
}

OrvErr MotionStateSensor::Init(OrvRegistryNode* node) {
  // Samples are sent from the input callbacks on the server manager's worker, where the requests
  // run: the sample path runs there too.
  sampling_worker_ = OrvServerMgr::Worker();
  OrvErr err = OrvSensor::Init(node);
  if (err != kOrvErrNone) {
    return err;
  }
  inputs_.reset(new (kOrvHeapLowPower) OrvVsInputs(), refcount::kAdoptRef);
  if (!inputs_ || inputs_->Init(kClientId, true, sampling_worker_, sampling_worker_, this, &SampleCallback,
                                &StartSamplingCallback) != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to create local sensor client.");
    // Given for both a failed allocation and a failed Init of the holder, whose own error is not
    // passed on.
    return kOrvErrNoMem;
  }
  err = OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->AddSensor(this) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to add motion state sensor, err: %d.", static_cast<int>(err));
    return err;
  }
  err = Subscribe();
  if (err != kOrvErrNone) {
    // Nothing is undone here, although the sensor is already in the sensor manager.
    // MotionStateSensorMgr::Init reacts to the error by destroying its sensors, and Deinit then
    // reverses the steps taken.
    ORV_LOGE("MoSt: Failed to subscribe to motion state sensors, err: %d.", static_cast<int>(err));
    return err;
  }
  // Armed at once, whether or not a client samples the motion state.
  err = inputs_->Want(index_[kMotionDetect], kUser, 0, 0);
  // Motion detect goes first because state_ starts at 0, still. A failure to arm it fails the
  // whole Init.
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to startasync MotionDetect, err: %d", static_cast<int>(err));
  }
  return err;
}

// Looks up both inputs by type and this sensor's own priority, so that they belong to the same
// IMU. It stops at the first failure: if StationaryDetect was declared and MotionDetect is not
// found, index_[1] stays -1 and Unsubscribe passes over it.
OrvErr MotionStateSensor::Subscribe() {
  for (int i = 0; i < kInputCount; i++) {
    // Without a sensor manager the handle is 0, which takes the same path as a sensor that was not
    // found.
    const uint32_t handle =
        OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->GetSensorServerHandle(kInputs[i].type, priority_) : 0;
    if (handle == 0) {
      ORV_LOGE("MoSt: Failed to get sensor handle for %s.", kInputs[i].name);
      return kOrvErrNotFound;
    }
    index_[i] = inputs_->Declare(handle, kOrvSensorReportingModeOneShot);
    if (index_[i] < 0) {
      ORV_LOGE("MoSt: Failed to add subscription on sensor %s.", kInputs[i].name);
      return kOrvErrNoMem;
    }
    ORV_LOGD("MoSt: Subscribed to %s.", kInputs[i].name);
  }
  return kOrvErrNone;
}

// Turns the holder's index back into an Input, for the log line alone; no state depends on this
// callback.
void MotionStateSensor::StartSamplingCallback(void* sensor, int input) {
  auto* self = static_cast<MotionStateSensor*>(sensor);
  for (int i = 0; i < kInputCount; i++) {
    if (self->index_[i] == input) {
      ORV_LOGI("MoSt: %s sampling started with sampling ID %d.", kInputs[i].name,
               static_cast<int>(self->inputs_->sampling_id(input)));
    }
  }
}

void MotionStateSensor::Unsubscribe() {
  for (int i = 0; i < kInputCount; i++) {
    if (index_[i] >= 0) {
      inputs_->Leave(index_[i], kUser);
      ORV_LOGI("MoSt: Subscription for %s removed.", kInputs[i].name);
      // From here on Switch answers kOrvErrNotAvailable for this input instead of starting it
      // again, and a second Unsubscribe does nothing.
      index_[i] = -1;
    }
  }
}

void MotionStateSensor::Deinit() {
  // Also the release hook: by then the sensor was taken down.
  if (RefCount() == 0) {
    return;
  }
  // Out of the sensor manager first; then what was handed to the worker before has run.
  OrvSensor::Deinit();
  OrvVirtualSensorDrainWorker(sampling_worker_.get());
  // Empty when Init failed before creating the holder, or when Deinit has already run.
  if (inputs_) {
    Unsubscribe();
    // Waits for a sample callback still running; every stream still open is stopped.
    inputs_->Deinit();
    inputs_ = nullptr;
  }
}

void MotionStateSensor::SampleCallback(void* sensor, int /*input*/, OrvSensorSampleReport* report) {
  static_cast<MotionStateSensor*>(sensor)->HandleMotionSensorEvent(report);
}

void MotionStateSensor::HandleMotionSensorEvent(OrvSensorSampleReport* report) {
  OrvSampleEvent sample{};
  OrvErr err = report->GetSample(0, &sample);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to get sample from sample report, err: %d", static_cast<int>(err));
    return;
  }
  // Stored before the dispatch because the handlers take their report time from it, as does
  // OnSample when called with 0.
  timestamp_ns_ = sample.timestamp_ns;
  switch (report->GetSensorType()) {
    case kOrvSensorTypeStationaryDetect:
      HandleSdEvent();
      break;
    case kOrvSensorTypeMotionDetect:
      HandleMdEvent();
      break;
    default:
      ORV_LOGE("MoSt: Unsupported or invalid sensor type");
      break;
  }
}

// Sends a vector of one value, matching GetDataVectorSize. An error is only logged, so the
// handlers still go on to swap the inputs.
void MotionStateSensor::Report(float value, uint64_t time_ns) {
  OrvErr err = ProcessSampleEvent(&value, 1, time_ns, kAccuracy, false);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to report the motion state, err: %d.", static_cast<int>(err));
  }
}

// The old input is left before the new one is wanted, so the sensor does not hold both at a time.
// An input that was never declared is skipped as `from` and is an error as `to`.
OrvErr MotionStateSensor::Switch(Input from, Input to) {
  if (index_[from] >= 0) {
    // The one-shot stream, which has fired, ends with its subscription.
    inputs_->Leave(index_[from], kUser);
  }
  return index_[to] >= 0 ? inputs_->Want(index_[to], kUser, 0, 0) : kOrvErrNotAvailable;
}

void MotionStateSensor::HandleMdEvent() {
  // Kept even while nobody samples, so that StartSampling has the right state to report later.
  // Motion at 10 s with sampling enabled reports 1.0 stamped 10 s, then arms StationaryDetect.
  state_ = 1;
  if (enabled_) {
    Report(1.0f, timestamp_ns_);
  }
  OrvErr err = Switch(kMotionDetect, kStationaryDetect);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to startasync StationaryDetect, err: %d", static_cast<int>(err));
  }
}

void MotionStateSensor::HandleSdEvent() {
  // The counterpart of HandleMdEvent: stillness at 40 s reports 0.0 stamped 40 s, then arms
  // MotionDetect.
  state_ = 0;
  if (enabled_) {
    Report(0.0f, timestamp_ns_);
  }
  OrvErr err = Switch(kStationaryDetect, kMotionDetect);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to startasync MotionDetect, err: %d.", static_cast<int>(err));
  }
}

OrvErr MotionStateSensor::StartSampling() {
  if (enabled_) {
    // Stamped with the current time, not that of the last event: if motion fired at 10 s and the
    // request comes at 25 s, the client gets 1.0 at 25 s.
    OnSample(OrvGetCurrentTimeNs());
  }
  return kOrvErrNone;
}

void MotionStateSensor::OnSample(uint64_t time_ns) {
  Report(static_cast<float>(state_), time_ns != 0 ? time_ns : timestamp_ns_);
}

// ---- MotionStateSensorMgr ---------------------------------------------------------------------

refcount::reffed_ptr<MotionStateSensor> MotionStateSensorMgr::sensors_[kMaxSensors];

OrvErr MotionStateSensorMgr::Init() {
  ORV_LOGD("MoSt: Initializing the motion state sensor manager.");
  // Both slots are tested because a lone sensor with priority 1 leaves slot 0 empty.
  if (sensors_[0] || sensors_[1]) {
    return kOrvErrExists;
  }
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr || registry->FindNodeByPath(kNodePath, &node) != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to get motionstate registry info, exiting.");
    ORV_LOGD("MoSt: Deinitializing the motion state sensor manager.");
    DestroyMotionStateSensors();
    return kOrvErrNotFound;
  }
  OrvRegistryNode::ChildList children;
  OrvErr err = node->GetChildList(&children);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to get sensor node lists, exiting.");
    ORV_LOGD("MoSt: Deinitializing the motion state sensor manager.");
    DestroyMotionStateSensors();
    return err;
  }
  for (size_t i = 0; i < children.size(); i++) {
    // Surplus children are no error: with three, the third is logged and skipped, the first two
    // keep running and Init returns kOrvErrNone.
    if (i >= static_cast<size_t>(kMaxSensors)) {
      ORV_LOGE("MoSt: Exceeding number of supported IMUs");
      break;
    }
    err = CreateMotionStateSensor(children[i].get());
    if (err != kOrvErrNone) {
      ORV_LOGD("MoSt: Deinitializing the motion state sensor manager.");
      // All or nothing: if the second child fails, the sensor of the first is taken down too.
      DestroyMotionStateSensors();
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr MotionStateSensorMgr::CreateMotionStateSensor(OrvRegistryNode* node) {
  uint32_t priority = 0;
  if (node->GetPropValue(MotionStateSensor::kPropPriority, &priority) != kOrvErrNone) {
    // A node without the property counts as priority 0. Two such nodes collide in slot 0: the
    // second gets kOrvErrExists, which makes Init destroy the first as well.
    priority = 0;
  }
  // The table has a slot per IMU: a priority past it would be written outside the table, and a
  // second sensor in a slot would leave the first one listed but unreachable.
  if (priority >= static_cast<uint32_t>(kMaxSensors)) {
    ORV_LOGE("MoSt: Invalid motion state sensor priority: %u.", static_cast<unsigned>(priority));
    return kOrvErrInvalidArg;
  }
  if (sensors_[priority]) {
    ORV_LOGE("MoSt: Duplicate motion state sensor priority: %u.", static_cast<unsigned>(priority));
    return kOrvErrExists;
  }
  refcount::reffed_ptr<MotionStateSensor> sensor(new (kOrvHeapLowPower) MotionStateSensor(priority),
                                                 refcount::kAdoptRef);
  if (!sensor) {
    ORV_LOGE("MoSt: Failed to create a motion state sensor instance.");
    return kOrvErrNoMem;
  }
  // Entered in the table before Init, so that after a failed Init DestroyMotionStateSensors still
  // finds the sensor and can undo what was done.
  sensors_[priority] = sensor;
  OrvErr err = sensor->Init(node);
  if (err != kOrvErrNone) {
    ORV_LOGE("MoSt: Failed to initialize motion state sensor, err : %d.", static_cast<int>(err));
  }
  return err;
}

void MotionStateSensorMgr::DestroyMotionStateSensors() {
  for (refcount::reffed_ptr<MotionStateSensor>& sensor : sensors_) {
    if (sensor) {
      // Has to come before the reference is dropped: Deinit returns at once when the reference
      // count is 0, and would then skip the teardown.
      sensor->Deinit();
      sensor = nullptr;
    }
  }
}

void MotionStateSensorMgr::Deinit() {
  // Makes a repeated Deinit, or one after a failed Init, do nothing.
  if (!sensors_[0] && !sensors_[1]) {
    return;
  }
  ORV_LOGD("MoSt: Deinitializing the motion state sensor manager.");
  DestroyMotionStateSensors();
}

}  // namespace orv
