// What the S3908 tests share: the S3908 chip model on the touch bus "spi1" behind chip select 3,
// its line the touch fixture's second, and a "/dev/s3908" child's properties for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/orv_sim_s3908.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv::test {

class S3908ModelTest : public TouchTest {
 public:
  static constexpr uint32_t kModelLine = kLine + 1;
  static constexpr char kModelSpi[] = "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=3\n";

  // The node's properties: the model's bus and line, `gesture_type`, the 25 gesture parameters
  // (20, 21, ... in their order), then `extra`.
  static std::string NodeProps(int gesture_type, const std::string& extra = "") {
    return std::string(kModelSpi) + "intr_id=" + std::to_string(kModelLine) +
           "\nintr_type=1\ngesture_type=" + std::to_string(gesture_type) + "\n" + GestureParamLines(20) + extra;
  }

 protected:
  explicit S3908ModelTest(std::vector<DriverEntry> drivers) : TouchTest(std::move(drivers)) {
    AddSpiChip("spi1", 3, &model_);
    ConnectLine(&model_, kModelLine);
  }

  OrvSimS3908 model_;
};

}  // namespace orv::test
