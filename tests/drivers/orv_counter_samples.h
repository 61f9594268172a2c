// What the counter's tests check of a stream of its samples.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "drivers/misc/counter_device.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv::test {

// Each sample is the one after the sample before it, with a later timestamp.
inline void ExpectConsecutive(const std::vector<StreamSample>& samples) {
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_EQ(samples[i].value, CounterSensor::NextValue(samples[i - 1].value)) << i;
    ASSERT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
  }
}

// In order and never repeated, where samples may be missing: with no entry pools a sensor's FIFO
// holds one sample, so a client that falls a few batches behind loses samples by design.
inline void ExpectInOrder(const std::vector<StreamSample>& samples) {
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_GT(samples[i].value, samples[i - 1].value) << i;
    ASSERT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
  }
}

}  // namespace orv::test
