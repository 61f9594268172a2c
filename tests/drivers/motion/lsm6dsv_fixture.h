// What the LSM6DSV tests share: the driver under the whole library with a simulated chip on I2C
// ("i2c5" at 0x6A) whose INT1 drives an interrupt line, and the device's node with its six sensor
// children, on the ST units' fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/motion/lsm6dsv_device.h"
#include "sim/orv_sim_lsm6dsv.h"
#include "tests/drivers/motion/st_imu_fixture.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv::test {

class Lsm6dsvTest : public StImuTest<lsm6dsv::Lsm6dsvDevice> {
 protected:
  static constexpr uint32_t kLine = kFirstLine;
  static constexpr char kNode[] = "/dev/lsm6dsv/0";

  Lsm6dsvTest()
      : StImuTest({{&lsm6dsv::Lsm6dsvDeviceMgr::Init, &lsm6dsv::Lsm6dsvDeviceMgr::Deinit}}, "lsm6dsv_stats", &chip_) {
    AddI2cChip("i2c5", 0x6A, &chip_);
    ConnectLine(&chip_, kLine);
  }

  // The properties of `node` (no "intr_id" unless `intr` gives it: polled) with its six children.
  static std::string Props(const std::string& extra = "", const std::string& intr = "",
                           const std::string& node = kNode) {
    return "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\n" + intr +
           extra + ImuChildren(node);
  }
  static std::string IntrProps() { return "intr_id=" + std::to_string(kLine) + "\ntrigger_type=2\n"; }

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

  OrvSimLsm6dsv chip_;
};

}  // namespace orv::test
