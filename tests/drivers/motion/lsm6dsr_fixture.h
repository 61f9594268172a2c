// What the LSM6DSR tests share: the driver under the whole library with a simulated chip on I2C
// ("i2c5" at 0x6A) and one on I3C ("i3c1", static 0x6B), an interrupt line and the interrupt pin
// "imu_int", the device's node with its six sensor children, a stopped clock the chip model moves,
// and reads of the device (on its context) and of its statistics.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/motion/lsm6dsr_device.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_lsm6dsr.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

inline constexpr uint32_t kImuLine = DriverTest::kFirstLine;
inline constexpr char kNode[] = "/dev/lsm6dsr/0";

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

// A sample the chip made with OrvSimLsm6dsr::EncodeIndex: its number and its time.
struct NumberedSample {
  uint64_t n;
  uint64_t timestamp_ns;
};
inline uint64_t SampleNumber(const StreamSample& s, float scale) {
  return OrvSimLsm6dsr::DecodeIndex(static_cast<float>(std::lround(s.value / scale)),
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

class Lsm6dsrTest : public DriverTest {
 protected:
  Lsm6dsrTest() : DriverTest({{&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit}}) {
    gpio_ = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"imu_int"},
                                                std::vector<uint32_t>{kImuLine});
    gpio_->ConnectChip(&chip_, kImuLine);
    AddI2cChip("i2c5", 0x6A, &chip_);
    i3c_.AddI3cChip("i3c1", 0x6B, &i3c_chip_);
    OrvSimInstallController<OrvI2cMgr>(&i3c_);
  }
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // The boot clock stopped where it is (long past the machine's boot, so no gyroscope that never
  // ran has a ring-down to wait for).
  static void StopClock() { compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs())); }

  // The properties of a node on "i2c5" (or on "i3c1"), with its children.
  static std::string Props(const std::string& extra = "", const std::string& intr = "intr_id=0\n",
                           const std::string& node = kNode, bool i3c = false,
                           const std::string& children_skip = "") {
    const std::string bus = i3c ? "bus_name=i3c1\nbus_addr=0x6B\nbus_freq_hz=400000\ni3c_addr=0x10\n"
                                : "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\n";
    return bus + intr + "trigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\n" +
           extra + ImuChildren(node, children_skip);
  }
  static std::string IntrProps() { return "intr_id=" + std::to_string(kImuLine) + "\n"; }

  // The device of a listed sensor (its members are the context's: read them through OnDevice).
  static Lsm6dsrDevice* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Lsm6dsrDevice* device = nullptr;
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      device = static_cast<Lsm6dsrDevice*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
    }));
    return device;
  }
  // Runs `fn` with the device of `sensor` on its context.
  template <class Fn>
  static void OnDevice(const refcount::reffed_ptr<OrvSensor>& sensor, Fn fn) {
    ASSERT_TRUE(sensor);
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      auto* d = static_cast<Lsm6dsrDevice*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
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
  void SettleEdgesOn(const refcount::reffed_ptr<OrvSensor>& sensor, OrvSimLsm6dsr* chip = nullptr) {
    refcount::reffed_ptr<OrvSensor> s = sensor;
    (chip != nullptr ? *chip : chip_).SetEdgeSettle([s] { Settle(s); });
  }
  // The count of the first "lsm6dsr_stats" row named `name`; -1 without one.
  static int64_t Event(const char* name) {
    for (int i = 0; i < StatRowCount("lsm6dsr_stats"); i++) {
      if (ReadValue("lsm6dsr_stats", i, "event_name") == name) {
        return std::stoll(ReadValue("lsm6dsr_stats", i, "event_count"));
      }
    }
    return -1;
  }
  // The software resets the chip saw.
  static size_t ResetWrites(OrvSimLsm6dsr& chip) {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip.Log()) {
      n += e.tx == std::vector<uint8_t>{OrvSimLsm6dsr::kRegCtrl3C, 0x01} ? 1 : 0;
    }
    return n;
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
  // The raw word a scaled value came from.
  static int64_t Raw(float value, float scale) { return std::lround(value / scale); }

  OrvSimLsm6dsr chip_;
  OrvSimLsm6dsr i3c_chip_;
  OrvSimI2cController i3c_{{"i3c1"}};
  std::vector<refcount::reffed_ptr<OrvSampleEventFifoEntryPool>> pools_;
};

}  // namespace orv::test
