#include "drivers/misc/counter_device.h"

#include <utility>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"

namespace orv {

CounterSensor::CounterSensor() {
  SetName("Counter Sensor");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = kMaxRange;
  resolution_ = 1.0f;
  min_delay_ns_ = kMinDelayNs;
  max_delay_ns_ = kMaxDelayNs;
}

OrvErr CounterSensor::Init(OrvDeviceSensor<CounterSensor>* owner) {
  ORV_LOGD("Creating a Counter Sensor instance.");
  OrvErr err = OrvSensorLowLatencySamplingWorkerGroup::Create(name(), &group_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    return err;
  }
  SetWorkerGroup(group_.get());
  return owner->Publish(refcount::reffed_ptr<CounterSensor>(this), nullptr);
}

OrvErr CounterSensor::StartSampling() {
  return StartSampleTimer(static_cast<uint64_t>(TimerPeriodNs(period_ns_, GetMinDelayNs(0))));
}

OrvErr CounterSensor::StopSampling() {
  StopSampleTimer();
  return kOrvErrNone;
}

void CounterSensor::ProcessSamples(uint64_t fire_time_ns) {
  float value = value_;
  value_ = NextValue(value);
  // A fire time not after the last sample's is dropped by the framework; the counter still
  // advances.
  OrvErr err = ProcessSampleEvent(&value, 1, fire_time_ns, 0, false);
  if (err != kOrvErrNone && err != kOrvErrInvalidData) {
    ORV_LOGE("Counter sample %.0f was not delivered with error %u.", static_cast<double>(value), err);
  }
}

OrvErr CounterDevice::InitDerived() {
  refcount::reffed_ptr<CounterSensor> sensor = OrvMakeReffed<CounterSensor>(GetOrvHeap(this));
  if (!sensor) {
    ORV_LOGE("Failed to create a Counter sensor instance.");
    return kOrvErrNoMem;
  }
  OrvErr err = sensor->Init(&sensor_);
  if (err != kOrvErrNone) {
    DeinitDerived();
    return err;
  }
  detected_ = true;
  return kOrvErrNone;
}

void CounterDevice::DeinitDerived() {
  ORV_LOGD("Deinitializing the Counter device.");
  sensor_.Withdraw();
}

uint32_t CounterDevice::GetActivityRate() const {
  CounterSensor* sensor = sensor_.get();
  // Written by the sensor's request worker.
  return detected_ && sensor != nullptr ? OrvStatLoad(sensor->sensor_stat().activity_rate_hz) : 0;
}

}  // namespace orv
