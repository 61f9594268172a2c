#include "drivers/misc/counter_device.h"

namespace orv {

CounterSensor::CounterSensor() {
  ORV_LOGD("Creating a Counter Sensor instance.");
  SetName("Counter Sensor");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = kMaxRange;
  resolution_ = 1.0f;
  min_delay_ns_ = kMinDelayNs;
  max_delay_ns_ = kMaxDelayNs;
}

void CounterSensor::Sample(CounterDevice&, uint64_t time_ns) {
  const float value = value_;
  // A time not after the last sample's is dropped by the framework; the counter still advances.
  value_ = NextValue(value);
  Deliver(&value, 1, time_ns);
}

OrvErr CounterDevice::Publish() { return AddSensor(&sensor_, "Failed to create a Counter sensor instance."); }

}  // namespace orv
