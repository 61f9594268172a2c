// A simulated TMD2725 proximity chip: its ID register, its ENABLE register and the 8-bit proximity
// count, which the test sets. The count reads 0 unless the chip is powered and its proximity
// engine enabled.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/orv_sim_reg_chip.h"

namespace orv {

// As OrvSimRegChip; SetProxCount from any thread.
class OrvSimTmd2725 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegPdata = 0x9C;
  static constexpr uint8_t kId = 0xE4;
  static constexpr uint8_t kEnablePon = 0x01;
  static constexpr uint8_t kEnablePen = 0x04;

  // `id` is what the ID register answers (a foreign chip answers another).
  explicit OrvSimTmd2725(uint8_t id = kId);

  void SetProxCount(uint8_t count) { count_.store(count, std::memory_order_relaxed); }
  // The physical value: a proximity count, rounded and clamped to the chip's 8 bits.
  void SetProximity(double count);

 private:
  std::atomic<uint8_t> count_{0};
};

}  // namespace orv
