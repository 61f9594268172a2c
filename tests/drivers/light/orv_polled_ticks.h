// Runs polled light sensors' ticks over the stopped boot clock, for the tests that check each
// sensor of a chip keeps its own rate.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sensor/orv_sensor.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// With the boot clock stopped (compat::SetClockNs), runs the ticks the sample timers of the
// polled `sensors` would: their own timers stopped, then for each of `periods` periods of
// `period_ns` the clock moves on and each sensor ticks in turn, `stagger_ns` after the one before
// (timers armed apart). So what each sensor reads and delivers does not depend on how the host
// schedules the test. Returns the time of each period's first tick.
inline std::vector<uint64_t> TickPolledSensors(const std::vector<OrvSensor*>& sensors, uint64_t period_ns,
                                               uint64_t stagger_ns, size_t periods) {
  std::vector<uint64_t> starts;
  EXPECT_LT(stagger_ns * sensors.size(), period_ns);
  for (OrvSensor* sensor : sensors) {
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [sensor] { sensor->StopSampleTimer(); }));
  }
  for (size_t p = 0; p < periods; p++) {
    EXPECT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(period_ns - stagger_ns * (sensors.size() - 1))));
    starts.push_back(OrvGetCurrentTimeNs());
    for (size_t i = 0; i < sensors.size(); i++) {
      if (i > 0) {
        EXPECT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(stagger_ns)));
      }
      OrvSensor* sensor = sensors[i];
      const uint64_t now = OrvGetCurrentTimeNs();
      EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [sensor, now] { sensor->ProcessSamples(now); }));
    }
  }
  return starts;
}

}  // namespace orv::test
