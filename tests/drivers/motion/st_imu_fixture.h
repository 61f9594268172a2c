// What the tests of the ST inertial units share: the six sensor children of a node, the scales of
// their accelerometer (+-16 g) and gyroscope (+-2000 dps), samples the chip made with
// OrvSimStImu::EncodeIndex told apart by their numbers, and a driver fixture with a stopped clock
// the chip model moves, reads of the device (on its context) and of its statistics, and entry
// pools for the sensors' sample FIFOs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_st_imu.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Node lines for the sensors' children of `node`, but `skip`.
inline std::string ImuChildren(const std::string& node, const std::string& skip = "") {
  std::string out;
  for (const char* child : {"accel", "gyro", "temp", "motion_detect", "stationary_detect", "free_fall_detect"}) {
    if (skip != child) {
      out += "+" + node + "/" + child + "\n";
    }
  }
  return out;
}

inline constexpr float kAccelScale = 0.0047856453f;
inline constexpr float kGyroScale = 0.0012217305f;

// A sample the chip made with OrvSimStImu::EncodeIndex: its number and its time.
struct NumberedSample {
  uint64_t n;
  uint64_t timestamp_ns;
};
inline uint64_t SampleNumber(const StreamSample& s, float scale) {
  return OrvSimStImu::DecodeIndex(static_cast<float>(std::lround(s.value / scale)),
                                  static_cast<float>(std::lround(s.y / scale)));
}
inline std::vector<NumberedSample> Numbers(const std::vector<StreamSample>& got, float scale) {
  std::vector<NumberedSample> out;
  for (const StreamSample& g : got) {
    out.push_back({SampleNumber(g, scale), g.timestamp_ns});
  }
  return out;
}
// Every sample `stream` has received once the one numbered `last` is in: the client gets the last
// of a flush on its own worker, after the flush was answered.
inline std::vector<StreamSample> TakeThrough(SensorStream* stream, float scale, uint64_t last) {
  std::vector<StreamSample> all;
  EXPECT_TRUE(WaitUntil([&] {
    for (const StreamSample& s : stream->Take()) {
      all.push_back(s);
    }
    return !all.empty() && SampleNumber(all.back(), scale) >= last;
  }));
  return all;
}

// The fixture of one ST unit's tests, with the device class `Device` and its statistics table.
template <class Device>
class StImuTest : public DriverTest {
 protected:
  StImuTest(std::vector<DriverEntry> drivers, const char* stats_table, OrvSimStImu* chip)
      : DriverTest(std::move(drivers)), stats_table_(stats_table), chip_under_test_(chip) {}
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // The boot clock stopped where it is (long past the machine's boot, so no gyroscope that never
  // ran has a ring-down to wait for).
  static void StopClock() { compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs())); }

  // The device of a listed sensor (its members are the context's: read them through OnDevice).
  static Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Device* device = nullptr;
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      device = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
    }));
    return device;
  }
  // Runs `fn` with the device of `sensor` on its context.
  template <class Fn>
  static void OnDevice(const refcount::reffed_ptr<OrvSensor>& sensor, Fn fn) {
    ASSERT_TRUE(sensor);
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      auto* d = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(d, nullptr);
      fn(*d);
    }));
  }
  // Waits until the driver's context has run what is queued on it (twice: what a task posts
  // again runs too).
  static void Settle(const refcount::reffed_ptr<OrvSensor>& sensor) {
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [] {}));
    }
  }
  // Every edge the chip raises is handled before its clock moves on.
  void SettleEdgesOn(const refcount::reffed_ptr<OrvSensor>& sensor, OrvSimStImu* chip = nullptr) {
    refcount::reffed_ptr<OrvSensor> s = sensor;
    (chip != nullptr ? chip : chip_under_test_)->SetEdgeSettle([s] { Settle(s); });
  }
  // The count of the first statistics row named `name`; -1 without one.
  int64_t Event(const char* name) const {
    for (int i = 0; i < StatRowCount(stats_table_); i++) {
      if (ReadValue(stats_table_, i, "event_name") == name) {
        return std::stoll(ReadValue(stats_table_, i, "event_count"));
      }
    }
    return -1;
  }
  // Without entry pools a sensor's FIFO holds one sample; a pool lets a drain reach the client
  // whole. After the stream started.
  void GivePool(const refcount::reffed_ptr<OrvSensor>& sensor) {
    refcount::reffed_ptr<OrvSampleEventFifoEntryPool>& pool = pools_.emplace_back();
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 3, &pool), kOrvErrNone);
    ASSERT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      ASSERT_NE(sensor->sample_fifo(), nullptr);
      EXPECT_EQ(sensor->sample_fifo()->SetEntryPool(pool.get()), kOrvErrNone);
    }));
  }
  // The samples a sensor's sample FIFO dropped on their way to the client.
  static uint64_t Dropped(const refcount::reffed_ptr<OrvSensor>& sensor) {
    uint64_t dropped = 0;
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] { dropped = sensor->sample_fifo()->dropped(); }));
    return dropped;
  }
  // The raw word a scaled value came from.
  static int64_t Raw(float value, float scale) { return std::lround(value / scale); }

  const char* const stats_table_;
  OrvSimStImu* const chip_under_test_;
  std::vector<refcount::reffed_ptr<OrvSampleEventFifoEntryPool>> pools_;
};

}  // namespace orv::test
