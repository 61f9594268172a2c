/*
 * Combines two physical magnetometers into one magnetic field sensor by multiplying each pair of
 * their samples with a calibration matrix. The manager listens on two registry nodes, loads the
 * matrix from factory calibration or from the device node, and creates the sensor once the device
 * node exists and a matrix was loaded. Samples come in through the input holder's SampleCallback,
 * wait in pending_ until both magnetometers have one, and leave through ProcessSampleEvent. The
 * matrix is the state that registry updates and sampling share, so it is handed over as a counted
 * reference under a lock. The sensor keeps a plain pointer to its manager, which therefore has to
 * take the sensor down before it goes away itself.
 */
#include "virtual/fusion_mag_sensor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "virtual/orv_virtual_sensor_util.h"

namespace orv {

namespace {

// Property changes on the device node are not listened for, so an edited matrix there is read when
// the node is next added. The factory calibration node is the reverse: changes are heard, removal
// is not, and the matrix already loaded stays in use.
constexpr uint32_t kDeviceNodeMask = OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kNodeRemovedBit;
constexpr uint32_t kFacCalMask = OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kPropChangedBit;

int64_t Ms(int64_t ns) { return ns / 1'000'000; }

}  // namespace

// ---- FusionMagMatrix --------------------------------------------------------------------------

FusionMagMatrix::FusionMagMatrix(const float* m) { std::memcpy(m_, m, sizeof(m_)); }

// The matrix is stored row by row: in each row the first three factors belong to a and the next
// three to b. With rows 1 0 0 0 0 0, 0 1 0 0 0 0 and 0 0 1 0 0 0 the result is a unchanged. out
// must not overlap a or b, because later rows still read them after out[0] is written.
void FusionMagMatrix::Apply(const float* a, const float* b, float* out) const {
  for (int r = 0; r < kRows; r++) {
    const float* row = m_ + r * kCols;
    float sum = 0.0f;
    for (int c = 0; c < 3; c++) {
      sum += row[c] * a[c];
    }
    for (int c = 0; c < 3; c++) {
      sum += row[3 + c] * b[c];
    }
    out[r] = sum;
  }
}

// Parses into a local array and copies it at the end, so out is untouched on failure. Lookup
// errors are passed on as they are, which lets callers tell a property that is absent
// (kOrvErrNotFound) from one whose text is malformed (kOrvErrInvalidData).
OrvErr FusionMagReadMatrix(const OrvRegistryNode* node, const char* name, float* out) {
  OrvRegistryPropValue value;
  OrvErr err = node->GetPropValue(name, &value);
  if (err != kOrvErrNone) {
    return err;
  }
  // A property without text is parsed as an empty one, and the first strtof then finds no number
  // and the read fails.
  const char* p = value.text() != nullptr ? value.text() : "";
  float m[FusionMagMatrix::kCount];
  for (float& v : m) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success; a stale ERANGE would
    // reject a good number.
    errno = 0;
    v = std::strtof(p, &end);
    // end == p means no number starts here. strtof skips leading white space itself, so white
    // space is what separates the numbers: "1,2" fails on the second one, because the comma stops
    // it.
    if (end == p || errno == ERANGE) {
      return kOrvErrInvalidData;
    }
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
    p++;
  }
  // A nineteenth number is as wrong as a seventeenth.
  if (*p != '\0') {
    return kOrvErrInvalidData;
  }
  std::memcpy(out, m, sizeof(m));
  return kOrvErrNone;
}

// Stops at INT32_MAX, since one more would overflow a signed integer, which is undefined.
int32_t FusionMagCountUp(int32_t count) { return count < INT32_MAX ? count + 1 : count; }

// ---- FusionMagSensor --------------------------------------------------------------------------

FusionMagSensor::FusionMagSensor() {
  SetName("Fusion Mag");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  // Priority 0 is the fused sensor's own; Init looks for its inputs of the same type at priorities
  // 1 and 2, so it cannot pick itself.
  priority_ = 0;
  src_supported_ = true;
  max_range_ = 1.0f;
  resolution_ = 0.01f;
  // Starting limits of 10 ms and 1 s, which UpdateSensorInfo can only narrow.
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 1'000'000'000;
}

// Prepares the workers, the input holder and both inputs before AddSensor makes the sensor known
// to the sensor manager. A magnetometer that is not there does not fail Init. On an error the
// caller has to call Deinit, as CreateFusionMagSensor does through DestroyFusionMagSensor.
OrvErr FusionMagSensor::Init(FusionMagSensorMgrInst* mgr) {
  ORV_LOGD("FMAG: Creating a fusion mag Sensor instance.");
  OrvErr err = OrvSensorLowLatencySamplingWorkerGroup::Create(name(), &group_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to create low latency sampling worker group. (%d)", static_cast<int>(err));
    return err;
  }
  SetWorkerGroup(group_.get());
  err = OrvSensor::Init(nullptr);
  if (err != kOrvErrNone) {
    return err;
  }
  inputs_.reset(new (kOrvHeapLowPower) OrvVsInputs(), refcount::kAdoptRef);
  if (!inputs_ || inputs_->Init(kClientId, true, request_worker(), refcount::reffed_ptr<OrvWorker>(sampling_worker()),
                                this, &SampleCallback, &StartSamplingCallback) != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to create local sensor client.");
    return kOrvErrNoMem;
  }
  OrvSensorMgrInst* sensors = OrvSensorMgr::inst_;
  if (sensors == nullptr) {
    return kOrvErrNotAvailable;
  }
  for (int i = 0; i < 2; i++) {
    const uint32_t priority = static_cast<uint32_t>(i + 1);
    handle_[i] = sensors->GetSensorServerHandle(kType, priority);
    // Handle 0 marks this magnetometer as absent from here on. If the other one exists,
    // HandleMagEvent forwards its samples without fusing.
    if (handle_[i] == 0) {
      ORV_LOGE("FMAG: Failed to get sensor handle. (%d)", static_cast<int>(kOrvErrNotFound));
      continue;
    }
    err = sensors->FindSensor(handle_[i], &physical_[i]);
    if (err != kOrvErrNone) {
      ORV_LOGE("FMAG: Failed to get sensor. (%d)", static_cast<int>(err));
      continue;
    }
    UpdateSensorInfo(physical_[i].get());
    input_[i] = inputs_->Declare(handle_[i], kOrvSensorReportingModeContinuous);
  }
  // Set before AddSensor, because the first fused sample already needs the manager's matrix.
  mgr_ = mgr;
  return sensors->AddSensor(this);
}

// Keeps to periods that both inputs can deliver: the larger minimum and the smaller maximum.
// Inputs with minimum delays of 5 ms and 20 ms give 20 ms. The resolution becomes the coarsest
// one, the range the widest.
void FusionMagSensor::UpdateSensorInfo(const OrvSensor* physical) {
  min_delay_ns_ = std::max(min_delay_ns_, physical->GetMinDelayNs(0));
  max_delay_ns_ = std::min(max_delay_ns_, physical->max_delay_ns());
  max_range_ = std::max(max_range_, physical->max_range());
  resolution_ = std::max(resolution_, physical->resolution());
}

void FusionMagSensor::Deinit() {
  // Also the release hook: by then the sensor was taken down.
  if (RefCount() == 0) {
    return;
  }
  // Out of the sensor manager first: no new request reaches it. Its teardown stops the inputs
  // through the client while it exists.
  OrvSensor::Deinit();
  OrvVirtualSensorDrainWorker(OrvServerMgr::Worker().get());
  // Waits for a sample callback still running; every stream still open is stopped.
  if (inputs_) {
    inputs_->Deinit();
    // StopSampling tests this pointer, so a stop that comes after this point leaves the inputs
    // alone.
    inputs_ = nullptr;
  }
  // Released after the inputs are stopped, because CheckHwPeriod reads these sensors from within
  // the sample callback.
  physical_[0] = nullptr;
  physical_[1] = nullptr;
}

// A period below 1 means that nobody wants samples. applied_period_ns_ follows only after success,
// and ReconfigSampling compares against it: with 20 ms applied, a request for 10 ms goes out to
// the inputs, while a second request for 10 ms finds nothing to change.
OrvErr FusionMagSensor::ApplyConfig() {
  if (period_ns_ < 1) {
    OrvErr err = StopSampling();
    applied_period_ns_ = 0;
    return err;
  }
  OrvErr err = Running() ? ReconfigSampling() : StartSampling();
  if (err == kOrvErrNone) {
    applied_period_ns_ = period_ns_;
  }
  return err;
}

// Starts whichever magnetometers exist and needs at least one. If either start fails, both are
// stopped, so a failed call does not leave one of them streaming alone.
OrvErr FusionMagSensor::StartSampling() {
  if (Running(0) && Running(1)) {
    ORV_LOGW("FMAG: Already start sampling with ids %d & %d.", static_cast<int>(sampling_id(0)),
             static_cast<int>(sampling_id(1)));
    return kOrvErrNone;
  }
  if (handle_[0] == 0 && handle_[1] == 0) {
    ORV_LOGE("FMAG: Both mags are invalid.");
    (void)StopSampling();
    return kOrvErrNotFound;
  }
  // The base drops a stale compensation transform; the fused sensor has none of its own.
  (void)OrvMagSensor::StartSampling();
  ORV_LOGD("FMAG: Start sampling: period = %ldms, latency = %ldms.", static_cast<long>(Ms(period_ns_)),
           static_cast<long>(Ms(latency_ns_)));
  for (size_t i = 0; i < 2; i++) {
    // A sample left from an earlier run must not be paired with the first one of this run.
    ClearPending(static_cast<int>(i));
    if (handle_[i] == 0 || input_[i] < 0) {
      ORV_LOGI("FMAG: Mag %zu is not found.", i);
      continue;
    }
    // Init declared the input as continuous; the fused sensor's current mode replaces that before
    // the stream is asked for.
    inputs_->set_mode(input_[i], static_cast<OrvSensorReportingMode>(reporting_mode_));
    OrvErr err = inputs_->Want(input_[i], kUser, period_ns_, latency_ns_);
    if (err == kOrvErrNoMem) {
      ORV_LOGE("FMAG: Failed to add subscription on mag%zu. (%d)", i, 0);
      (void)StopSampling();
      return err;
    }
    if (err != kOrvErrNone) {
      ORV_LOGE("FMAG: Failed to start sampling on mag%zu. (%d)", i, static_cast<int>(err));
      (void)StopSampling();
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr FusionMagSensor::ReconfigSampling() {
  if (!Running()) {
    ORV_LOGE("FMAG: Cannot reconfigure sampling with ids %d & %d.", 0, 0);
    return kOrvErrNone;
  }
  if (handle_[0] == 0 && handle_[1] == 0) {
    ORV_LOGE("FMAG: Both mags are invalid.");
    (void)StopSampling();
    return kOrvErrNotFound;
  }
  ORV_LOGD("FMAG: Reconfig sampling: period(new/old) = %ld/%ldms, latency = %ldms.", static_cast<long>(Ms(period_ns_)),
           static_cast<long>(Ms(applied_period_ns_)), static_cast<long>(Ms(latency_ns_)));
  // The period alone decides whether anything is sent; a new latency travels with a changed
  // period.
  if (period_ns_ == applied_period_ns_) {
    return kOrvErrNone;
  }
  for (size_t i = 0; i < 2; i++) {
    if (handle_[i] == 0) {
      ORV_LOGI("FMAG: Mag %zu is not found.", i);
      continue;
    }
    // An input that is not running is left as it is; starting inputs is the job of StartSampling.
    if (!Running(static_cast<int>(i))) {
      continue;
    }
    // Before the start's answer the holder sends the change once the answer is in.
    OrvErr err = inputs_->Want(input_[i], kUser, period_ns_, latency_ns_);
    if (err != kOrvErrNone) {
      ORV_LOGE("FMAG: Failed to reconfigure mag%zu. (%d)", i, static_cast<int>(err));
      (void)StopSampling();
      return err;
    }
  }
  return kOrvErrNone;
}

// Also the clean-up after a failed start or reconfiguration, so it has to cope with absent
// magnetometers, inputs that were not declared and an input holder that is already gone.
OrvErr FusionMagSensor::StopSampling() {
  ORV_LOGD("FMAG: Stop sampling.");
  for (size_t i = 0; i < 2; i++) {
    ClearPending(static_cast<int>(i));
    if (handle_[i] == 0) {
      ORV_LOGI("FMAG: Mag %zu is not found.", i);
    } else if (inputs_ && input_[i] >= 0) {
      // The holder stops an input whose start answer is still on its way as well.
      inputs_->Leave(input_[i], kUser);
    }
  }
  // Forgets the hardware period of this run, so that CheckHwPeriod takes over the new one after
  // the next start.
  hw_period_ns_ = 0;
  return kOrvErrNone;
}

// Only leaves a flag. The hardware period is read later, by CheckHwPeriod, when the next sample
// arrives. Both inputs share the flag.
void FusionMagSensor::StartSamplingCallback(void* sensor, int /*input*/) {
  static_cast<FusionMagSensor*>(sensor)->started_ = true;
}

void FusionMagSensor::OnChargingCurrentUpdate(long current_ua, uint32_t type, uint32_t method) {
  OrvChargingStateEvent::ChargingState state{current_ua, type, method};
  OrvErr err = OrvChargingStateEvent::DispatchChargingStateEvent(state);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to dispatch charging state event. (%d)", static_cast<int>(err));
  }
}

// A pending_count of zero is what marks a slot as empty.
void FusionMagSensor::ClearPending(int index) { pending_[index] = Pending{}; }

// Translates the holder's input number into index 0 or 1. The index matters beyond bookkeeping: it
// selects which three matrix columns the sample is multiplied with.
void FusionMagSensor::SampleCallback(void* sensor, int input, OrvSensorSampleReport* report) {
  auto* self = static_cast<FusionMagSensor*>(sensor);
  for (int i = 0; i < 2; i++) {
    if (self->input_[i] == input) {
      self->HandleEvent(i, report);
    }
  }
}

void FusionMagSensor::HandleEvent(int index, OrvSensorSampleReport* report) {
  for (int i = 0; i < report->GetSampleCount(); i++) {
    OrvSampleEvent sample{};
    // An unreadable sample is skipped, and the rest of the report is still handled.
    if (report->GetSample(i, &sample) != kOrvErrNone) {
      continue;
    }
    HandleMagEvent(index, sample);
  }
}

// Does its work once per start answer. The magnetometer whose sample comes first after the answer
// supplies the period that the fused sensor reports.
void FusionMagSensor::CheckHwPeriod(int index) {
  if (!started_) {
    return;
  }
  if (physical_[index] && physical_[index]->hw_period_ns() != hw_period_ns_) {
    hw_period_ns_ = physical_[index]->hw_period_ns();
  }
  started_ = false;
}

// With a single magnetometer the sample goes straight out and no matrix is involved. With two, the
// newest values wait for the partner. Say mag 0 delivers A1 and A2 and then mag 1 delivers B1: A2
// is fused with B1 and the counts fall from 2 and 1 to 1 and 0. When B2 follows, it is fused at
// once, again with A2.
void FusionMagSensor::HandleMagEvent(int index, const OrvSampleEvent& sample) {
  CheckHwPeriod(index);
  const int other = 1 - index;
  if (handle_[other] == 0) {
    OrvErr err = ProcessSampleEvent(sample.values, sample.value_count, sample.timestamp_ns, sample.accuracy, false);
    if (err != kOrvErrNone) {
      ORV_LOGE("FMAG: Failed to report a sample. (%d)", static_cast<int>(err));
    }
    return;
  }
  Pending& p = pending_[index];
  if (p.pending_count < 1) {
    std::memcpy(p.values, sample.values, sizeof(p.values));
    p.value_count = sample.value_count;
    p.timestamp_ns = sample.timestamp_ns;
    p.accuracy = sample.accuracy;
  } else {
    std::memcpy(p.values, sample.values, 3 * sizeof(float));
  }
  // The count grows for as long as the other magnetometer stays silent, hence the saturating
  // increment.
  p.pending_count = FusionMagCountUp(p.pending_count);
  if (pending_[other].pending_count < 1) {
    return;
  }
  ComputeFusionMagSample();
}

// Expects at least one pending sample on each side, which HandleMagEvent has checked; that keeps
// the counts from going below zero.
void FusionMagSensor::ComputeFusionMagSample() {
  FusionMagSensorMgrInst* mgr = mgr_;
  // The reference taken here keeps the matrix alive through Apply even if SetMatrix replaces it
  // meanwhile.
  refcount::reffed_ptr<FusionMagMatrix> m = mgr != nullptr ? mgr->matrix() : nullptr;
  if (!m) {
    return;
  }
  float out[3];
  m->Apply(pending_[0].values, pending_[1].values, out);
  // The pair is complete only when its later half is there, so it takes the later time: 100 and
  // 104 give 104. The accuracy is that of the less accurate half.
  const uint64_t timestamp_ns = std::max(pending_[0].timestamp_ns, pending_[1].timestamp_ns);
  const int32_t accuracy =
      std::min(static_cast<int32_t>(pending_[0].accuracy), static_cast<int32_t>(pending_[1].accuracy));
  pending_[0].pending_count--;
  pending_[1].pending_count--;
  OrvErr err = ProcessSampleEvent(out, static_cast<unsigned>(GetDataVectorSize()), timestamp_ns,
                                  static_cast<OrvSampleAccuracy>(accuracy), false);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to report a sample. (%d)", static_cast<int>(err));
  }
}

// ---- FusionMagSensorMgrInst -------------------------------------------------------------------

FusionMagSensorMgrInst::~FusionMagSensorMgrInst() = default;

// Both listeners are in place before the device node is looked up, so a node added in between is
// not missed. Should the callback and the lookup both see it, the second CreateFusionMagSensor
// returns kOrvErrExists and changes nothing.
OrvErr FusionMagSensorMgrInst::Init() {
  ORV_LOGD("FMAG: Initializing the fusion mag sensor manager instance.");
  worker_ = OrvServerMgr::Worker();
  if (!worker_) {
    ORV_LOGE("FMAG: Failed to obtain reference to the server worker.");
    return kOrvErrPlatform;
  }
  device_listener_ = OrvRegistryMgr::RegisterEventListener(kDevicePath, kDeviceNodeMask, &DeviceNodeCallback, this, worker_);
  if (!device_listener_) {
    ORV_LOGE("FMAG: Failed to listen on fusion mag device registry.");
    return kOrvErrNotAvailable;
  }
  // The listener below needs this path, and UpdateFacCalRegNode uses it again later to find the
  // node.
  OrvErr err = GetFacCalRegNode(&fac_cal_node_path_);
  if (err != kOrvErrNone) {
    return err;
  }
  fac_cal_listener_ =
      OrvRegistryMgr::RegisterEventListener(fac_cal_node_path_.c_str(), kFacCalMask, &FacCalCallback, this, worker_);
  if (!fac_cal_listener_) {
    ORV_LOGE("FMAG: Failed to listen on fusion mag factory calibration registry.");
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry != nullptr && registry->FindNodeByPath(kDevicePath, &node) == kOrvErrNone) {
    (void)InitRegistry();
    // Without a matrix it is logged and no sensor exists; the manager stays for a later one.
    (void)CreateFusionMagSensor();
  }
  return kOrvErrNone;
}

OrvErr FusionMagSensorMgrInst::GetFacCalRegNode(OrvString* path) const {
  OrvErr err = path->assign(OrvSensor::kFacCalPathPrefix);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to assign fac_cal_node_path. (%d)", static_cast<int>(err));
    return err;
  }
  err = path->appendf("%s%s", kDevicePath, kFacCalSuffix);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to appendf fac_cal_node_path. (%d)", static_cast<int>(err));
  }
  return err;
}

// The order matters, because UpdateMatrixFromRegistry looks at the flags set by the first two
// steps. Factory calibration alone is kept; factory calibration plus kPropRlModule set to "true"
// ends with the device node's matrix; without factory calibration the device node's matrix is
// used. An error in one step skips the rest.
OrvErr FusionMagSensorMgrInst::InitRegistry() {
  OrvErr err = UpdateRegistryFactoryCal();
  if (err == kOrvErrNone) {
    err = CheckRLRegistry();
  }
  if (err == kOrvErrNone) {
    err = UpdateMatrixFromRegistry();
  }
  return err;
}

// The node is looked up until it is found and then kept, until Deinit lets it go.
OrvErr FusionMagSensorMgrInst::UpdateFacCalRegNode() {
  if (fac_cal_node_) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr || registry->FindNodeByPath(fac_cal_node_path_.c_str(), &fac_cal_node_) != kOrvErrNone) {
    ORV_LOGW("FMAG: Factory calibration registry node is not found.");
    return kOrvErrNotFound;
  }
  ORV_LOGD("FMAG: Found %s.", fac_cal_node_path_.c_str());
  return kOrvErrNone;
}

OrvErr FusionMagSensorMgrInst::UpdateRegistryFactoryCal() {
  OrvErr err = UpdateFacCalRegNode();
  if (err != kOrvErrNone) {
    // A missing node is no error, since the device node may still supply a matrix. The same holds
    // for a missing property below, whereas malformed text is returned as an error and ends
    // InitRegistry.
    return err == kOrvErrNotFound ? kOrvErrNone : err;
  }
  float m[FusionMagMatrix::kCount];
  err = FusionMagReadMatrix(fac_cal_node_.get(), kPropMix, m);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to parse factory calibration: mix");
    return err == kOrvErrNotFound ? kOrvErrNone : err;
  }
  SetMatrix(m);
  factory_loaded_ = true;
  registry_loaded_ = false;
  ORV_LOGI("FMAG: Applied factory-calibrated parameters for mag.");
  return kOrvErrNone;
}

OrvErr FusionMagSensorMgrInst::CheckRLRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(kDevicePath, &node) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to find registry node. (%d)", static_cast<int>(err));
    return err == kOrvErrNotFound ? kOrvErrNone : err;
  }
  OrvRegistryPropValue value;
  if (node->GetPropValue(kPropRlModule, &value) != kOrvErrNone || value.text() == nullptr) {
    return kOrvErrNone;
  }
  // Exactly "true" counts; "True" or "1" leaves the factory calibration in charge.
  if (std::strcmp(value.text(), "true") == 0) {
    rl_module_ = true;
    return UpdateMatrixFromRegistry();
  }
  return kOrvErrNone;
}

OrvErr FusionMagSensorMgrInst::UpdateMatrixFromRegistry() {
  if (factory_loaded_ && !rl_module_) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(kDevicePath, &node) : kOrvErrNotAvailable;
  if (err == kOrvErrNotFound) {
    ORV_LOGW("FMAG: Registry node is not found.");
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to find registry node. (%d)", static_cast<int>(err));
    return err;
  }
  ORV_LOGD("FMAG: Found %s.", kDevicePath);
  float m[FusionMagMatrix::kCount];
  err = FusionMagReadMatrix(node.get(), kPropCalMatrix, m);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to parse cal matrix.");
    return err == kOrvErrNotFound ? kOrvErrNone : err;
  }
  SetMatrix(m);
  registry_loaded_ = true;
  ORV_LOGI("FMAG: Applied golden mag cal matrix.");
  return kOrvErrNone;
}

// The new matrix is built before the lock is taken, so the lock covers no more than a pointer
// swap. If the allocation fails, the former matrix stays.
void FusionMagSensorMgrInst::SetMatrix(const float* m) {
  refcount::reffed_ptr<FusionMagMatrix> next(new (kOrvHeapLowPower) FusionMagMatrix(m), refcount::kAdoptRef);
  if (!next) {
    ORV_LOGE("FMAG: Failed to allocate the matrix.");
    return;
  }
  {
    OrvLockGuard lock(matrix_mutex_);
    std::swap(matrix_, next);
  }
  // The old matrix goes here, outside the lock, unless a fused sample still holds it.
}

// Copies the counted reference under the lock; without it, a swap in SetMatrix could release the
// matrix between reading the pointer and counting it.
refcount::reffed_ptr<FusionMagMatrix> FusionMagSensorMgrInst::matrix() const {
  OrvLockGuard lock(matrix_mutex_);
  return matrix_;
}

// Needs a loaded matrix and allows one sensor at a time.
OrvErr FusionMagSensorMgrInst::CreateFusionMagSensor() {
  if (!factory_loaded_ && !registry_loaded_) {
    ORV_LOGE("FMAG: No matrix from registry or factory cal.");
    return kOrvErrUnsupported;
  }
  if (sensor_) {
    return kOrvErrExists;
  }
  ORV_LOGD("FMAG: Initializing the fusion mag sensor.");
  sensor_.reset(new (kOrvHeapLowPower) FusionMagSensor(), refcount::kAdoptRef);
  if (!sensor_) {
    ORV_LOGE("FMAG: Failed to create a fusion mag sensor instance.");
    return kOrvErrNoMem;
  }
  OrvErr err = sensor_->Init(this);
  if (err != kOrvErrNone) {
    ORV_LOGE("FMAG: Failed to init fusion mag sensor.");
    // Undoes a partial Init and empties sensor_, so that a later node event can try again.
    DestroyFusionMagSensor();
  }
  return err;
}

void FusionMagSensorMgrInst::DestroyFusionMagSensor() {
  if (!sensor_) {
    return;
  }
  ORV_LOGD("FMAG: Deinitializing the fusion mag sensor.");
  // Taken down explicitly, because dropping the reference would not do it while someone else still
  // holds the sensor.
  sensor_->Deinit();
  sensor_ = nullptr;
}

// Removing the node takes down the sensor but keeps the matrix and the loaded flags. When the node
// is added again, the registry is read afresh before the sensor is created.
void FusionMagSensorMgrInst::DeviceNodeCallback(void* inst, OrvRegistryEvent* event) {
  auto* self = static_cast<FusionMagSensorMgrInst*>(inst);
  if (event->subtype() == OrvRegistryEvent::kNodeRemoved) {
    self->DestroyFusionMagSensor();
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded) {
    (void)self->InitRegistry();
    (void)self->CreateFusionMagSensor();
  }
}

// Swaps the matrix under a running sensor, which uses it from its next fused pair on.
void FusionMagSensorMgrInst::FacCalCallback(void* inst, OrvRegistryEvent* event) {
  (void)static_cast<FusionMagSensorMgrInst*>(inst)->UpdateRegistryFactoryCal();
}

// The listeners go first: a node event arriving after DestroyFusionMagSensor would otherwise
// create the sensor again.
void FusionMagSensorMgrInst::Deinit() {
  ORV_LOGD("FMAG: Deinitializing the fusion mag sensor manager instance.");
  // No registry event reaches the instance from here on (one running elsewhere is waited for).
  device_listener_ = nullptr;
  fac_cal_listener_ = nullptr;
  DestroyFusionMagSensor();
  fac_cal_node_ = nullptr;
  worker_ = nullptr;
}

// ---- FusionMagSensorMgr -----------------------------------------------------------------------

FusionMagSensorMgrInst* FusionMagSensorMgr::inst_ = nullptr;

OrvErr FusionMagSensorMgr::Init() {
  // A second Init while an instance exists is refused and leaves that instance in place.
  if (std::atomic_ref<FusionMagSensorMgrInst*>(inst_).load(std::memory_order_acquire) != nullptr) {
    return kOrvErrExists;
  }
  OrvErr err = OrvStartMgrInst<FusionMagSensorMgrInst>(kOrvHeapLowPower, "a fusion mag sensor manager", &inst_, "FMAG: ");
  if (err != kOrvErrNone && err != kOrvErrNoMem) {
    ORV_LOGE("FMAG: Failed to init fusion mag sensor manager instance.");
  }
  return err;
}

void FusionMagSensorMgr::Deinit() { OrvStopMgrInst(&inst_); }

}  // namespace orv
