// The fused magnetometer, "Fusion Mag" (type 6, priority 0): one magnetometer made of the two the
// device has (type 6 at priorities 1 and 2), out = M x [a; b] with M a 3 x 6 matrix from factory
// calibration ("/fac_cal/dev/fusion_mag/0/mag" "mix") or from its registry node
// ("/dev/fusion_mag/0" "mag_cal_matrix"; "is_rl_module" "true" makes that one win). With one
// physical magnetometer its samples pass through unchanged. The sensor exists while the node
// exists and a matrix is known.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sensor/orv_vs_helper.h"

namespace orv {

class FusionMagSensorMgrInst;

// M in row-major order: row r, columns 0-2 weigh magnetometer a, columns 3-5 magnetometer b.
// Never changed once published: a new matrix is a new object, so a fused sample reads one whole.
class FusionMagMatrix : public OrvRefCounted {
 public:
  static constexpr int kRows = 3;
  static constexpr int kCols = 6;
  static constexpr int kCount = kRows * kCols;

  explicit FusionMagMatrix(const float* m);
  // out[r] = sum over c of M[r][c] a[c] + M[r][3 + c] b[c], in single precision.
  void Apply(const float* a, const float* b, float* out) const;
  const float* values() const { return m_; }

 private:
  float m_[kCount];
};

// One more unpaired sample: the faster magnetometer counts up for as long as it runs, so the
// count saturates rather than wraps.
int32_t FusionMagCountUp(int32_t count);

// Reads exactly 18 blank-separated floats; kOrvErrNotFound when the property is missing,
// kOrvErrInvalidData for anything else than 18 numbers.
OrvErr FusionMagReadMatrix(const OrvRegistryNode* node, const char* name, float* out);

// Set up on the server manager's worker; requests, registry events and start callbacks run on
// its worker group's request worker (the server manager's), samples on its sampling worker; the
// group never runs the two at once.
class FusionMagSensor : public OrvMagSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMagneticField;
  static constexpr uint32_t kClientId = 0x50001;

  // One physical magnetometer's unpaired sample.
  struct Pending {
    float values[kOrvSampleEventMaxValues];
    uint32_t value_count;
    uint64_t timestamp_ns;
    uint32_t accuracy;
    int32_t pending_count;
  };

  FusionMagSensor();

  OrvErr Init(FusionMagSensorMgrInst* mgr);
  void Deinit() override;

  OrvErr StartSampling() override;
  OrvErr ReconfigSampling();
  OrvErr StopSampling() override;
  OrvErr ApplyConfig() override;
  // A client's charging current, re-dispatched as a charging-state event: the physical
  // magnetometers apply their compensation.
  void OnChargingCurrentUpdate(long current_ua, uint32_t type, uint32_t method) override;
  // The physical magnetometers compensate; the fused one registers nothing.
  OrvErr RegisterChargingStateEvent() override { return kOrvErrNone; }
  void UnregisterChargingStateEvent() override {}

  // Sampling worker.
  void HandleEvent(int index, OrvSensorSampleReport* report);
  void HandleMagEvent(int index, const OrvSampleEvent& sample);
  void ComputeFusionMagSample();
  void CheckHwPeriod(int index);

  uint32_t handle(int index) const { return handle_[index]; }
  // Request worker (or the sampling worker: the group runs one at a time).
  uint32_t sampling_id(int index) const { return Running(index) ? inputs_->sampling_id(input_[index]) : 0; }
  const Pending& pending(int index) const { return pending_[index]; }

 private:
  // The fused sensor is the inputs' one user.
  static constexpr int kUser = 0;

  static void SampleCallback(void* sensor, int input, OrvSensorSampleReport* report);
  static void StartSamplingCallback(void* sensor, int input);
  void UpdateSensorInfo(const OrvSensor* physical);
  void ClearPending(int index);
  // Magnetometer `index` runs (or starts) for the fused sensor; any of them without an index.
  bool Running(int index) const { return inputs_ && input_[index] >= 0 && inputs_->running(input_[index]); }
  bool Running() const { return Running(0) || Running(1); }

  FusionMagSensorMgrInst* mgr_ = nullptr;
  uint32_t handle_[2] = {};
  refcount::reffed_ptr<OrvSensor> physical_[2];
  int64_t applied_period_ns_ = 0;
  bool started_ = false;
  Pending pending_[2] = {};
  refcount::reffed_ptr<OrvVsInputs> inputs_;
  // Each magnetometer's input index; -1 without the magnetometer.
  int input_[2] = {-1, -1};
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> group_;
};

// Created by FusionMagSensorMgr::Init on the default worker; its listeners run on the server
// manager's worker; taken down on any thread once nothing else runs the manager.
class FusionMagSensorMgrInst : public OrvBase {
 public:
  static constexpr char kDevicePath[] = "/dev/fusion_mag/0";
  static constexpr char kFacCalSuffix[] = "/mag";
  static constexpr char kPropMix[] = "mix";
  static constexpr char kPropCalMatrix[] = "mag_cal_matrix";
  static constexpr char kPropRlModule[] = "is_rl_module";

  FusionMagSensorMgrInst() = default;
  virtual ~FusionMagSensorMgrInst();

  OrvErr Init();
  void Deinit();
  OrvErr UpdateRegistryFactoryCal();
  OrvErr UpdateFacCalRegNode();
  OrvErr CheckRLRegistry();
  OrvErr UpdateMatrixFromRegistry();
  OrvErr InitRegistry();
  OrvErr CreateFusionMagSensor();
  void DestroyFusionMagSensor();
  OrvErr GetFacCalRegNode(OrvString* path) const;
  static const char* GetDeviceRegistryPath() { return kDevicePath; }

  // The matrix in force; null while none is loaded. Any thread.
  refcount::reffed_ptr<FusionMagMatrix> matrix() const ORV_EXCLUDES(matrix_mutex_);
  FusionMagSensor* sensor() const { return sensor_.get(); }
  bool factory_loaded() const { return factory_loaded_; }
  bool registry_loaded() const { return registry_loaded_; }
  bool rl_module() const { return rl_module_; }

 private:
  static void DeviceNodeCallback(void* inst, OrvRegistryEvent* event);
  static void FacCalCallback(void* inst, OrvRegistryEvent* event);
  void SetMatrix(const float* m) ORV_EXCLUDES(matrix_mutex_);

  refcount::reffed_ptr<FusionMagSensor> sensor_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> device_listener_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> fac_cal_listener_;
  refcount::reffed_ptr<OrvWorker> worker_;
  refcount::reffed_ptr<OrvRegistryNode> fac_cal_node_;
  OrvString fac_cal_node_path_;
  // Guards the published matrix only: a reader takes a reference and computes outside it.
  mutable OrvMutex matrix_mutex_;
  refcount::reffed_ptr<FusionMagMatrix> matrix_ ORV_GUARDED_BY(matrix_mutex_);
  bool factory_loaded_ = false;
  bool registry_loaded_ = false;
  bool rl_module_ = false;
};

// The host registers FusionMagSensorMgr::Init (once the physical devices are probed) and Deinit
// with OrvDeviceList.
class FusionMagSensorMgr {
 public:
  // kOrvErrExists while an instance runs: a second Init keeps the first.
  static OrvErr Init();
  static void Deinit();

  static FusionMagSensorMgrInst* inst_;
};

}  // namespace orv
