// Drives a polled sensor over the test's stopped boot clock: its own sample timer stopped, the
// clock moved on one timer period at a time and the sensor's tick run there, with the test's
// change of the input at fixed intervals. So what a sensor reads and delivers over seconds of
// polling does not depend on how the host schedules the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sensor/orv_sensor.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Over `duration_ns` of the stopped clock, `sensor`'s ticks at its timer's period (its hardware
// period, which the start set) with `change()` run every `change_every_ns` before the tick due
// then. Returns the ticks run.
inline uint64_t DrivePolledSensor(OrvSensor* sensor, uint64_t duration_ns, uint64_t change_every_ns,
                                  const std::function<void()>& change) {
  const auto period = static_cast<uint64_t>(sensor->hw_period_ns());
  EXPECT_GT(period, 0u);
  if (period == 0) {
    return 0;
  }
  // The sensor's own timer would tick in real time besides the test's ticks.
  EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] { sensor->StopSampleTimer(); }));
  uint64_t ticks = 0;
  for (uint64_t t = period; t <= duration_ns; t += period) {
    EXPECT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(period)));
    if (t % change_every_ns < period) {
      change();
    }
    const uint64_t now = OrvGetCurrentTimeNs();
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] { sensor->ProcessSamples(now); }));
    ticks++;
  }
  return ticks;
}

}  // namespace orv::test
