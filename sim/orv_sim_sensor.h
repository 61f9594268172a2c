// The simulated co-processor's one sensor: a polling accelerometer whose "chip" reads a ramp (the
// n-th sample has every value n), so that clients over the stand-in channels have a sensor to
// start, reconfigure and stop.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Made and removed by the simulated co-processor's main thread; runs as every sensor does.
class OrvSimSensor : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = 1;  // accelerometer
  static constexpr uint64_t kValueCount = 3;

  // A sensor listed with the sensor manager, in `out`.
  static OrvErr Create(refcount::reffed_ptr<OrvSimSensor>* out);

  uint64_t GetDataVectorSize() const override { return kValueCount; }
  OrvErr StartSampling() override;
  OrvErr StopSampling() override;
  void ProcessSamples(uint64_t now_ns) override;

 private:
  OrvSimSensor();

  // Sampling worker only.
  uint64_t reads_ = 0;
};

}  // namespace orv
