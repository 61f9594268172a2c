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
#include "sensor/orv_vs_helper.h"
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
  static constexpr OrvSensorType kType = kOrvSensorTypeUltrasoundProximity;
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
// any thread. Sessions start and stop on the server manager's worker, where the FIR proximity
// sensor's requests run (elsewhere they are refused); the motion updates, the sensors and the
// receiver results of the built-in session run there too.
class UltrasoundProxSensorMgrInst : public OrvBase {
 public:
  using Callback = void (*)(void* context, OrvUltrasoundProxEvent const& event);
  static constexpr uint32_t kClientId = 0x50004;

  UltrasoundProxSensorMgrInst() = default;
  virtual ~UltrasoundProxSensorMgrInst() = default;

  OrvErr Init();
  void Deinit() ORV_EXCLUDES(mutex_);

  // A session of `mode` whose results reach callback(context, event) on `worker`. 15 for bad
  // arguments, 11 when that mode has a client or off the server manager's worker; a lower mode
  // puts the running one on hold.
  OrvErr StartUltrasoundProxSampling(Callback callback, void* context, OrvWorker* worker, uint32_t mode)
      ORV_EXCLUDES(mutex_);
  // 9 when no session has `context`, 11 off the server manager's worker; the held session
  // restarts when the running one goes.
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
  // The motion state input's subscription; null while it is not held.
  const LocalSensorClient::Subscription* motion_state() const {
    return motion_state_ >= 0 ? inputs_->subscription(motion_state_) : nullptr;
  }

 private:
  struct Slot {
    refcount::reffed_ptr<OrvWorker> worker;
    Callback callback = nullptr;
    void* context = nullptr;
  };

  // What a work item that may run after the manager went reaches it through: cleared by Deinit.
  class Link : public OrvRefCounted {
   public:
    explicit Link(UltrasoundProxSensorMgrInst* mgr) : mgr_(mgr) {}
    // Runs SendUnknownDistEvent(context) unless the manager went; any thread.
    void SendUnknownDistEvent(void* context) ORV_EXCLUDES(mutex_);
    void Clear() ORV_EXCLUDES(mutex_);

   private:
    // Guards the manager pointer; held while an item reaches the manager, so Deinit waits for it.
    OrvMutex mutex_;
    UltrasoundProxSensorMgrInst* mgr_ ORV_GUARDED_BY(mutex_);
  };
  class UnknownDistWorkData;

  static void MotionCallback(void* mgr, int input, OrvSensorSampleReport* report);
  // The service's only user of its input.
  static constexpr int kUser = 0;
  // Whether the calling thread may start and stop sessions (logged when not).
  bool OnServerWorker() const;
  // The value for the receiver: head motion over the motion state.
  uint32_t MotionValue() const;
  void ClearSlot(uint32_t mode) ORV_REQUIRES(mutex_);

  refcount::reffed_ptr<UltrasoundProxBts> fir_;
  refcount::reffed_ptr<HeadMotion> head_motion_;
  refcount::reffed_ptr<OrvWorker> worker_;
  refcount::reffed_ptr<Link> link_;
  refcount::reffed_ptr<OrvVsInputs> inputs_;
  // The motion state input's index; -1 until found.
  int motion_state_ = -1;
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
