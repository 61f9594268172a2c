// The whole library up with a simulated I2C controller installed before start-up: chips on "i2c5"
// and "i3c1", a loopback client, and the "i2c_bus_stat" row of a bus by name.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bus/orv_i2c_mgr.h"
#include "core/orv_startup_mgr.h"
#include "sim/orv_sim_i2c.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv::test {

class SimI2cTest : public SensorTest {
 protected:
  void SetUp() override {
    controller_.AddChip("i2c5", 0x39, &chip_);
    controller_.AddI3cChip("i3c1", 0x30, &i3c_chip_);
    controller_.Install();
    SensorTest::SetUp();
    LoadScript("+/\nloaded=1\n");
    refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kBusesReady);
    ASSERT_EQ(ready->Wait(10'000'000'000), kOrvErrNone);
  }
  void TearDown() override {
    SensorTest::TearDown();
    OrvSimI2cController::Uninstall();
  }

  // Column `col` of the row of `bus`; "<no row>" when it has none.
  static std::string Stat(const char* bus, const char* col) {
    for (int i = 0; i < 8; ++i) {
      if (ReadValue(OrvI2cMgr::kBusStatName, i, "name") == bus) {
        return ReadValue(OrvI2cMgr::kBusStatName, i, col);
      }
    }
    return "<no row>";
  }

  OrvSimRegChip chip_;
  OrvSimRegChip i3c_chip_;
  OrvSimI2cController controller_{{"i2c5", "i3c1", "i2c7-with-a-name-longer-than-31-characters"}};
};

}  // namespace orv::test
