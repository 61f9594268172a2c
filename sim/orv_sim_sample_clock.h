// The samples one sensor of a chip model produces at its output data rate, in time: on the boot
// clock, which a test may stop and move, so that a test on the stopped clock produces exactly the
// samples it moves the clock over. Sample n (counted from 0 over the sensor's whole life, across
// rate changes) comes one period after sample n - 1; the first one period after the sensor
// started. A model turns the count into what its data registers and FIFO hold, so a test can
// tell a lost sample or a repeated one from the values.
#pragma once

#include <cstdint>

namespace orv {

// Not locked: its model's lock guards it.
class OrvSimSampleClock {
 public:
  // Produces from `now_ns` at `period_ns` (0: stops); the samples produced so far stay counted.
  void Run(uint64_t now_ns, uint64_t period_ns) {
    base_ = Produced(now_ns);
    start_ns_ = now_ns;
    period_ns_ = period_ns;
  }
  // The samples produced by `now_ns`.
  uint64_t Produced(uint64_t now_ns) const {
    return period_ns_ == 0 || now_ns <= start_ns_ ? base_ : base_ + (now_ns - start_ns_) / period_ns_;
  }
  uint64_t period_ns() const { return period_ns_; }

 private:
  uint64_t base_ = 0;
  uint64_t start_ns_ = 0;
  uint64_t period_ns_ = 0;
};

}  // namespace orv
