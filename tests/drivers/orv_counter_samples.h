// What the counter tests check of a stream of counter samples.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/misc/counter_device.h"

namespace orv::test {

struct CounterSample {
  float value;
  uint64_t timestamp_ns;
  uint32_t sampling_id = 0;
};

// Each sample is the one after the sample before it, with a later timestamp.
inline void ExpectConsecutive(const std::vector<CounterSample>& samples) {
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_EQ(samples[i].value, CounterSensor::NextValue(samples[i - 1].value)) << i;
    ASSERT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
  }
}

}  // namespace orv::test
