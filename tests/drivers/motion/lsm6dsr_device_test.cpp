// The LSM6DSR driver's own behaviour against the simulated chip, beyond the generic driver test.
#include "drivers/motion/lsm6dsr_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "sim/orv_sim_lsm6dsr.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimLsm6dsr;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr char kNode[] = "/dev/lsm6dsr/0";

std::string Children(const std::string& node) {
  std::string out;
  for (const char* child : {"accel", "gyro", "temp", "motion_detect", "stationary_detect", "free_fall_detect"}) {
    out += "+" + node + "/" + child + "\n";
  }
  return out;
}

class Lsm6dsrTest : public test::DriverTest {
 protected:
  Lsm6dsrTest() : DriverTest({{&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit}}) {
    gpio_ = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"imu_int"},
                                                std::vector<uint32_t>{kLine});
    AddI2cChip("i2c5", 0x6A, &chip_);
  }
  void TearDown() override {
    test::DriverTest::TearDown();
    compat::SetClockNs(-1);
  }
  static std::string Props(const std::string& extra = "", const std::string& intr = "intr_id=0\n") {
    return "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\n" + intr +
           "trigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\n" + extra +
           Children(kNode);
  }

  Sim chip_;
};

TEST_F(Lsm6dsrTest, PolledAt104Hz) {
  chip_.SetVector(Sim::kAcc, {2048, 0, 0});
  chip_.SetVector(Sim::kGyr, {-1000, 0, 0});
  chip_.SetVector(Sim::kTemp, {256, 0, 0});
  AddChild(kNode, Props());
  ASSERT_TRUE(test::ListedSensor(Lsm6dsrAccel::kType));
  test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, 9615384);
  test::SensorStream* gyro = Stream(Lsm6dsrGyro::kType, 9615384);
  test::SensorStream* temp = Stream(Lsm6dsrTemp::kType, 76923076);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  ASSERT_EQ(gyro->started(), kOrvErrNone);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  ASSERT_TRUE(accel->WaitFor(5));
  ASSERT_TRUE(gyro->WaitFor(5));
  ASSERT_TRUE(temp->WaitFor(2));
  EXPECT_FLOAT_EQ(accel->Take()[0].value, 2048 * 0.0047856453f);
  EXPECT_FLOAT_EQ(gyro->Take()[0].value, -1000 * 0.0012217305f);
  EXPECT_FLOAT_EQ(temp->Take()[0].value, 26.0f);
}

}  // namespace
}  // namespace orv
