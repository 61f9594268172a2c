// What the tcs3410 tests share: the device's registry settings; the script, and the client that
// records flicker events, are the flicker drivers' shared ones.
#pragma once

#include "tests/drivers/light/flicker_test_client.h"

namespace orv::test {

// The device node's properties and its children's, as the tests start from: rounds of 25 ms
// (sample time 100 steps, 180 steps a light step), flicker at 7200 Hz.
inline DeviceProps Tcs3410Props() {
  return {{"", {{"bus_name", "i2c5"}, {"bus_freq_hz", "400000"}, {"bus_addr", "0x29"}, {"intr_id", "5"},
                {"fifo_threshold", "50"}, {"priority", "0"}}},
          {"als",
           {{"gain", "10"},
            {"sample_time", "100"},
            {"als_nr_samples", "180"},
            {"lux_coeff", "50"},
            {"red_coeffs", "0.861 -1.37 0.461"},
            {"green_coeffs", "2.004 -1.197 -0.186"},
            {"blue_coeffs", "0.132 -0.659 0.778"},
            {"clear_coeffs", "-1.895 1.808 0.199"},
            {"wide_coeffs", "0.671 0.015 -0.051"},
            {"ir_compensate_ratio_low", "0.078"},
            {"ir_compensate_ratio_high", "0.131"}}},
          {"color", {{"ct_coeffs", "1568 4269 2818"}}},
          {"flicker", {{"fd_nr_samples", "2048"}}}};
}

}  // namespace orv::test
