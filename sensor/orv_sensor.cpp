#include "sensor/orv_sensor.h"

#include <cstring>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_server_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

OrvErr OrvSensorLowLatencySamplingWorkerGroup::Create(char const* name,
                                                      refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup>* out,
                                                      OrvHeapEnum heap) {
  refcount::reffed_ptr<OrvWorker> request_worker = OrvServerMgr::Worker();
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  if (!request_worker || mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  return Create(name, request_worker.get(), mgr->sampling_worker_.get(), out, heap);
}

OrvErr OrvSensorLowLatencySamplingWorkerGroup::Create(char const* name, OrvWorker* request_worker,
                                                      OrvWorker* sampling_worker,
                                                      refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup>* out,
                                                      OrvHeapEnum heap) {
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> holder(
      new (heap) OrvSensorLowLatencySamplingWorkerGroup(), refcount::kAdoptRef);
  if (holder) {
    holder->group_.reset(new (heap) OrvWorkerGroup(), refcount::kAdoptRef);
  }
  if (!holder || !holder->group_) {
    ORV_LOGE("Failed to create ORV sensor low latency sampling worker group.");
    return kOrvErrNoMem;
  }
  OrvErr err = holder->group_->Init(name);
  if (err == kOrvErrNone) {
    err = holder->group_->AddWorker(request_worker, &holder->request_proxy_);
  }
  if (err == kOrvErrNone) {
    err = holder->group_->AddWorker(sampling_worker, &holder->sampling_proxy_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(holder);
  return kOrvErrNone;
}

OrvSensor::OrvSensor() = default;

OrvSensor::~OrvSensor() {
  // First: waits for a factory-calibration call running elsewhere, and keeps queued ones away.
  fac_cal_listener_ = nullptr;
  StopSampleTimer();
  DestroyTransforms();
  SampleFifoDeinit();
  DropTempCompReporter();
  // Reporters still listed (their clients never stopped) go with the sensor.
  while (OrvSampleReporter* r = reporters_) {
    r->ReporterLinks::Unlink(&reporters_);
    r->fifo_consumer()->SetFifo(nullptr);
    r->temp_consumer()->SetFifo(nullptr);
    r->Release();
  }
  FreeRegistryName();
  OrvFree(interp_history_);
}

void OrvSensor::FreeRegistryName() {
  // The server's name points at the registry copy; fall back to the driver's before freeing it.
  if (reg_name_ != nullptr) {
    SetName(builtin_name_);
    OrvFree(reg_name_);
    reg_name_ = nullptr;
  }
}

OrvErr OrvSensor::Init(OrvRegistryNode* node) {
  reg_node_.reset(node);
  builtin_name_ = name();
  if (!sampling_worker_) {
    // Unless the driver named a group, requests and sampling work share the sensor manager's
    // group, so that the two never run at once.
    OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
    if (mgr != nullptr && mgr->sampling_worker_group_) {
      SetWorkerGroup(mgr->sampling_worker_group_.get());
    } else {
      sampling_worker_ = worker();
    }
  }
  sampling_event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
  if (!sampling_event_type_) {
    ORV_LOGE("Failed to create sensor sampling event type for sensor \"%s\".", name());
    return kOrvErrNoMem;
  }
  transform_config_event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
  if (!transform_config_event_type_) {
    ORV_LOGE("Failed to create transform configuration event type for sensor \"%s\".", name());
    return kOrvErrNoMem;
  }
  if (resolution_ != 0) {
    requantize_step_ = resolution_ * 0.125f;
  }
  if (node == nullptr) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr) {
    return kOrvErrNotAvailable;
  }
  OrvErr err = registry->GetNodePath(node, &node_path_);
  if (err != kOrvErrNone) {
    return err;
  }
  err = fac_cal_path_.assign(kFacCalPathPrefix);
  if (err == kOrvErrNone) {
    err = fac_cal_path_.appendf("%s", node_path_.c_str());
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = fac_cal_prop_name_.assign(kFacCalPropName);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set factory calibration property name to %s.", kFacCalPropName);
    return err;
  }
  fac_cal_listener_ = OrvRegistryMgr::RegisterEventListener(
      fac_cal_path_.c_str(),
      (1u << OrvRegistryEvent::kNodeAdded) | (1u << OrvRegistryEvent::kPropChanged) | OrvRegistryMgr::kSubtreeMask,
      &OrvSensor::FacCalPropEventCallback, this, request_worker());
  if (!fac_cal_listener_) {
    return kOrvErrNotAvailable;
  }
  if (UpdateFactoryCalibrationFromRegistry() != kOrvErrNone) {
    ORV_LOGE("Failed to update factory calibration for sensor \"%s\".", name());
  }
  err = ReadNameFromRegistry();
  if (err == kOrvErrNone) {
    err = ReadHiddenFromRegistry();
  }
  return err;
}

OrvErr OrvSensor::ReadNameFromRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryPropValue value;
  OrvErr err = OrvRegistryMgr::inst_->FindNodeByPath(node_path_.c_str(), &node);
  if (err == kOrvErrNone) {
    err = node->GetPropValue(kNamePropName, &value);
  }
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    return err;
  }
  unsigned long size = std::strlen(value.text()) + 1;
  char* copy = static_cast<char*>(OrvAlloc(kOrvHeapMain, size));
  if (copy == nullptr) {
    ORV_LOGE("Failed to allocate sensor name %d.", static_cast<int>(size));
    return kOrvErrNoMem;
  }
  std::memcpy(copy, value.text(), size);
  SetName(copy);
  if (reg_name_ != nullptr) {
    OrvFree(reg_name_);
  }
  reg_name_ = copy;
  ORV_LOGV("The sensor node path = %s, sensor name = %s", node_path_.c_str(), name());
  return kOrvErrNone;
}

OrvErr OrvSensor::ReadHiddenFromRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  int hidden = 0;
  OrvErr err = OrvRegistryMgr::inst_->FindNodeByPath(node_path_.c_str(), &node);
  if (err == kOrvErrNone) {
    err = node->GetPropValue(kHiddenPropName, &hidden);
  }
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    return err;
  }
  hidden_ = hidden != 0;
  if (hidden_) {
    ORV_LOGD("%s is hidden.", name());
  }
  return kOrvErrNone;
}

void OrvSensor::Deinit() {
  // Also the release hook: at the last release the destructor takes everything down.
  if (RefCount() == 0) {
    return;
  }
  StopWatchingSensorList();
  removed_.store(true, std::memory_order_release);
  if (OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->RemoveSensor(this);
  }
  StopSampleTimer();
  fac_cal_listener_ = nullptr;
  // The reporters, the FIFO and what requests and samples read belong to the sensor's workers:
  // they go on the request worker, which runs one item at a time with the sampling work. The
  // posted item holds the sensor until then.
  refcount::reffed_ptr<OrvWorker> worker = request_worker();
  OrvErr err = worker ? worker->EnqueueClone<&TeardownWorkFunc>(OrvRefWorkData<OrvSensor>(this)) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    // Its workers have stopped: nothing else touches the sensor any more.
    Teardown();
  }
}

void OrvSensor::TeardownWorkFunc(OrvRefWorkData<OrvSensor>* data) { data->get()->Teardown(); }

void OrvSensor::Teardown() {
  // Clients that never stopped lose their streams with the sensor.
  while (OrvSampleReporter* r = reporters_) {
    refcount::reffed_ptr<OrvSampleReporter> hold(r);
    OrvErr err = RemoveSampleReporter(r);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to stop sensor \"%s\" as it goes with error %u.", name(), err);
    }
  }
  DropTempCompReporter();
  SampleFifoDeinit();
  // The stop the last reporter's removal made is not retried once the sensor went: the retry's
  // timer would keep the sensor.
  CancelStopRetry();
  // An injection still running ends with the sensor.
  injection_timer_.Drop();
  injection_queue_.Release();
  injection_active_ = false;
  sampling_event_type_ = nullptr;
  transform_config_event_type_ = nullptr;
  reg_node_ = nullptr;
  OrvFree(interp_history_);
  interp_history_ = nullptr;
  FreeRegistryName();
}

void OrvSensor::ProcessSamples(uint64_t /*now_ns*/) {}

OrvErr OrvSensor::FlushHwFifo() { return kOrvErrNone; }

void OrvSensor::OnChargingCurrentUpdate(long /*current_ua*/, uint32_t /*type*/, uint32_t /*method*/) {
  ORV_LOGW("Charging current update ignored.");
}

OrvErr OrvSensor::RunSelfTest(bool* /*passed*/) { return kOrvErrUnsupported; }

int64_t OrvSensor::GetMinDelayNs(long floor_ns) const { return floor_ns > min_delay_ns_ ? floor_ns : min_delay_ns_; }

void OrvSensor::SetWorkerGroup(OrvSensorLowLatencySamplingWorkerGroup* group) {
  SetWorker(group->request_proxy());
  sampling_worker_.reset(group->sampling_proxy());
}

uint64_t OrvSensor::UpdateSampleLatencyStat(uint64_t* stat, uint64_t start_ns) {
  uint64_t now = OrvGetCurrentTimeNs();
  OrvStatMax(*stat, now - start_ns);
  return now;
}

uint32_t OrvSensor::GetCDDMinSampleFifoEventCap() const {
  // 20 and 29 are types no sensor of this system has.
  switch (sensor_type_) {
    case kOrvSensorTypeAccelerometer:
      return 3000;
    case kOrvSensorTypeGyroscope:
    case kOrvSensorTypeMagneticField:
      return 600;
    case kOrvSensorTypePressure:
    case 20:
      return 300;
    case 29:
      return 100;
    default:
      return 0;
  }
}

}  // namespace orv
