// The LSM6DSV driver's own behaviour against the simulated chip, beyond the generic driver test:
// rates and power modes in the registers, the gyroscope parked on its ESP bit, the reset with its
// default-state sequence, and the gate's refusal of raw values above 32764.
#include "drivers/motion/lsm6dsv_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sim/orv_sim_lsm6dsv.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using lsm6dsv::Lsm6dsvAccel;
using lsm6dsv::Lsm6dsvDevice;
using lsm6dsv::Lsm6dsvDeviceMgr;
using lsm6dsv::Lsm6dsvGyro;
using Sim = OrvSimLsm6dsv;
using test::kMs;

constexpr char kNode[] = "/dev/lsm6dsv/0";

class Lsm6dsvTest : public test::DriverTest {
 protected:
  Lsm6dsvTest() : DriverTest({{&Lsm6dsvDeviceMgr::Init, &Lsm6dsvDeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x6A, &chip_);
  }
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }
  static void StopClock() { compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs())); }

  // The node's properties (no "intr_id": polled) with its six children.
  static std::string Props(const std::string& extra = "") {
    std::string out = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\n" +
                      extra;
    for (const char* child : {"accel", "gyro", "temp", "motion_detect", "stationary_detect", "free_fall_detect"}) {
      out += "+" + std::string(kNode) + "/" + child + "\n";
    }
    return out;
  }
  template <class Fn>
  static void OnDevice(const refcount::reffed_ptr<OrvSensor>& sensor, Fn fn) {
    ASSERT_TRUE(sensor);
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      auto* d = static_cast<Lsm6dsvDevice*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(d, nullptr);
      fn(*d);
    }));
  }
  // The count of the "lsm6dsv_stats" row named `name`; -1 without one.
  static int64_t Event(const char* name) {
    for (int i = 0; i < test::StatRowCount("lsm6dsv_stats"); i++) {
      if (test::ReadValue("lsm6dsv_stats", i, "event_name") == name) {
        return std::stoll(test::ReadValue("lsm6dsv_stats", i, "event_count"));
      }
    }
    return -1;
  }
  // The single-register writes the chip saw, in order, as (register, value).
  std::vector<std::pair<uint8_t, uint8_t>> Writes() {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      if (!e.ccc && e.tx.size() == 2 && e.result == kOrvErrNone) {
        out.emplace_back(e.tx[0], e.tx[1]);
      }
    }
    return out;
  }
  static size_t IndexOf(const std::vector<std::pair<uint8_t, uint8_t>>& writes, std::pair<uint8_t, uint8_t> w,
                        size_t from = 0) {
    for (size_t i = from; i < writes.size(); i++) {
      if (writes[i] == w) {
        return i;
      }
    }
    return writes.size();
  }

  Sim chip_;
};

TEST_F(Lsm6dsvTest, RequestedRatesAndModesBecomeRegisterValues) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  struct Case {
    const char* what;
    ImuSensorType slot;
    int64_t period_ns;
    uint8_t run_index, ctrl1, ctrl9;
    // The threshold register the case sets (0: none) and its threshold field.
    uint8_t threshold_reg, threshold;
  } cases[] = {
      {"accelerometer 100 ms", kImuAccel, 100'000'000, 3, 0x03, 0x20, 0, 0},
      // Clamped to 500 ms, the slowest rate a nonzero period gets.
      {"accelerometer 1 s", kImuAccel, 1'000'000'000, 2, 0x02, 0x20, 0, 0},
      // Above index 9 with LPF2.
      {"accelerometer 3840 Hz", kImuAccel, 260416, 11, 0x0B, 0x28, 0, 0},
      // The inactivity function runs the accelerometer at 120 Hz in low power; 1.0 m/s^2 is
      // threshold 6 in 1/64 g.
      {"stationary detect alone", kImuStationaryDetect, 500'000'000, 6, 0x46, 0x20, Sim::kRegInactivityThs, 6},
      {"motion detect alone", kImuMotionDetect, 500'000'000, 5, 0x45, 0x20, Sim::kRegWakeUpThs, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnDevice(accel, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.ConfigSampling(c.slot, c.period_ns, 0), kOrvErrNone);
      EXPECT_EQ(d.record(kImuAccel).run_index, c.run_index);
    });
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1), c.ctrl1);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl9), c.ctrl9);
    if (c.threshold_reg != 0) {
      EXPECT_EQ(chip_.Peek(c.threshold_reg) & 0x3F, c.threshold);
    }
    OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.ConfigSampling(c.slot, 0, 0), kOrvErrNone); });
  }
}

}  // namespace
}  // namespace orv
