// The virtual ambient light (type 9, "Virtual Ambient Light") and proximity (type 3, "Virtual
// Proximity") sensors of a device with two displays: each samples only the physical sensor behind
// the display in use and passes its samples through unchanged. The display in use follows the
// display information events (the one display that is on) and, when they do not decide, the lid.
// The virtual proximity sensor reports far while its physical sensor may not sample. They exist
// while "/dev/virtual_alsp/0" does, whose "als_%d_display_id" and "prox_%d_display_id" map each
// physical sensor (priorities 1, 2 for light, 1 for proximity) to display 0 or 1.
#pragma once

#include <cstdint>

#include "bus/orv_disp_info_server_mgr.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sensor/orv_vs_helper.h"

namespace orv {

// Everything runs on the server manager's worker: requests, samples, start callbacks and the
// display and lid events.
class VirtualAlspSensor : public OrvSensor {
 public:
  static constexpr uint32_t kClientId = 0x50002;
  static constexpr uint32_t kValueCount = 16;

  explicit VirtualAlspSensor(uint64_t physical_count);

  OrvErr Init();
  void Deinit() override;
  uint64_t GetDataVectorSize() const override { return kValueCount; }
  OrvErr StartSampling() override;
  OrvErr ReconfigSampling();
  OrvErr StopSampling() override;
  OrvErr ApplyConfig() override;
  virtual OrvErr ApplySamplingConfig();

  OrvErr StartSamplingPhySensor(int i);
  OrvErr ReconfigSamplingPhySensor(int i);
  OrvErr StopSamplingPhySensor(int i);
  uint8_t GetCurrentlyUsedDisplayId() const;
  bool GetActivePhySensors() const;
  bool CheckSensorHandlesValid() const;
  void CheckHwPeriod(int i);
  OrvErr SetDisplayIdMap(const uint8_t* map, uint64_t count);
  // Whether the display's flag changed; then the sampling follows it when enabled.
  OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content, bool* changed);
  OrvErr HandleLidEvent(uint32_t subtype);
  void HandleEvent(int i, OrvSensorSampleReport* report);

  uint64_t physical_count() const { return n_; }
  const uint8_t* display_map() const { return map_; }
  // A physical sensor is running (or starting) for this sensor.
  bool sampling(int i) const { return inputs_ && input_[i] >= 0 && inputs_->running(input_[i]); }
  OrvSensor* physical(int i) const { return physical_[i].get(); }

 protected:
  // The physical sensor `i` is the one behind the display in use.
  bool Selected(int i) const { return enabled_ && map_[i] == GetCurrentlyUsedDisplayId(); }

  // The virtual sensor is its inputs' one user.
  static constexpr int kUser = 0;

  // The running stream's id of physical sensor `i`; 0 before its start's answer.
  uint32_t SamplingId(int i) const { return sampling(i) ? inputs_->sampling_id(input_[i]) : 0; }

  uint64_t n_;
  int64_t applied_period_ns_ = 0;
  uint8_t map_[2] = {};
  refcount::reffed_ptr<OrvSensor> physical_[2];
  bool started_ = false;
  bool display_on_[2] = {};
  uint32_t lid_state_ = 0;
  refcount::reffed_ptr<OrvVsInputs> inputs_;
  // Each physical sensor's input index; -1 while it has none.
  int input_[2] = {-1, -1};

 private:
  static void SampleCallback(void* sensor, int input, OrvSensorSampleReport* report);
  static void StartSamplingCallback(void* sensor, int input);
  void UpdateSensorInfo(const OrvSensor* physical);
};

class VirtualAlsSensor : public VirtualAlspSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  VirtualAlsSensor();
};

class VirtualProxSensor : public VirtualAlspSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeProximity;
  static constexpr float kFar = 5.0f;
  VirtualProxSensor();

  OrvErr StopSampling() override;
  OrvErr ApplySamplingConfig() override;
  bool far_reported() const { return far_reported_; }

 private:
  bool far_reported_ = false;
};

// Made by VirtualAlspSensorMgr::Init on the default worker, taken down by its Deinit on any
// thread; the listeners run on the server manager's worker.
class VirtualAlspSensorMgrInst : public OrvBase {
 public:
  static constexpr char kNodePath[] = "/dev/virtual_alsp/0";

  VirtualAlspSensorMgrInst() = default;
  virtual ~VirtualAlspSensorMgrInst() = default;

  OrvErr Init();
  void Deinit();
  OrvErr CreateVirtualSensors();
  void DestroyVirtualSensors();
  OrvErr ParseRegistry();
  void ProcessDisplayInfo(const OrvDispInfoContent& content);

  VirtualAlsSensor* als() const { return als_.get(); }
  VirtualProxSensor* prox() const { return prox_.get(); }

 private:
  static void RegistryCallback(void* inst, OrvRegistryEvent* event);
  static void DispInfoEventHandler(void* inst, OrvEvent* event);
  static void LidEventHandler(void* inst, OrvEvent* event);
  // One sensor's map from its "<kind>_%d_display_id" properties; kOrvErrNotFound or an invalid id
  // stop the parse (`*stop`) with nothing applied.
  OrvErr ParseMap(OrvRegistryNode* node, VirtualAlspSensor* sensor, const char* kind, bool* stop);

  refcount::reffed_ptr<VirtualAlsSensor> als_;
  refcount::reffed_ptr<VirtualProxSensor> prox_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener_;
  refcount::reffed_ptr<OrvWorker> worker_;
  // The display server's event type, counted: the server may go before the list's managers.
  refcount::reffed_ptr<OrvEventType> display_type_;
  OrvEventListener* display_listener_ = nullptr;
  OrvEventListener* lid_listener_ = nullptr;
  uint8_t display_on_[2] = {};
};

// The host registers VirtualAlspSensorMgr::Init (once the physical devices are probed) and Deinit
// with OrvDeviceList.
class VirtualAlspSensorMgr {
 public:
  // kOrvErrExists while an instance runs: a second Init keeps the first.
  static OrvErr Init();
  static void Deinit();

  static VirtualAlspSensorMgrInst* inst_;
};

}  // namespace orv
