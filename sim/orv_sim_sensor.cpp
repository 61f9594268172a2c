/*
 * Feeds the sensor framework a predictable ramp, timed by its sample timer: StartSampling arms the
 * timer, ProcessSamples turns a tick into one event, and StopSampling ends it.
 */
#include "sim/orv_sim_sensor.h"

#include "core/orv_log.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

OrvSimSensor::OrvSimSensor() {
  sensor_type_ = kType;
  SetName("sim accel");
  vendor_ = "orv sim";
  max_range_ = 20;
  resolution_ = 0.01f;
  min_delay_ns_ = 1'000'000;
}

OrvErr OrvSimSensor::Create(refcount::reffed_ptr<OrvSimSensor>* out) {
  refcount::reffed_ptr<OrvSimSensor> sensor(new (kOrvHeapMain) OrvSimSensor(), refcount::kAdoptRef);
  if (!sensor) {
    return kOrvErrNoMem;
  }
  OrvErr err = sensor->Init(nullptr);
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  if (err == kOrvErrNone) {
    err = mgr != nullptr ? mgr->AddSensor(sensor.get()) : kOrvErrNotAvailable;
  }
  if (err != kOrvErrNone) {
    // Deinit runs before the local reference is dropped, whether Init or the listing failed, and
    // `out` is written only on success.
    sensor->Deinit();
    return err;
  }
  *out = std::move(sensor);
  return kOrvErrNone;
}

OrvErr OrvSimSensor::StartSampling() { return StartSampleTimer(static_cast<uint64_t>(period_ns_)); }

OrvErr OrvSimSensor::StopSampling() {
  StopSampleTimer();
  return kOrvErrNone;
}

void OrvSimSensor::ProcessSamples(uint64_t now_ns) {
  float values[kValueCount];
  // The counter rises before use, so the ramp starts at 1. It is not reset by a restart, and a
  // dropped sample still uses up its number, which leaves a gap.
  float n = static_cast<float>(++reads_);
  for (float& v : values) {
    v = n;
  }
  OrvErr err = ProcessSampleEvent(values, kValueCount, now_ns, 3, false);
  if (err != kOrvErrNone) {
    ORV_LOGD("Simulated sample %llu dropped (%d).", static_cast<unsigned long long>(reads_), err);
  }
}

}  // namespace orv
