// Pieces the simulated ST inertial units share: a software-reset bit that stays busy for a number
// of reads, the little-endian output words, the data-ready bits of polled sensors and a run of
// samples started on the oscillator's grid.
//
// Not locked: each model guards its own with its model lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/orv_sim_sample_clock.h"

namespace orv {

// A reset bit that reads set for a number of reads after each reset (-1: for ever).
class OrvSimResetBusy {
 public:
  void SetReads(int reads) { reads_ = reads; }
  void Start() { left_ = reads_; }
  // Whether this read still sees the bit set.
  bool Read() {
    if (left_ < 0) {
      return true;
    }
    if (left_ > 0) {
      left_--;
      return true;
    }
    return false;
  }

 private:
  int reads_ = 2;
  int left_ = 0;
};

// A value rounded to the nearest output word, saturated.
inline int16_t OrvSimClamp16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

inline void OrvSimPutLe16(uint8_t* out, int16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

// STATUS_REG's data-ready bits (0 accelerometer, 1 gyroscope, 2 temperature): a sensor that produced
// more samples by `now_ns` than its data registers gave.
inline uint8_t OrvSimDataReady(const std::array<OrvSimSampleClock, 3>& clocks, const std::array<uint64_t, 3>& read,
                               uint64_t now_ns) {
  uint8_t status = 0;
  for (size_t s = 0; s < 3; s++) {
    status |= clocks[s].Produced(now_ns) > read[s] ? static_cast<uint8_t>(1u << s) : 0;
  }
  return status;
}

// Restarts `clock` at `period_ns` (0: stops) from `now_ns`, on the grid: the first sample at the
// first multiple of the period after now.
inline void OrvSimRunOnGrid(OrvSimSampleClock* clock, uint64_t period_ns, uint64_t now_ns) {
  clock->Run(now_ns, 0);
  if (period_ns != 0) {
    clock->Run(now_ns / period_ns * period_ns, period_ns);
  }
}

}  // namespace orv
