// What the LSM6DSR tests share: the driver under the whole library with a simulated chip on I2C
// ("i2c5" at 0x6A) and one on I3C ("i3c1", static 0x6B), an interrupt line and the interrupt pin
// "imu_int", and the device's node with its six sensor children, on the ST units' fixture.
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
#include "tests/drivers/motion/st_imu_fixture.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

inline constexpr uint32_t kImuLine = DriverTest::kFirstLine;
inline constexpr char kNode[] = "/dev/lsm6dsr/0";

class Lsm6dsrTest : public StImuTest<Lsm6dsrDevice> {
 protected:
  Lsm6dsrTest() : StImuTest({{&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit}}, "lsm6dsr_stats", &chip_) {
    gpio_ = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"imu_int"},
                                                std::vector<uint32_t>{kImuLine});
    gpio_->ConnectChip(&chip_, kImuLine);
    AddI2cChip("i2c5", 0x6A, &chip_);
    i3c_.AddI3cChip("i3c1", 0x6B, &i3c_chip_);
    OrvSimInstallController<OrvI2cMgr>(&i3c_);
  }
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

  // The software resets the chip saw.
  static size_t ResetWrites(OrvSimLsm6dsr& chip) {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip.Log()) {
      n += e.tx == std::vector<uint8_t>{OrvSimLsm6dsr::kRegCtrl3C, 0x01} ? 1 : 0;
    }
    return n;
  }

  OrvSimLsm6dsr chip_;
  OrvSimLsm6dsr i3c_chip_;
  OrvSimI2cController i3c_{{"i3c1"}};
};

}  // namespace orv::test
