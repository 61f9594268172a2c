// What the command-echo controllers' tests share: the driver with its chip model (the FST2 or its
// FTM5 variant) on "spi1" behind chip select 2, its line kEchoLine, on the stopped boot clock so
// that the echo waits run at once, and a device enabled with its sensors started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "compat/orv_compat.h"
#include "sim/orv_sim_fst2.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv::test {

class EchoTest : public TouchTest {
 protected:
  static constexpr uint32_t kEchoLine = kLine + 1;

  // The driver's entry, its node path, its sensors' types, the enable's line.
  struct Driver {
    DriverEntry entry;
    const char* path;
    OrvSensorType tap;
    OrvSensorType long_press;
    const char* enabled_line;
  };

  EchoTest(const Driver& driver, OrvSimFst2::Variant variant)
      : TouchTest({driver.entry}), driver_(driver), echo_(variant) {
    AddSpiChip("spi1", 2, &echo_);
    ConnectLine(&echo_, kEchoLine);
  }
  void SetUp() override {
    TouchTest::SetUp();
    compat::SetClockNs(1'000'000'000);
  }
  static std::string Node(int gesture_type, const std::string& extra = "") {
    return "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=2\nintr_id=" +
           std::to_string(kEchoLine) + "\nintr_type=1\ngesture_type=" + std::to_string(gesture_type) +
           "\nsingle_tap_min_x=10\nsingle_tap_max_x=1080\nsingle_tap_max_frame_count=20\n" + extra;
  }
  // The device with `gesture_type` (2, 3 or 4) and its sensors started, given the bus; waits for
  // `line` (the enable's by default).
  void Enable(int gesture_type, const std::string& extra = "", const char* line = nullptr) {
    EnableGestures((std::string(driver_.path) + "/0").c_str(), Node(gesture_type, extra), gesture_type, driver_.tap,
                   driver_.long_press, line != nullptr ? line : driver_.enabled_line, &log_);
  }
  int OpenEchoClients() { return OpenSpiClients("spi1", 2); }

  const Driver driver_;
  OrvSimFst2 echo_;
  LogCapture log_;
};

}  // namespace orv::test
