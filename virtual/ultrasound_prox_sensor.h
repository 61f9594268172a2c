// The ultrasound proximity service: arbitrates the platform's ultrasound proximity receiver
// between at most two sessions (mode 0 has priority over mode 1, which waits on hold meanwhile)
// and keeps the receiver told how the device moves (the motion state sensor, type 70, and the
// head motion sensor, type 71, which it creates). "FIR Proximity Sensor" (type 68) is its built-in
// client: while sampled it runs a mode-0 session and reports each receiver result as 8 values.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_ultrasound_prox.h"
#include "core/orv_worker.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"
#include "virtual/head_motion_sensor.h"

namespace orv {

class UltrasoundProxSensorMgrInst;

// Reports a sample whose value 0 changed, or whose value 1 moved by at least 1.0.
class UsProxBtsOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// Requests on the server manager's worker.
class UltrasoundProxBts : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = 68;
  static constexpr uint32_t kValueCount = 8;

  explicit UltrasoundProxBts(UltrasoundProxSensorMgrInst* mgr);

  uint64_t GetDataVectorSize() const override { return kValueCount; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
  OrvErr StartSampling() override;
  OrvErr StopSampling() override;
  OrvErr UpdateSampling() override { return OrvSensor::UpdateSampling(); }
  // A receiver result as a sample; on the manager's worker.
  void Report(const OrvUltrasoundProxEvent& event);
  void Detach() { mgr_ = nullptr; }

 private:
  UltrasoundProxSensorMgrInst* mgr_;
  bool active_ = false;
};

// Made by UltrasoundProxSensorMgr::Init on the default worker and taken down by its Deinit on
// any thread. Sessions start and stop from any thread; the motion updates, the sensors and the
// receiver results of the built-in session run on the server manager's worker.
class UltrasoundProxSensorMgrInst : public OrvBase {
 public:
  using Callback = void (*)(void* context, OrvUltrasoundProxEvent const& event);
  static constexpr uint32_t kClientId = 0x50004;

  UltrasoundProxSensorMgrInst() = default;
  virtual ~UltrasoundProxSensorMgrInst() = default;

  OrvErr Init();
  void Deinit() ORV_EXCLUDES(mutex_);

  // A session of `mode` whose results reach callback(context, event) on `worker`. 15 for bad
  // arguments, 11 when that mode has a client; a lower mode puts the running one on hold.
  OrvErr StartUltrasoundProxSampling(Callback callback, void* context, OrvWorker* worker, uint32_t mode)
      ORV_EXCLUDES(mutex_);
  // 9 when no session has `context`; the held session restarts when the running one goes.
  OrvErr StopUltrasoundProxSampling(void* context) ORV_EXCLUDES(mutex_);

  void HandleHeadMotionEvent(bool moving) ORV_EXCLUDES(mutex_);
  void HandleMotionEvent(OrvSensorSampleReport* report) ORV_EXCLUDES(mutex_);
  OrvErr ConfigMotionStateSensor(bool enable);
  void SendMotionStateUpdateToUsProxRcv() ORV_EXCLUDES(mutex_);
  void SendUnknownDistEvent(void* context) ORV_EXCLUDES(mutex_);
  static void OnUsProxRcvEvent(void* mgr, OrvUltrasoundProxEvent const& event);

  UltrasoundProxBts* fir() const { return fir_.get(); }
  HeadMotion* head_motion() const { return head_motion_.get(); }
  refcount::reffed_ptr<OrvWorker> worker() const { return worker_; }
  int8_t active_mode() const ORV_EXCLUDES(mutex_);
  bool slot_used(uint32_t mode) const ORV_EXCLUDES(mutex_);
  const LocalSensorClient::Subscription* motion_state() const { return motion_state_; }

 private:
  struct Slot {
    refcount::reffed_ptr<OrvWorker> worker;
    Callback callback = nullptr;
    void* context = nullptr;
  };

  static void MotionCallback(void* mgr, OrvSensorSampleReport* report);
  static void UnknownDistWork(void* data);
  // The value for the receiver: head motion over the motion state.
  uint32_t MotionValue() const;
  void ClearSlot(uint32_t mode) ORV_REQUIRES(mutex_);

  refcount::reffed_ptr<UltrasoundProxBts> fir_;
  refcount::reffed_ptr<HeadMotion> head_motion_;
  refcount::reffed_ptr<OrvWorker> worker_;
  LocalSensorClient* client_ = nullptr;
  LocalSensorClient::Subscription* motion_state_ = nullptr;
  // Written on the worker that delivers the motion samples; read for the receiver updates.
  std::atomic<uint8_t> motion_{0};
  std::atomic<uint8_t> head_motion_flag_{0};
  // Guards the session table and the active mode; the receiver's start and stop are called
  // under it.
  mutable OrvMutex mutex_;
  Slot slots_[2] ORV_GUARDED_BY(mutex_);
  int8_t active_mode_ ORV_GUARDED_BY(mutex_) = -1;
};

// The host registers UltrasoundProxSensorMgr::Init and Deinit with OrvDeviceList.
class UltrasoundProxSensorMgr {
 public:
  // kOrvErrExists while an instance runs: a second Init keeps the first.
  static OrvErr Init();
  static void Deinit();

  static UltrasoundProxSensorMgrInst* inst_;
};

}  // namespace orv
