/*
 * Runs the voice-call proximity service from its registry settings to the distance it reports. A
 * start request passes from the sensor to the manager instance, which resets the fusion chain and
 * opens the inputs. Their samples come back through SampleCallback and HandleEvent, and a change
 * in the chain is composed into the output vector and sent; optical mode bypasses the chain. The
 * vector belongs to the sensor and the manager fills it in place, so a slot keeps its older value
 * until its input writes it again. Setup and teardown depend on their order, since the callbacks
 * hold a bare pointer to the instance.
 */
#include "virtual/imu_prox_sensor.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace orv {

namespace {

// HandleEvent drops a fusion information sample of any other size, so its fixed indices 0 to 6
// stay within the values delivered.
constexpr uint32_t kFusionInfoValues = 8;
constexpr OrvSampleAccuracy kOutputAccuracy = 4;
constexpr int kMaxAngle = 90;

bool IsInjection(const char* name) {
  return std::strcmp(name, ImuProxMgrInst::kPropNameInjectGestureEvent) == 0 ||
         std::strcmp(name, ImuProxMgrInst::kPropNameInjectProxEvent) == 0;
}

}  // namespace

// ---- ImuProxOnChangeSampleReporter ------------------------------------------------------------

bool ImuProxOnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  // Only the distance counts: a sample whose diagnostics moved while value 0 stayed at 5.0 is no
  // change. The count is tested first, so an empty sample is never read.
  return count >= 1 && values[0] != last_reported_.values[0];
}

// ---- ImuProxSensor ----------------------------------------------------------------------------

ImuProxSensor::ImuProxSensor(ImuProxMgrInst* mgr) : mgr_(mgr) {
  SetName("Proximity(Voice Calls) Sensor");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 1'000'000'000;
}

OrvErr ImuProxSensor::Init(OrvWorker* worker) {
  ORV_LOGI("IMUP:Initialize IMU-Assisted Prox sensor.");
  // Samples are sent from the service's sample callback on this worker, where the requests run:
  // the sensor's sample path runs there too, never beside them.
  sampling_worker_.reset(worker);
  OrvErr err = OrvSensor::Init(nullptr);
  if (err == kOrvErrNone) {
    // The sensor is listed only after the base is ready, so a request that finds it through the
    // manager meets an initialized sensor.
    err = OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->AddSensor(this) : kOrvErrNotAvailable;
  }
  return err;
}

// Marks the sensor active only after the service has started, so a failed start can be tried
// again. A start while active returns success without touching the fusion chain, which keeps its
// state over a reconfiguration.
OrvErr ImuProxSensor::StartSampling() {
  ORV_LOGI("IMUP:Start sampling (was_active:%d)", active_ ? 1 : 0);
  if (active_) {
    return kOrvErrNone;
  }
  // Pairs with the release store in Detach. Once the manager is gone the pointer is null, and the
  // start fails with kOrvErrNotAvailable.
  ImuProxMgrInst* mgr = mgr_.load(std::memory_order_acquire);
  OrvErr err = mgr != nullptr ? mgr->StartService() : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("IMUP:Cannot start IMU-Assisted Prox service, err:%d.", static_cast<int>(err));
    return err;
  }
  active_ = true;
  return kOrvErrNone;
}

OrvErr ImuProxSensor::StopSampling() {
  ORV_LOGI("IMUP:StopSampling (active:%d was:%d)", enabled_ ? 1 : 0, active_ ? 1 : 0);
  // While enabled_ is still set this stop belongs to a reconfiguration: active_ stays true, and
  // the StartSampling that follows returns early. A stop without a preceding start is a successful
  // no-op.
  if (enabled_ || !active_) {
    return kOrvErrNone;
  }
  ImuProxMgrInst* mgr = mgr_.load(std::memory_order_acquire);
  // After Detach there is no manager left to ask, but active_ is cleared all the same.
  if (mgr != nullptr) {
    mgr->StopLocalSensors();
  }
  active_ = false;
  return kOrvErrNone;
}

OrvErr ImuProxSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  // The new object's first reference passes to `out`; an empty pointer afterwards means the
  // allocation failed.
  out->reset(new (GetOrvHeap(this)) ImuProxOnChangeSampleReporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

// Writes slot 0 only and sends the whole vector, so callers fill the diagnostic slots through
// values() beforehand. A failed send is logged and not repeated.
void ImuProxSensor::SendSample(bool near, uint64_t timestamp_ns) {
  value_[0] = near ? kNear : kFar;
  OrvErr err = ProcessSampleEvent(value_, kValueCount, timestamp_ns, kOutputAccuracy, false);
  if (err != kOrvErrNone) {
    ORV_LOGE("IMUP:Cannot send new sample (err:%d)", static_cast<int>(err));
  }
}

// ---- ImuProxMgrInst ---------------------------------------------------------------------------

ImuProxMgrInst::ImuProxMgrInst()
    : inputs_{{kOrvSensorTypeAccelerometer, -1, 10'000'000, "Accl"},
              {kOrvSensorTypeGyroscope, -1, 10'000'000, "Gyro"},
              {kOrvSensorTypeGravity, -1, 20'000'000, "Grav"},
              {kOrvSensorTypeLightProximityFusionInfo, -1, 0, "Alsp"}} {}

// Members are destroyed in reverse order of declaration and listener_ is declared first, so it
// would go last. Clearing it here ends the registration, which holds `this`, before the fusion
// chain and the other members go.
ImuProxMgrInst::~ImuProxMgrInst() { listener_ = nullptr; }

// Stops at the first step that fails and returns its error. The order matters: defaults before
// registry values, the listener before the first read, and the sensor on the same worker as the
// client that feeds it.
OrvErr ImuProxMgrInst::Init() {
  ORV_LOGI("IMUP:Initialize IMU-Assisted Proximity service manager instance.");
  if (!fusion_.Init()) {
    fusion_.Deinit();
    return kOrvErrNoMem;
  }
  worker_ = OrvServerMgr::Worker();
  if (!worker_) {
    ORV_LOGE("IMUP:Failed to obtain reference to the server worker.");
    return kOrvErrPlatform;
  }
  ORV_LOGI("IMUP:State Machine Version:%s", ImuProxStateMachine::kVersion);
  // The defaults go in before the registry is read, so that a value found there replaces its
  // default and an absent one leaves it.
  fusion_.state_machine().SetFalseFarTimeoutMs(kDefaultFalseFarTimeoutMs);
  fusion_.orientation().SetInteractiveThresholdAngles(kDefaultEnterAngle, kDefaultExitAngle);
  fusion_.orientation().SetToEarAngle(kDefaultToEarAngle);
  fusion_.orientation().SetFromEarDeltaAngle(kDefaultFromEarDeltaAngle);
  // The default 35 is 0x23: the transition (0x01), prediction (0x02) and orientation (0x20) lines
  // of ImuProxDebugBits.
  SetDebugLogCtrl(kDefaultDebugLogCtrl);

  // Registered before the first read below, so a setting changed between the two steps is not
  // lost: the read sees it or the callback brings it.
  listener_ = OrvRegistryMgr::RegisterEventListener(
      kRootNodePath, OrvRegistryMgr::kSubtreePropChanges, &RegistryCallback, this, worker_);
  if (!listener_) {
    // The registration logged it; a service deaf to its settings and injections does not start.
    return kOrvErrNoMem;
  }
  // Without a node the defaults stay.
  (void)ParseRootNode(nullptr, nullptr);

  sensor_.reset(new (kOrvHeapLowPower) ImuProxSensor(this), refcount::kAdoptRef);
  if (!sensor_) {
    ORV_LOGE("IMUP:Failed to allocate IMU-Assisted Proximity sensor.");
    return kOrvErrPlatform;
  }
  OrvErr err = sensor_->Init(worker_.get());
  if (err != kOrvErrNone) {
    ORV_LOGE("IMUP:Failed to init IMU-Assisted Proximity sensor.");
    return err;
  }

  ORV_LOGI("IMUP:Setting up local sensor client.");
  holder_.reset(new (kOrvHeapMain) OrvVsInputs(), refcount::kAdoptRef);
  if (!holder_ || holder_->Init(kClientId, false, worker_, worker_, this, &SampleCallback, nullptr) != kOrvErrNone) {
    ORV_LOGE("IMUP:Failed to create local sensor client.");
    return kOrvErrNoMem;
  }
  return kOrvErrNone;
}

OrvErr ImuProxMgrInst::InitOrReport() {
  OrvErr err = Init();
  if (err != kOrvErrNone) {
    ORV_LOGE("IMUP:Failed to init IMU-Assisted Proximity service mgr instance.");
    ORV_LOGI("IMUP:Deinitialize IMU-Assisted Proximity service manager.");
  }
  return err;
}

void ImuProxMgrInst::Deinit() {
  ORV_LOGI("IMUP:Deinitialize IMU-Assisted Proximity service manager instance.");
  // No registry change reaches the instance from here on (a call running elsewhere is waited for).
  listener_ = nullptr;
  if (sensor_) {
    // Out of the sensor manager: no new request finds it. Its teardown, posted to the worker,
    // stops the inputs through this instance.
    sensor_->Deinit();
  }
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  // Waiting is left out on the default worker itself, which could not become idle while it is
  // running this call.
  if (worker_ && work != nullptr && !work->OnDefaultWorker()) {
    // The worker (the default one) runs what was handed to it before: requests to the sensor and
    // its teardown, sample callbacks, while the instance is whole.
    OrvWaitWorkerIdle(worker_.get());
  }
  if (holder_) {
    // Waits for a sample callback still running; every stream still open is stopped.
    holder_->Deinit();
    holder_ = nullptr;
  }
  // The indices belonged to the client just dropped. At -1 they make subscription() return null
  // instead of reaching through the empty holder_, and would have a later start subscribe anew.
  for (Input& in : inputs_) {
    in.index = -1;
  }
  if (sensor_) {
    // A teardown still queued behind this (Deinit on the worker itself) finds no manager.
    sensor_->Detach();
    sensor_ = nullptr;
  }
  worker_ = nullptr;
  fusion_.Deinit();
}

// Keeps a copy for the log lines and the getter, and hands the same bits to the fusion chain.
void ImuProxMgrInst::SetDebugLogCtrl(uint32_t bits) {
  debug_log_ctrl_ = bits;
  fusion_.SetDebugLogCtrl(bits);
}

void ImuProxMgrInst::RegistryCallback(void* inst, OrvRegistryEvent* event) {
  // The listener covers the whole subtree, so a change in a node below the root arrives here too
  // and is ignored.
  if (std::strcmp(event->path(), kRootNodePath) == 0) {
    (void)static_cast<ImuProxMgrInst*>(inst)->ParseRootNode(event->node(), event->prop());
  }
}

OrvErr ImuProxMgrInst::ParseRootNode(OrvRegistryNode* node, const char* name) {
  refcount::reffed_ptr<OrvRegistryNode> found;
  if (node == nullptr) {
    OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
    if (registry == nullptr || registry->FindNodeByPath(kRootNodePath, &found) != kOrvErrNone) {
      ORV_LOGI("IMUP:No registry path %s found", kRootNodePath);
      return kOrvErrNotFound;
    }
    // `found` holds the reference until the function returns; `node` only borrows it.
    node = found.get();
  }
  // The two injections are left out, so reading all settings does not trigger an event that is
  // lying in the registry. A new setting needs an entry here to be read at Init, besides its
  // reader in kSettingReaders.
  static constexpr const char* kSettings[] = {kPropNameMode,
                                              kPropNameDebugLogCtrl,
                                              kPropNameIActvFalseFarTimeout,
                                              kPropNameIActvThreshAngles,
                                              kPropNameToEarThreshAngle,
                                              kPropNameFromEarDeltaThreshAngle};
  if (name == nullptr) {
    for (const char* setting : kSettings) {
      OrvErr err = ReadProperty(node, setting);
      // An absent property keeps its current value and the loop goes on. Any other error ends it,
      // with the settings after it unread.
      if (err != kOrvErrNone && err != kOrvErrNotFound) {
        return err;
      }
    }
    return kOrvErrNone;
  }
  OrvErr err = ReadProperty(node, name);
  if (!IsInjection(name)) {
    ORV_LOGI("IMUP:mode: %u", static_cast<unsigned>(mode_));
    ORV_LOGI("IMUP:debug_log_ctrl_: 0x%x", debug_log_ctrl_);
  }
  // A change may be a removal, whose read then finds nothing; that is no error. A setting that is
  // removed therefore keeps its last value and does not fall back to the default.
  return err == kOrvErrNotFound ? kOrvErrNone : err;
}

namespace {

// Named arrays, because a string literal cannot be a template argument of ReadAngle.
constexpr char kToEarLine[] = "IMUP:to_ear_thresh_angle: %u";
constexpr char kFromEarLine[] = "IMUP:from_ear_delta_thresh_angle: %u";

}  // namespace

// Maps each property name to the member that reads it. A name without an entry gives
// kOrvErrNotFound, which ReadProperty returns without logging, so properties unknown to the
// service are ignored quietly.
const OrvVirtualSetting<ImuProxMgrInst> ImuProxMgrInst::kSettingReaders[8] = {
    {kPropNameInjectGestureEvent, &ImuProxMgrInst::ReadInjection},
    {kPropNameInjectProxEvent, &ImuProxMgrInst::ReadInjection},
    {kPropNameMode, &ImuProxMgrInst::ReadMode},
    {kPropNameDebugLogCtrl, &ImuProxMgrInst::ReadDebugLogCtrl},
    {kPropNameIActvFalseFarTimeout, &ImuProxMgrInst::ReadFalseFarTimeout},
    {kPropNameIActvThreshAngles, &ImuProxMgrInst::ReadThreshAngles},
    {kPropNameToEarThreshAngle, &ImuProxMgrInst::ReadAngle<&ImuProxOrientation::SetToEarAngle, kToEarLine>},
    {kPropNameFromEarDeltaThreshAngle,
     &ImuProxMgrInst::ReadAngle<&ImuProxOrientation::SetFromEarDeltaAngle, kFromEarLine>},
};

OrvErr ImuProxMgrInst::ReadProperty(OrvRegistryNode* node, const char* name) {
  const OrvVirtualSetting<ImuProxMgrInst>* setting = OrvFindVirtualSetting(kSettingReaders, name);
  OrvErr err = setting != nullptr ? (this->*setting->read)(node, name) : kOrvErrNotFound;
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_LOGE("IMUP:Failed to read '%s' (%d)", name, static_cast<int>(err));
  }
  return err;
}

// Only stores the event; HandleEvent applies it with a later sample. There is one pending slot for
// each kind, so a second injection before that sample replaces the first. An invalid value is
// logged and removed like a valid one, leaving the pending slot alone.
OrvErr ImuProxMgrInst::ReadInjection(OrvRegistryNode* node, const char* name) {
  const bool gesture = std::strcmp(name, kPropNameInjectGestureEvent) == 0;
  short event = 0;
  OrvErr err = node->GetPropValue(name, &event);
  if (err == kOrvErrNone) {
    // The range is tested on the short, before the cast to uint8_t could fold a large or negative
    // value into a valid one.
    if (gesture && event >= kImuProxToEar && event <= kImuProxNotInteractive) {
      pending_gesture_event_ = static_cast<uint8_t>(event);
    } else if (!gesture && (event == kImuProxOpticalNear || event == kImuProxOpticalFar)) {
      pending_optical_event_ = static_cast<uint8_t>(event);
    } else if (gesture) {
      ORV_LOGE("IMUP:Invalid injection gesture-event:%d", event);
    } else {
      ORV_LOGE("IMUP:Invalid injection prox-event:%d", event);
    }
    // Taken once: its removal comes back as a change that finds nothing.
    node->RemoveProp(name);
  }
  return err;
}

OrvErr ImuProxMgrInst::ReadMode(OrvRegistryNode* node, const char* name) {
  unsigned char mode = 0;
  OrvErr err = node->GetPropValue(name, &mode);
  if (err == kOrvErrNone) {
    // A value above 2 is logged and the old mode stays. An accepted mode governs the next sample
    // at once, while the set of running inputs is chosen in StartLocalSensors at the next start.
    if (mode > kModeFusionOpticalOut) {
      ORV_LOGE("IMUP:Invalid mode:%u", static_cast<unsigned>(mode));
    } else {
      mode_ = mode;
    }
    ORV_LOGI("IMUP:mode: %u", static_cast<unsigned>(mode_));
  }
  return err;
}

OrvErr ImuProxMgrInst::ReadDebugLogCtrl(OrvRegistryNode* node, const char* name) {
  unsigned int bits = 0;
  OrvErr err = node->GetPropValue(name, &bits);
  if (err == kOrvErrNone) {
    SetDebugLogCtrl(bits);
    ORV_LOGI("IMUP:debug_log_ctrl_: 0x%x", debug_log_ctrl_);
  }
  return err;
}

OrvErr ImuProxMgrInst::ReadFalseFarTimeout(OrvRegistryNode* node, const char* name) {
  unsigned int ms = 0;
  OrvErr err = node->GetPropValue(name, &ms);
  if (err == kOrvErrNone) {
    fusion_.state_machine().SetFalseFarTimeoutMs(ms);
    ORV_LOGI("IMUP:interactive_false_far_timeout: %u ms", ms);
  }
  return err;
}

OrvErr ImuProxMgrInst::ReadThreshAngles(OrvRegistryNode* node, const char* name) {
  int angles[2] = {};
  OrvErr err = node->GetPropArray(name, 2, angles);
  if (err == kOrvErrNone) {
    // Keeps 0 <= enter <= exit <= 90, and clamps before the casts so that a negative angle cannot
    // wrap. For example, -5/120 becomes 0/90, 40/20 becomes 40/40 and 100/30 becomes 90/90.
    const int enter = std::min(std::max(angles[0], 0), kMaxAngle);
    const int exit = std::min(std::max(enter, angles[1]), kMaxAngle);
    fusion_.orientation().SetInteractiveThresholdAngles(static_cast<uint16_t>(enter), static_cast<uint16_t>(exit));
    ORV_LOGI("IMUP:interactive_thresh_angles: %u/%u deg", static_cast<unsigned>(enter), static_cast<unsigned>(exit));
  }
  return err;
}

// One reader for both single angles: the setter and the log line are bound at compile time, so
// each instance fits the reader type of the settings table.
template <void (ImuProxOrientation::*kSet)(uint16_t), const char* kLine>
OrvErr ImuProxMgrInst::ReadAngle(OrvRegistryNode* node, const char* name) {
  unsigned short degrees = 0;
  OrvErr err = node->GetPropValue(name, &degrees);
  if (err == kOrvErrNone) {
    // The value is unsigned, so only the upper bound needs a test: 120 becomes 90.
    degrees = std::min<unsigned short>(degrees, kMaxAngle);
    (fusion_.orientation().*kSet)(degrees);
    ORV_LOGI(kLine, static_cast<unsigned>(degrees));
  }
  return err;
}

OrvErr ImuProxMgrInst::StartService() {
  // Reset comes before the inputs open, so the first sample of a run does not meet the segments or
  // the prediction of the previous one.
  fusion_.Reset();
  return StartLocalSensors();
}

bool ImuProxMgrInst::SubscribeToSensors() {
  for (int type = 0; type < kImuProxInputCount; type++) {
    Input& in = inputs_[type];
    // Optical mode needs the fusion information alone. An index already set is kept across stops,
    // so a restart declares nothing twice, and a start after a change to a fusion mode adds just
    // the inputs still missing.
    if ((mode_ == kModeOptical && type != kImuProxAlsp) || in.index >= 0) {
      continue;
    }
    in.index = holder_->DeclareByType(in.type, 0, kOrvSensorReportingModeContinuous);
    if (in.index < 0) {
      ORV_LOGE("IMUP:Failed to add subscription on %s sensor", in.name);
      return false;
    }
    ORV_LOGI("IMUP:Subscribed to %s sensor", in.name);
  }
  return true;
}

OrvErr ImuProxMgrInst::StartLocalSensors() {
  if (!holder_ || !SubscribeToSensors()) {
    ORV_LOGE("IMUP:Cannot start, missing subscription!");
    return kOrvErrNotReady;
  }
  for (int type = 0; type < kImuProxInputCount; type++) {
    Input& in = inputs_[type];
    // The same filter as in SubscribeToSensors, so an input that gets past it has a valid index.
    if (mode_ == kModeOptical && type != kImuProxAlsp) {
      continue;
    }
    OrvErr err = holder_->Want(in.index, kUser, static_cast<int64_t>(in.period_ns), 0);
    if (err != kOrvErrNone) {
      ORV_LOGE("IMUP:Failed to start %s sensor (err:%d)", in.name, static_cast<int>(err));
      // All or nothing: inputs already started are stopped again, and the sensor stays inactive
      // because StartService returns the error.
      StopLocalSensors();
      return err;
    }
    ORV_LOGI("IMUP:Started %s sensor!", in.name);
  }
  return kOrvErrNone;
}

void ImuProxMgrInst::StopLocalSensors() {
  // The client is absent until the end of Init and again after Deinit.
  if (holder_) {
    holder_->LeaveAll(kUser);
  }
}

void ImuProxMgrInst::SampleCallback(void* inst, int input, OrvSensorSampleReport* report) {
  auto* self = static_cast<ImuProxMgrInst*>(inst);
  int type = 0;
  // The bound is tested first, so the search cannot read past the table. An index that matches no
  // input leaves `type` at kImuProxInputCount, which HandleEvent treats as unknown data.
  while (type < kImuProxInputCount && self->inputs_[type].index != input) {
    type++;
  }
  self->HandleEvent(static_cast<ImuProxSensorType>(type), report);
}

// Takes the samples of a batch one by one; one that cannot be read is skipped and the rest still
// count. In the fusion modes a sample first updates the diagnostics and the store, then runs the
// chain if the store accepted it, and the vector goes out only when something changed.
void ImuProxMgrInst::HandleEvent(ImuProxSensorType input, OrvSensorSampleReport* report) {
  if (!sensor_) {
    return;
  }
  float* out = sensor_->values();
  for (int i = 0; i < report->GetSampleCount(); i++) {
    uint64_t timestamp_ns = 0;
    if (report->GetSampleTime(i, timestamp_ns) != kOrvErrNone) {
      ORV_LOGE("IMUP:Unable to get timestamp for index %d", i);
      continue;
    }
    OrvSampleEvent sample{};
    if (report->GetSample(i, &sample) != kOrvErrNone) {
      ORV_LOGE("IMUP:Unable to get sample for index %d", i);
      continue;
    }
    const float* v = sample.values;
    bool changed = false;
    if (input == kImuProxAlsp) {
      if (sample.value_count != kFusionInfoValues) {
        ORV_LOGE("IMUP:Invalid sized (%d) ALSP sample!", static_cast<int>(sample.value_count));
        continue;
      }
      // Copied before the mode is looked at, so the diagnostics are filled in every mode and
      // ComposeAndSend finds the latest optical distance in slot 1.
      out[1] = v[0];
      out[4] = v[1];
      out[5] = v[2];
      out[3] = v[3];
      out[6] = v[4];
      out[7] = v[5];
      out[8] = v[6];
      if (mode_ == kModeOptical) {
        // Each sample is sent on with its own timestamp; the on-change reporter is what holds back
        // repeats of the same distance.
        sensor_->SendSample(out[1] == 0.0f, timestamp_ns);
        continue;
      }
      // Both flags are set before the chain runs, so it judges this sample with its own optical
      // decision and sunlight state. They are updated even when the store does not take the
      // sample.
      fusion_.store().set_optical_near(v[0] == 0.0f);
      fusion_.detector().set_sunlight(v[4] > 0.0f);
      if (fusion_.store().IngestAlspSample(timestamp_ns, v[3], v[1])) {
        fusion_.ProcessData(kImuProxAlsp, timestamp_ns, &changed);
      }
    } else if (mode_ == kModeOptical) {
      // Motion inputs may still be running after a switch to optical mode; their samples are
      // dropped. Optical mode never reaches the injection step below, so a pending event waits
      // until a fusion mode returns.
      continue;
    } else if (input == kImuProxAccel) {
      if (fusion_.store().IngestAcclSample(timestamp_ns, v, sample.value_count)) {
        fusion_.ProcessData(kImuProxAccel, timestamp_ns, &changed);
      }
    } else if (input == kImuProxGyro) {
      if (fusion_.store().IngestGyroSample(timestamp_ns, v, sample.value_count)) {
        fusion_.ProcessData(kImuProxGyro, timestamp_ns, &changed);
      }
    } else if (input == kImuProxGravity) {
      if (fusion_.store().IngestGravSample(timestamp_ns, v, sample.value_count)) {
        fusion_.ProcessData(kImuProxGravity, timestamp_ns, &changed);
      }
      out[10] = v[2];
    } else {
      ORV_LOGI("IMUP:Unknown data[%u] from sampling_id:%u", sample.value_count, report->GetSamplingId());
    }
    if (!changed) {
      // Injected events wait for a sample that moved nothing; the optical one's result is the one
      // that counts.
      const uint64_t now = OrvGetCurrentTimeNs();
      if (pending_gesture_event_ != kImuProxNoEvent) {
        changed = fusion_.state_machine().OnGestureDetect(pending_gesture_event_, now);
        // Cleared whether or not the state machine moved: an injected event gets one try.
        pending_gesture_event_ = kImuProxNoEvent;
      }
      if (pending_optical_event_ != kImuProxNoOpticalEvent) {
        changed = fusion_.state_machine().OnOpticalProxEvent(pending_optical_event_, now);
        pending_optical_event_ = kImuProxNoOpticalEvent;
      }
      if (!changed) {
        continue;
      }
    }
    ComposeAndSend();
  }
}

// Called when the chain or an injected event reported a change, and stamps the sample with the
// current time instead of that of the input sample.
void ImuProxMgrInst::ComposeAndSend() {
  float* out = sensor_->values();
  const ImuProxEarGestureDetector& detector = fusion_.detector();
  const int p0 = static_cast<int>(100.0f * detector.probability(0));
  const int p1 = static_cast<int>(100.0f * detector.probability(1));
  const int p2 = static_cast<int>(100.0f * detector.probability(2));
  // Packs three truncated percentages into one number, two digits each while they stay below 100:
  // 0.5, 0.25 and 0.25 give 50, 25 and 25, hence 502525. Even with 100 in every place the sum is
  // 1010100, small enough for a float to hold exactly.
  out[9] = static_cast<float>(p0 * 10000 + p1 * 100 + p2);
  out[2] = fusion_.state_machine().StateValue();
  // In mode 2 the chain decides when a sample goes out, and the last optical distance decides what
  // it says. Slot 1 starts as kFar, so before the first fusion information sample the answer is
  // far.
  const bool near = mode_ == kModeFusionOpticalOut ? out[1] == 0.0f : fusion_.state_machine().ReportsNear();
  sensor_->SendSample(near, OrvGetCurrentTimeNs());
}

// ---- ImuProxMgr -------------------------------------------------------------------------------

ImuProxMgrInst* ImuProxMgr::inst_ = nullptr;

OrvErr ImuProxMgr::Init() {
  ORV_LOGI("IMUP:Initialize IMU-Assisted Proximity service manager.");
  // Read atomically because Deinit may run on another thread; the acquire load makes the
  // instance's contents visible along with the pointer.
  if (std::atomic_ref<ImuProxMgrInst*>(inst_).load(std::memory_order_acquire) != nullptr) {
    return kOrvErrExists;
  }
  return OrvStartMgrInst<ImuProxMgrInst, &ImuProxMgrInst::InitOrReport>(
      kOrvHeapMain, "IMU-Assisted Proximity service mgr", &inst_, "IMUP:");
}

void ImuProxMgr::Deinit() {
  // Makes a Deinit without a running instance, or a second one after the first has finished,
  // return without effect.
  if (std::atomic_ref<ImuProxMgrInst*>(inst_).load(std::memory_order_acquire) == nullptr) {
    return;
  }
  ORV_LOGI("IMUP:Deinitialize IMU-Assisted Proximity service manager.");
  OrvStopMgrInst(&inst_);
}

}  // namespace orv
