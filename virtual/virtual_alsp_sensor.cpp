/*
 * Presents two physical light sensors, and one physical proximity sensor, as single virtual ones
 * that follow the display in use. The manager creates and destroys the pair as its registry node
 * comes and goes, reads the display of each physical sensor, and passes on display and lid events.
 * Sampling changes go through ApplySamplingConfig, which starts, retunes or stops the physical
 * inputs; their samples return through SampleCallback and HandleEvent as the virtual sensor's own.
 * The state is used without a lock, since requests, events and samples share the server worker.
 */
#include "virtual/virtual_alsp_sensor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "virtual/orv_virtual_sensor_util.h"

namespace orv {

namespace {

constexpr uint32_t kNodeMask = OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kNodeRemovedBit;
constexpr OrvSampleAccuracy kAccuracy = 4;

}  // namespace

// ---- VirtualAlspSensor ------------------------------------------------------------------------

VirtualAlspSensor::VirtualAlspSensor(uint64_t physical_count) : n_(physical_count) {
  vendor_ = "Unknown";
  // Starting points for UpdateSensorInfo, which raises the first three and lowers the maximum
  // delay: 0 and the largest int64 give way to the values of the first physical sensor.
  max_range_ = 0;
  resolution_ = 0;
  min_delay_ns_ = 0;
  max_delay_ns_ = std::numeric_limits<int64_t>::max();
  // Requests, display events and the physical samples all run on the server manager's worker.
  sampling_worker_ = OrvServerMgr::Worker();
}

// The two physical sensors are looked up at priorities 1 and 2. Other loops in the class walk
// physical_ and input_ as arrays of two, so a larger count would not fit.
VirtualAlsSensor::VirtualAlsSensor() : VirtualAlspSensor(2) {
  SetName("Virtual Ambient Light");
  vendor_ = "Brenta";
  sensor_type_ = kType;
}

VirtualProxSensor::VirtualProxSensor() : VirtualAlspSensor(1) {
  SetName("Virtual Proximity");
  vendor_ = "Brenta";
  sensor_type_ = kType;
}

OrvErr VirtualAlspSensor::Init() {
  ORV_LOGD("VALSP: Creating a virtual ALS Sensor instance.");
  OrvErr err = OrvSensor::Init(nullptr);
  if (err != kOrvErrNone) {
    return err;
  }
  inputs_.reset(new (kOrvHeapLowPower) OrvVsInputs(), refcount::kAdoptRef);
  if (!inputs_ || inputs_->Init(kClientId, true, sampling_worker_, sampling_worker_, this, &SampleCallback,
                                &StartSamplingCallback) != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to create local sensor client.");
    return kOrvErrNoMem;
  }
  OrvSensorMgrInst* sensors = OrvSensorMgr::inst_;
  if (sensors == nullptr) {
    return kOrvErrNotAvailable;
  }
  for (uint64_t p = 1; p <= n_; p++) {
    // Priorities count from 1 and the arrays from 0, so priority 2 fills physical_[1]. The virtual
    // sensor has the same type as the physical ones but is not added yet, so these lookups cannot
    // return it.
    const uint32_t handle = sensors->GetSensorServerHandle(sensor_type_, static_cast<uint32_t>(p));
    if (handle == 0) {
      ORV_LOGE("VALSP: Failed to get sensor handle, type = %d, priority = %d", static_cast<int>(sensor_type_),
               static_cast<int>(p));
      // One missing sensor fails the whole Init; CreateVirtualSensors then takes down what was
      // made.
      return kOrvErrNotFound;
    }
    err = sensors->FindSensor(handle, &physical_[p - 1]);
    if (err != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to get sensor. (%d)", static_cast<int>(err));
      return err;
    }
    UpdateSensorInfo(physical_[p - 1].get());
    // Declared but not started. The mode given here is provisional, as StartSamplingPhySensor sets
    // the requested one.
    input_[p - 1] = inputs_->Declare(handle, kOrvSensorReportingModeContinuous);
  }
  // Added last, so that the limits merged from the physical sensors are in place by the time
  // clients can find it.
  return sensors->AddSensor(this);
}

// Narrows the delays to what all the physical sensors can do: minimum delays of 10 and 20 ms give
// 20 ms, maximum delays of 1 and 0.5 s give 0.5 s. Range and resolution take the largest value,
// and one sensor with src support is enough.
void VirtualAlspSensor::UpdateSensorInfo(const OrvSensor* physical) {
  min_delay_ns_ = std::max(min_delay_ns_, physical->GetMinDelayNs(0));
  max_delay_ns_ = std::min(max_delay_ns_, physical->max_delay_ns());
  max_range_ = std::max(max_range_, physical->max_range());
  resolution_ = std::max(resolution_, physical->resolution());
  src_supported_ = src_supported_ || physical->src_supported();
}

void VirtualAlspSensor::Deinit() {
  // Also the release hook: by then the sensor was taken down.
  if (RefCount() == 0) {
    return;
  }
  // The teardown and the drain come while inputs_ and physical_ are still set, because a stop that
  // runs on the worker in the meantime goes through StopSamplingPhySensor, which uses both.
  OrvSensor::Deinit();
  OrvVirtualSensorDrainWorker(sampling_worker_.get());
  // Waits for a sample callback still running; every stream still open is stopped.
  if (inputs_) {
    inputs_->Deinit();
    inputs_ = nullptr;
  }
  for (int i = 0; i < 2; i++) {
    physical_[i] = nullptr;
  }
}

uint8_t VirtualAlspSensor::GetCurrentlyUsedDisplayId() const {
  // If exactly one display is on, it is the one in use. With both on or both off the lid decides:
  // closed gives 1, any other state gives 0.
  if (display_on_[0] != display_on_[1]) {
    return display_on_[0] ? 0 : 1;
  }
  return lid_state_ == OrvLidEvent::kSubTypeClosed ? 1 : 0;
}

// Can be false for an enabled sensor, namely when none of its physical sensors is selected.
bool VirtualAlspSensor::GetActivePhySensors() const { return sampling(0) || sampling(1); }

// One usable physical sensor is enough here; StartSamplingPhySensor tests each one again on its
// own.
bool VirtualAlspSensor::CheckSensorHandlesValid() const {
  for (uint64_t i = 0; i < n_; i++) {
    if (physical_[i] && physical_[i]->handle() != 0) {
      return true;
    }
  }
  return false;
}

OrvErr VirtualAlspSensor::SetDisplayIdMap(const uint8_t* map, uint64_t count) {
  // Entry i is the display that physical sensor i belongs to. ParseMap lets only 0 and 1 through
  // before it calls this. Entries from count on keep their value.
  if (count > 2) {
    return kOrvErrInvalidArg;
  }
  for (uint64_t i = 0; i < count; i++) {
    map_[i] = map[i];
  }
  return kOrvErrNone;
}

OrvErr VirtualAlspSensor::StartSamplingPhySensor(int i) {
  // A negative input index means that the sensor was not declared with inputs_.
  if (!physical_[i] || physical_[i]->handle() == 0 || input_[i] < 0) {
    ORV_LOGE("VALSP: Physical sensor %d is not found.", i);
    return kOrvErrNotFound;
  }
  if (sampling(i)) {
    ORV_LOGW("VALSP: Already start sampling %d with id %d.", i, static_cast<int>(SamplingId(i)));
    return kOrvErrNone;
  }
  // Set ahead of Want, so that the request is made in the mode asked of the virtual sensor and not
  // in the continuous one it was declared with.
  inputs_->set_mode(input_[i], static_cast<OrvSensorReportingMode>(reporting_mode_));
  OrvErr err = inputs_->Want(input_[i], kUser, period_ns_, latency_ns_);
  if (err == kOrvErrNoMem) {
    ORV_LOGE("VALSP: Failed to add subscription on physical sensor %d. (%d)", i, 0);
  } else if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to start sampling on physical sensor %d. (%d)", i, static_cast<int>(err));
  }
  return err;
}

OrvErr VirtualAlspSensor::ReconfigSamplingPhySensor(int i) {
  if (!physical_[i] || physical_[i]->handle() == 0) {
    ORV_LOGE("VALSP: Physical sensor %d is not found.", i);
    return kOrvErrNotFound;
  }
  if (!sampling(i)) {
    ORV_LOGE("VALSP: Cannot reconfigure sampling %d with id %d.", i, static_cast<int>(SamplingId(i)));
    return kOrvErrNone;
  }
  // Every selected sensor gets the period: the holder sends it where it differs from what that
  // sensor was last asked for.
  OrvErr err = inputs_->Want(input_[i], kUser, period_ns_, latency_ns_);
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to reconfigure sensor %d. (%d)", i, static_cast<int>(err));
  }
  return err;
}

// A missing or idle sensor is only logged: there is nothing to stop, so the caller gets no error.
OrvErr VirtualAlspSensor::StopSamplingPhySensor(int i) {
  if (!physical_[i]) {
    ORV_LOGE("VALSP: Physical sensor %d is not found.", i);
  } else if (!sampling(i)) {
    ORV_LOGE("VALSP: Cannot stop sampling %d with id %d.", i, static_cast<int>(SamplingId(i)));
  } else {
    // Leaving the input stops the physical sampling, also before its start's answer.
    inputs_->Leave(input_[i], kUser);
  }
  return kOrvErrNone;
}

// Only marks that a start was answered; the next sample then makes CheckHwPeriod read the hardware
// period. One flag serves both inputs.
void VirtualAlspSensor::StartSamplingCallback(void* sensor, int /*input*/) {
  static_cast<VirtualAlspSensor*>(sensor)->started_ = true;
}

// Brings each physical sensor in line with Selected. When the selection moves from sensor 0 to
// sensor 1, 0 is stopped before 1 starts; when it moves back, 0 starts before 1 is stopped.
OrvErr VirtualAlspSensor::ApplySamplingConfig() {
  OrvErr err = kOrvErrNone;
  for (uint64_t n = 0; n < n_; n++) {
    const int i = static_cast<int>(n);
    if (Selected(i)) {
      // A running sensor has to take the reconfigure path, because StartSamplingPhySensor returns
      // early for it without passing on the new period.
      err = sampling(i) ? ReconfigSamplingPhySensor(i) : StartSamplingPhySensor(i);
      if (err == kOrvErrNone) {
        // ReconfigSampling compares against this to tell whether a request changes anything.
        applied_period_ns_ = period_ns_;
      }
    } else if (sampling(i)) {
      err = StopSamplingPhySensor(i);
    }
  }
  return err;
}

// Works like the base version with one addition: an enabled sensor whose physical one is not
// selected would fall silent, so a far sample is made up and sent once.
OrvErr VirtualProxSensor::ApplySamplingConfig() {
  OrvErr err = kOrvErrNone;
  for (uint64_t n = 0; n < n_; n++) {
    const int i = static_cast<int>(n);
    if (Selected(i)) {
      err = sampling(i) ? ReconfigSamplingPhySensor(i) : StartSamplingPhySensor(i);
      if (err == kOrvErrNone) {
        applied_period_ns_ = period_ns_;
      }
      // Real samples are due again, so far has to be reported anew the next time the sensor is
      // deselected.
      far_reported_ = false;
      continue;
    }
    if (sampling(i)) {
      err = StopSamplingPhySensor(i);
      // The last real sample may have said near. Clearing the flag makes the far sample go out in
      // this same pass.
      far_reported_ = false;
    }
    if (!enabled_) {
      // Disabled, no far sample is sent, and the flag is ready for the next enable.
      far_reported_ = false;
    } else if (!far_reported_) {
      // Nobody may sample behind the display in use: far until one may again.
      float far[kValueCount] = {kFar};
      OrvErr sent = ProcessSampleEvent(far, kValueCount, OrvGetCurrentTimeNs(), kAccuracy, false);
      if (sent != kOrvErrNone) {
        ORV_LOGE("VALSP: Failed to report virtual far event. (%d)", static_cast<int>(sent));
      }
      ORV_LOGD("VALSP: Report virtual far event.");
      far_reported_ = true;
    }
  }
  return err;
}

OrvErr VirtualAlspSensor::ApplyConfig() {
  OrvErr err = kOrvErrNone;
  if (!enabled_) {
    err = StopSampling();
    applied_period_ns_ = 0;
    return err;
  }
  // An enabled proximity sensor that is not selected has no physical one running, so it takes the
  // start path again, where far_reported_ prevents a second far sample.
  err = GetActivePhySensors() ? ReconfigSampling() : StartSampling();
  if (err == kOrvErrNone) {
    applied_period_ns_ = period_ns_;
  }
  return err;
}

OrvErr VirtualAlspSensor::StartSampling() {
  if (n_ == 0 || !CheckSensorHandlesValid()) {
    ORV_LOGE("VALSP: Sensors are invalid.");
    (void)StopSampling();
    return kOrvErrNotFound;
  }
  if (GetActivePhySensors()) {
    ORV_LOGW("VALSP: Already start sampling with ids %d, %d.", static_cast<int>(SamplingId(0)),
             static_cast<int>(SamplingId(1)));
    // A repeated start is no error; a new period reaches running sensors through ReconfigSampling.
    return kOrvErrNone;
  }
  ORV_LOGD("VALSP: Start sampling: period = %ld, latency = %ld.", static_cast<long>(period_ns_),
           static_cast<long>(latency_ns_));
  OrvErr err = ApplySamplingConfig();
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to send start sampling request to ALS. (%d)", static_cast<int>(err));
    (void)StopSampling();
  }
  return err;
}

OrvErr VirtualAlspSensor::ReconfigSampling() {
  if (!GetActivePhySensors()) {
    ORV_LOGE("VALSP: Cannot reconfigure sampling with ids %d, %d.", static_cast<int>(SamplingId(0)),
             static_cast<int>(SamplingId(1)));
    return kOrvErrNone;
  }
  if (!CheckSensorHandlesValid()) {
    ORV_LOGE("VALSP: Sensors are invalid.");
    (void)StopSampling();
    return kOrvErrNotFound;
  }
  ORV_LOGD("VALSP: Reconfig sampling: period(new/old) = %ld / %ld, latency = %ld.", static_cast<long>(period_ns_),
           static_cast<long>(applied_period_ns_), static_cast<long>(latency_ns_));
  // The period is what counts: asked again for the 20 ms already applied, nothing is sent. Display
  // and lid changes call ApplySamplingConfig directly, because there the selection moves while the
  // period stays the same.
  if (period_ns_ == applied_period_ns_) {
    return kOrvErrNone;
  }
  OrvErr err = ApplySamplingConfig();
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to send reconfig sampling request. (%d)", static_cast<int>(err));
    (void)StopSampling();
  }
  return err;
}

OrvErr VirtualAlspSensor::StopSampling() {
  OrvErr err = kOrvErrNone;
  if (GetActivePhySensors()) {
    if (CheckSensorHandlesValid()) {
      // Disabled, the configuration stops every physical sensor.
      err = ApplySamplingConfig();
      if (err != kOrvErrNone) {
        ORV_LOGE("VALSP: Failed to send stop sampling request. (%d)", static_cast<int>(err));
      }
    } else {
      ORV_LOGE("VALSP: Sensors are invalid.");
      err = kOrvErrNotFound;
    }
  }
  // Forgotten here, so that the first sample after the next answered start stores the hardware
  // period afresh.
  hw_period_ns_ = 0;
  return err;
}

OrvErr VirtualProxSensor::StopSampling() {
  // ApplySamplingConfig clears the flag too, but while far is reported no physical sensor runs and
  // the base class skips that call. A flag left set would suppress the far sample after the next
  // enable.
  far_reported_ = false;
  return VirtualAlspSensor::StopSampling();
}

void VirtualAlspSensor::CheckHwPeriod(int i) {
  // The check is made once for an answered start; later samples return here.
  if (!started_) {
    return;
  }
  if (physical_[i] && physical_[i]->hw_period_ns() != hw_period_ns_) {
    hw_period_ns_ = physical_[i]->hw_period_ns();
  }
  started_ = false;
}

void VirtualAlspSensor::SampleCallback(void* sensor, int input, OrvSensorSampleReport* report) {
  auto* self = static_cast<VirtualAlspSensor*>(sensor);
  // Turns the index given out by inputs_ back into the place of the physical sensor, 0 or 1.
  for (int i = 0; i < 2; i++) {
    if (self->input_[i] == input) {
      self->HandleEvent(i, report);
    }
  }
}

void VirtualAlspSensor::HandleEvent(int i, OrvSensorSampleReport* report) {
  for (int k = 0; k < report->GetSampleCount(); k++) {
    OrvSampleEvent sample{};
    if (report->GetSample(k, &sample) != kOrvErrNone) {
      // One unreadable sample does not end the report; the rest still goes through.
      continue;
    }
    // Comes ahead of ProcessSampleEvent, so that the sample is handled with the hardware period
    // already updated.
    CheckHwPeriod(i);
    OrvErr err = ProcessSampleEvent(sample.values, sample.value_count, sample.timestamp_ns, sample.accuracy, false);
    if (err != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to report a sample. (%d)", static_cast<int>(err));
    }
  }
}

OrvErr VirtualAlspSensor::ProcessDisplayInfo(const OrvDispInfoContent& content, bool* changed) {
  // Any status but 0 counts as on. display_id indexes an array of two, so it must be 0 or 1; the
  // manager tests that before it calls.
  const bool on = content.status != 0;
  *changed = display_on_[content.display_id] != on;
  if (!*changed) {
    return kOrvErrNone;
  }
  // Stored while disabled as well, so that the next enable selects by the current state of the
  // displays.
  display_on_[content.display_id] = on;
  if (!enabled_) {
    return kOrvErrNone;
  }
  OrvErr err = ApplySamplingConfig();
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to update sampling config. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr VirtualAlspSensor::HandleLidEvent(uint32_t subtype) {
  // Stored before the tests below, since GetCurrentlyUsedDisplayId may need it later even when
  // nothing is reapplied now.
  lid_state_ = subtype;
  if (!enabled_ || display_on_[0] || display_on_[1]) {
    return kOrvErrNone;
  }
  OrvErr err = ApplySamplingConfig();
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to update sampling config. (%d)", static_cast<int>(err));
  }
  return err;
}

// ---- VirtualAlspSensorMgrInst -----------------------------------------------------------------

OrvErr VirtualAlspSensorMgrInst::Init() {
  ORV_LOGD("VALSP: Initializing the virtual ALSP sensor manager instance.");
  worker_ = OrvServerMgr::Worker();
  if (!worker_) {
    ORV_LOGE("VALSP: Failed to obtain reference to the server worker.");
    ORV_LOGD("VALSP: Deinitializing the virtual ALSP sensor manager instance.");
    return kOrvErrPlatform;
  }
  // Registered before the node is looked up, so a node added in between is reported by an event
  // instead of being missed. If both ways find it, the second CreateVirtualSensors returns
  // kOrvErrExists.
  listener_ = OrvRegistryMgr::RegisterEventListener(kNodePath, kNodeMask, &RegistryCallback, this, worker_);
  if (!listener_) {
    ORV_LOGE("VALSP: Failed to listen on virtual ALSP device registry.");
    ORV_LOGD("VALSP: Deinitializing the virtual ALSP sensor manager instance.");
    worker_ = nullptr;
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry != nullptr && registry->FindNodeByPath(kNodePath, &node) == kOrvErrNone) {
    // A failure is logged and leaves no sensor; the node added again tries once more.
    (void)CreateVirtualSensors();
  }
  // A missing node is no failure: the listener stays and creates the sensors once the node
  // appears.
  return kOrvErrNone;
}

// Runs on worker_, which was given at registration, and ignores subtypes other than added and
// removed.
void VirtualAlspSensorMgrInst::RegistryCallback(void* inst, OrvRegistryEvent* event) {
  auto* self = static_cast<VirtualAlspSensorMgrInst*>(inst);
  if (event->subtype() == OrvRegistryEvent::kNodeAdded) {
    (void)self->CreateVirtualSensors();
  } else if (event->subtype() == OrvRegistryEvent::kNodeRemoved) {
    self->DestroyVirtualSensors();
  }
}

// Leaves either both sensors or neither. err carries the first failure past the remaining steps,
// and the last step then destroys whatever was made.
OrvErr VirtualAlspSensorMgrInst::CreateVirtualSensors() {
  if (als_ || prox_) {
    return kOrvErrExists;
  }
  ORV_LOGD("VALSP: Initializing the virtual sensors.");
  OrvErr err = kOrvErrNone;
  als_.reset(new (kOrvHeapLowPower) VirtualAlsSensor(), refcount::kAdoptRef);
  if (!als_) {
    ORV_LOGE("VALSP: Failed to create a virtual ALS sensor instance.");
    err = kOrvErrNoMem;
  } else if ((err = als_->Init()) != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to init virtual ALS sensor.");
  }
  if (err == kOrvErrNone) {
    prox_.reset(new (kOrvHeapLowPower) VirtualProxSensor(), refcount::kAdoptRef);
    if (!prox_) {
      ORV_LOGE("VALSP: Failed to create a virtual Prox sensor instance.");
      err = kOrvErrNoMem;
    } else if ((err = prox_->Init()) != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to init virtual Prox sensor.");
    }
  }
  // Read before the display and lid listeners are added, so that the first event already finds the
  // displays assigned.
  if (err == kOrvErrNone && (err = ParseRegistry()) != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to update registry of virtual ALSP.");
  }
  if (err == kOrvErrNone) {
    refcount::reffed_ptr<OrvDispInfoServer> server = OrvDispInfoServerMgr::disp_info_server_;
    // Kept as a member because DestroyVirtualSensors removes the listener from this same object.
    display_type_ = server ? server->display_event_type() : nullptr;
    err = display_type_ ? display_type_->AddListener(worker_.get(), &DispInfoEventHandler, this, &display_listener_)
                        : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to register display info event listener, err = %d", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    OrvSensorMgrInst* sensors = OrvSensorMgr::inst_;
    err = sensors != nullptr && sensors->lid_event_type_
              ? sensors->lid_event_type_->AddListener(worker_.get(), &LidEventHandler, this, &lid_listener_)
              : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to register lid event listener, err = %d", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    DestroyVirtualSensors();
  }
  return err;
}

void VirtualAlspSensorMgrInst::DestroyVirtualSensors() {
  ORV_LOGD("VALSP: Deinitializing the virtual sensors.");
  // The listeners go first, so that no further events are posted for sensors being taken down. The
  // sensor manager is looked up again and tested, as it may be gone by now. Testing each step also
  // makes this fit for a set that was only partly created.
  if (lid_listener_ != nullptr && OrvSensorMgr::inst_ != nullptr && OrvSensorMgr::inst_->lid_event_type_) {
    OrvSensorMgr::inst_->lid_event_type_->RemoveListener(lid_listener_);
  }
  lid_listener_ = nullptr;
  if (display_listener_ != nullptr) {
    // The listener was added through display_type_, so the type is not null when the listener is
    // set.
    display_type_->RemoveListener(display_listener_);
  }
  display_listener_ = nullptr;
  display_type_ = nullptr;
  if (prox_) {
    prox_->Deinit();
    prox_ = nullptr;
  }
  if (als_) {
    als_->Deinit();
    als_ = nullptr;
  }
  // ProcessDisplayInfo drops a status equal to the one stored here. A 1 kept from the old sensors
  // would hide from the new ones that the display is on.
  display_on_[0] = display_on_[1] = 0;
}

OrvErr VirtualAlspSensorMgrInst::ParseMap(OrvRegistryNode* node, VirtualAlspSensor* sensor, const char* kind,
                                          bool* stop) {
  // Read into a local array and applied at the end, so the sensor's map is not changed by a
  // half-read set. stop is separate from the result because a missing property or an invalid id
  // ends the parsing without being an error for the caller.
  uint8_t map[2] = {};
  for (uint64_t i = 0; i < sensor->physical_count(); i++) {
    char name[32];
    // Gives als_0_display_id and als_1_display_id for the light sensor and prox_0_display_id for
    // the proximity sensor; the longest has 17 characters and fits the buffer with its terminator.
    std::snprintf(name, sizeof(name), "%s_%d_display_id", kind, static_cast<int>(i));
    OrvErr err = node->GetPropValue(name, &map[i]);
    if (err != kOrvErrNone) {
      ORV_LOGE("VALSP: Failed to parse %s_%d_display_id.", kind, static_cast<int>(i));
      *stop = true;
      // A missing property leaves the sensor's map as it was and lets creation go on. Another
      // error is returned and makes CreateVirtualSensors undo everything.
      return err == kOrvErrNotFound ? kOrvErrNone : err;
    }
    // GetCurrentlyUsedDisplayId returns 0 or 1, so a larger id could never match the display in
    // use.
    if (map[i] >= 2) {
      ORV_LOGE("VALSP: Display ID is invalid: %d", static_cast<int>(map[i]));
      *stop = true;
      return kOrvErrNone;
    }
  }
  OrvErr err = sensor->SetDisplayIdMap(map, sensor->physical_count());
  if (err != kOrvErrNone) {
    if (sensor == als_.get()) {
      ORV_LOGE("VALSP: Failed to set ALS display ID. (%d)", static_cast<int>(err));
    } else {
      ORV_LOGE("VALSP: Failed to set prox display ID. (%d)", static_cast<int>(err));
    }
    *stop = true;
  }
  return err;
}

OrvErr VirtualAlspSensorMgrInst::ParseRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(kNodePath, &node) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to find registry node %s. (%d)", kNodePath, static_cast<int>(err));
    // Without the node the sensors keep the map they were built with.
    return err == kOrvErrNotFound ? kOrvErrNone : err;
  }
  ORV_LOGD("VALSP: Found %s.", kNodePath);
  bool stop = false;
  err = ParseMap(node.get(), als_.get(), "als", &stop);
  // If the light sensor's map was not applied, the proximity map is not read either.
  if (!stop) {
    err = ParseMap(node.get(), prox_.get(), "prox", &stop);
  }
  if (!stop) {
    ORV_LOGI("VALSP: Registry applied.");
  }
  return err;
}

void VirtualAlspSensorMgrInst::DispInfoEventHandler(void* inst, OrvEvent* event) {
  // The cast relies on this handler being registered with the display event type alone.
  static_cast<VirtualAlspSensorMgrInst*>(inst)->ProcessDisplayInfo(static_cast<OrvDispEvent*>(event)->content());
}

void VirtualAlspSensorMgrInst::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  // Only displays 0 and 1 have sensors behind them; another id changes nothing.
  if (content.display_id >= 2 || !als_ || !prox_) {
    return;
  }
  const uint8_t on = content.status != 0 ? 1 : 0;
  if (display_on_[content.display_id] == on) {
    return;
  }
  ORV_LOGD("VALSP: Display ID: %d, status:%d", static_cast<int>(content.display_id), static_cast<int>(on));
  // Repeats of this status now stop at the test above and do not reach the sensors.
  display_on_[content.display_id] = on;
  bool changed = false;
  OrvErr err = als_->ProcessDisplayInfo(content, &changed);
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to process virtual ALS display info. (%d)", static_cast<int>(err));
    return;
  }
  err = prox_->ProcessDisplayInfo(content, &changed);
  if (err != kOrvErrNone) {
    ORV_LOGE("VALSP: Failed to process virtual Prox display info. (%d)", static_cast<int>(err));
  }
}

void VirtualAlspSensorMgrInst::LidEventHandler(void* inst, OrvEvent* event) {
  auto* self = static_cast<VirtualAlspSensorMgrInst*>(inst);
  const uint32_t subtype = static_cast<OrvLidEvent*>(event)->subtype();
  // As with display events, a queued lid event can run after the sensors were destroyed. Each
  // sensor gets the state whatever the other one returns.
  if (self->als_) {
    (void)self->als_->HandleLidEvent(subtype);
  }
  if (self->prox_) {
    (void)self->prox_->HandleLidEvent(subtype);
  }
}

void VirtualAlspSensorMgrInst::Deinit() {
  ORV_LOGD("VALSP: Deinitializing the virtual ALSP sensor manager instance.");
  // No registry event reaches the instance from here on (one running elsewhere is waited for).
  listener_ = nullptr;
  DestroyVirtualSensors();
  // Display and lid events the listeners posted before they went run while the instance is whole.
  OrvVirtualSensorDrainWorker(worker_.get());
  // Let go only after the drain, which needs it.
  worker_ = nullptr;
}

// ---- VirtualAlspSensorMgr ---------------------------------------------------------------------

VirtualAlspSensorMgrInst* VirtualAlspSensorMgr::inst_ = nullptr;

OrvErr VirtualAlspSensorMgr::Init() {
  // inst_ is a plain pointer; atomic_ref gives this read acquire order without changing the
  // member's type.
  if (std::atomic_ref<VirtualAlspSensorMgrInst*>(inst_).load(std::memory_order_acquire) != nullptr) {
    return kOrvErrExists;
  }
  OrvErr err = OrvStartMgrInst<VirtualAlspSensorMgrInst>(kOrvHeapMain, "a virtual ALSP sensor manager", &inst_,
                                                         "VALSP: ");
  if (err != kOrvErrNone && err != kOrvErrNoMem) {
    ORV_LOGE("VALSP: Failed to init virtual ALSP sensor manager instance.");
  }
  return err;
}

void VirtualAlspSensorMgr::Deinit() { OrvStopMgrInst(&inst_); }

}  // namespace orv
