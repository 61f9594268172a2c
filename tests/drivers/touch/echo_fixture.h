// What the command-echo controllers' tests share: the driver with its chip model (the FST2 or its
// FTM5 variant) on "spi1" behind chip select 1, its line kLine, on the stopped boot clock so that
// the echo waits run at once, and a device enabled with its sensors started.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "sim/orv_sim_fst2.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv::test {

class EchoTest : public TouchBusTest {
 protected:
  // The driver's entry, its node path, its sensors' types, the enable's line.
  struct Driver {
    DriverEntry entry;
    const char* path;
    OrvSensorType tap;
    OrvSensorType long_press;
    const char* enabled_line;
  };

  EchoTest(const Driver& driver, OrvSimFst2::Variant variant)
      : TouchBusTest({driver.entry}), driver_(driver), chip_(variant) {
    AddSpiChip("spi1", 1, &chip_);
    ConnectLine(&chip_, kLine);
  }
  void SetUp() override {
    TouchBusTest::SetUp();
    compat::SetClockNs(1'000'000'000);
  }
  void TearDown() override {
    TouchBusTest::TearDown();
    compat::SetClockNs(-1);
  }
  static std::string Node(int gesture_type, const std::string& extra = "") {
    return std::string(kSpi) + "intr_id=5\nintr_type=1\ngesture_type=" + std::to_string(gesture_type) +
           "\nsingle_tap_min_x=10\nsingle_tap_max_x=1080\nsingle_tap_max_frame_count=20\n" + extra;
  }
  SensorStream* Start(OrvSensorType type) {
    SensorStream* stream = Stream(type, 10 * kMs);
    EXPECT_EQ(stream->started(), kOrvErrNone);
    return stream;
  }
  // The device with `gesture_type` and its sensors started, given the bus; waits for `line` (the
  // enable's by default).
  void Enable(int gesture_type, const std::string& extra = "", const char* line = nullptr) {
    AddChild(std::string(driver_.path) + "/0", Node(gesture_type, extra));
    tap_ = Start(driver_.tap);
    if (gesture_type == 3 || gesture_type == 4) {
      long_press_ = Start(driver_.long_press);
    }
    Announce(OrvTbnEvent::kXal);
    const std::string wanted = line != nullptr ? line : driver_.enabled_line;
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(wanted) > 0; })) << wanted;
  }

  const Driver driver_;
  OrvSimFst2 chip_;
  LogCapture log_;
  SensorStream* tap_ = nullptr;
  SensorStream* long_press_ = nullptr;
};

}  // namespace orv::test
