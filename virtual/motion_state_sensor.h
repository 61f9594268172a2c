// The motion state sensor (type 70, "Motion state"): 1.0 while the device moves, 0.0 while it is
// still. It alternates between the IMU's one-shot motion detect (32) and stationary detect (33)
// sensors of its own priority: motion detect firing arms stationary detect, and the other way
// round, from its Init on, whether or not a client samples it. One per IMU, from the children of
// "/dev/motionstate/", whose "priority" (0 or 1) names the IMU.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sensor/orv_vs_helper.h"

namespace orv {

// Requests, the sample callback and the subscriptions' callbacks all run on the server manager's
// worker, which is also its sampling worker: the state needs no lock.
class MotionStateSensor : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMotionState;
  static constexpr uint32_t kClientId = 0x50005;
  static constexpr char kPropPriority[] = "priority";
  enum Input : int { kStationaryDetect = 0, kMotionDetect = 1, kInputCount = 2 };

  explicit MotionStateSensor(uint32_t priority);

  OrvErr Init(OrvRegistryNode* node);
  void Deinit() override;
  uint64_t GetDataVectorSize() const override { return 1; }
  // Reports the current state, so that a new client learns it at once.
  OrvErr StartSampling() override;
  OrvErr StopSampling() override { return kOrvErrNone; }

  OrvErr Subscribe();
  void Unsubscribe();
  void HandleMotionSensorEvent(OrvSensorSampleReport* report);
  void HandleMdEvent();
  void HandleSdEvent();
  // Reports the current state at `time_ns`, or at the last event's time for 0.
  void OnSample(uint64_t time_ns);

  int32_t state() const { return state_; }
  // The input's subscription; null while it does not run.
  const LocalSensorClient::Subscription* subscription(Input input) const {
    return inputs_ && index_[input] >= 0 ? inputs_->subscription(index_[input]) : nullptr;
  }

 private:
  // The sensor is its inputs' one user.
  static constexpr int kUser = 0;

  static void SampleCallback(void* sensor, int input, OrvSensorSampleReport* report);
  static void StartSamplingCallback(void* sensor, int input);
  void Report(float value, uint64_t time_ns);
  // Stops `from` and starts `to`, both asynchronously; the start's error.
  OrvErr Switch(Input from, Input to);

  int32_t state_ = 0;
  uint64_t timestamp_ns_ = 0;
  refcount::reffed_ptr<OrvVsInputs> inputs_;
  // Each input's index in the holder; -1 until subscribed.
  int index_[kInputCount] = {-1, -1};
};

// The host registers MotionStateSensorMgr::Init (once the physical devices are probed) and Deinit
// with OrvDeviceList. Init on the default worker; Deinit on any thread.
class MotionStateSensorMgr {
 public:
  static constexpr char kNodePath[] = "/dev/motionstate/";
  static constexpr int kMaxSensors = 2;

  // kOrvErrExists while sensors run: a second Init keeps the first ones.
  static OrvErr Init();
  static void Deinit();
  // A sensor for `node` in the slot of its priority. A priority without a slot, or one whose
  // slot is taken, is refused before anything is created.
  static OrvErr CreateMotionStateSensor(OrvRegistryNode* node);
  static void DestroyMotionStateSensors();

  static refcount::reffed_ptr<MotionStateSensor> sensors_[kMaxSensors];
};

}  // namespace orv
