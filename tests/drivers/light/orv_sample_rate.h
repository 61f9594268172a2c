// The rate of a stream's samples, for the light tests that check a sensor keeps its own rate.
#pragma once

#include <vector>

#include "tests/drivers/orv_driver_fixture.h"

namespace orv::test {

// The rate of `samples` in Hz, from the first timestamp to the last (0 for fewer than two).
inline double SampleRateHz(const std::vector<StreamSample>& samples) {
  if (samples.size() < 2 || samples.back().timestamp_ns <= samples.front().timestamp_ns) {
    return 0;
  }
  return static_cast<double>(samples.size() - 1) * 1e9 /
         static_cast<double>(samples.back().timestamp_ns - samples.front().timestamp_ns);
}

}  // namespace orv::test
